/*
 * Drives the server side of one HTTP/2 connection through nghttp2, without touching a socket
 * itself. feed() hands received bytes to the session, whose callbacks build Stream objects,
 * deliver body bytes and count frames against the flood budgets. A complete request header starts
 * a task that calls the handler and submits its answer; fill_output() then pulls the frames to
 * write, and the `output` notifier tells the writer to look again. Nothing here is locked, so
 * calls, callbacks and tasks must share one strand. close() must be awaited at the end, since it
 * joins the tasks.
 */
#include "h2_glue.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "h2_frame_budget.hpp"
#include "h2_stream.hpp"
#include "korvel/base/http/error_body.hpp"
#include "response_write.hpp"

namespace korvel::base::http::detail::http2 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Flood budgets: a burst, then a rate per second. Clients send SETTINGS and PING now and
// then, empty DATA frames hardly ever, and reset a stream they gave up on.
constexpr std::uint32_t kResetBurst = 200;
constexpr std::uint32_t kResetRate = 100;
constexpr std::uint32_t kSettingsBurst = 20;
constexpr std::uint32_t kSettingsRate = 10;
constexpr std::uint32_t kPingBurst = 20;
constexpr std::uint32_t kPingRate = 10;
constexpr std::uint32_t kEmptyDataBurst = 100;
constexpr std::uint32_t kEmptyDataRate = 50;
// A header block within the header list limit fits one frame; these are far past any (and
// below the library's own bound, past which it drops the connection without GOAWAY).
constexpr std::uint32_t kContinuationLimit = 4;
constexpr std::size_t kHeaderBlockLimit = 65536;
// The connection's window: bytes of bodies are bounded by each stream's window instead.
constexpr std::int32_t kConnectionWindow = 1 << 20;

// HTTP/2 does not allow the connection-specific fields of HTTP/1.1. content-length is dropped with
// them because answer() writes its own from the body size, and a handler's copy would appear
// beside it.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "content-length";
}

// HTTP/2 requires field names in lower case, while Beast's names for known fields have capitals.
// The cast to unsigned char is needed because tolower is undefined for negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only points into the two strings. With NGHTTP2_NV_FLAG_NONE the library copies them while the
// response is submitted, so they must stay alive and unmoved until that call returns.
nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Shared between the Glue and its tasks: a task that still runs after the Glue is gone keeps the
// session and the maps alive.
struct Glue::Impl final : public WindowKeeper, public std::enable_shared_from_this<Glue::Impl> {
  Impl(asio::any_io_executor executor, GlueParts parts)
      : executor(std::move(executor)), parts(parts) {}
  ~Impl() override {
    if (session != nullptr) nghttp2_session_del(session);
  }

  bool open();

  // Called as body bytes are taken, to reopen that stream's window. The connection's share was
  // already given back in on_data_chunk, so only the stream's is consumed here. The notify lets a
  // resulting WINDOW_UPDATE go out.
  void consumed(std::int32_t stream, std::size_t bytes) override {
    if (session == nullptr || bytes == 0) return;
    nghttp2_session_consume_stream(session, stream, bytes);
    output.notify();
  }

  std::shared_ptr<Stream> find(std::int32_t id) const {
    const auto found = streams.find(id);
    return found == streams.end() ? nullptr : found->second;
  }

  // Ends the connection with GOAWAY and `code`; nothing more is read.
  void terminate(std::uint32_t code) {
    // The first reason wins: once reading has stopped, whether by an earlier terminate(), the
    // peer's GOAWAY or close(), a later code is ignored.
    if (!reading) return;
    reading = false;
    refused = true;
    nghttp2_session_terminate_session(session, code);
    output.notify();
  }
  void flood() { terminate(NGHTTP2_ENHANCE_YOUR_CALM); }

