/*
 * Turns the input of a Responses request into the list of chat messages that a model is given.
 * Items are converted in order, with neighbouring function calls gathered into one assistant
 * message, and a reasoning item replaced by the assistant turn sealed inside its token. That
 * replacement needs proof that the history before the turn is unchanged, which is why the start of
 * each item is tracked and message prefixes are hashed. The finished list is then checked as a
 * whole for tool calls and their outputs. The first problem found refuses the entire request.
 */
#include "korvel/server/responses/input_conversation.hpp"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/files/input_files.hpp"
#include "members.hpp"

namespace korvel::server::responses {

namespace {

using base::json::find_member;
using base::json::JsonValue;

// Counted in bytes, not characters: an id of 128 bytes passes and one of 129 is refused.
constexpr std::size_t kMaxCallIdBytes = 128;

enum class Role { user, system, assistant, developer };

// Matches exact lower-case names. Any other role, "tool" included, gives nothing and makes
// convert_message refuse the item; tool results come in as function_call_output items instead.
std::optional<Role> role_of(std::string_view text) {
  if (text == "user") return Role::user;
  if (text == "system") return Role::system;
  if (text == "assistant") return Role::assistant;
  if (text == "developer") return Role::developer;
  return std::nullopt;
}

bool is_empty_array(const JsonValue& value) {
  return value.is_array() && value.empty();
}

// One content part of a message in its chat form.
base::Result<JsonValue> convert_part(const ConversationContext& context, Role role,
                                     const JsonValue& part) {
  const std::string* type = text_member(part, "type");
  if (type == nullptr) return refuse("UNSUPPORTED_INPUT_CONTENT");
  if (*type == "input_text") {
    // Text parts are tied to the side that wrote them: input_text for everyone but the assistant,
    // output_text for the assistant alone.
    if (role == Role::assistant) return refuse("UNSUPPORTED_INPUT_CONTENT");
    if (!has_only_keys(part, {"type", "text"})) return refuse("UNSUPPORTED_PARAMETER");
    const JsonValue* text = find_member(part, "text");
    if (!is_text(text)) return refuse("INVALID_INPUT");
    return base::json::object_from_entries({{"type", "text"}, {"text", *text}});
  }
  if (*type == "output_text") {
    if (role != Role::assistant) return refuse("UNSUPPORTED_INPUT_CONTENT");
    if (!has_only_keys(part, {"type", "text", "annotations", "logprobs"}))
      return refuse("UNSUPPORTED_PARAMETER");
    // Clients replay output parts with these members attached. An empty array says nothing and is
    // dropped; any other value, null included, would be lost in the chat form and is refused
    // instead.
    const JsonValue* logprobs = find_member(part, "logprobs");
    if (logprobs != nullptr && !is_empty_array(*logprobs)) return refuse("UNSUPPORTED_LOGPROBS");
    const JsonValue* annotations = find_member(part, "annotations");
    if (annotations != nullptr && !is_empty_array(*annotations))
      return refuse("UNSUPPORTED_ANNOTATIONS");
    const JsonValue* text = find_member(part, "text");
    if (!is_text(text)) return refuse("INVALID_INPUT");
    return base::json::object_from_entries({{"type", "text"}, {"text", *text}});
  }
  if (*type == "input_image") {
    if (role != Role::user) return refuse("UNSUPPORTED_INPUT_CONTENT");
    if (!has_only_keys(part, {"type", "image_url", "detail"}))
      return refuse("UNSUPPORTED_PARAMETER");
    // The chat part carries just the URL, so a detail other than "auto" is refused rather than
    // silently ignored.
    const JsonValue* detail = find_member(part, "detail");
    if (detail != nullptr && !text_equals(detail, "auto"))
      return refuse("UNSUPPORTED_IMAGE_DETAIL");
    const JsonValue* url = find_member(part, "image_url");
    if (!is_text(url)) return refuse("INVALID_INPUT");
    return base::json::object_from_entries(
        {{"type", "image_url"}, {"image_url", base::json::object_from_entries({{"url", *url}})}});
  }
  if (*type == "input_file") {
    if (role != Role::user) return refuse("UNSUPPORTED_INPUT_CONTENT");
    // The whole part goes to the callback, which is responsible for its keys and its errors; no
    // key check is made here.
    return context.input_file(part);
  }
  return refuse("UNSUPPORTED_INPUT_CONTENT");
}

// The id, status and type are accepted but not carried over. String content stays a string, even
// an empty one, while an array must have at least one part and is converted part by part. The
// developer role is written as "system"; other roles keep their name.
base::Result<JsonValue> convert_message(const ConversationContext& context, const JsonValue& item) {
  if (!has_only_keys(item, {"type", "id", "role", "content", "status"}))
    return refuse("UNSUPPORTED_PARAMETER");
  const std::string* role_text = text_member(item, "role");
  if (role_text == nullptr) return refuse("INVALID_INPUT");
  const auto role = role_of(*role_text);
  if (!role) return refuse("INVALID_INPUT");
  const JsonValue* content = find_member(item, "content");
  JsonValue converted;
  if (is_text(content)) {
    converted = *content;
  } else if (content != nullptr && content->is_array() && !content->empty()) {
    converted = JsonValue::array();
    for (const JsonValue& part : *content)
      converted.push_back(KORVEL_TRY(convert_part(context, *role, part)));
  } else {
    return refuse("INVALID_INPUT");
  }
  return base::json::object_from_entries(
      {{"role", *role == Role::developer ? "system" : *role_text},
       {"content", std::move(converted)}});
}

// The call of a "function_call" item in chat form.
base::Result<JsonValue> convert_function_call(const JsonValue& item) {
  if (!has_only_keys(item, {"type", "id", "call_id", "name", "arguments", "status"}))
    return refuse("UNSUPPORTED_PARAMETER");
  // Besides refusing bad input, this makes sure the keys exist before the const lookups below. The
  // arguments stay as text and are not parsed.
  for (const char* key : {"call_id", "name", "arguments"}) {
    if (!is_text(find_member(item, key))) return refuse("INVALID_INPUT");
  }
  return base::json::object_from_entries(
      {{"id", item["call_id"]},
       {"type", "function"},
       {"function", base::json::object_from_entries(
                        {{"name", item["name"]}, {"arguments", item["arguments"]}})}});
}

// Puts a call into the last message if that is an assistant message with a tool_calls array, or
// else starts a new one. Calls A and B in a row thus share one message. As two messages they would
// fail check_tool_call_sequence, which wants A answered before the next message that is not a tool
// output. An assistant message holding plain text has no tool_calls, so a call after it starts a
// new message.
void append_function_call(JsonValue& messages, JsonValue call) {
  if (!messages.empty()) {
    JsonValue& last = messages.back();
    // A turn restored from sealed reasoning (it has `reasoning_content`) is the model's own
    // and is never extended.
    if (text_equals(find_member(last, "role"), "assistant") &&
        find_member(last, "reasoning_content") == nullptr) {
      const auto calls = last.find("tool_calls");
      if (calls != last.end() && calls->is_array()) {
        calls->push_back(std::move(call));
        return;
      }
    }
  }
  JsonValue calls = JsonValue::array();
  calls.push_back(std::move(call));
  messages.push_back(base::json::object_from_entries(
      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}}));
}

