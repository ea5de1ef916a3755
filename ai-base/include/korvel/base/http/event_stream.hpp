// Server-sent events: the frame of one event, and a streamed answer that pulls events from a
// source and keeps the connection alive while the source has nothing to say.
//
// An `EventSource` is owned by its answer and used by the one connection task that writes
// it. The answer asks the source for everything that is ready (`poll` until it has nothing,
// up to a bounded batch), writes those frames in order as one chunk, and asks again only once
// the connection has taken that chunk, so a slow reader holds back the source instead of
// piling up frames; a client that has gone is noticed at the next write.
// When the source has nothing ready, the answer waits for the source (`wait_until`, with the
// keep-alive time as its deadline) and sends the comment ":\n\n" when the keep-alive time has
// passed without any frame.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/http/message.hpp"

namespace korvel::base::http {

inline constexpr std::chrono::seconds kEventKeepAlive{15};
inline constexpr std::string_view kKeepAliveComment = ":\n\n";

// One event: `event` and `id` are left out of the frame when empty; the data is always sent.
struct ServerEvent {
  ServerEvent() = default;
  ServerEvent(std::string event_name, std::string event_id, std::string event_data)
      : event(std::move(event_name)), id(std::move(event_id)), data(std::move(event_data)) {}
  // With a shared text as its data.
  ServerEvent(std::string event_name, std::string event_id,
              std::shared_ptr<const std::string> text)
      : event(std::move(event_name)), id(std::move(event_id)), shared_data(std::move(text)) {}

  std::string event;
  std::string id;
  std::string data;
  // When set, the data in place of `data`: a text that many streams send, kept once and
  // shared by them rather than copied into each.
  std::shared_ptr<const std::string> shared_data;

  std::string_view data_text() const { return shared_data ? *shared_data : data; }
};

// "event: E\nid: I\ndata: D\n\n", fields in that order. Data holding line breaks is sent as
// one "data" line per line, as the format joins them again. None when `event` or `id` hold a
// line break or a NUL byte: such a value would add fields the source never meant to send.
std::optional<std::string> event_frame(const ServerEvent& event);

class EventSource {
 public:
  struct Poll {
    enum class Kind { event, nothing_yet, end };
    Kind kind = Kind::nothing_yet;
    ServerEvent event;  // for `event`

    static Poll ready(ServerEvent e) { return {Kind::event, std::move(e)}; }
    static Poll later() { return {}; }
    static Poll finished() { return {Kind::end, {}}; }
  };

  virtual ~EventSource() = default;
  // What is ready now; never suspends.
  virtual Poll poll() = 0;
  // Completes with true when `poll` may have something new, with false once `clock` has
  // reached `due` first. One wait with a deadline rather than a race against a timer: it is
  // taken for every few tokens of a stream. It may be cancelled at any suspension point (a
  // shutdown) and must then lose nothing.
  virtual boost::asio::awaitable<bool> wait_until(const Clock& clock,
                                                  std::chrono::steady_clock::time_point due) = 0;
  // The bytes of the events it keeps ready for later polls.
  virtual std::uint64_t waiting_bytes() const { return 0; }
};

// 200 with content type "text/event-stream", cache control "no-cache" and the body pulled
// from `source`. A frame that `event_frame` refuses cuts the stream without its last chunk
// (the frames before it are still sent).
// The caller keeps `clock` alive while the answer is written.
Response event_stream_response(std::unique_ptr<EventSource> source, const Clock& clock,
                               std::chrono::steady_clock::duration keep_alive = kEventKeepAlive);

}  // namespace korvel::base::http
