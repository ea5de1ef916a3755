/*
 * Reads minisign public keys and signature files and checks a file against them. The verifier
 * hashes the file with BLAKE2b-512 as it arrives through update(), so the file need not be in
 * memory; finish() then checks one signature over that hash and a second one over the first
 * signature and the trusted comment. Malformed input makes the parsers return nullopt.
 */
#include "korvel/base/crypto/minisign.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/ed25519.hpp"
#include "korvel/base/text_lines.hpp"

namespace korvel::base::crypto {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kBlake2b512Size = 64;

// The lines are views, not copies, so the text has to outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view key_line) {
  const std::optional<std::string> bytes = decode_base64_canonical(key_line);
  // The decoded key is the two letters "Ed", the key id and the raw key, in that order. The size
  // must match exactly, which also keeps the substr calls below in range.
  if (!bytes || bytes->size() != 2 + minisign_key_id_size + ed25519_public_key_size ||
      !bytes->starts_with("Ed"))
    return std::nullopt;
  return MinisignPublicKey{bytes->substr(2, minisign_key_id_size),
                           bytes->substr(2 + minisign_key_id_size)};
}

std::optional<MinisignPublicKey> parse_minisign_public_key_file(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  return parse_minisign_public_key(lines[1]);
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  // Four lines are required: untrusted comment, signature, trusted comment and global signature.
  // The count is tested first because the later tests index into the vector.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return std::nullopt;
  const std::optional<std::string> signature = decode_base64_canonical(lines[1]);
  const std::optional<std::string> global = decode_base64_canonical(lines[3]);
  if (!signature || signature->size() != 2 + minisign_key_id_size + ed25519_signature_size ||
      !global || global->size() != ed25519_signature_size)
    return std::nullopt;
  MinisignSignature out;
  // Case decides here: "ED" marks a signature over the file's hash, "Ed" one over the file itself.
  if (signature->starts_with("ED")) {
    out.algorithm = MinisignAlgorithm::prehashed;
  } else if (signature->starts_with("Ed")) {
    out.algorithm = MinisignAlgorithm::legacy;
  } else {
    return std::nullopt;
  }
  out.key_id = signature->substr(2, minisign_key_id_size);
  out.signature = signature->substr(2 + minisign_key_id_size);
  // Stored without its prefix, since the global signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  out.global_signature = *global;
  return out;
}

MinisignVerifier::MinisignVerifier() : context_(EVP_MD_CTX_new()) {
  // Failing here means the library cannot allocate or lacks BLAKE2b: nothing can be checked.
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_blake2b512(), nullptr) != 1)
    std::abort();
}

MinisignVerifier::~MinisignVerifier() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void MinisignVerifier::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1)
    std::abort();
}

bool MinisignVerifier::finish(const MinisignPublicKey& key, const MinisignSignature& signature) {
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  std::array<char, kBlake2b512Size> digest{};
  unsigned int length = 0;
  // The hash is finished and the context restarted before anything can be rejected, so the
  // verifier is ready for another file whatever the answer.
  if (EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size() || EVP_DigestInit_ex(context, EVP_blake2b512(), nullptr) != 1)
    std::abort();
  // A legacy signature covers the whole file, which this verifier never holds.
  if (signature.algorithm != MinisignAlgorithm::prehashed || signature.key_id != key.key_id)
    return false;
  if (!ed25519_verify(key.key, std::string_view(digest.data(), digest.size()), signature.signature))
    return false;
  // Ties the trusted comment to this signature. Without this check, a changed comment would go
  // unnoticed, as the first signature covers only the file's hash.
  return ed25519_verify(key.key, signature.signature + signature.trusted_comment,
                        signature.global_signature);
}

}  // namespace korvel::base::crypto
