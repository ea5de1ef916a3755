#include "korvel/base/http/event_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

namespace korvel::base::http {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

bool safe_field(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void add_field(std::string& frame, std::string_view name, std::string_view value) {
  frame.append(name);
  frame.append(": ");
  frame.append(value);
  frame.push_back('\n');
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
    for (;;) {
      EventSource::Poll polled = source_->poll();
      if (polled.kind == EventSource::Poll::Kind::end) co_return std::nullopt;
      if (polled.kind == EventSource::Poll::Kind::event) {
        auto frame = event_frame(polled.event);
        if (!frame) {
          throw boost::system::system_error(
              make_error_code(boost::system::errc::illegal_byte_sequence));
        }
        last_sent_ = clock_.monotonic_now();
        co_return std::move(*frame);
      }
      const auto due = last_sent_ + keep_alive_;
      if (clock_.monotonic_now() < due) {
        auto woken = co_await (source_->wait() || clock_.sleep_until(due));
        if (woken.index() == 0) continue;
      }
      last_sent_ = clock_.monotonic_now();
      co_return std::string(kKeepAliveComment);
    }
  }

 private:
  std::unique_ptr<EventSource> source_;
  const Clock& clock_;
  std::chrono::steady_clock::duration keep_alive_;
  std::chrono::steady_clock::time_point last_sent_;
};

}  // namespace

std::optional<std::string> event_frame(const ServerEvent& event) {
  if (!safe_field(event.event) || !safe_field(event.id)) return std::nullopt;
  std::string frame;
  frame.reserve(event.event.size() + event.id.size() + event.data.size() + 24);
  if (!event.event.empty()) add_field(frame, "event", event.event);
  if (!event.id.empty()) add_field(frame, "id", event.id);
  // CR LF, CR and LF each end a line of the format.
  std::string_view rest = event.data;
  for (;;) {
    const auto end = rest.find_first_of("\r\n");
    add_field(frame, "data", rest.substr(0, end));
    if (end == std::string_view::npos) break;
    const std::size_t skip = rest.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    rest.remove_prefix(end + skip);
  }
  frame.push_back('\n');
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