base::Result<JsonValue> convert_function_output(const JsonValue& item) {
  if (!has_only_keys(item, {"type", "id", "call_id", "output", "status"}))
    return refuse("UNSUPPORTED_PARAMETER");
  for (const char* key : {"call_id", "output"}) {
    if (!is_text(find_member(item, key))) return refuse("INVALID_INPUT");
  }
  return base::json::object_from_entries(
      {{"role", "tool"}, {"tool_call_id", item["call_id"]}, {"content", item["output"]}});
}

// The messages of a conversation as they are built, with the message count at which each
// input item began (none for items a reasoning item stood for).
struct Conversation {
  JsonValue messages = JsonValue::array();
  std::vector<std::optional<std::size_t>> starts;
};

// Whether `count` items of `items` from `first` on equal the record's `items` one by one.
bool items_match(const JsonValue& items, std::size_t first, const JsonValue& recorded) {
  // The first test keeps the unsigned subtraction from wrapping. With 5 items, a first of 3 and 2
  // recorded items, 5 - 3 = 2 is just enough. Items beyond the recorded ones are not looked at,
  // and an empty record matches anywhere.
  if (first > items.size() || items.size() - first < recorded.size()) return false;
  for (std::size_t k = 0; k < recorded.size(); ++k) {
    if (!base::json::json_equal(items[first + k], recorded[k])) return false;
  }
  return true;
}

// The count must not exceed the number of messages, as history_digest indexes them unchecked. A
// record without a text prefix does not match.
bool prefix_matches(const JsonValue& messages, std::size_t count, const JsonValue* prefix) {
  return is_text(prefix) &&
         history_digest(messages, count) == prefix->get_ref<const std::string&>();
}

