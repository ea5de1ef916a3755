/*
 * Lower-cases text in two ways: to_lower_unicode maps valid UTF-8 through ICU and may change its
 * length, while ascii_lower works byte by byte and keeps it.
 */
#include "korvel/base/text_case.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "korvel/base/utf8.hpp"

namespace korvel::base {

std::optional<std::string> to_lower_unicode(std::string_view text) {
  // Ill-formed input gives no result, so callers can tell it from an empty text.
  if (!is_valid_utf8(text)) return std::nullopt;
  if (text.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::nullopt;
  const auto length = static_cast<int32_t>(text.size());
  // Lower-casing can lengthen a text (e.g. U+0130 takes three bytes); one retry with the
  // size ICU reports is enough.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToLower(
        map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
    // On overflow ICU returns the full size needed, so the second pass fits. An exact fit raises
    // only a warning, which U_FAILURE does not count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Cuts off the zero bytes left over from the larger buffer.
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

}  // namespace korvel::base
