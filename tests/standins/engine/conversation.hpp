// The stand-in's model: a fixed chat template, a byte tokenizer and a reply that is a
// function of the request, so that tests can say exactly what the engine answers.
//
// - Template (ChatML): per message "<|im_start|>{role}\n{text}<|im_end|>\n", with the
//   request's tools first as a system message "# Tools\n{tools as compact JSON}", and
//   "<|im_start|>assistant\n" when a generation prompt is asked for. A content array gives
//   its text parts in order and the media marker for each image part.
// - Tokens: one per byte, except the special texts (with parse_special) "<s>" 1, "</s>" 2,
//   "<|im_start|>" 3, "<|im_end|>" 4; add_special puts "<s>" first. A byte b is token 10+b.
//   An image counts kImageTokens.
// - Reply: "Echo: " and the text of the last user message (or the knob's text), given as
//   word tokens (a run of spaces joins the word after it), after the knob's reasoning, or a
//   call of a tool when the knob asks for it and the request has tools. The output budget
//   is max_tokens (or n_predict) and what the context leaves.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knobs.hpp"
#include "korvel/base/json.hpp"

namespace korvel::standin {

using base::json::JsonValue;

inline constexpr std::string_view kMediaMarker = "<__media__>";
inline constexpr std::uint64_t kImageTokens = 64;
inline constexpr std::uint64_t kCreated = 1700000000;

// A refusal in the engine's error form.
struct Refusal {
  unsigned status = 400;
  JsonValue body;
};

// {"error":{"code":..,"message":..,"type":..}}, in that order.
JsonValue request_error(unsigned code, std::string_view message, std::string_view type);

struct Prompt {
  std::string text;
  std::uint64_t images = 0;
};

std::expected<Prompt, Refusal> render_prompt(const JsonValue& body, bool add_generation_prompt);
std::vector<std::uint64_t> tokenize(std::string_view text, bool add_special, bool parse_special);
// The tokens of a rendered prompt as a completion request counts them ("<s>" included).
std::uint64_t count_prompt(const Prompt& prompt);

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// One generated token as it is streamed.
struct Token {
  enum class Kind { reasoning, content, call_id, call_name, call_arguments };
  Kind kind;
  std::string text;
};

struct ReplyPlan {
  std::string id;
  std::string model;
  bool stream = false;
  bool include_usage = false;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t max_tokens = 0;  // the budget as /slots shows it
  std::vector<Token> tokens;     // what is generated, in order
  std::optional<ToolCall> call;  // whole, when tokens hold a call
  std::string finish_reason;
};

struct EngineFacts {
  std::string alias;
  std::uint32_t ctx_size = 0;
  bool vision = false;
};

// The reply to a chat completion request (`raw` is its body as received).
std::expected<ReplyPlan, Refusal> plan_reply(const JsonValue& body, std::string_view raw,
                                             const EngineFacts& engine, const Knobs& knobs);

// The whole answer, padded to `body_bytes` when that is larger.
std::string whole_reply(const ReplyPlan& plan, double token_ms, std::uint64_t body_bytes);

// The chunk objects of a streamed answer, in order: the role, one per token, the finish and,
// when asked, the usage. `token_chunk` marks the token ones.
struct Chunk {
  JsonValue value;
  bool token = false;
};
std::vector<Chunk> stream_chunks(const ReplyPlan& plan, double token_ms);

// "data: " and the compact object, padded with a "padding" member to `bytes` when larger.
std::string event_text(const JsonValue& value, std::uint64_t bytes);

}  // namespace korvel::standin