// A reasoning item at `cursor`: the sealed turn takes the place of the items it stood for,
// whether the client replayed them before or after it. Returns how many items after it
// were consumed.
base::Result<std::size_t> place_reasoning(const ConversationContext& context,
                                          const JsonValue& items, std::size_t cursor,
                                          std::optional<std::size_t> last_user,
                                          Conversation& conversation) {
  const JsonValue& item = items[cursor];
  if (!has_only_keys(item, {"type", "id", "summary", "encrypted_content", "status"}))
    return refuse("UNSUPPORTED_PARAMETER");
  if (!is_verified_client_key(context.caller)) return refuse("REASONING_CLIENT_KEY_REQUIRED");
  // Sealed reasoning is taken only after the last user message. With a user message at 0,
  // reasoning at 1 and another user message at 2, last_user is 2 and the item is refused.
  if (last_user && *last_user >= cursor) return refuse("REASONING_CURRENT_TURN_ONLY");
  const JsonValue* summary = find_member(item, "summary");
  if (summary == nullptr || !is_empty_array(*summary))
    return refuse("UNSUPPORTED_REASONING_SUMMARY");
  const std::string* token = text_member(item, "encrypted_content");
  if (token == nullptr) return refuse("INVALID_INPUT");
  const JsonValue record =
      KORVEL_TRY(open_reasoning_state(context.key, *token, context.caller.identity,
                                      context.fingerprint, base::unix_now(context.clock)));

  // The id is sent in the open beside the token, so it is compared with the sealed one to keep the
  // two from being mixed up.
  const JsonValue* item_id = find_member(item, "id");
  const JsonValue* record_id = find_member(record, "id");
  if (item_id == nullptr || record_id == nullptr || !base::json::json_equal(*item_id, *record_id))
    return refuse("REASONING_HISTORY_MISMATCH");
  const JsonValue* recorded = find_member(record, "items");
  if (recorded == nullptr || !recorded->is_array()) return refuse("INVALID_REASONING_STATE");
  const std::size_t count = recorded->size();
  const JsonValue* prefix = find_member(record, "prefix");
  const JsonValue assistant = base::json::member_or_null(record, "assistant");
  JsonValue& messages = conversation.messages;

  // The items were replayed before the reasoning item, so their messages already exist and must be
  // cut out. For user, call, reasoning with one recorded item, the cursor is 2 and starts[1] is 1:
  // the first message must match the prefix, the call's message is erased and the sealed turn
  // takes its place. Nothing after the cursor is consumed.
  if (cursor >= count && items_match(items, cursor - count, *recorded)) {
    const std::optional<std::size_t> start = conversation.starts[cursor - count];
    // No start means that an earlier reasoning item already stood for this item. That case, like a
    // prefix that differs, falls through to the other order below.
    if (start && prefix_matches(messages, *start, prefix)) {
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*start), messages.end());
      messages.push_back(assistant);
      return 0;
    }
  }
  // Here the recorded items come after the reasoning item, so everything built so far has to be
  // the prefix. The returned count makes the caller skip those items, which the sealed turn
  // already covers.
  if (!prefix_matches(messages, messages.size(), prefix) ||
      !items_match(items, cursor + 1, *recorded))
    return refuse("REASONING_HISTORY_MISMATCH");
  messages.push_back(assistant);
  return count;
}

}  // namespace

// Needs all three: an authenticated caller, an identity that begins with "key:" and the inference
// scope.
bool is_verified_client_key(const http::Auth& caller) {
  return caller.authenticated && caller.identity.starts_with("key:") &&
         http::has_scope(caller, "inference");
}

// Hashes the first messages as the compact JSON array they form; a count of 0 hashes "[]". Sealed
// records hold such digests, so a change to how messages are built or written makes earlier
// records fail to match.
std::string history_digest(const JsonValue& messages, std::size_t count) {
  std::string text = "[";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) text += ',';
    text += base::json::write_json_compact(messages[k]);
  }
  text += ']';
  return base::crypto::sha256_hex(text);
}

