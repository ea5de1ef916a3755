// One HTTP/2 stream of a server connection: the request being gathered from its header
// block, its body as DATA frames bring it (the body source its handler reads), and its answer
// as the session sends it (a whole body, or a streamed one a chunk at a time). Shared by the
// glue's stream table and the stream's task; used on the connection's strand only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/http/server.hpp"

namespace korvel::base::http::detail::http2 {

using Clock = std::chrono::steady_clock;

// What a stream's body reader asks of its session: a window opened for bytes it took.
class WindowKeeper {
 public:
  virtual ~WindowKeeper() = default;
  virtual void consumed(std::int32_t stream, std::size_t bytes) = 0;
};

class Stream final : public BodySource, public PeerWatch {
 public:
  Stream(std::int32_t id, boost::asio::any_io_executor executor, WindowKeeper& window,
         BodyMemory& memory, const BodyMemory::Peer& peer, const ServeOptions& options);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The request header, while its block arrives. False when a field cannot be kept.
  bool add_field(std::string_view name, std::string_view value);
  // The block is whole: the request header as the handler sees it.
  Request::Header take_header();
  const std::optional<std::string>& authority() const { return authority_; }
  bool header_too_large() const { return too_large_; }

  // DATA of the body arrived (its connection window is already given back).
  void body_arrived(std::string_view bytes);
  void body_ended();
  bool body_complete() const { return ended_; }
  // The stream is gone before its answer was sent (a reset, the connection's end): the
  // handler learns the client left, a body read fails, a streamed answer stops.
  void leave();
  bool gone() const { return gone_; }

  boost::asio::awaitable<Result<std::string>> read_all(std::uint64_t limit) override;
  boost::asio::awaitable<Result<std::optional<std::string_view>>> read_piece(
      std::uint64_t limit) override;
  boost::asio::awaitable<void> closed() override;

  // The answer: `response` is kept until the stream is done; its whole body is sent from
  // here, a streamed one through next_chunk().
  void set_answer(Response response, bool send_body);
  Response& answer() { return response_; }
  // Copies up to `room` answer bytes to `out`: how many, with `end` once the body is all out;
  // none while a streamed answer has no chunk ready.
  std::optional<std::size_t> copy_answer(std::uint8_t* out, std::size_t room, bool& end);
  // The streamed answer's next chunk, with what its body keeps ready behind it.
  void put_chunk(std::string chunk, std::uint64_t waiting);
  // Waits until the chunk is taken whole; false when the stream left.
  boost::asio::awaitable<bool> chunk_taken();
  void end_chunks() { chunks_done_ = true; }
  // The answer's bytes not yet handed to the session.
  std::uint64_t unsent() const;
  // The session has sent the answer's last frame.
  void sent_all() { sent_all_ = true; }
  bool all_sent() const { return sent_all_; }
  // The session's data source waits for a chunk (it must be resumed when one comes).
  bool deferred = false;

  const std::int32_t id;
  boost::asio::cancellation_signal cancel;

 private:
  enum class Reading { unread, whole, pieces };

  Result<void> begin(Reading how, std::uint64_t limit);
  enum class Wait { more, stalled, gone };
  boost::asio::awaitable<Wait> wait_for_body(Clock::time_point until);
  Result<void> failed(std::string code, std::uint16_t status);

  boost::asio::any_io_executor executor_;
  WindowKeeper& window_;
  BodyMemory& memory_;
  const BodyMemory::Peer& peer_;
  const ServeOptions& options_;

  // The request header.
  Request::Header header_;
  std::optional<std::string> authority_;
  std::string cookie_;
  std::size_t header_bytes_ = 0;
  bool too_large_ = false;

  // The body: what arrived and is not taken yet, and the piece handed out last.
  std::string data_;
  std::string piece_;
  std::uint64_t charged_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t limit_ = 0;
  Reading reading_ = Reading::unread;
  std::optional<Error> failure_;
  Clock::time_point pace_due_ = Clock::time_point::max();
  bool ended_ = false;
  bool gone_ = false;
  Notifier arrived_;
  CancellationSource left_;

  // The answer.
  Response response_;
  std::vector<std::string_view> parts_;
  std::size_t part_ = 0;
  std::size_t part_at_ = 0;
  bool built_in_ = false;
  std::string chunk_;
  std::size_t chunk_at_ = 0;
  std::uint64_t chunk_waiting_ = 0;
  bool chunks_done_ = false;
  bool sent_all_ = false;
  Notifier chunk_taken_;
};

}  // namespace korvel::base::http::detail::http2
