// The reply task of one chat turn: it counts the conversation with the server, asks for the
// answer (a stream of events or one JSON reply), grows the assistant placeholder as the
// answer arrives, rewrites its whole row and announces it as "chat:event" at most every
// 80 ms, and ends it "completed", "incomplete", "failed" or "interrupted". At its very end it
// leaves the registry of running replies, so the chat may send again as soon as the terminal
// event is out.
//
// The task owns its message: nothing else changes it. A final state the store refused is
// kept in `Backend::unwritten_replies` for the close of the program to write again.
//
// Codes stored as the message's error: REQUEST_CANCELLED, CONVERSATION_TOO_LARGE,
// INVALID_DATA, INVALID_SERVER_RESPONSE, INVALID_RESPONSE_STREAM, RESPONSE_TOO_LARGE,
// SERVER_RESPONSE_TOO_LARGE, CONNECTION_INTERRUPTED, GENERATION_FAILED, the server's own code
// (a failed response, a refused request with its status), the transport codes of
// map_http_error, and those of the Responses input and of the store.
//
// Threads: a reply task runs on a strand of the task runtime, beside up to 7 others and the
// commands; its store work blocks that thread. `StreamedReply` and `finish_response` are
// plain values and functions, one owner, no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/chat/application/backend.hpp"
#include "korvel/chat/store/messages.hpp"

namespace korvel::chat::application {

// The counting request's body as compact JSON may be this long, no longer.
inline constexpr std::size_t kMaxReplyRequestBytes = 32 * 1024 * 1024 - 8 * 1024;
inline constexpr std::size_t kMaxReplyTextBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxRefusedStreamBodyBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kReplyFlushInterval{80};

// What `send_message` hands over; the task owns it from then on.
struct ReplyTask {
  std::shared_ptr<Backend> backend;
  SharedConnection connection;
  base::json::JsonValue discovery;
  base::json::JsonValue model_record;
  store::ChatMessage message;  // the "counting" placeholder
  base::CancellationToken token;
  std::uint32_t output_budget = 0;
};

// Runs the reply to its end: the final write, the registry entry removed, the terminal event.
boost::asio::awaitable<void> run_reply(ReplyTask task);

// The first two keys of the request body, and "reasoning" {"effort": "none"} when the model
// record's "reasoning"."efforts" lists "none".
base::json::JsonValue reply_request_body(const store::ChatMessage& message,
                                         base::json::JsonValue input,
                                         const base::json::JsonValue& model_record);
// The body as compact JSON: CONVERSATION_TOO_LARGE over kMaxReplyRequestBytes, INVALID_DATA
// when it cannot be written (text that is not UTF-8).
Result<std::string> reply_request_text(const base::json::JsonValue& body);
// The server streams its answer: "capabilities"."responses"."streaming" of the discovery is
// exactly "incremental_output_events".
bool server_streams_replies(const base::json::JsonValue& discovery);

// The working state of a streamed answer: the next sequence number, the terminal response
// once it came and the time of the last write-and-announce, which starts a second in the past
// so the first delta goes out at once.
class StreamedReply {
 public:
  StreamedReply(store::ChatMessage& message, std::chrono::steady_clock::time_point started);

  // Takes one event's data (never empty): true when the message has changed and it is time
  // to write and announce it (the caller then calls `flushed`).
  Result<bool> take_event(std::string_view data, std::chrono::steady_clock::time_point now);
  void flushed(std::chrono::steady_clock::time_point now) { last_flush_ = now; }
  // The "response" of "response.completed" or "response.incomplete" (null when absent).
  const std::optional<base::json::JsonValue>& terminal() const { return terminal_; }
  // Hands the terminal response over (it holds the whole text once more).
  base::json::JsonValue take_terminal() { return std::move(terminal_).value(); }

 private:
  store::ChatMessage& message_;
  std::chrono::steady_clock::time_point last_flush_;
  std::uint64_t next_sequence_ = 0;
  std::optional<base::json::JsonValue> terminal_;
};

// Takes the final response into the message: its output text (which must equal a streamed
// text that is not empty), then "completed", or "incomplete" with OUTPUT_BUDGET_REACHED.
Result<void> finish_response(store::ChatMessage& message, const base::json::JsonValue& response,
                             bool streamed);

// The "chat:event" of the message as it is now; `terminal` only for a reply's last one.
base::json::JsonValue chat_event(const store::ChatMessage& message, bool terminal);

// Writes again the final states the store refused; true when there were some and every one
// is written now. Those the store refuses again stay kept. Blocks on the store.
bool write_unwritten_replies(Backend& backend);

}  // namespace korvel::chat::application
