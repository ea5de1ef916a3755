/*
 * Asks systemd and /proc whether a process is the running server. read_server_main_pid gets the
 * pid from systemctl, and the two process checks take a pid and test its executable or its
 * listening port. The port check joins two sources: the kernel's TCP table names the listening
 * sockets, and the process's descriptor links show which of them it holds. Unreadable /proc data
 * counts as no match.
 */
#include "korvel/updater/server_process.hpp"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "korvel/base/text_lines.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/updater/safe_files.hpp"
#include "korvel/updater/system_commands.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;

// One leading '+' is accepted, but empty text or a sign alone is no number. Testing the maximum
// after each digit keeps the 64-bit value from wrapping at the limits used here. In base 16,
// "1F90" goes 1, 31, 505, 8080.
std::optional<std::uint64_t> parse_digits(std::string_view text, int base, std::uint64_t maximum) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > maximum) return std::nullopt;
  }
  return value;
}

// Runs of blanks separate fields, so padding yields no empty ones and the indexes stay fixed. The
// views point into the text behind `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
      ++at;
    const std::size_t start = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at])))
      ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

std::string proc_path(pid_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

}  // namespace

// systemd reports 0 for a unit without a main process, so 0 gives no pid; "4321\n" gives 4321.
std::optional<std::uint32_t> parse_main_pid(std::string_view output) {
  if (!base::is_valid_utf8(output)) return std::nullopt;
  const auto value = parse_digits(base::trim_unicode_white_space(output), 10, 0xFFFFFFFFu);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

base::Result<std::uint32_t> read_server_main_pid(const fs::path& systemctl) {
  SystemCommand command = new_system_command(systemctl);
  command.arguments = {"show", std::string(kServerUnit), "--property=MainPID", "--value"};
  // Its exit status is not examined: a stopped server answers 0.
  const auto outcome = run_system_command(command, true, kQueryTimeout);
  const auto pid = outcome ? parse_main_pid(outcome->output) : std::nullopt;
  if (!pid) return base::fail("UPDATER_SERVICE_REQUIRED");
  return *pid;
}

bool paths_same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const fs::path first = fs::canonical(a, error);
  if (error) return false;
  const fs::path second = fs::canonical(b, error);
  if (error) return false;
  return paths_equal(first, second);
}

bool process_executable_matches(pid_t pid, const fs::path& executable) {
  std::error_code error;
  // When the program's file has been deleted or replaced, the link text ends in " (deleted)",
  // which normally resolves to nothing, so the process does not match.
  const fs::path target = fs::read_symlink(proc_path(pid, "exe"), error);
  if (error) return false;
  return paths_same_file(target, executable);
}

std::set<std::string> collect_listening_socket_inodes(std::string_view table, std::uint16_t port) {
  std::set<std::string> inodes;
  bool heading = true;
  base::for_each_line(table, [&](std::string_view line) {
    if (std::exchange(heading, false)) return;
    const auto fields = fields_of(line);
    // Field 3 is the socket state, 0A meaning listening, and field 9 the inode; shorter rows are
    // dropped before either is indexed.
    if (fields.size() < 10 || fields[3] != "0A") return;
    const std::string_view local = fields[1];
    // "0100007F:1F90" gives 8080. Text that does not parse leaves an empty optional, which never
    // equals `port`.
    const auto local_port = parse_digits(local.substr(local.rfind(':') + 1), 16, 0xFFFF);
    if (local_port != port) return;
    inodes.insert("socket:[" + std::string(fields[9]) + "]");
  });
  return inodes;
}

bool server_process_listens_on_port(pid_t pid, std::uint16_t port) {
  std::ifstream file(proc_path(pid, "net/tcp"), std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return false;
  // The table covers the process's whole network namespace, so an entry counts only once a
  // descriptor of this pid links to the same "socket:[inode]" text.
  const auto inodes = collect_listening_socket_inodes(text.str(), port);
  std::error_code error;
  fs::directory_iterator entries(proc_path(pid, "fd"), error);
  if (error) return false;
  // Entries that vanish or cannot be read while the folder is listed are skipped.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return false;
    std::error_code link_error;
    const fs::path target = fs::read_symlink(entries->path(), link_error);
    if (link_error) continue;
    if (inodes.contains(base::decode_utf8_lossy(target.string()))) return true;
  }
  return false;
}

}  // namespace korvel::updater