  void start(const std::shared_ptr<Stream>& stream);
  void answer(Stream& stream, Response response, bool head);
  // After read_answer has returned NGHTTP2_ERR_DEFERRED, nghttp2 does not ask for the stream's
  // data again until it is resumed. Without this call a new chunk, or the end of the chunks, would
  // stay unsent.
  void resume(Stream& stream) {
    if (stream.deferred && !stream.all_sent()) {
      stream.deferred = false;
      nghttp2_session_resume_data(session, stream.id);
    }
    output.notify();
  }
  void reset(Stream& stream, std::uint32_t code) {
    if (!stream.all_sent()) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, code);
    output.notify();
  }

  asio::any_io_executor executor;
  GlueParts parts;
  nghttp2_session* session = nullptr;
  // Streams nghttp2 holds open, and those whose task runs (closed ones too).
  std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  std::map<std::int32_t, std::shared_ptr<Stream>> running;
  Notifier output;
  Notifier task_ended;
  std::function<void(bool)> activity;
  bool settings = false;
  // False once input is no longer taken: feed() then returns false and new streams are turned
  // away. Output is not affected, so a queued GOAWAY can still be written.
  bool reading = true;
  // Stronger than `reading` being false: nothing is sent any more either. The session may be null
  // in this state, so the methods that use it test this flag first.
  bool failed = false;
  bool refused = false;
  bool ending = false;
  // A budget starts full, so 200 resets may arrive at once. After that they refill at 100 a
  // second: half a second after running dry, 50 more are accepted.
  FrameBudget resets{kResetBurst, kResetRate};
  FrameBudget settings_frames{kSettingsBurst, kSettingsRate};
  FrameBudget pings{kPingBurst, kPingRate};
  FrameBudget empty_data{kEmptyDataBurst, kEmptyDataRate};
  std::uint32_t continuations = 0;
  std::size_t block_bytes = 0;
};

namespace {

using Impl = Glue::Impl;

// The pointer is the `this` that open() gives to the session. ~Impl deletes the session, so
// callbacks never see it dangling.
Impl& glue_of(void* user_data) {
  return *static_cast<Impl*>(user_data);
}

// Runs when a frame's header has been read, before its payload, so a flood is noticed early. It
// returns 0 even then, because another value would make nghttp2 report a callback failure instead
// of carrying on with the GOAWAY that flood() has queued.
int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* frame, void* user_data) {
  auto& glue = glue_of(user_data);
  if (!glue.reading) return 0;
  switch (frame->type) {
    case NGHTTP2_HEADERS:
      glue.continuations = 0;
      glue.block_bytes = frame->length;
      break;
    case NGHTTP2_CONTINUATION:
      glue.block_bytes += frame->length;
      // Either limit is enough. Four small CONTINUATION frames pass and the fifth is a flood. With
      // frames of 16384 bytes, HEADERS and three continuations make exactly 65536 and still pass,
      // while the fourth brings 81920 and does not.
      if (++glue.continuations > kContinuationLimit || glue.block_bytes > kHeaderBlockLimit)
        glue.flood();
      break;
    case NGHTTP2_DATA:
      // An empty frame with END_STREAM is a usual way to finish a body, so it costs nothing; only
      // empty frames that carry neither data nor an end are charged.
      if (frame->length == 0 && (frame->flags & NGHTTP2_FLAG_END_STREAM) == 0 &&
          !glue.empty_data.spend())
        glue.flood();
      break;
    default:
      break;
  }
  return 0;
}

