// Any JSON document that the updater reads without a record of its own (the server's
// settings and TLS state, the firewall state file), by the updater's one reading rule: at
// most the given number of bytes, the value complete within them, nesting of at most 127
// levels, no byte order mark. In its objects a repeated key keeps the value of its last
// occurrence. Stateless; reads only the file it is given; any thread.
#pragma once

#include <cstddef>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::updater {

// The reading rule for the updater's records: beside the defaults (127 levels, no byte order
// mark, repeated fields refused), an integer field takes no minus sign, so "-0" fails too.
base::json::ReadOptions updater_read_options();

// Closes the file on every path; the caller reports a failure with its own code.
base::json::JsonResult<base::json::JsonValue> parse_json_value_file(base::UniqueFd file,
                                                                    std::size_t limit);

}  // namespace korvel::updater