// Walks the messages with two sets: pending holds calls still waiting for an output, seen holds
// every id used so far. Outputs may come in any order, so calls a and b may be answered b, a, but
// a second output for a is refused because its id has left pending.
base::Result<void> check_tool_call_sequence(const JsonValue& messages) {
  std::set<std::string> pending;
  std::set<std::string> seen;
  for (const JsonValue& message : messages) {
    if (text_equals(find_member(message, "role"), "tool")) {
      const std::string* answered = text_member(message, "tool_call_id");
      if (answered == nullptr) return refuse("INVALID_INPUT");
      if (pending.erase(*answered) == 0) return refuse("INVALID_TOOL_SEQUENCE");
      continue;
    }
    // All calls of a turn must be answered before any message other than a tool output.
    if (!pending.empty()) return refuse("MISSING_TOOL_OUTPUT");
    const JsonValue* calls = find_member(message, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (const JsonValue& call : *calls) {
      const std::string* id = text_member(call, "id");
      if (id == nullptr) return refuse("INVALID_INPUT");
      // An id cannot be used again later in the conversation, even once its call was answered.
      if (id->empty() || id->size() > kMaxCallIdBytes || !seen.insert(*id).second)
        return refuse("INVALID_TOOL_SEQUENCE");
      pending.insert(*id);
    }
  }
  if (!pending.empty()) return refuse("MISSING_TOOL_OUTPUT");
  return {};
}

base::Result<JsonValue> convert_conversation(const ConversationContext& context,
                                             const JsonValue& request) {
  Conversation conversation;
  JsonValue& messages = conversation.messages;
  const JsonValue* instructions = find_member(request, "instructions");
  // Null counts as not given. Instructions become the first message and so are part of every
  // history digest taken later.
  if (instructions != nullptr && !instructions->is_null()) {
    if (!instructions->is_string()) return refuse("INVALID_INPUT");
    messages.push_back(
        base::json::object_from_entries({{"role", "system"}, {"content", *instructions}}));
  }

  const JsonValue* input = find_member(request, "input");
  // Holds the wrapped form of a plain string input. It is declared out here because items may
  // point to it until the end of the function.
  JsonValue single;
  const JsonValue* items = input;
  if (is_text(input)) {
    single = JsonValue::array();
    single.push_back(base::json::object_from_entries({{"role", "user"}, {"content", *input}}));
    items = &single;
  } else if (input == nullptr || !input->is_array() || input->empty() ||
             input->size() > max_input_items) {
    return refuse("INVALID_INPUT");
  }

  // Found before the conversion starts, since place_reasoning has to know about user messages that
  // come after its item.
  std::optional<std::size_t> last_user;
  for (std::size_t k = 0; k < items->size(); ++k) {
    if (text_equals(find_member((*items)[k], "role"), "user")) last_user = k;
  }

  conversation.starts.assign(items->size(), std::nullopt);
  for (std::size_t cursor = 0; cursor < items->size(); ++cursor) {
    const JsonValue& item = (*items)[cursor];
    // Noted before the item is converted, as place_reasoning reads the entry of the cursor itself
    // when a record stands for no items.
    conversation.starts[cursor] = messages.size();
    if (!item.is_object()) return refuse("INVALID_REQUEST");
    const std::string* type_text = text_member(item, "type");
    // An item whose type is missing or not a text is read as a message, which is also how the
    // wrapped string input gets through.
    const std::string_view type =
        type_text != nullptr ? std::string_view(*type_text) : std::string_view("message");
    if (type == "message") {
      messages.push_back(KORVEL_TRY(convert_message(context, item)));
    } else if (type == "function_call") {
      append_function_call(messages, KORVEL_TRY(convert_function_call(item)));
    } else if (type == "function_call_output") {
      messages.push_back(KORVEL_TRY(convert_function_output(item)));
    } else if (type == "reasoning") {
      // The loop adds one more for the reasoning item itself: at cursor 1 with one item consumed,
      // the next item read is 3.
      cursor += KORVEL_TRY(place_reasoning(context, *items, cursor, last_user, conversation));
    } else {
      return refuse("UNSUPPORTED_INPUT_ITEM");
    }
  }
  // Checked on the finished list, because a restored turn can bring in calls that later outputs
  // answer.
  KORVEL_TRY(check_tool_call_sequence(messages));
  return std::move(messages);
}

base::Result<JsonValue> build_chat_messages(const ResponsesApi& api, const http::Auth& caller,
                                            const JsonValue& request,
                                            std::string_view fingerprint) {
  // One tally serves every file part of the request, so it adds up across messages. The snapshot
  // is kept in a local because reading refers to what it points to, and the callback refers to
  // these locals, so the context must not outlive this call.
  files::InputFileTally tally;
  const auto front = api.core.snapshot();
  const files::FileReading reading{*api.files, *front, api.clock};
  const ConversationContext context{
      api.key, caller, fingerprint, api.clock, [&](const JsonValue& part) {
        return files::input_file_to_text_part(tally, reading, caller, part);
      }};
  return convert_conversation(context, request);
}

}  // namespace korvel::server::responses
