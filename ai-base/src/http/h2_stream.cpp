/*
 * Carries one stream's request and answer between calls that never wait and coroutines that do.
 * Header fields gather until take_header() moves them out; body bytes are charged to the memory
 * pool, buffered in data_, and picked up by read_all() or read_piece(), whichever began first. The
 * answer goes the other way: set_answer() lays it out, or put_chunk() supplies it chunk by chunk,
 * and copy_answer() drains it into the sender's buffer. Nothing here locks, so calls must all come
 * from one strand.
 */
#include "h2_stream.hpp"

#include "h2_glue.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

namespace korvel::base::http::detail::http2 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Each field as HTTP/1.1 would carry it: "name: value" and its line end.
constexpr std::size_t kFieldOverhead = 4;

}  // namespace

Stream::Stream(std::int32_t id, asio::any_io_executor executor, WindowKeeper& window,
               BodyMemory& memory, const BodyMemory::Peer& peer, const ServeOptions& options)
    : id(id),
      executor_(std::move(executor)),
      window_(window),
      memory_(memory),
      peer_(peer),
      options_(options) {
  header_.version(20);
}

Stream::~Stream() {
  // charged_ still covers bytes that read_all() handed out or failed() dropped; only read_piece()
  // gives memory back earlier.
  memory_.release(peer_, charged_);
}

bool Stream::add_field(std::string_view name, std::string_view value) {
  header_bytes_ += name.size() + value.size() + kFieldOverhead;
  // Past the limit, fields are dropped but the call still succeeds; false is kept for a field the
  // header rejects. ":method" with "GET" counts 7 + 3 + 4 = 14 bytes, and a total of exactly 8192
  // still passes.
  if (header_bytes_ > kHeaderListLimit) too_large_ = true;
  if (too_large_) return true;
  try {
    if (name.starts_with(':')) {
      if (name == ":method") {
        header_.method_string(value);
      } else if (name == ":path") {
        header_.target(value);
      } else if (name == ":authority" && !value.empty()) {
        authority_.emplace(value);
      }
      return true;
    }
    // HTTP/2 may split the cookie into several fields; HTTP/1.1 readers expect one.
    if (name == "cookie") {
      if (!cookie_.empty()) cookie_ += "; ";
      cookie_ += value;
      return true;
    }
    header_.insert(name, value);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

Request::Header Stream::take_header() {
  if (!cookie_.empty()) {
    try {
      header_.set(beast_http::field::cookie, cookie_);
    } catch (const std::exception&) {
      // A joined cookie the header refuses is treated like too many fields, so too_large_ is final
      // only after this call.
      too_large_ = true;
    }
    std::string().swap(cookie_);
  }
  return std::move(header_);
}

void Stream::body_arrived(std::string_view bytes) {
  if (failure_ || gone_ || bytes.empty()) return;
  // Until a read begins no limit is known, and only the memory pool bounds the body; begin()
  // checks the total later. From then on received_ stays within limit_ unless the body has failed,
  // so the subtraction cannot wrap: with limit 1000 and 900 received, 100 bytes pass and 101 fail.
  if (reading_ != Reading::unread && bytes.size() > limit_ - received_) {
    (void)failed("BODY_TOO_LARGE", 413);
    return;
  }
  if (!memory_.try_acquire(peer_, bytes.size())) {
    (void)failed("SERVER_BUSY", 503);
    return;
  }
  // Counted before the append, so that the destructor returns the charge even if the append
  // throws.
  charged_ += bytes.size();
  received_ += bytes.size();
  try {
    data_.append(bytes);
  } catch (const std::exception&) {
    (void)failed("SERVER_BUSY", 503);
    return;
  }
  if (reading_ == Reading::whole) {
    // A body read whole takes what comes at once: its window stays open.
    window_.consumed(id, bytes.size());
    pace_due_ = options_.body_pace.credited(pace_due_, Clock::now(), bytes.size());
  }
  arrived_.notify();
}

void Stream::body_ended() {
  ended_ = true;
  arrived_.notify();
}

void Stream::leave() {
  gone_ = true;
  left_.cancel();
  arrived_.notify();
  chunk_taken_.notify();
}

Result<void> Stream::failed(std::string code, std::uint16_t status) {
  // The first error wins: later calls get it back whatever code they pass, and body_arrived()
  // drops further bytes once it is set.
  if (!failure_) failure_ = Error{std::move(code), status};
  // What a failed body held is of no use any more.
  std::string().swap(data_);
  arrived_.notify();
  return std::unexpected(*failure_);
}

Result<void> Stream::begin(Reading how, std::uint64_t limit) {
  // A body has one way of being read. A second attempt is refused without failed(), so the read
  // under way is not spoiled.
  if (reading_ != Reading::unread) return fail("INVALID_REQUEST", 400);
  reading_ = how;
  limit_ = limit;
  if (failure_) return std::unexpected(*failure_);
  // An announced length past the limit is refused before any of it is waited for.
  const auto length = header_.find(beast_http::field::content_length);
  if (length != header_.end()) {
    std::uint64_t announced = 0;
    const auto text = length->value();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), announced);
    if (error == std::errc() && end == text.data() + text.size() && announced > limit)
      return failed("BODY_TOO_LARGE", 413);
  }
  if (received_ > limit) return failed("BODY_TOO_LARGE", 413);
  pace_due_ = options_.body_pace.deadline(Clock::now(), received_);
  return {};
}

