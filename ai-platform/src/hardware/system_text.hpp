// Small readers shared by the hardware inventory: numbers in the forms the kernel and the
// tools write them, and a directory listing read one entry at a time.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/text_lines.hpp"

namespace korvel::platform::detail {

// Unsigned decimal and hexadecimal numbers of the full text, an optional leading "+"
// accepted; none for anything else or a value out of range.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);
std::optional<std::uint32_t> parse_u32_hex(std::string_view text);
// A decimal floating-point number of the full text (optional sign, fraction, exponent;
// "inf" and "nan" read too, for callers to refuse).
std::optional<double> parse_double(std::string_view text);

using base::for_each_line;

// Cuts `text` at runs of ASCII white space into at most `max` words, stored in `words`;
// returns how many were found.
std::size_t split_words(std::string_view text, std::string_view* words, std::size_t max);

// True when `name` is `prefix` followed by at least one ASCII digit and nothing else.
bool is_numbered(std::string_view name, std::string_view prefix);

// A directory read entry by entry, "." and ".." passed over. Closed on destruction.
class Listing {
 public:
  enum class Step { entry, end, failed };

  // None when the directory cannot be opened; `error` then holds the errno.
  static std::optional<Listing> open(const std::filesystem::path& directory, int& error);

  Listing(Listing&& other) noexcept;
  Listing& operator=(Listing&&) = delete;
  Listing(const Listing&) = delete;
  ~Listing();

  // The next entry's name (bytes as the system gives them) into `name`.
  Step next(std::string& name);

 private:
  explicit Listing(DIR* directory) : directory_(directory) {}
  DIR* directory_;
};

}  // namespace korvel::platform::detail
