// The controlled start of inference engines: `spawn_with_clean_env` runs an executable at an
// absolute path with its own folder as working directory, an environment reduced to a fixed
// list of variables copied from this process's environment at the time of the call, a
// process group of its own, no standard input, and optionally pipes for its output.
//
// The caller owns the returned child; releasing it while the engine runs kills the engine's
// process group and reaps the engine. May be called from several threads at once (each call
// builds its own command), as long as nothing changes this process's environment meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/platform/child_process.hpp"
#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

struct SpawnedChild {
  ChildProcess process;
  std::uint32_t pid;  // also the id of the child's process group
};

// `death_signal` is the engine's death signal (SpawnOptions), 0 for none. Errors: "Invalid
// executable" for a path that is not absolute or has no parent folder ("" or "/"), nothing
// started; the errno of the start (ENOENT for a missing program), nothing left running;
// "Process missing" when the child has no process id.
IoResult<SpawnedChild> spawn_with_clean_env(const boost::asio::any_io_executor& executor,
                                            const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            bool capture_output, int death_signal = 0);

}  // namespace korvel::platform
