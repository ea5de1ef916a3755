#include "korvel/server/engine/orphans.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <chrono>
#include <climits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/blocking.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"

namespace korvel::server::engine {
namespace {

namespace fs = std::filesystem;

// "<pid>\n" is at most 11 bytes; anything much longer is not ours.
constexpr std::size_t pid_file_most = 32;
// An engine's command line is a few hundred bytes of options and paths.
constexpr std::size_t command_line_most = 1 << 20;
constexpr auto end_wait = std::chrono::seconds(5);

fs::path pid_file_of(const fs::path& key_file) {
  return key_file.parent_path() / engine_pid_file_name;
}

// The decimal pid above 1 that `text` holds, followed by one line break; 0 and 1 (the
// caller's group and init) are never an engine's.
std::optional<pid_t> parse_pid(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 2 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<pid_t> read_pid_file(const fs::path& path) {
  // No link, FIFO or folder: only the file we wrote.
  auto fd = platform::open_regular_file_safely(path);
  if (!fd) return std::nullopt;
  auto bytes = platform::read_up_to(fd->get(), pid_file_most + 1);
  if (!bytes || bytes->size() > pid_file_most) return std::nullopt;
  return parse_pid(*bytes);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool runs_one_of(const fs::path& proc, std::span<const fs::path> programs) {
  struct stat running {};
  if (::stat((proc / "exe").c_str(), &running) != 0) return false;
  for (const auto& program : programs) {
    struct stat installed {};
    if (::stat(program.c_str(), &installed) == 0 && same_file(running, installed)) return true;
  }
  return false;
}

// "--api-key-file" followed by our key file, as the server wrote it or as another spelling of
// the same file.
bool names_key_file(const fs::path& proc, const fs::path& key_file) {
  auto text = platform::read_file_up_to(proc / "cmdline", command_line_most + 1);
  if (!text || text->size() > command_line_most) return false;
  struct stat ours {};
  const bool ours_known = ::stat(key_file.c_str(), &ours) == 0;
  std::vector<std::string_view> arguments;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto end = rest.find('\0');
    arguments.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] != "--api-key-file") continue;
    const std::string named(arguments[i + 1]);
    if (named == key_file.native()) return true;
    struct stat theirs {};
    if (ours_known && ::stat(named.c_str(), &theirs) == 0 && same_file(ours, theirs)) return true;
  }
  return false;
}

// A process taken for our engine, held by its pidfd from before it was looked at.
struct Found {
  pid_t pid;
  base::UniqueFd pidfd;
};

// `pid` when it runs one of `programs` with our key file.
std::optional<Found> our_engine(pid_t pid, const fs::path& key_file,
                                std::span<const fs::path> programs) {
  // While the process behind the pidfd has not been reaped its pid cannot pass to another, so
  // what /proc shows below is that process if it is still there after the look.
  base::UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) return std::nullopt;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  if (!runs_one_of(proc, programs) || !names_key_file(proc, key_file) ||
      ::pidfd_send_signal(pidfd.get(), 0, nullptr, 0) != 0)
    return std::nullopt;
  return Found{pid, std::move(pidfd)};
}

// The processes whose group is `group`, as /proc shows them now.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    const std::string name = entry->path().filename();
    const auto pid = parse_pid(name + "\n");
    if (!pid) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything but ends at the last ')'.
    auto stat = platform::read_file_up_to(entry->path() / "stat", 4096);
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    long long parent = 0;
    long long pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group) members.push_back(*pid);
  }
  return members;
}

// Waits for the end of the process behind `pidfd`, at most `end_wait`.
void wait_for_end(int pidfd) {
  const auto deadline = std::chrono::steady_clock::now() + end_wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready != 0 && !(ready < 0 && errno == EINTR)) return;
  }
}

}  // namespace

fs::path engine_key_file(const fs::path& data_directory) {
  return data_directory / engine_keys_folder / engine_key_file_name;
}

boost::asio::awaitable<base::Result<void>> record_engine_pid(fs::path key_file, pid_t pid) {
  try {
    co_return co_await base::run_blocking(base::blocking_pool(), [&]() -> base::Result<void> {
      KORVEL_TRY_MAP(platform::write_file_atomic(pid_file_of(key_file), std::to_string(pid) + "\n"),
                     storage::storage_error);
      return {};
    });
  } catch (const std::exception&) {
  }
  co_return base::fail("STORAGE_UNAVAILABLE", 500);
}

bool stop_orphaned_engine(const fs::path& key_file, std::span<const fs::path> programs) {
  const auto leader = read_pid_file(pid_file_of(key_file));
  if (!leader) return false;
  // The engine itself; when it is gone, what it started in its group (a group keeps its id
  // from passing to another process while a member lives, so a member of ours found there
  // makes it the engine's group).
  auto found = our_engine(*leader, key_file, programs);
  if (!found) {
    for (const pid_t member : group_members(*leader)) {
      if ((found = our_engine(member, key_file, programs))) break;
    }
  }
  if (!found) return false;
  if (::getpgid(found->pid) == *leader) (void)::kill(-*leader, SIGKILL);
  if (::pidfd_send_signal(found->pidfd.get(), SIGKILL, nullptr, 0) != 0) return false;
  wait_for_end(found->pidfd.get());
  return true;
}

bool stop_orphaned_engine(const std::vector<catalog::Offer>& installed,
                          const component_storage::StorageRecord& storage) {
  std::vector<fs::path> programs;
  for (const auto& offer : installed) {
    if (offer.kind != catalog::OfferKind::engine || !offer.executable) continue;
    const auto folder = component_storage::component_dir(storage, offer);
    if (!folder) continue;
    if (auto program = storage::resolve_inside(*folder, *offer.executable))
      programs.push_back(std::move(*program));
  }
  return stop_orphaned_engine(engine_key_file(storage.data_directory()), programs);
}

}  // namespace korvel::server::engine
