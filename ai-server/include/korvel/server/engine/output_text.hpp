// Lists drawn out of what the inference engine writes: the data lines of one streamed event,
// the device names of a device listing or log, and the PCI addresses written between
// parentheses in a log line. Lines of a text are cut after every line feed; the line feed and
// a carriage return just before it are removed; a final line feed gives no empty last line.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/text_lines.hpp"
#include "korvel/base/unicode_text.hpp"

namespace korvel::server::engine {

// Calls `payload` with each line beginning "data:", without that prefix and without the white
// space at its start (the end is kept), in order. Other lines are ignored.
template <class F>
void for_each_event_data(std::string_view event, F payload) {
  base::for_each_line(event, [&](std::string_view line) {
    constexpr std::string_view prefix = "data:";
    if (line.starts_with(prefix))
      payload(base::trim_start_unicode_white_space(line.substr(prefix.size())));
  });
}

// The lines of for_each_event_data, copied.
std::vector<std::string> event_data_lines(std::string_view event);

// The device name of one line: the line trimmed, cut at its first ":", when that is 4 to 64
// bytes of "CUDA" or "Vulkan" followed by one or more ASCII digits.
std::optional<std::string> parse_device_name(std::string_view line);

// The device names of a text, in line order.
std::vector<std::string> device_names(std::string_view text);

// The canonical PCI addresses found between "(" and ")" in one log line, in order.
std::vector<std::string> pci_addresses_in_line(std::string_view line);

}  // namespace korvel::server::engine
