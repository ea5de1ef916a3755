// Recognising the running server from outside: its main process as the service manager names
// it, whether a process runs a given executable file, and whether it listens on a TCP port.
// The updater uses these before it trusts a peer or acts on the server.
//
// The functions block their thread: `read_server_main_pid` until systemctl has ended (killed
// after 10 s), the others while they read /proc. Any thread. Only
// `read_server_main_pid` fails; the others answer no when something cannot be read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::updater {

// Runs `systemctl show korvel-ai-server.service --property=MainPID --value` (environment of
// exactly PATH, LC_ALL=C.UTF-8 and DEBIAN_FRONTEND=noninteractive; standard input and error
// on the null device) and reads the pid from its output, whatever its exit status.
// UPDATER_SERVICE_REQUIRED when it cannot be started, is killed after 10 s, or gives no pid
// (a stopped server gives 0).
// The program path is the installed system's; tests give another.
base::Result<std::uint32_t> read_server_main_pid(
    const std::filesystem::path& systemctl = "/usr/bin/systemctl");

// The pid in systemctl's answer: UTF-8, trimmed of white space at both ends, an optional "+"
// and decimal digits of an unsigned 32-bit value other than 0.
std::optional<std::uint32_t> parse_main_pid(std::string_view output);

// Whether both paths resolve (every link followed) to the same canonical path; no when either
// cannot be resolved.
bool paths_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the process runs `executable`: its /proc exe link and the path are the same file. A
// process whose program file was replaced or removed since it started does not match.
bool process_executable_matches(pid_t pid, const std::filesystem::path& executable);

// Whether the process holds a socket that listens on `port` in its IPv4 TCP table.
bool server_process_listens_on_port(pid_t pid, std::uint16_t port);

// The "socket:[inode]" texts of the listening rows for `port` in a /proc net/tcp table.
std::set<std::string> collect_listening_socket_inodes(std::string_view table, std::uint16_t port);

}  // namespace korvel::updater
