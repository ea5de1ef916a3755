// The bounds on what the HTTP server keeps in memory for its peers: the bytes of request
// bodies being read (`BodyMemory`). It is shared by the connections of every listener that
// uses it; by default there is one per process. Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace korvel::base::http {

inline constexpr std::uint64_t kBodyMemoryBound = 268435456;  // 256 MiB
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
  std::map<Peer, std::uint64_t> by_peer_;
};

}  // namespace korvel::base::http
