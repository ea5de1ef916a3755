/*
 * Turns a chat completion request into a predictable answer in two stages. plan_reply renders the
 * messages to prompt text, counts its tokens, refuses what the engine cannot take, and fixes ids,
 * tokens and finish reason in a ReplyPlan. whole_reply and stream_chunks then only format that
 * plan, so both forms of an answer carry the same tokens and usage. The request is read through
 * member, which tolerates wrongly shaped JSON, so mostly just the messages themselves can cause a
 * refusal over shape.
 */
#include "conversation.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "korvel/base/crypto/digest.hpp"

namespace korvel::standin {
namespace {

using base::json::write_json_compact;

struct Special {
  std::string_view text;
  std::uint64_t id;
};
// None of these texts is a prefix of another, so the table's order does not affect matching.
// tokenize takes the first hit, so a new text that extends an existing one must come before it.
constexpr std::array<Special, 4> kSpecials{
    {{"<|im_start|>", 3}, {"<|im_end|>", 4}, {"</s>", 2}, {"<s>", 1}}};
constexpr std::uint64_t kBos = 1;
// Byte tokens take the ids 10 to 265, clear of the special ids: 'A' (65) becomes 75.
constexpr std::uint64_t kByteBase = 10;
constexpr std::size_t kArgumentPiece = 8;

Refusal refuse(std::string_view message) {
  return Refusal{400, request_error(400, message, "invalid_request_error")};
}

// Returns null both for a missing key and for a value that is not an object, so lookups can be
// chained on any JSON. A key holding JSON null still gives a non-null pointer. The pointer refers
// into `object` and must not outlive it.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Only a JSON true counts; an absent member, null, 1 or "true" all read as false.
bool is_true(const JsonValue* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The text of a message's content; images become the media marker.
std::string content_text(const JsonValue* content, std::uint64_t& images) {
  if (content == nullptr || content->is_null()) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  // Content of any other type counts as empty text and is not refused.
  if (!content->is_array()) return text;
  for (const auto& part : *content) {
    const JsonValue* type = member(part, "type");
    if (type == nullptr || !type->is_string()) continue;
    if (*type == "text") {
      if (const JsonValue* piece = member(part, "text"); piece && piece->is_string())
        text += piece->get<std::string>();
    } else if (*type == "image_url") {
      // The marker keeps the image's place among the text parts; count_prompt takes it out again
      // and charges by `images` instead.
      text += kMediaMarker;
      ++images;
    }
  }
  return text;
}

// Searches from the end and stops at the first user message found, even if its text is empty. The
// image count is dropped because render_prompt keeps its own, but media markers stay in the
// returned text and so show up in an echo.
std::string last_user_text(const JsonValue& messages) {
  std::uint64_t ignored = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const JsonValue* role = member(*it, "role");
    if (role != nullptr && *role == "user") return content_text(member(*it, "content"), ignored);
  }
  return {};
}

// Words with the spaces before them: "a  b" gives "a", "  b".
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    // Each pass takes at least one character, so the loop ends, and joining the words gives the
    // text back exactly. Only ' ' separates: a newline stays inside its word, and trailing spaces
    // form a last word of their own.
    while (end < text.size() && text[end] == ' ')
      ++end;
    while (end < text.size() && text[end] != ' ')
      ++end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Pieces of about `size` bytes, never inside a UTF-8 sequence.
std::vector<std::string> pieces(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + size);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves past them. With size
    // 8 and a two-byte character at offsets 7 and 8, the piece grows to 9 bytes. Each piece is
    // sent as its own JSON string, so a split character would leave invalid text in two events.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      ++end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The keys are tried in order of precedence and a value that is not an integer passes the search
// on to the next key. A negative value ends it: max_tokens -1 with n_predict 5 means no limit.
// Zero is a real budget and yields no tokens.
std::optional<std::uint64_t> budget_of(const JsonValue& body) {
  for (const char* key : {"max_tokens", "max_completion_tokens", "n_predict"}) {
    const JsonValue* value = member(body, key);
    if (value == nullptr || !value->is_number_integer()) continue;
    // Tested before the signed read, since a value above the int64 range would come out negative
    // there.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;  // negative: no limit
  }
  return std::nullopt;
}

// A function named in tool_choice wins and is not checked against `tools`. A string such as "auto"
// has no members, so it falls through to the first tool. `tools` must not be empty, because
// front() needs an element.
std::string tool_name(const JsonValue& body, const JsonValue& tools) {
  if (const JsonValue* choice = member(body, "tool_choice")) {
    if (const JsonValue* function = member(*choice, "function")) {
      if (const JsonValue* name = member(*function, "name"); name && name->is_string())
        return name->get<std::string>();
    }
  }
  if (const JsonValue* function = member(tools.front(), "function")) {
    if (const JsonValue* name = member(*function, "name"); name && name->is_string())
      return name->get<std::string>();
  }
  return "tool";
}

JsonValue usage(const ReplyPlan& plan) {
  const std::uint64_t completion = plan.tokens.size();
  JsonValue details = JsonValue::object();
  details["cached_tokens"] = 0u;
  JsonValue out = JsonValue::object();
  out["completion_tokens"] = completion;
  out["prompt_tokens"] = plan.prompt_tokens;
  out["total_tokens"] = plan.prompt_tokens + completion;
  out["prompt_tokens_details"] = std::move(details);
  return out;
}

// Computed from the configured pace, not measured: 5 tokens at 20 ms give predicted_ms 100 and 50
// per second. A pace of 0 reports a rate of 0 to avoid dividing by zero.
JsonValue timings(const ReplyPlan& plan, double token_ms) {
  const auto predicted = static_cast<double>(plan.tokens.size());
  JsonValue out = JsonValue::object();
  out["cache_n"] = 0u;
  out["prompt_n"] = plan.prompt_tokens;
  out["prompt_ms"] = 0.0;
  out["predicted_n"] = plan.tokens.size();
  out["predicted_ms"] = predicted * token_ms;
  out["predicted_per_token_ms"] = token_ms;
  out["predicted_per_second"] = token_ms > 0 ? 1000.0 / token_ms : 0.0;
  return out;
}

JsonValue chunk(const ReplyPlan& plan, JsonValue choices) {
  JsonValue out = JsonValue::object();
  out["choices"] = std::move(choices);
  out["created"] = kCreated;
  out["id"] = plan.id;
  out["model"] = plan.model;
  out["system_fingerprint"] = "standin";
  out["object"] = "chat.completion.chunk";
  return out;
}

// Returns the one-element array that chunk expects; finish_reason is null until the closing chunk.
JsonValue choice(JsonValue delta, JsonValue finish_reason) {
  JsonValue out = JsonValue::object();
  out["finish_reason"] = std::move(finish_reason);
  out["index"] = 0u;
  out["delta"] = std::move(delta);
  return JsonValue::array({std::move(out)});
}

// One tool-call entry of a delta, "index" first.
JsonValue call_delta(const JsonValue& entry) {
  JsonValue ordered = JsonValue::object();
  ordered["index"] = 0u;
  for (const auto& [key, value] : entry.items())
    ordered[key] = value;
  JsonValue delta = JsonValue::object();
  delta["tool_calls"] = JsonValue::array({std::move(ordered)});
  return delta;
}

// `text` followed by a "padding" member that brings it to `bytes`, when that is reachable.
std::string padded(const JsonValue& value, std::string_view prefix, std::uint64_t bytes) {
  std::string plain = std::string(prefix) + write_json_compact(value);
  if (bytes <= plain.size() || !value.is_object()) return plain;
  JsonValue with = value;
  // Serialising with an empty padding first measures what the member itself costs; each 'x' then
  // adds exactly one byte, as it needs no escaping. For {"a":1} after "data: " the plain text is
  // 13 bytes and the empty padding makes it 26, so a target of 30 adds four 'x', while a target of
  // 20 cannot be met and returns the 13 bytes.
  with["padding"] = "";
  const std::string empty = std::string(prefix) + write_json_compact(with);
  if (bytes < empty.size()) return plain;
  with["padding"] = std::string(bytes - empty.size(), 'x');
  return std::string(prefix) + write_json_compact(with);
}

}  // namespace

JsonValue request_error(unsigned code, std::string_view message, std::string_view type) {
  using base::json::object_from_entries;
  return object_from_entries(
      {{"error", object_from_entries({{"code", code}, {"message", message}, {"type", type}})}});
}

std::expected<Prompt, Refusal> render_prompt(const JsonValue& body, bool add_generation_prompt) {
  const JsonValue* messages = member(body, "messages");
  if (messages == nullptr) return std::unexpected(refuse("'messages' is required"));
  if (!messages->is_array()) return std::unexpected(refuse("Expected 'messages' to be an array"));
  Prompt prompt;
  // The tools block stands ahead of all messages, so a request with its own system message renders
  // two system blocks.
  if (const JsonValue* tools = member(body, "tools"); tools && tools->is_array() && !tools->empty())
    prompt.text += "<|im_start|>system\n# Tools\n" + write_json_compact(*tools) + "<|im_end|>\n";
  for (const auto& message : *messages) {
    const JsonValue* role = member(message, "role");
    if (role == nullptr || !role->is_string())
      return std::unexpected(refuse("Missing 'role' in message"));
    std::string text = content_text(member(message, "content"), prompt.images);
    // Earlier tool calls are rendered as JSON after the text, so they count towards the prompt
    // tokens.
    if (const JsonValue* calls = member(message, "tool_calls"); calls && calls->is_array())
      text += write_json_compact(*calls);
    prompt.text += "<|im_start|>" + role->get<std::string>() + "\n" + text + "<|im_end|>\n";
  }
  if (add_generation_prompt) prompt.text += "<|im_start|>assistant\n";
  return prompt;
}

// At each position a special text is tried first and otherwise one byte is taken. "<s>A" gives 1,
// 75 with parse_special and 70, 125, 72, 75 without it.
std::vector<std::uint64_t> tokenize(std::string_view text, bool add_special, bool parse_special) {
  std::vector<std::uint64_t> out;
  if (add_special) out.push_back(kBos);
  for (std::size_t at = 0; at < text.size();) {
    bool matched = false;
    if (parse_special) {
      for (const auto& special : kSpecials) {
        if (text.substr(at).starts_with(special.text)) {
          out.push_back(special.id);
          at += special.text.size();
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    out.push_back(kByteBase + static_cast<unsigned char>(text[at]));
    ++at;
  }
  return out;
}

std::uint64_t count_prompt(const Prompt& prompt) {
  std::string text = prompt.text;
  // The marker goes because its bytes would be counted on top of the image's fixed cost. The
  // search resumes at `at`, where the text after the erased marker now begins. A user message of
  // "hi" and one image, with the assistant header, makes 22 text tokens plus 64, so 86.
  for (auto at = text.find(kMediaMarker); at != std::string::npos; at = text.find(kMediaMarker, at))
    text.erase(at, kMediaMarker.size());
  return tokenize(text, true, true).size() + prompt.images * kImageTokens;
}

std::expected<ReplyPlan, Refusal> plan_reply(const JsonValue& body, std::string_view raw,
                                             const EngineFacts& engine, const Knobs& knobs) {
  const Prompt prompt = KORVEL_TRY(render_prompt(body, true));
  if (prompt.images > 0 && !engine.vision) {
    return std::unexpected(refuse(
        "image input is not supported - hint: if this is unexpected, you may need to provide the "
        "mmproj"));
  }
  ReplyPlan plan;
  plan.model = engine.alias;
  plan.prompt_tokens = count_prompt(prompt);
  // A prompt that exactly fills the context is refused too, so at least one token of room remains
  // and the subtraction for `room` below cannot wrap.
  if (plan.prompt_tokens >= engine.ctx_size) {
    JsonValue error =
        request_error(400,
                      "request (" + std::to_string(plan.prompt_tokens) +
                          " tokens) exceeds the available context size (" +
                          std::to_string(engine.ctx_size) + " tokens), try increasing it",
                      "exceed_context_size_error");
    error["error"]["n_prompt_tokens"] = plan.prompt_tokens;
    error["error"]["n_ctx"] = engine.ctx_size;
    return std::unexpected(Refusal{400, std::move(error)});
  }
  // The ids come from the raw bytes, so the same body gets the same ids and even a change of
  // whitespace alters them. The 64 hex digits are split: the first 32 for the reply, the next 24
  // for the call.
  const std::string digest = base::crypto::sha256_hex(raw);
  plan.id = "chatcmpl-" + digest.substr(0, 32);
  plan.stream = is_true(member(body, "stream"));
  if (const JsonValue* options = member(body, "stream_options"))
    plan.include_usage = is_true(member(*options, "include_usage"));

  // render_prompt has already refused a body without a messages array, so the pointer is not null
  // here.
  const JsonValue& messages = *member(body, "messages");
  const std::string user = last_user_text(messages);
  bool thinking = true;
  if (const JsonValue* kwargs = member(body, "chat_template_kwargs")) {
    const JsonValue* enable = member(*kwargs, "enable_thinking");
    // Thinking stays on unless enable_thinking is exactly false.
    thinking = !(enable && enable->is_boolean() && !enable->get<bool>());
  }
  std::vector<Token> tokens;
  if (knobs.reasoning && thinking) {
    for (auto& word : words(*knobs.reasoning))
      tokens.push_back({Token::Kind::reasoning, std::move(word)});
  }
  const JsonValue* tools = member(body, "tools");
  const JsonValue* tool_choice = member(body, "tool_choice");
  // Only the string "none" suppresses the call; the check for a non-empty array is also what
  // tool_name relies on.
  const bool calls = knobs.tool_calls && tools && tools->is_array() && !tools->empty() &&
                     !(tool_choice && *tool_choice == "none");
  if (calls) {
    JsonValue arguments = JsonValue::object();
    arguments["input"] = user;
    plan.call = ToolCall{"call_" + digest.substr(32, 24), tool_name(body, *tools),
                         write_json_compact(arguments)};
    // The id must come first, then the name, then the arguments: whole_reply creates the call at
    // the id token and fills it from the later ones. Cutting the end of the list keeps that order
    // valid.
    tokens.push_back({Token::Kind::call_id, plan.call->id});
    tokens.push_back({Token::Kind::call_name, plan.call->name});
    for (auto& piece : pieces(plan.call->arguments, kArgumentPiece))
      tokens.push_back({Token::Kind::call_arguments, std::move(piece)});
  } else {
    // "Echo: hi there" becomes three tokens: "Echo:", " hi", " there".
    for (auto& word : words(knobs.reply_text ? *knobs.reply_text : "Echo: " + user))
      tokens.push_back({Token::Kind::content, std::move(word)});
  }

  const std::uint64_t room = engine.ctx_size - plan.prompt_tokens;
  // With a context of 4096, a prompt of 4000 and max_tokens 200, the room is 96 and so is the
  // limit. A reply that fits the limit exactly is not cut and does not finish with "length".
  const std::uint64_t limit = std::min(budget_of(body).value_or(room), room);
  plan.max_tokens = limit;
  if (tokens.size() > limit) {
    tokens.resize(static_cast<std::size_t>(limit));
    plan.finish_reason = "length";
  } else {
    plan.finish_reason = calls ? "tool_calls" : "stop";
  }
  plan.tokens = std::move(tokens);
  return plan;
}

std::string whole_reply(const ReplyPlan& plan, double token_ms, std::uint64_t body_bytes) {
  std::string content;
  std::string reasoning;
  std::optional<ToolCall> call;
  // The call is rebuilt from the tokens, not copied from plan.call, which stays whole when the
  // budget cuts the reply. A budget that ends after the name gives a call with empty arguments.
  for (const auto& token : plan.tokens) {
    switch (token.kind) {
      case Token::Kind::reasoning:
        reasoning += token.text;
        break;
      case Token::Kind::content:
        content += token.text;
        break;
      case Token::Kind::call_id:
        call = ToolCall{token.text, "", ""};
        break;
      case Token::Kind::call_name:
        call->name = token.text;
        break;
      case Token::Kind::call_arguments:
        call->arguments += token.text;
        break;
    }
  }
  JsonValue message = JsonValue::object();
  message["role"] = "assistant";
  // Null whenever a call was planned, even if the budget ran out before its id token and no
  // tool_calls member follows.
  message["content"] = plan.call ? JsonValue(nullptr) : JsonValue(content);
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (call) {
    JsonValue function = JsonValue::object();
    function["name"] = call->name;
    function["arguments"] = call->arguments;
    JsonValue entry = JsonValue::object();
    entry["type"] = "function";
    entry["function"] = std::move(function);
    entry["id"] = call->id;
    message["tool_calls"] = JsonValue::array({std::move(entry)});
  }
  JsonValue only = JsonValue::object();
  only["finish_reason"] = plan.finish_reason;
  only["index"] = 0u;
  only["message"] = std::move(message);

  JsonValue out = JsonValue::object();
  out["choices"] = JsonValue::array({std::move(only)});
  out["created"] = kCreated;
  out["model"] = plan.model;
  out["system_fingerprint"] = "standin";
  out["object"] = "chat.completion";
  out["usage"] = usage(plan);
  out["id"] = plan.id;
  out["timings"] = timings(plan, token_ms);
  return padded(out, "", body_bytes);
}

// A plan of n tokens gives n + 2 chunks, or n + 3 with usage. Only the n token chunks are marked,
// so counting marked chunks counts generated tokens.
std::vector<Chunk> stream_chunks(const ReplyPlan& plan, double token_ms) {
  std::vector<Chunk> out;
  JsonValue role = JsonValue::object();
  role["role"] = "assistant";
  role["content"] = nullptr;
  out.push_back({chunk(plan, choice(std::move(role), nullptr)), false});
  for (const auto& token : plan.tokens) {
    JsonValue delta = JsonValue::object();
    switch (token.kind) {
      case Token::Kind::reasoning:
        delta["reasoning_content"] = token.text;
        break;
      case Token::Kind::content:
        delta["content"] = token.text;
        break;
      case Token::Kind::call_id: {
        JsonValue entry = JsonValue::object();
        entry["id"] = token.text;
        // The type goes out with the id only; the name and argument pieces follow in deltas of
        // their own under the same index 0, for the client to join.
        entry["type"] = "function";
        delta = call_delta(entry);
        break;
      }
      case Token::Kind::call_name:
      case Token::Kind::call_arguments: {
        JsonValue function = JsonValue::object();
        function[token.kind == Token::Kind::call_name ? "name" : "arguments"] = token.text;
        JsonValue entry = JsonValue::object();
        entry["function"] = std::move(function);
        delta = call_delta(entry);
        break;
      }
    }
    out.push_back({chunk(plan, choice(std::move(delta), nullptr)), true});
  }
  JsonValue finish = chunk(plan, choice(JsonValue::object(), plan.finish_reason));
  // Timings travel on whichever chunk is last: this one, or the usage chunk with its empty
  // choices.
  if (!plan.include_usage) finish["timings"] = timings(plan, token_ms);
  out.push_back({std::move(finish), false});
  if (plan.include_usage) {
    JsonValue last = chunk(plan, JsonValue::array());
    last["usage"] = usage(plan);
    last["timings"] = timings(plan, token_ms);
    out.push_back({std::move(last), false});
  }
  return out;
}

// The prefix counts towards `bytes`. No line end is added, so the caller must end the event.
std::string event_text(const JsonValue& value, std::uint64_t bytes) {
  return padded(value, "data: ", bytes);
}

}  // namespace korvel::standin
