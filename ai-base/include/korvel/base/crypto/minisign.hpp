// Minisign public keys and signature files, and the check of a prehashed signature: Ed25519
// over the BLAKE2b-512 digest of the file, plus the global signature that binds the trusted
// comment to it. Keys and signatures are plain values parsed from their text forms; the
// verifier hashes the file piece by piece, so a caller can feed the same blocks to other
// digests and read the file once.
//
// The parsers are pure functions (any thread). A `MinisignVerifier` belongs to one caller and
// is not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::base::crypto {

inline constexpr std::size_t minisign_key_id_size = 8;

// The key id (8 bytes, as stored) and the Ed25519 public key (32 bytes).
struct MinisignPublicKey {
  std::string key_id;
  std::string key;

  friend bool operator==(const MinisignPublicKey&, const MinisignPublicKey&) = default;
};

// "Ed" signs the file itself (legacy), "ED" its BLAKE2b-512 digest.
enum class MinisignAlgorithm { legacy, prehashed };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  std::string key_id;            // 8 bytes
  std::string signature;         // 64 bytes, over the file or its digest
  std::string trusted_comment;   // the text after "trusted comment: "
  std::string global_signature;  // 64 bytes, over `signature` followed by `trusted_comment`
};

// The key line of a public-key file: the canonical base64 of "Ed", key id and key.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view key_line);

// The text of a public-key file: a line that starts with "untrusted comment: ", then the key
// line; the last line feed may be missing. None for any other text.
std::optional<MinisignPublicKey> parse_minisign_public_key_file(std::string_view text);

// The text of a signature file: "untrusted comment: " line, signature line, "trusted
// comment: " line, global signature line, each ended by a line feed (the last one may be
// missing). Base64 must be canonical. Both algorithms parse; the verifier refuses legacy.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// Hashes the signed file as it is read and checks the signature at the end.
class MinisignVerifier {
 public:
  MinisignVerifier();
  ~MinisignVerifier();
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;

  void update(std::string_view bytes);

  // True when `signature` is prehashed, carries `key`'s id, signs the digest of everything
  // given to update, and its global signature verifies. The verifier then starts again
  // empty.
  bool finish(const MinisignPublicKey& key, const MinisignSignature& signature);

 private:
  void* context_;  // EVP_MD_CTX
};

}  // namespace korvel::base::crypto
