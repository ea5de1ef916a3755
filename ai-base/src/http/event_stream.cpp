#include "korvel/base/http/event_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace korvel::base::http {
namespace {

bool safe_field(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void add_field(std::string& frame, std::string_view name, std::string_view value) {
  frame.append(name);
  frame.append(": ");
  frame.append(value);
  frame.push_back('\n');
}

// Where the first CR or LF of `text` is, or npos: two scans for a byte each, not a search of
// the pair at every byte.
std::size_t line_break(std::string_view text) {
  const void* lf = std::memchr(text.data(), '\n', text.size());
  const std::size_t until =
      lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data())
                    : text.size();
  const void* cr = std::memchr(text.data(), '\r', until);
  if (cr != nullptr) return static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
  return lf != nullptr ? until : std::string_view::npos;
}

// Appends the frame of `event` to `out`; false, with `out` as it was, when it has none.
bool append_frame(std::string& out, const ServerEvent& event) {
  if (!safe_field(event.event) || !safe_field(event.id)) return false;
  const std::string_view data = event.data_text();
  out.reserve(out.size() + event.event.size() + event.id.size() + data.size() + 24);
  if (!event.event.empty()) add_field(out, "event", event.event);
  if (!event.id.empty()) add_field(out, "id", event.id);
  // CR LF, CR and LF each end a line of the format.
  std::string_view rest = data;
  for (;;) {
    const auto end = line_break(rest);
    add_field(out, "data", rest.substr(0, end));
    if (end == std::string_view::npos) break;
    const std::size_t skip = rest.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    rest.remove_prefix(end + skip);
  }
  out.push_back('\n');
  return true;
}

// The event loop's scratch text for putting a batch together. Reached through a call that is
// not inlined, so that a coroutine resumed on another thread never keeps an earlier thread's.
[[gnu::noinline]] std::string& batch_scratch() {
  thread_local std::string scratch;
  return scratch;
}

class EventStreamBody final : public StreamBody {
 public:
  EventStreamBody(std::unique_ptr<EventSource> source, const Clock& clock,
                  std::chrono::steady_clock::duration keep_alive)
      : source_(std::move(source)),
        clock_(clock),
        keep_alive_(keep_alive),
        last_sent_(clock.monotonic_now()) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (failed_) throw_unframeable();
    if (ended_) co_return std::nullopt;
    for (;;) {
      // Every frame ready now goes out in one chunk: one write for what piled up while the
      // connection was busy, in the order the source gave it. The frames are put together in
      // the loop's own scratch text and the chunk is one exact copy of them: a slow reader's
      // connection holds the chunk (and the answer memory counts it) until the reader takes
      // it, and a text grown frame by frame would take up to twice its bytes and leave the
      // steps of its growth behind as holes in the heap, many connections at once. Nothing
      // here suspends, so the scratch text is this call's alone.
      std::string& scratch = batch_scratch();
      scratch.clear();
      while (scratch.size() < kBatchBytes) {
        EventSource::Poll polled = source_->poll();
        if (polled.kind == EventSource::Poll::Kind::nothing_yet) break;
        if (polled.kind == EventSource::Poll::Kind::end) {
          ended_ = true;
          break;
        }
        if (!append_frame(scratch, polled.event)) {
          // The frames before it still go out; the stream is cut after them.
          failed_ = true;
          break;
        }
      }
      if (!scratch.empty()) {
        std::string batch(scratch);
        // A peak of ready frames does not stay with the loop.
        if (scratch.capacity() > kScratchKeptBytes) std::string().swap(scratch);
        last_sent_ = clock_.monotonic_now();
        co_return batch;
      }
      if (failed_) throw_unframeable();
      if (ended_) co_return std::nullopt;
      const auto due = last_sent_ + keep_alive_;
      if (clock_.monotonic_now() < due) {
        const bool woken = co_await source_->wait_until(clock_, due);
        if (woken) continue;
      }
      last_sent_ = clock_.monotonic_now();
      co_return std::string(kKeepAliveComment);
    }
  }

  std::uint64_t waiting_bytes() const override { return source_->waiting_bytes(); }

 private:
  // Past this size a batch goes out and the rest waits for the next chunk, so a source
  // with much ready (a resumed stream) is still held back by a slow reader. One TLS record:
  // a larger batch saves few writes, and every reader that stops taking holds one.
  static constexpr std::size_t kBatchBytes = 16 * 1024;
  // The most room the scratch text keeps between batches: a batch and its last frame.
  static constexpr std::size_t kScratchKeptBytes = 4 * kBatchBytes;

  [[noreturn]] static void throw_unframeable() {
    throw boost::system::system_error(make_error_code(boost::system::errc::illegal_byte_sequence));
  }

  std::unique_ptr<EventSource> source_;
  const Clock& clock_;
  std::chrono::steady_clock::duration keep_alive_;
  std::chrono::steady_clock::time_point last_sent_;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace

std::optional<std::string> event_frame(const ServerEvent& event) {
  std::string frame;
  if (!append_frame(frame, event)) return std::nullopt;
  return frame;
}

Response event_stream_response(std::unique_ptr<EventSource> source, const Clock& clock,
                               std::chrono::steady_clock::duration keep_alive) {
  Response response(beast_http::status::ok, {}, "text/event-stream");
  response.headers.set(beast_http::field::cache_control, "no-cache");
  response.stream = std::make_unique<EventStreamBody>(std::move(source), clock, keep_alive);
  return response;
}

}  // namespace korvel::base::http
