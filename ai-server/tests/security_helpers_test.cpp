// The small shared helpers: text rules and sharing of the state's parts between clones.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/server/security/credentials.hpp"
#include "korvel/server/security/text_helpers.hpp"
#include "korvel/server/security/tokens.hpp"
#include "korvel/server/security/user_name.hpp"

namespace security = korvel::server::security;

namespace {

TEST(IsShortAscii, Table) {
  const struct {
    std::optional<std::string> input;
    bool passes;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"k", true},
      {std::string(128, 'k'), true},
      {std::string(129, 'k'), false},
      {"key\x01\x7f", true},  // control characters pass
      {"ke\x80y", false},
      {"\u00e9", false},
      {std::string(127, 'k') + "\xff", false},
  };
  for (const auto& c : cases) {
    const auto result = security::is_short_ascii(c.input);
    EXPECT_EQ(result.has_value(), c.passes);
    if (c.passes) {
      // Comparing the two optionals also compares the texts, so an accepted input must come back
      // unchanged.
      EXPECT_EQ(result, c.input);
    }
  }
}

// The match is exact: no folding of case, no trimming and no prefixes, and an absent value gives
// none just as an unknown word does.
TEST(ParseFinishReason, OnlyTheThreeExactWords) {
  for (const std::string_view good : {"stop", "length", "tool_calls"})
    EXPECT_EQ(security::parse_finish_reason(good), std::string(good));
  for (const std::string_view bad : {"Stop", "stop ", "tool_call", "", "content_filter"})
    EXPECT_FALSE(security::parse_finish_reason(bad).has_value()) << bad;
  EXPECT_FALSE(security::parse_finish_reason(std::nullopt).has_value());
}

// A block is 16 bytes. With 17 bytes the first block covers bytes 0 to 15 and the block from the
// end covers bytes 1 to 16, so the two overlap. "@" (0x40) and "`" (0x60) differ only in bit 0x20,
// just as "A" and "a" do, so a fold that set this bit on every byte would wrongly make them equal.
// The last bytes of the two accented letters, 0xa9 and 0x89, differ in that same bit.
TEST(EqIgnoreAsciiCaseLong, Table) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"api.example.COM:8443", "API.example.com:8443", true},
      {"abcdefghijklmnop", "ABCDEFGHIJKLMNOP", true},  // exactly one block
      // Difference only in the last byte, which only the block from the end covers.
      {"abcdefghijklmnopq", "abcdefghijklmnopr", false},
      {"abcdefghijklmnopQ", "abcdefghijklmnopq", true},
      {"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF", true},
      {"0123456789abcdef0123456789abcdeX", "0123456789ABCDEF0123456789ABCDEF", false},
      // Only A-Z fold: "@" and "`", "[" and "{" stay apart, as do non-ASCII letters.
      {"abcdefghijklmno@", "abcdefghijklmno`", false},
      {"abcdefghijklmno[", "abcdefghijklmno{", false},
      {"abcdefghijklmn\u00e9", "abcdefghijklmn\u00c9", false},
      // Shorter and unequal lengths follow the same rule.
      {"Host", "hOST", true},
      {"", "", true},
      {"abcdefghijklmnop", "abcdefghijklmnopq", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(security::eq_ignore_ascii_case_long(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(CopyBytesToVec, ExactCopy) {
  // The explicit length 3 keeps the NUL and the byte after it; a view made from the bare literal
  // would end after "a".
  const std::string_view text("a\0\xff", 3);
  const auto copy = security::copy_bytes_to_vec(text);
  EXPECT_EQ(copy, (std::vector<std::uint8_t>{'a', 0, 0xff}));
  EXPECT_TRUE(security::copy_bytes_to_vec("").empty());
}

// Entry "a" has the digest but is revoked, "b" is live with another digest, and "c" and "d" are
// both live with the digest. The expected "c" therefore shows that revoked keys are passed over
// and that the earlier of two live matches wins.
TEST(FindClientByHash, FirstLiveKeyWithTheDigest) {
  security::Security record;
  const std::string token = security::random_token();
  const std::string digest = security::sha256_hex(token);
  record.clients["a"] = {"a", "revoked", digest, {"inference"}, 1, true, std::nullopt};
  record.clients["b"] = {"b",   "other",     security::sha256_hex("x"), {"admin"}, 1,
                         false, std::nullopt};
  record.clients["c"] = {"c", "live", digest, {"read", "admin"}, 1, false, std::nullopt};
  record.clients["d"] = {"d", "later", digest, {}, 1, false, std::nullopt};

  const auto* found = security::find_client_by_hash(record, digest);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "c");
  EXPECT_TRUE(security::scopes_contain_admin(found->scopes));
  EXPECT_EQ(security::find_client_by_hash(record, security::sha256_hex("unknown")), nullptr);
  // A digest lacking its first character must not match, so the comparison covers the whole text
  // and not just a suffix.
  EXPECT_EQ(security::find_client_by_hash(record, digest.substr(1)), nullptr);
  EXPECT_EQ(security::find_client_by_hash(record, token), nullptr);  // the key itself is no digest

  // A scope counts as admin only when spelled exactly so; other case or a trailing space does not
  // grant it.
  EXPECT_FALSE(security::scopes_contain_admin({"Admin", "inference", "admin "}));
  EXPECT_FALSE(security::scopes_contain_admin({}));
}

}  // namespace
