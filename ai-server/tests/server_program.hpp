// Runs the server program of this build until it is ready, in a network namespace of its own
// where the system allows it, and describes how the run ended. Header-only; each call owns
// its child and may run on any thread.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvel/testing/run_program.hpp"

namespace korvel::server::fixtures {

// How a run ended, in one comparable text. A server that got as far as serving, and was
// then stopped, reads "served ..." without its ready line.
inline std::string describe(const korvel::testing::ProgramRun& run) {
  std::string text = run.signal != 0 ? "signal " + std::to_string(run.signal)
                                     : "exit " + std::to_string(run.exit_code);
  std::string out = run.out;
  if (run.stopped) {
    const auto end = out.find('\n');
    if (out.starts_with("SERVER_READY port=") && end != std::string::npos) out.erase(0, end + 1);
    text = "served " + text;
  }
  return text + " out[" + out + "] err[" + run.err + "]";
}

inline const std::string started = "served exit 0 out[] err[]";

// Whether this process may give a child a network namespace of its own (root, and a
// system that allows it), asked once.
inline bool own_network_namespace() {
  static const bool allowed = [] {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) return false;
    const auto probe = korvel::testing::run_program(
        "/usr/bin/unshare", {"--net", "--", "/bin/sh", "-c", "ip link set lo up"});
    return probe.exit_code == 0;
  }();
  return allowed;
}

// Each start serves on its stored port until its ready line, then gets SIGTERM. Where it can,
// it runs in a network namespace of its own, so tests running side by side never contend
// for a port.
inline korvel::testing::ProgramRun run_server(const std::vector<std::string>& arguments,
                                              const std::filesystem::path& working_directory = {}) {
  const korvel::testing::StopOnLine stop{"SERVER_READY port="};
  if (!own_network_namespace()) {
    return korvel::testing::run_program(KORVEL_SERVER_PROGRAM, arguments, working_directory, stop);
  }
  std::vector<std::string> wrapped{"--net",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   "ip link set lo up && exec \"$0\" \"$@\"",
                                   KORVEL_SERVER_PROGRAM};
  wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
  return korvel::testing::run_program("/usr/bin/unshare", wrapped, working_directory, stop);
}

inline korvel::testing::ProgramRun start_on(const std::filesystem::path& data,
                                            std::vector<std::string> more = {}) {
  std::vector<std::string> arguments{"--data-dir", data.string()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return run_server(arguments);
}

}  // namespace korvel::server::fixtures
