/*
 * Extracts structured pieces from text: the data payloads of an event, accelerator device names,
 * and PCI addresses in parentheses. Text that does not fit the expected shape is skipped without
 * an error, so an empty result means nothing was recognised.
 */
#include "korvel/server/engine/output_text.hpp"

#include "korvel/base/text_lines.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/platform/hardware/accelerator.hpp"

namespace korvel::server::engine {
namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::vector<std::string> event_data_lines(std::string_view event) {
  std::vector<std::string> lines;
  for_each_event_data(event, [&](std::string_view payload) { lines.emplace_back(payload); });
  return lines;
}

std::optional<std::string> parse_device_name(std::string_view line) {
  std::string_view name = base::trim_unicode_white_space(line);
  // Without a colon find returns npos and the whole trimmed line is kept; "CUDA0: some card"
  // becomes "CUDA0".
  name = name.substr(0, name.find(':'));
  if (name.size() < 4 || name.size() > 64) return std::nullopt;
  for (std::string_view backend : {"CUDA", "Vulkan"}) {
    // is_digits refuses empty text, so "CUDA" without an index is no device.
    if (name.starts_with(backend) && is_digits(name.substr(backend.size())))
      return std::string(name);
  }
  return std::nullopt;
}

std::vector<std::string> device_names(std::string_view text) {
  std::vector<std::string> names;
  base::for_each_line(text, [&](std::string_view line) {
    if (auto name = parse_device_name(line)) names.push_back(std::move(*name));
  });
  return names;
}

std::vector<std::string> pci_addresses_in_line(std::string_view line) {
  std::vector<std::string> addresses;
  std::size_t start = 0;
  for (;;) {
    const std::size_t open = line.find('(', start);
    // On the last round open is npos and substr clamps the length to the end of the line. For
    // "((x))" the last piece is "x))", which yields "x".
    const std::string_view piece = line.substr(start, open - start);
    if (const std::size_t close = piece.find(')'); close != std::string_view::npos) {
      if (auto address = platform::normalize_pci_address(piece.substr(0, close)))
        addresses.push_back(std::move(*address));
    }
    if (open == std::string_view::npos) break;
    start = open + 1;
  }
  return addresses;
}

}  // namespace korvel::server::engine
