// Strict semantic versions, their precedence and the order of offers by version and id.
#include "korvel/core/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace korvel::core {
namespace {

// The parser takes the whole text or nothing: no "v" prefix, no surrounding spaces, exactly three
// numbers.
TEST(ParseSemver, StrictForm) {
  // The first hyphen opens the pre-release part, and later ones belong to their identifier, as in
  // "x-y". The pre-release is split at its dots, while the build text stays one string with its
  // zeros.
  const auto full = parse_semver("1.20.3-rc.1.x-y+build.007");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (SemVer{1, 20, 3, {"rc", "1", "x-y"}, "build.007"}));
  // This is 2^64 - 1, the largest number that fits. The table holds the next one, which is refused
  // rather than wrapped round to 0.
  EXPECT_EQ(parse_semver("18446744073709551615.0.0")->major, 18446744073709551615u);

  // Leading zeros are refused in the three numbers and in all-digit pre-release identifiers
  // ("01"). Empty identifiers are refused too, so "a..b" and a bare trailing "-" or "+" fail,
  // while "1.0.0--" passes because its second hyphen is an identifier.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.0.0", true},
      {"1.0.0-0", true},
      {"1.0.0-alpha-1", true},
      {"1.0.0--", true},
      {"1.0.0-0a", true},   // alphanumeric, so a leading zero is fine
      {"1.0.0+001", true},  // build identifiers may have leading zeros
      {"v1.0.0", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"1.0", false},
      {"1", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.00", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0-a..b", false},
      {"1.0.0+", false},
      {"1.0.0+a+b", false},
      {"1.0.0_a", false},
      {"1.0.0-a_b", false},
      {"latest", false},
      {"", false},
      {"1.-1.0", false},
      {"18446744073709551616.0.0", false},
      {"1..0", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(parse_semver(text).has_value(), valid) << text;
}

TEST(CompareVersions, PrecedenceTable) {
  // Each version has lower precedence than the next one.
  const std::vector<std::string> ascending = {
      "0.9.9",        "1.0.0-0",       "1.0.0-2",          "1.0.0-11",
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.1",        "1.9.0",         "1.10.0-beta.1",    "1.10.0",
      "2.0.0-beta.1", "2.0.0",         "10.0.0",
  };
  // Compares all 19 * 19 pairs, in both directions and with themselves, not just neighbours. An
  // order that contradicts itself somewhere in the list would show up here.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto a = parse_semver(ascending[i]);
      const auto b = parse_semver(ascending[j]);
      // Leaves the test when a version does not parse, since the next line dereferences both.
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // The indexes give the expected answer. "1.0.0-2" is at 2 and "1.0.0-11" at 3, so the result
      // must be `less`, although as text "11" sorts before "2".
      EXPECT_EQ(compare_precedence(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Numeric identifiers beyond 64 bits still compare by value.
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0-99999999999999999999"),
                               *parse_semver("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
  // Build metadata does not count for precedence, but orders equal versions.
  const auto plain = *parse_semver("1.0.0");
  // The same version with different build texts: precedence calls them equal, while
  // `compare_versions` goes on to the build, where none comes before "a" and "a" before "b".
  const auto build_a = *parse_semver("1.0.0+a");
  const auto build_b = *parse_semver("1.0.0+b");
  EXPECT_EQ(compare_precedence(build_a, build_b), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(plain, build_a), std::strong_ordering::less);
  EXPECT_EQ(compare_versions(build_a, build_b), std::strong_ordering::less);
}

// The version stays text, because `precedes_by_version` also has to place versions that do not
// parse.
struct Entry {
  std::string version;
  std::string id;
};

// Sorts its own copy and returns "version/id" strings, so a failed comparison prints the whole
// order. The sort needs a strict weak ordering from `precedes_by_version`; entries it treats as
// equivalent would keep their input order.
std::vector<std::string> sorted(std::vector<Entry> entries) {
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    return precedes_by_version(a.version, a.id, b.version, b.id);
  });
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.version + "/" + e.id);
  return out;
}

// Higher precedence comes first, so a release stands before its own pre-releases. Versions that do
// not parse follow all that do, whatever number they seem to carry.
TEST(PrecedesByVersion, NewestFirstThenUnparseableThenById) {
  EXPECT_EQ(sorted({{"1.9.0", "a"}, {"1.10.0-beta.1", "b"}, {"latest", "c"}, {"1.10.0", "d"}}),
            (std::vector<std::string>{"1.10.0/d", "1.10.0-beta.1/b", "1.9.0/a", "latest/c"}));
  EXPECT_EQ(sorted({{"2.0.0-beta.1", "a"}, {"2.0.0", "b"}}),
            (std::vector<std::string>{"2.0.0/b", "2.0.0-beta.1/a"}));
  EXPECT_EQ(sorted({{"1.0.0-beta.2", "a"}, {"1.0.0-beta.11", "b"}}),
            (std::vector<std::string>{"1.0.0-beta.11/b", "1.0.0-beta.2/a"}));
  // Equal versions, and unparseable ones, by id in byte order (upper case first).
  EXPECT_EQ(sorted({{"2.0.0", "b"}, {"2.0.0", "a"}, {"2.0.0", "B"}}),
            (std::vector<std::string>{"2.0.0/B", "2.0.0/a", "2.0.0/b"}));
  // Only "0.1.0" parses, so it leads. The other three are ordered by id alone, a, m, z, and their
  // version texts play no part.
  EXPECT_EQ(sorted({{"1.0", "z"}, {"latest", "m"}, {"0.1.0", "q"}, {"v2.0.0", "a"}}),
            (std::vector<std::string>{"0.1.0/q", "v2.0.0/a", "latest/m", "1.0/z"}));
  // An offer never comes before itself.
  EXPECT_FALSE(precedes_by_version("1.0.0", "a", "1.0.0", "a"));
  // The same rule for versions that do not parse, where the ids alone decide.
  EXPECT_FALSE(precedes_by_version("x", "a", "x", "a"));
}

}  // namespace
}  // namespace korvel::core