asio::awaitable<Stream::Wait> Stream::wait_for_body(Clock::time_point until) {
  if (gone_) co_return Wait::gone;
  asio::steady_timer stall(executor_, until);
  const auto left = left_.token();
  // The first to finish cancels the other two, and the index follows the order written here. Both
  // readers look at the stream's state again rather than trust the outcome alone.
  auto outcome = co_await (arrived_.wait() || stall.async_wait(tuple_awaitable) || left.wait());
  if (outcome.index() == 1) co_return Wait::stalled;
  if (outcome.index() == 2) co_return Wait::gone;
  co_return Wait::more;
}

asio::awaitable<Result<std::string>> Stream::read_all(std::uint64_t limit) {
  KORVEL_CO_CHECK(begin(Reading::whole, limit));
  // What came before the read began is taken now.
  if (!data_.empty()) window_.consumed(id, data_.size());
  for (;;) {
    if (failure_) co_return std::unexpected(*failure_);
    if (ended_) co_return std::move(data_);
    // Two bounds apply, whichever is sooner: body_timeout without an arrival, and the pace
    // deadline that body_arrived() updates as bytes come.
    const auto until = std::min(Clock::now() + options_.body_timeout, pace_due_);
    const auto waited = co_await wait_for_body(until);
    if (failure_) co_return std::unexpected(*failure_);
    // A body that is complete by now counts, even if the wait ended by the timer or by leave().
    if (ended_) co_return std::move(data_);
    if (waited == Wait::stalled || waited == Wait::gone) {
      KORVEL_CO_CHECK(failed("INVALID_REQUEST", 400));
    }
  }
}

asio::awaitable<Result<std::optional<std::string_view>>> Stream::read_piece(std::uint64_t limit) {
  using Piece = std::optional<std::string_view>;
  if (reading_ == Reading::unread) {
    KORVEL_CO_CHECK(begin(Reading::pieces, limit));
  } else if (reading_ != Reading::pieces) {
    co_return fail("INVALID_REQUEST", 400);
  }
  // The piece handed out last is done with.
  memory_.release(peer_, piece_.size());
  charged_ -= piece_.size();
  piece_.clear();
  for (;;) {
    if (failure_) co_return std::unexpected(*failure_);
    if (!data_.empty()) {
      // piece_ was just cleared, so data_ is left empty for new arrivals. The returned view points
      // into piece_ and holds only until the next call.
      std::swap(piece_, data_);
      window_.consumed(id, piece_.size());
      co_return Piece(piece_);
    }
    if (ended_) co_return Piece();
    const auto waited = co_await wait_for_body(Clock::now() + options_.body_timeout);
    // Bytes that came in along with the timeout are still delivered. Unlike a stall in read_all(),
    // this error is not kept in failure_, so a later call can go on reading.
    if (waited == Wait::stalled && data_.empty() && !ended_ && !failure_)
      co_return fail("BODY_TIMEOUT", 408);
    if (waited == Wait::gone && data_.empty() && !ended_) {
      KORVEL_CO_CHECK(failed("INVALID_REQUEST", 400));
    }
  }
}