int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto& glue = glue_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // This code makes nghttp2 reset the one stream and keep the session going, whereas other errors
  // would fail the whole session.
  if (!glue.reading) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  try {
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, glue.executor, glue,
                                           glue.parts.memory, glue.parts.peer, glue.parts.options);
    glue.streams.emplace(frame->hd.stream_id, stream);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // The hook hears only the changes between no open stream and one: true here on the first, false
  // in on_stream_close when the last is gone.
  if (glue.streams.size() == 1 && glue.activity) glue.activity(true);
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
              std::uint8_t, void* user_data) {
  auto& glue = glue_of(user_data);
  // Trailers have a different category, so their fields are dropped and cannot change the
  // request's header.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const auto stream = glue.find(frame->hd.stream_id);
  if (!stream) return 0;
  const bool kept = stream->add_field({reinterpret_cast<const char*>(name), name_length},
                                      {reinterpret_cast<const char*>(value), value_length});
  return kept ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& glue = glue_of(user_data);
  const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      glue.continuations = 0;
      glue.block_bytes = 0;
      const auto stream = glue.find(frame->hd.stream_id);
      if (!stream) break;
      // Ended before start(), so that a request whose HEADERS frame carries END_STREAM meets its
      // handler with the body already complete. Trailers pass here too: they can end the body, but
      // the category test below keeps them from starting a second task.
      if (ends_stream) stream->body_ended();
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) glue.start(stream);
      break;
    }
    case NGHTTP2_DATA:
      if (const auto stream = glue.find(frame->hd.stream_id); stream && ends_stream)
        stream->body_ended();
      break;
    case NGHTTP2_SETTINGS:
      // An acknowledgement answers our own SETTINGS and is not charged; neither is a PING
      // acknowledgement below.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        glue.settings = true;
        if (!glue.settings_frames.spend()) glue.flood();
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !glue.pings.spend()) glue.flood();
      break;
    case NGHTTP2_RST_STREAM:
      if (!glue.resets.spend()) glue.flood();
      break;
    case NGHTTP2_GOAWAY:
      glue.reading = false;
      break;
    default:
      break;
  }
  return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                  const std::uint8_t* data, std::size_t length, void* user_data) {
  auto& glue = glue_of(user_data);
  // The connection's window opens at once; each stream's only as its body is taken.
  nghttp2_session_consume_connection(session, length);
  if (const auto stream = glue.find(stream_id))
    stream->body_arrived({reinterpret_cast<const char*>(data), length});
  return 0;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto& glue = glue_of(user_data);
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  const auto stream = glue.find(frame->hd.stream_id);
  if (!stream) return 0;
  // Must be marked before the stream closes: on_stream_close treats a stream whose answer is not
  // all sent as one the client has left.
  stream->sent_all();
  // The answer is out before the request body: the rest of it is not wanted.
  if (!stream->body_complete())
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  auto& glue = glue_of(user_data);
  const auto found = glue.streams.find(stream_id);
  if (found == glue.streams.end()) return 0;
  // A copy, not a reference into the map: once the entry is erased, this may be the last owner of
  // a stream whose task has ended or never started.
  const auto stream = found->second;
  glue.streams.erase(found);
  if (!stream->all_sent()) stream->leave();
  if (glue.streams.empty() && glue.activity) glue.activity(false);
  glue.output.notify();
  return 0;
}

// nghttp2 calls this from fill_output() when it has room for a DATA frame. No value from
// copy_answer means nothing is ready yet, and the stream sleeps until resume(). Zero bytes
// together with `end` are different: they produce an empty frame that finishes the answer. The raw
// Stream pointer holds because `streams` owns the stream until nghttp2 closes it.
ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                    std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  bool end = false;
  const auto copied = stream.copy_answer(buffer, length, end);
  if (!copied) {
    stream.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(*copied);
}

asio::awaitable<bool> is_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Sends a streamed answer's chunks as its body gives them, one waiting at a time.
asio::awaitable<void> send_chunks(Impl& glue, Stream& stream) {
  auto& body = *stream.answer().stream;
  for (;;) {
    std::optional<std::string> chunk;
    // co_await is not allowed inside a catch handler, so the failure is carried out of it in this
    // flag.
    bool failed = false;
    try {
      chunk = co_await body.next();
    } catch (...) {
      failed = true;
    }
    if (failed) {
      // A body may also throw because this task was cancelled. That is passed on as an abort; only
      // a failure of the body itself resets the stream.
      if (co_await is_cancelled())
        throw boost::system::system_error(asio::error::operation_aborted);
      glue.reset(stream, NGHTTP2_INTERNAL_ERROR);  // cut short: the peer sees no end
      co_return;
    }
    if (stream.gone()) co_return;
    if (!chunk) {
      stream.end_chunks();
      glue.resume(stream);
      co_return;
    }
    // An empty chunk is not the end of the body, which is an empty optional, and there is nothing
    // in it to send.
    if (chunk->empty()) continue;
    stream.put_chunk(std::move(*chunk), body.waiting_bytes());
    glue.resume(stream);
    // The next chunk is not asked for until this one has been taken, so a slow reader holds back
    // the body that produces them.
    if (!co_await stream.chunk_taken()) co_return;
  }
}

