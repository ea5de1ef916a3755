// Semantic Versioning 2.0.0 versions read strictly, and their order: the one version rule of
// the server, used to put newer component offers first. Plain values and pure functions;
// any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::core {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
  std::string build;                    // the text after "+", empty when none

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] and nothing else: numbers without leading zeros
// that fit 64 bits, non-empty identifiers of ASCII letters, digits and "-", numeric
// pre-release identifiers without leading zeros. None for anything else ("v1.0.0", " 1.0.0",
// "1.0", "01.0.0", "1.0.0_a").
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor and patch by value; a pre-release below the same version without
// one; pre-release identifiers from the left, numeric ones by value and below alphanumeric
// ones, alphanumeric ones in byte order, a longer list above a prefix of it. Build metadata
// does not count.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// Precedence, then the build metadata text in byte order (none lowest): a total order, so
// sorts give the same result whatever the input order.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// The order of offers by version text and id: parseable versions first, the highest first;
// then unparseable ones; equal versions, and two unparseable ones, by id in byte order.
// True when (a_version, a_id) comes before (b_version, b_id).
bool precedes_by_version(std::string_view a_version, std::string_view a_id,
                         std::string_view b_version, std::string_view b_id);

}  // namespace korvel::core