asio::awaitable<void> Stream::closed() {
  const auto left = left_.token();
  co_await left.wait();
}

void Stream::set_answer(Response response, bool send_body) {
  response_ = std::move(response);
  parts_.clear();
  if (!send_body || response_.stream) return;
  if (!response_.pieces.empty()) {
    for (const auto& piece : response_.pieces)
      parts_.emplace_back(*piece);
  } else if (!response_.fixed_body.empty()) {
    parts_.push_back(response_.fixed_body);
    built_in_ = true;
  } else {
    parts_.emplace_back(response_.body);
  }
}

// Returns the bytes copied, with `end` set when none follow; nullopt means a streamed answer has
// nothing at the moment but is not over.
std::optional<std::size_t> Stream::copy_answer(std::uint8_t* out, std::size_t room, bool& end) {
  end = false;
  if (response_.stream) {
    if (chunk_at_ < chunk_.size()) {
      const auto n = std::min(room, chunk_.size() - chunk_at_);
      std::memcpy(out, chunk_.data() + chunk_at_, n);
      chunk_at_ += n;
      if (chunk_at_ == chunk_.size()) {
        // An empty chunk_ is what chunk_taken() waits for, so it is emptied before the notify.
        std::string().swap(chunk_);
        chunk_at_ = 0;
        chunk_waiting_ = 0;
        chunk_taken_.notify();
      }
      return n;
    }
    if (chunks_done_) {
      end = true;
      return 0;
    }
    return std::nullopt;
  }
  std::size_t copied = 0;
  // Parts of 10 and 5 bytes with room for 12: the first call copies 10 + 2 and leaves part_ 1,
  // part_at_ 2; the second copies 3 and sets `end`. Empty parts are stepped over.
  while (copied < room && part_ < parts_.size()) {
    const auto& part = parts_[part_];
    const auto n = std::min(room - copied, part.size() - part_at_);
    std::memcpy(out + copied, part.data() + part_at_, n);
    copied += n;
    part_at_ += n;
    if (part_at_ == part.size()) {
      ++part_;
      part_at_ = 0;
    }
  }
  end = part_ == parts_.size();
  return copied;
}

// Overwrites what is left of the previous chunk, so chunk_taken() has to return true first.
// `waiting` counts on top of the chunk in unsent() until the chunk is fully copied.
void Stream::put_chunk(std::string chunk, std::uint64_t waiting) {
  chunk_ = std::move(chunk);
  chunk_at_ = 0;
  chunk_waiting_ = waiting;
}

asio::awaitable<bool> Stream::chunk_taken() {
  const auto left = left_.token();
  while (!gone_ && !chunk_.empty()) {
    co_await (chunk_taken_.wait() || left.wait());
  }
  co_return !gone_;
}

std::uint64_t Stream::unsent() const {
  if (sent_all_) return 0;
  if (response_.stream) return chunk_.size() - chunk_at_ + chunk_waiting_;
  // Bytes built into the program are no answer's own.
  if (built_in_) return 0;
  std::uint64_t left = 0;
  // Only the current part is partly sent: with 12 of 10 + 5 bytes copied, 5 - 2 = 3 are left.
  for (std::size_t at = part_; at < parts_.size(); ++at)
    left += parts_[at].size() - (at == part_ ? part_at_ : 0);
  return left;
}

}  // namespace korvel::base::http::detail::http2
