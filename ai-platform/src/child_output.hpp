// The answer of a tool that the platform asks something: its whole standard output, taken
// only when it is at most `limit` bytes of UTF-8 and the tool exits with status 0. Shared by
// the NVIDIA query and the firewall tools, which put their own time limits around it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "korvel/platform/child_process.hpp"

namespace korvel::platform::detail {

// Reads the stdout pipe to its end (giving none as soon as more than `limit` bytes have come),
// then waits for the exit. None on any read or wait failure, a failed exit or invalid UTF-8.
boost::asio::awaitable<std::optional<std::string>> read_output_to_end(ChildProcess& child,
                                                                      std::size_t limit);

}  // namespace korvel::platform::detail
