/*
 * Keeps a process-wide count of open sockets and a line of idle connections, so that a caller
 * short of descriptors can have one closed. One mutex guards the counts, the line and each
 * member's place and evicted mark. A member joins at the back with idle(), leaves with busy(), and
 * is picked from the front for eviction. The descriptor estimate adds the live socket count to a
 * stored count of everything else, so a new listing is needed only near the limit or after a
 * shortage.
 */
#include "connection_table.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cstring>
#include <limits>

namespace korvel::base::http::detail {

namespace {

constexpr auto kRecountInterval = std::chrono::milliseconds(100);

// The open descriptors of the process, none when they cannot be listed (which itself takes
// one descriptor).
std::optional<std::size_t> count_open_descriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count > 0 ? count - 1 : 0;  // less the listing's own
}

}  // namespace

ConnectionTable& ConnectionTable::process() {
  // Never destroyed: connections of detached tasks may still end during exit.
  static auto* table = new ConnectionTable();
  return *table;
}

void ConnectionTable::opened() {
  std::lock_guard lock(mutex_);
  ++sockets_;
}

void ConnectionTable::closed() {
  std::lock_guard lock(mutex_);
  --sockets_;
}

ConnectionTable::Member::Member(ConnectionTable& table, std::weak_ptr<Evictable> connection)
    : table_(table), connection_(std::move(connection)) {}

ConnectionTable::Member::~Member() {
  std::lock_guard lock(table_.mutex_);
  if (place_) table_.idle_.erase(*place_);
}

void ConnectionTable::Member::idle() {
  std::lock_guard lock(table_.mutex_);
  if (place_) table_.idle_.erase(*place_);
  place_ = table_.idle_.insert(table_.idle_.end(), this);
}

bool ConnectionTable::Member::busy() {
  std::lock_guard lock(table_.mutex_);
  if (place_) table_.idle_.erase(*place_);
  place_.reset();
  // The mark is set under the same mutex that takes the member off the line, so a request start
  // and an eviction cannot both win.
  return !evicted_;
}

bool ConnectionTable::evict_longest_idle() {
  for (;;) {
    // Declared outside the locked block, so that neither evict() nor dropping this reference runs
    // with the mutex held.
    std::shared_ptr<Evictable> connection;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) return false;
      Member* member = idle_.front();
      idle_.pop_front();
      member->place_.reset();
      member->evicted_ = true;
      connection = member->connection_.lock();
    }
    if (connection) {
      connection->evict();
      return true;
    }
  }
}

std::size_t ConnectionTable::free_descriptors(std::size_t near) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // With 1024 allowed and `near` 64, recounting begins once the estimate reaches 960.
  const bool near_limit = others_ + sockets_ + near >= allowed;
  if (!counted_ || (near_limit && now - last_count_ >= kRecountInterval)) {
    const auto open = count_open_descriptors();
    if (!open) return 0;
    // If 50 descriptors are open and 30 are the table's sockets, 20 are others; later accepts and
    // closes move only `sockets_`.
    others_ = *open > sockets_ ? *open - sockets_ : 0;
    counted_ = true;
    last_count_ = now;
  }
  const auto used = others_ + sockets_;
  return used < allowed ? allowed - used : 0;
}

void ConnectionTable::note_shortage() {
  std::lock_guard lock(mutex_);
  counted_ = false;
}

std::size_t ConnectionTable::sockets() const {
  std::lock_guard lock(mutex_);
  return sockets_;
}

}  // namespace korvel::base::http::detail
