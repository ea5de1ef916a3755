/*
 * Parses numbers and words strictly and walks directories for the hardware readers. The number
 * parsers accept a text only when all of it is consumed, so callers trim it and strip prefixes
 * first. The directory listing owns its handle and keeps a read error distinct from the normal
 * end.
 */
#include "system_text.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace korvel::platform::detail {
namespace {

// "+5" gives 5, while "++5", "5 " and "0x5" give none. A value too large for T is an error, never
// a truncated number.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes no sign itself; a second one must not slip through as a digit.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text, 10);
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text, 10);
}

std::optional<std::uint32_t> parse_u32_hex(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text, 16);
}

// from_chars accepts a leading "-" but no "+", so the plus is removed here. Negative results are
// possible, and callers check the range themselves.
std::optional<double> parse_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The words are views into `text`. Once `max` words are stored, the rest of the text is not looked
// at.
std::size_t split_words(std::string_view text, std::string_view* words, std::size_t max) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < max) {
    while (at < text.size() && blank(text[at]))
      ++at;
    if (at == text.size()) break;
    std::size_t stop = at;
    while (stop < text.size() && !blank(text[stop]))
      ++stop;
    words[count++] = text.substr(at, stop - at);
    at = stop;
  }
  return count;
}

// With the prefix "card", "card0" and "card12" pass, while "card" and "card0-DP-1" do not.
bool is_numbered(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Listing> Listing::open(const std::filesystem::path& directory, int& error) {
  DIR* opened = ::opendir(directory.c_str());
  if (opened == nullptr) {
    // Saved at once, before another call can overwrite errno.
    error = errno;
    return std::nullopt;
  }
  error = 0;
  return Listing(opened);
}

// Empties the source, so that just one of the two objects closes the handle. Returning from open()
// relies on this, since the listing is moved into the optional.
Listing::Listing(Listing&& other) noexcept : directory_(std::exchange(other.directory_, nullptr)) {}

Listing::~Listing() {
  if (directory_ != nullptr) ::closedir(directory_);
}

Listing::Step Listing::next(std::string& name) {
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it first is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(directory_);
    if (entry == nullptr) return errno == 0 ? Step::end : Step::failed;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Copied out because the next readdir on this handle may overwrite the entry.
    name = entry->d_name;
    return Step::entry;
  }
}

}  // namespace korvel::platform::detail
