// Strict base64url reading and AES-256-GCM sealing: known answers, canonical text only, and
// every kind of tampering refused.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/crypto/aes_gcm.hpp"
#include "korvel/base/crypto/base64url.hpp"

namespace crypto = korvel::base::crypto;

namespace {

// Each pair of digits becomes one byte, so "cafe" gives 0xca and 0xfe. An odd digit at the end is
// dropped, and a pair that doesn't start with a hex digit makes stoi throw.
std::string hex_decode(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Takes the first N bytes. A shorter input throws from at() instead of leaving zeros at the end,
// so a mistyped test vector can't pass unnoticed.
template <std::size_t N>
std::array<std::byte, N> array_of(std::string_view bytes) {
  std::array<std::byte, N> out{};
  for (std::size_t k = 0; k < N; ++k)
    out[k] = static_cast<std::byte>(bytes.at(k));
  return out;
}

// The span only points into the string, so the string must outlive it.
std::span<const std::byte> span_of(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

TEST(Base64urlDecode, CanonicalTextOnly) {
  const struct {
    std::string_view text;
    // Empty bytes and no value are different results: the empty text decodes to nothing, while a
    // refused text has no value at all. "Zg" holds 12 bits, of which 8 are the byte and the last 4
    // are zero; in "Zh" those 4 are 0001, so it is refused.
    std::optional<std::string_view> bytes;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"-_8", "\xfb\xff"},
      {"Zg==", std::nullopt},    // padding
      {"Zm9v=", std::nullopt},   // padding after a whole group
      {"Z", std::nullopt},       // 4k+1 characters encode nothing
      {"Zm9vY", std::nullopt},   // the same after a group
      {"Zh", std::nullopt},      // stray bits in the last character
      {"Zm9", std::nullopt},     // the same with 4 bits left over
      {"Zm+v", std::nullopt},    // standard alphabet
      {"Zm/v", std::nullopt},    // standard alphabet
      {"Zm9v\n", std::nullopt},  // white space
      {"Zm 9v", std::nullopt},   // white space inside
      {std::string_view("Z\0g", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = crypto::base64url_decode(c.text);
    EXPECT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    // Both are tested because a mismatch was only recorded above, and reading an empty optional is
    // undefined.
    if (decoded && c.bytes) {
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    }
  }
}

TEST(Base64urlDecode, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int v = 0; v < 256; ++v)
    bytes += static_cast<char>(v);
  // The lengths 0, 37, 74 and so on up to 222 leave the remainders 0, 1 and 2 by 3 in turn, so
  // each kind of last group is met.
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(bytes.size() - length);
    const std::string text = crypto::base64url_encode(span_of(part));
    EXPECT_EQ(crypto::base64url_decode(text), part) << length;
  }
}

// A published known-answer vector for AES-256-GCM: 96-bit nonce, associated data.
TEST(AesGcm, KnownAnswer) {
  const crypto::AesGcmKey key(
      array_of<32>(hex_decode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")));
  const auto nonce = array_of<12>(hex_decode("cafebabefacedbaddecaf888"));
  const std::string aad = hex_decode("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string plaintext = hex_decode(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  // The sealed form is the 12-byte nonce, 60 bytes of ciphertext, as long as the plaintext, and
  // the 16-byte tag: 88 bytes in all.
  const std::string expected = hex_decode(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  // Passing the nonce in makes the output repeatable. Opening needs no nonce argument, since it is
  // read from the front of the sealed bytes.
  const auto sealed = crypto::aes_gcm_seal(key, nonce, aad, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, expected);
  EXPECT_EQ(crypto::aes_gcm_open(key, aad, expected), plaintext);
}

TEST(AesGcm, RefusesWhatDoesNotAuthenticate) {
  const crypto::AesGcmKey key = crypto::AesGcmKey::random();
  const crypto::AesGcmKey other = crypto::AesGcmKey::random();
  const std::string aad = "context";
  const std::string sealed = crypto::aes_gcm_seal(key, aad, "secret text").value();
  // The plaintext has 11 bytes, and the overhead covers the nonce and the tag.
  ASSERT_EQ(sealed.size(), 11 + crypto::aes_gcm_overhead);
  EXPECT_EQ(crypto::aes_gcm_open(key, aad, sealed), "secret text");

  // Every single flipped bit, in nonce, ciphertext or tag.
  for (std::size_t k = 0; k < sealed.size(); ++k) {
    // Each round starts from a fresh copy, so exactly one bit differs from the valid text.
    std::string changed = sealed;
    changed[k] = static_cast<char>(changed[k] ^ 0x01);
    EXPECT_EQ(crypto::aes_gcm_open(key, aad, changed), std::nullopt) << k;
  }
  EXPECT_EQ(crypto::aes_gcm_open(other, aad, sealed), std::nullopt);
  // The associated data isn't part of the sealed bytes, yet changing one letter of it must make
  // the tag fail.
  EXPECT_EQ(crypto::aes_gcm_open(key, "contexT", sealed), std::nullopt);
  EXPECT_EQ(crypto::aes_gcm_open(key, aad, sealed.substr(0, sealed.size() - 1)), std::nullopt);
  // Nonce and tag alone take 12 + 16 = 28 bytes, so 27 can't hold both and must be refused before
  // any part is read as a tag.
  EXPECT_EQ(crypto::aes_gcm_open(key, aad, sealed.substr(0, 27)), std::nullopt);
  EXPECT_EQ(crypto::aes_gcm_open(key, aad, ""), std::nullopt);
}

TEST(AesGcm, EmptyPlaintextAndFreshNonces) {
  const crypto::AesGcmKey key = crypto::AesGcmKey::random();
  const std::string sealed = crypto::aes_gcm_seal(key, "a", "").value();
  EXPECT_EQ(sealed.size(), crypto::aes_gcm_overhead);
  // An empty plaintext opens to an empty string, which must stay distinct from the missing value
  // that means refusal.
  EXPECT_EQ(crypto::aes_gcm_open(key, "a", sealed), "");
  // The same text twice never gives the same sealed bytes.
  EXPECT_NE(crypto::aes_gcm_seal(key, "a", "x"), crypto::aes_gcm_seal(key, "a", "x"));
}

}  // namespace
