/*
 * Checks hashing, message authentication, base64 in both alphabets, Ed25519 verification, random
 * bytes, comparison and hex output, mostly against tables of known answers. The helpers turn
 * readable text or hex into the raw bytes that the functions take. Refusals sit beside accepted
 * inputs and mostly differ from a valid one in a single respect, so a failure points at the rule
 * that broke. Inputs with a NUL inside are built with an explicit length, because a plain literal
 * would end at the NUL.
 */
#include <gtest/gtest.h>

#include <optional>

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/crypto/constant_time.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/crypto/ed25519.hpp"
#include "korvel/base/crypto/random.hpp"

namespace crypto = korvel::base::crypto;

namespace {

// Copies by the view's length, so bytes after a NUL are kept, and values above 0x7f keep their bit
// pattern through the cast.
std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out;
  for (const char c : text)
    out.push_back(static_cast<std::byte>(c));
  return out;
}

// Reads two digits per byte, in either letter case, and ignores an odd digit at the end.
std::string hex_decode(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// FIPS 180-4 examples and the empty message.
TEST(Sha256Hex, KnownVectors) {
  const struct {
    std::string input;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Bytes that are not text, with a NUL inside.
      {std::string("\x00\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  // One hasher serves all cases, so state left over from one message would spoil the digest of the
  // next.
  crypto::Sha256Hasher hasher;
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::sha256_hex(c.input), c.digest) << c.input.size();
    // The same digest from uneven pieces, and the hasher starts again after each.
    for (std::size_t at = 0, piece = 1; at < c.input.size(); at += piece, piece = piece * 3 + 1)
      hasher.update(std::string_view(c.input).substr(at, piece));
    // Piece sizes grow as 1, 4, 13, 40, and substr cuts the last one short: the 56-byte message
    // goes in as 1 + 4 + 13 + 38. These uneven cuts don't line up with the 64-byte blocks of
    // SHA-256. The empty message gets no update at all, so finishing alone must give its digest.
    EXPECT_EQ(hasher.finish_hex(), c.digest) << c.input.size();
  }
}

// FIPS 180 examples, the empty message and bytes that are not text.
TEST(Sha1Hex, KnownVectors) {
  const struct {
    std::string input;
    std::string_view digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string("\x00\xff", 2), "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::sha1_hex(c.input), c.digest) << c.input.size();
}

// RFC 4231 test cases 1, 2, 3, 6 (a 131-byte key, longer than the block) and 7.
TEST(HmacSha256Hex, Rfc4231Vectors) {
  // HMAC-SHA-256 works on 64-byte blocks. The 20-byte and 4-byte keys are padded to that size,
  // while the 131-byte keys are hashed first, so both paths are covered.
  const struct {
    std::string key;
    std::string message;
    std::string_view mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::hmac_sha256_hex(c.key, c.message), c.mac);
}

// An empty key and an empty message are valid input for HMAC, so a definite value is expected
// here, not an error.
TEST(HmacSha256Hex, EmptyKeyAndMessage) {
  EXPECT_EQ(crypto::hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Without padding the length alone shows how the text ends: one leftover byte takes two characters
// and two bytes take three. For "f", 0x66, the bits 011001 and 10 filled up to 100000 are 25 and
// 32, which are "Z" and "g".
TEST(Base64url, Rfc4648VectorsWithoutPadding) {
  const struct {
    std::string_view input;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters where the url alphabet differs from the standard one.
      {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::base64url_encode(bytes_of(c.input)), c.encoded);
}

// Each row is checked in both directions, so encoder and decoder must agree on alphabet and
// padding. The last row has the bits 111110, 111111 and 111100, that is 62, 63 and 60: "+", "/"
// and "8".
TEST(Base64, Rfc4648Vectors) {
  const struct {
    std::string_view input;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.input), c.encoded);
    EXPECT_EQ(crypto::decode_base64_canonical(c.encoded), std::string(c.input)) << c.encoded;
  }
}

// RFC 8032 section 7.1, tests 1 and 2; then the same signatures broken in turn.
TEST(Ed25519, Rfc8032VectorsAndTheirForgeries) {
  // Keys and signatures are passed as raw bytes, 32 for the key and 64 for the signature, not as
  // hex.
  const std::string key1 =
      hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = hex_decode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  const std::string key2 =
      hex_decode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = hex_decode(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
      "1d8c387b2eaeb4302aeeb00d291612bb0c00");
  // The first vector signs the empty message, which must be accepted like any other.
  EXPECT_TRUE(crypto::ed25519_verify(key1, "", sig1));
  EXPECT_TRUE(crypto::ed25519_verify(key2, "\x72", sig2));

  std::string flipped = sig2;
  // Changes one bit in the first half of the signature and keeps its length, so the refusal must
  // come from the verification itself.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // The fields own their strings because several rows are built from temporaries such as substr.
  // Each row keeps two parts of the valid triple of key2, "\x72" and sig2 and changes the third.
  const struct {
    std::string key, message, signature;
  } refused[] = {
      {key2, "\x73", sig2},                     // another message
      {key2, "\x72\n", sig2},                   // one byte added
      {key1, "\x72", sig2},                     // another key
      {key2, "\x72", flipped},                  // a changed signature
      {key2, "\x72", sig2.substr(0, 63)},       // short signature
      {key2.substr(0, 31), "\x72", sig2},       // short key
      {std::string(32, '\xff'), "\x72", sig2},  // not a point
  };
  for (const auto& r : refused)
    EXPECT_FALSE(crypto::ed25519_verify(r.key, r.message, r.signature));
}

// RFC 4648 vectors, and every way a text can differ from the canonical encoding.
TEST(Base64Canonical, Table) {
  // Every byte string has one accepted text, so a comparison of texts is also a comparison of
  // bytes. In "Zh==" the last symbol is 33, or 100001, whose low four bits belong to no byte and
  // must be zero; "Zg==" ends in 100000 and passes.
  const struct {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/8=", "\xfb\xff"},
      {"Zg", std::nullopt},          // padding left out
      {"Zg=", std::nullopt},         // short padding
      {"Zh==", std::nullopt},        // stray bits in the last symbol
      {"Zm9=", std::nullopt},        // stray bits before one "="
      {"Zg==Zg==", std::nullopt},    // padding inside
      {"Zm9v\nYmFy", std::nullopt},  // a line break
      {" Zm9v", std::nullopt},
      {"-_8=", std::nullopt},  // the url alphabet
      {"Z===", std::nullopt},
      {"====", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::decode_base64_canonical(c.text), c.bytes) << c.text;
}

TEST(RandomBytes, FillsAndDiffers) {
  // Both arrays start as zeros, so a fill that did nothing would leave them equal and fail the
  // test. Two real 32-byte draws coincide with a chance of 1 in 2^256.
  std::array<std::byte, 32> a{}, b{};
  crypto::random_bytes(a);
  crypto::random_bytes(b);
  EXPECT_NE(a, b);
  crypto::random_bytes(std::span<std::byte>());  // nothing to fill is fine
}

// The table fixes only the result, not the timing. A shared prefix isn't enough when the lengths
// differ, in either order, and the rows with a NUL show that comparison goes on to the full length
// instead of stopping there as C string functions do.
TEST(ConstantTimeEq, Table) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"", "a", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::constant_time_eq(c.a, c.b), c.equal) << c.a;
}

// The input mixes letter cases, and the output must be lower case throughout. The byte 0x00 must
// come out as "00", since a dropped leading zero would shift every digit after it.
TEST(ToHex, LowerCaseTwoPerByte) {
  EXPECT_EQ(crypto::to_hex(bytes_of(hex_decode("00ff10abCD"))), "00ff10abcd");
}

}  // namespace