// One stream's request: the handler, then its answer.
asio::awaitable<void> serve(std::shared_ptr<Impl> glue, std::shared_ptr<Stream> stream) {
  // Both shared pointers are parameters, so they outlive the locals: `parts` refers into the glue,
  // and the request keeps a plain pointer to the stream for its body and for watching the peer.
  const auto& parts = glue->parts;
  Request request(stream->take_header(), parts.peer, parts.secure, parts.options.body_limit,
                  stream.get());
  if (stream->authority()) request.set_authority(*stream->authority());
  request.set_peer_watch(stream.get());
  // No co_await inside a conditional expression: GCC 12 mishandles its temporaries.
  Response response;
  // The handler is never called for a header that was too large; the request object exists here
  // only to learn the method.
  if (stream->header_too_large()) {
    response = error_response(Error{"INVALID_REQUEST", 431});
  } else {
    response = co_await http1::call_handler(parts.handler, request);
  }
  // The client may have left while the handler ran, and then there is no stream to answer.
  if (stream->gone()) co_return;
  const bool head = request.method() == beast_http::verb::head;
  // Worked out before the response is moved into answer(). A HEAD request or a status without a
  // body leaves the handler's stream unread.
  const bool streamed = response.stream != nullptr && !head && !http1::has_no_body(response.status);
  glue->answer(*stream, std::move(response), head);
  if (streamed) {
    // The stream is raced against the client's leaving inside: offer_chunk ends then, and
    // a body still producing is dropped with the stream when this task ends.
    auto left = [&stream]() -> asio::awaitable<void> { co_await stream->closed(); };
    co_await (send_chunks(*glue, *stream) || left());
  }
}

}  // namespace

void Impl::start(const std::shared_ptr<Stream>& stream) {
  if (!reading) return;
  // Tasks of reset streams still count: a peer cannot pile them up by resetting.
  if (running.size() >= kMaxStreams) {
    // REFUSED_STREAM tells the client that the request was not processed at all, so it may send it
    // again.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    output.notify();
    return;
  }
  // Entered before the task is spawned, because the completion handler below erases the entry.
  // That handler also swallows the task's exception, so one failing request does not end the
  // connection.
  running.emplace(stream->id, stream);
  auto self = shared_from_this();
  asio::co_spawn(executor, serve(self, stream),
                 asio::bind_cancellation_slot(stream->cancel.slot(),
                                              [self, id = stream->id](std::exception_ptr) {
                                                self->running.erase(id);
                                                self->task_ended.notify();
                                              }));
}

void Impl::answer(Stream& stream, Response response, bool head) {
  const bool no_body = http1::has_no_body(response.status);
  const bool streamed = response.stream != nullptr && !no_body;
  std::vector<std::string> texts;
  // Names and values alternate in one list. Three headers reserve ten strings: five pairs,
  // counting :status and content-length.
  texts.reserve(2 * (response.headers.begin() == response.headers.end()
                         ? 2
                         : static_cast<std::size_t>(
                               std::distance(response.headers.begin(), response.headers.end())) +
                               2));
  // Pseudo-header fields must come before the ordinary ones.
  texts.push_back(":status");
  texts.push_back(std::to_string(static_cast<unsigned>(response.status)));
  // HEAD answers get the length too, as the size the body would have had. A streamed answer has no
  // known length, and END_STREAM marks its end instead.
  if (!no_body && !streamed) {
    texts.push_back("content-length");
    texts.push_back(std::to_string(response.body_size()));
  }
  for (const auto& entry : response.headers) {
    auto name = lower(entry.name_string());
    if (connection_specific(name)) continue;
    texts.push_back(std::move(name));
    texts.emplace_back(entry.value());
  }
  // Built only after `texts` is complete: the entries point into its strings, and a reallocation
  // would move short strings along with their characters.
  std::vector<nghttp2_nv> fields;
  fields.reserve(texts.size() / 2);
  for (std::size_t at = 0; at + 1 < texts.size(); at += 2)
    fields.push_back(field(texts[at], texts[at + 1]));

  // Without a body no provider is passed below, and nghttp2 then puts END_STREAM on the HEADERS
  // frame itself.
  const bool send_body = !head && !no_body && (streamed || response.body_size() > 0);
  stream.set_answer(std::move(response), send_body);
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_answer;
  const int submitted = nghttp2_submit_response(session, stream.id, fields.data(), fields.size(),
                                                send_body ? &provider : nullptr);
  if (submitted != 0) reset(stream, NGHTTP2_INTERNAL_ERROR);
  output.notify();
}

bool Impl::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Stream windows open only as handlers take their bodies.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int made = nghttp2_session_server_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  // The session copied the callbacks and the option when it was made, so both are freed here
  // whether or not that succeeded.
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) {
    session = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings_sent[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderListLimit)},
  };
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings_sent,
                              std::size(settings_sent)) != 0)
    return false;
  // Stream 0 stands for the connection. Its window grows from the protocol's default of 65535
  // bytes to 1048576.
  return nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) ==
         0;
}

