/*
 * Parses semantic versions and orders them. Parsing cuts the build part off the end, then the
 * prerelease, and reads what remains as three numbers. Comparison goes by precedence first, with
 * the build text as a tie-breaker, and the last function uses both steps to sort entries with the
 * highest version first.
 */
#include "korvel/core/semver.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace korvel::core {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
  return std::ranges::all_of(identifier, is_digit);
}

// A number without a leading zero that fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // The emptiness test is needed because is_numeric is true for an empty text.
  if (text.empty() || !is_numeric(text)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow is reported as an error, so 18446744073709551616 is refused rather than wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The dot-separated identifiers of `text`, each non-empty and of identifier characters.
std::optional<std::vector<std::string>> split_identifiers(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // A trailing dot, as in "a.", leaves an empty text for the next round, which fails here.
    if (part.empty() || !std::ranges::all_of(part, is_identifier_character)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers without leading zeros: the longer one is larger, else byte order.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Comparing lengths first puts "9" before "10" and works for numbers too long for 64 bits. It
  // relies on parse_semver having refused leading zeros.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  // A numeric identifier ranks below one with letters or a dash: "1" comes before "alpha".
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The build goes first because it may contain dashes: in "1.0.0+a-b" the dash does not start a
  // prerelease.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!split_identifiers(build)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first dash is the separator, so "1.0.0-a-b" has the single prerelease identifier "a-b".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto identifiers = split_identifiers(text.substr(dash + 1));
    if (!identifiers) return std::nullopt;
    for (const auto& identifier : *identifiers) {
      // "01" is refused here but "0a" is not. Build identifiers skip this test and may be "01".
      if (is_numeric(identifier) && identifier.size() > 1 && identifier.front() == '0') {
        return std::nullopt;
      }
    }
    version.prerelease = std::move(*identifiers);
    text = text.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t dot = text.find('.');
    if ((k < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[k] = *number;
    if (k < 2) text.remove_prefix(dot + 1);
  }
  return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own prereleases: 1.0.0 is higher than 1.0.0-rc.
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t k = 0; k < common; ++k) {
    if (const auto c = compare_identifier(a.prerelease[k], b.prerelease[k]); c != 0) return c;
  }
  // With equal leading identifiers the longer list is higher: 1.0.0-a.1 is above 1.0.0-a.
  return a.prerelease.size() <=> b.prerelease.size();
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (const auto c = compare_precedence(a, b); c != 0) return c;
  // Build texts compare as plain bytes, so "+10" comes before "+9", and a version without a build
  // comes before one with it.
  return a.build.compare(b.build) <=> 0;
}

bool precedes_by_version(std::string_view a_version, std::string_view a_id,
                         std::string_view b_version, std::string_view b_id) {
  const auto a = parse_semver(a_version);
  const auto b = parse_semver(b_version);
  // Versions that parse come before those that do not.
  if (a.has_value() != b.has_value()) return a.has_value();
  if (a && b) {
    if (const auto c = compare_versions(*a, *b); c != 0) return c > 0;  // higher first
  }
  // Reached for equal versions or when neither parses; ascending ids then settle the order.
  return a_id < b_id;
}

}  // namespace korvel::core
