// The two bounds on what the HTTP server keeps in memory for its peers: the bytes of request
// bodies being read (`BodyMemory`) and the bytes of answers waiting for their readers
// (`AnswerMemory`). Each is shared by the connections of every listener that uses it; by
// default there is one of each per process. Every member of both may be called from any
// thread. When a pool that held a lot drains, the heap's free memory is given back to the
// system (malloc_trim on the blocking pool), so that a peak does not stay in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "korvel/base/http/message.hpp"

namespace korvel::base::http {

inline constexpr std::uint64_t kBodyMemoryBound = 268435456;    // 256 MiB
inline constexpr std::uint64_t kAnswerMemoryBound = 268435456;  // 256 MiB
// One peer address may hold at most this part of the body memory.
inline constexpr std::uint64_t kPeerShareDivisor = 4;

// The bytes of request bodies held in memory at once. A body is charged as its buffer grows
// with the bytes that arrive (the buffer being replaced counts until it is gone), never by
// its announced length; one peer address may hold at most a share of the bound, so that a
// peer at its share still leaves room for the requests of others. A charge that would pass
// the bound or the peer's share is refused (the reader answers Error{"SERVER_BUSY", 503}).
class BodyMemory {
 public:
  // Requests whose peer is unknown share one share.
  using Peer = std::optional<boost::asio::ip::address>;

  // `bound` bytes in all, `bound / kPeerShareDivisor` for one peer.
  explicit BodyMemory(std::uint64_t bound);
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // The pool of the whole process: kBodyMemoryBound, or the lower test value of
  // KORVEL_TEST_BODY_MEMORY_BYTES read at first use.
  static const std::shared_ptr<BodyMemory>& process();

  bool try_acquire(const Peer& peer, std::uint64_t bytes);
  void release(const Peer& peer, std::uint64_t bytes);
  // Whether `bytes` more would be admitted for `peer` now; nothing is taken.
  bool fits(const Peer& peer, std::uint64_t bytes) const;

  std::uint64_t held() const;
  std::uint64_t held_by(const Peer& peer) const;
  std::uint64_t bound() const { return bound_; }
  std::uint64_t peer_share() const { return share_; }

 private:
  bool admits(const Peer& peer, std::uint64_t bytes) const;

  const std::uint64_t bound_;
  const std::uint64_t share_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
  std::map<Peer, std::uint64_t> by_peer_;
};

// The bytes of answers that wait for their readers: what each connection holds of its own for
// the answer (or streamed chunk) it is writing, and the shared pieces of those answers, each
// counted once however many connections send it. When an answer that falls behind would pass
// the bound, the writers whose readers have taken nothing for longest are cut first (their
// connections close), the newcomer last.
class AnswerMemory {
 public:
  explicit AnswerMemory(std::uint64_t bound) : bound_(bound) {}
  AnswerMemory(const AnswerMemory&) = delete;
  AnswerMemory& operator=(const AnswerMemory&) = delete;

  // The pool of the whole process: kAnswerMemoryBound, or the lower test value of
  // KORVEL_TEST_ANSWER_MEMORY_BYTES read at first use.
  static const std::shared_ptr<AnswerMemory>& process();

  std::uint64_t held() const;
  std::uint64_t bound() const { return bound_; }

  // One connection's place among the writers, used by that connection's task. `cut` asks the
  // connection to close; it is called from whichever thread makes room, without a lock held.
  class Writer {
   public:
    Writer(std::shared_ptr<AnswerMemory> memory, std::function<void()> cut);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // What the connection itself keeps while its answer waits (its buffers and state), counted
    // with every later hold. Called by the connection's task between holds.
    void connection_holds(std::uint64_t bytes) { connection_ = bytes; }
    // The answer being written waits for its reader: `own` bytes of its own and `pieces`
    // shared with others, held until release(), with what the connection keeps. False when
    // this writer was cut, now to make room or before: it must stop writing.
    bool hold(std::uint64_t own, std::span<const BodyPiece> pieces = {});
    // The reader has taken bytes: this writer goes to the back of the line.
    void taken();
    // The answer is out, or given up: nothing is held any more.
    void release();
    bool was_cut() const;

   private:
    friend class AnswerMemory;

    std::shared_ptr<AnswerMemory> memory_;
    std::function<void()> cut_;
    std::uint64_t connection_ = 0;  // only the connection's task uses it
    // Guarded by the memory's mutex.
    std::uint64_t own_ = 0;
    std::vector<BodyPiece> pieces_;
    std::optional<std::list<Writer*>::iterator> place_;
    bool cut_done_ = false;
  };

 private:
  // Under the lock: forgets what `writer` holds, moving its pieces to `let_go` (to be freed
  // once the lock is let go).
  void drop(Writer& writer, std::vector<BodyPiece>& let_go);
  // Under the lock: the peak to report when the pool has just drained, else 0.
  std::uint64_t drained_peak();

  const std::uint64_t bound_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
  // Writers holding bytes, those whose readers took something longest ago first.
  std::list<Writer*> line_;
  // How many writers hold each shared piece.
  std::unordered_map<const std::string*, std::size_t> holders_;
};

}  // namespace korvel::base::http
