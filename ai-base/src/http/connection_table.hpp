// The connections of every listener of the process: how many sockets they hold, and which of
// them wait without a request in progress, longest-waiting first. The accept loops use it to
// keep a reserve of free descriptors. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace korvel::base::http::detail {

// A connection that can be asked to close while it waits for a request.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Called from any thread; the connection closes unless a request has started meanwhile.
  virtual void evict() = 0;
};

class ConnectionTable {
 public:
  static ConnectionTable& process();

  // Counts an accepted socket, from its accept until it is closed.
  void opened();
  void closed();

  // One connection's place in the line of those waiting for a request.
  class Member {
   public:
    Member(ConnectionTable& table, std::weak_ptr<Evictable> connection);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Waiting for a request from now on: it goes to the end of the line.
    void idle();
    // A request is in progress; false when the connection was chosen to close meanwhile.
    bool busy();

   private:
    friend class ConnectionTable;

    ConnectionTable& table_;
    std::weak_ptr<Evictable> connection_;
    std::optional<std::list<Member*>::iterator> place_;
    bool evicted_ = false;
  };

  // Asks the connection that has waited longest to close; false when none waits. Once chosen
  // a connection closes: it cannot start a request any more.
  bool evict_longest_idle();

  // The descriptors still free under RLIMIT_NOFILE. Open descriptors are the sockets of the
  // table plus the others, which are counted in /proc/self/fd at first, again when the
  // estimate comes within `near` of the limit (at most every 100 ms), and after a shortage.
  std::size_t free_descriptors(std::size_t near);
  // Accepting failed for want of descriptors: the next estimate recounts.
  void note_shortage();

  std::size_t sockets() const;

 private:
  mutable std::mutex mutex_;
  std::list<Member*> idle_;
  std::size_t sockets_ = 0;
  std::size_t others_ = 0;
  bool counted_ = false;
  std::chrono::steady_clock::time_point last_count_;
};

}  // namespace korvel::base::http::detail