Glue::Glue(asio::any_io_executor executor, GlueParts parts)
    : impl_(std::make_shared<Impl>(std::move(executor), parts)) {
  // The constructor does not throw for this: feed() and fill_output() then return false, and
  // refused() and finished() return true.
  if (!impl_->open()) impl_->failed = true;
}

Glue::~Glue() {
  // close() has normally joined every task; any still running is told to end.
  for (auto& [id, stream] : impl_->running) {
    stream->leave();
    stream->cancel.emit(asio::cancellation_type::terminal);
  }
}

bool Glue::feed(std::span<const char> bytes) {
  auto& impl = *impl_;
  if (impl.failed || !impl.reading) return false;
  const auto used = nghttp2_session_mem_recv(
      impl.session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Before the error check, because failed input can still leave a GOAWAY to write, and good input
  // may have queued acknowledgements or window updates.
  impl.output.notify();
  if (used < 0) {
    if (used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_NOMEM) {
      // A peer that floods the session with what it does not read is dropped at once.
      impl.failed = true;
    } else if (used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
      impl.flood();
    } else {
      impl.terminate(NGHTTP2_PROTOCOL_ERROR);
    }
    impl.reading = false;
    return false;
  }
  // May be false although the bytes were accepted, when a callback stopped the reading along the
  // way.
  return impl.reading;
}

bool Glue::fill_output(std::string& out, std::size_t most) {
  auto& impl = *impl_;
  if (impl.failed) return false;
  // `most` is a mark to stop at, not a hard cap: at 16000 bytes of 16384 one more piece is still
  // appended whole. The copy is needed because nghttp2 keeps `data` valid only until its next send
  // call.
  while (out.size() < most) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(impl.session, &data);
    if (n < 0) {
      impl.failed = true;
      return false;
    }
    if (n == 0) break;
    try {
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    } catch (const std::exception&) {
      impl.failed = true;
      return false;
    }
  }
  return true;
}

bool Glue::refused() const {
  return impl_->refused || impl_->failed;
}

bool Glue::finished() const {
  const auto& impl = *impl_;
  if (impl.failed) return true;
  // Both are zero only when the session has nothing to write and expects nothing more, as after a
  // GOAWAY once its streams are done.
  return nghttp2_session_want_read(impl.session) == 0 &&
         nghttp2_session_want_write(impl.session) == 0;
}

void Glue::announce_end() {
  auto& impl = *impl_;
  if (impl.ending || impl.failed) return;
  impl.ending = true;
  // Names the last stream the session has processed, so the client knows which requests were not
  // seen. `reading` stays true, so request bodies under way can still arrive.
  nghttp2_submit_goaway(impl.session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(impl.session), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  impl.output.notify();
}

bool Glue::settings_seen() const {
  return impl_->settings;
}

std::size_t Glue::open_streams() const {
  return impl_->streams.size();
}

std::uint64_t Glue::held_bytes() const {
  std::uint64_t held = 0;
  // Counts the streams nghttp2 still holds; a closed stream whose task is still running is not
  // included.
  for (const auto& [id, stream] : impl_->streams)
    held += stream->unsent();
  return held;
}

Notifier& Glue::output_ready() {
  return impl_->output;
}

void Glue::on_activity(std::function<void(bool)> hook) {
  impl_->activity = std::move(hook);
}

asio::awaitable<void> Glue::close() {
  // The connection's end waits for its tasks even when the wait itself was cancelled.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);
  auto impl = impl_;
  impl->reading = false;
  // Cleared first, so that streams ending from here on no longer call into the hook's owner.
  impl->activity = nullptr;
  for (auto& [id, stream] : impl->streams)
    stream->leave();
  // Cancelling may end a task at once, which erases it from `running`.
  std::vector<std::shared_ptr<Stream>> running;
  for (auto& [id, stream] : impl->running)
    running.push_back(stream);
  for (auto& stream : running) {
    stream->leave();
    stream->cancel.emit(asio::cancellation_type::terminal);
  }
  // A finishing task erases its entry and then notifies. The map is checked again after each wake,
  // since one wake need not mean that all tasks have ended.
  while (!impl->running.empty())
    co_await impl->task_ended.wait();
}

}  // namespace korvel::base::http::detail::http2
