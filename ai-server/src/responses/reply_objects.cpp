/*
 * Builds the response object that a client receives from a chat-style engine reply.
 * build_response_object reads the first choice, makes a message item from its text and
 * function-call items from its tool calls, and seals the reasoning of a tool-calling turn into a
 * further item. Item ids are derived from the job id alone, plus an index for calls, so the code
 * that streams events can name an item long before the finished reply arrives here. Two private
 * members pass the stream's bookkeeping in: `_korvel_stream_order` on the reply and
 * `_korvel_stream_index` on a call; neither is copied into the output items.
 */
#include "korvel/server/responses/reply_objects.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "korvel/server/capability_knowledge/engine_body.hpp"
#include "korvel/server/security/text_helpers.hpp"
#include "members.hpp"

namespace korvel::server::responses {

namespace {

using base::json::find_member;
using base::json::JsonValue;
using base::json::object_from_entries;

// Faults in the shape of a reply share this one code, so the answer does not tell which check
// failed. A bad usage block is the exception: it only turns `usage` into null.
auto engine_fault() {
  return base::fail("INVALID_ENGINE_RESPONSE", 503);
}

std::string with_job(std::string_view prefix, std::string_view job_id) {
  std::string id(prefix);
  id += job_id;
  return id;
}

// The config member `key`, or `fallback` when it (or the config) is missing.
JsonValue config_or(const JsonValue* config, std::string_view key, JsonValue fallback) {
  // A member that is present but null counts as found, so the null is kept and the fallback is not
  // used.
  const JsonValue* found = config != nullptr ? find_member(*config, key) : nullptr;
  return found != nullptr ? *found : std::move(fallback);
}

// The usage object when all six counts are unsigned integers; null otherwise.
JsonValue usage_object(const JsonValue& reply) {
  const JsonValue* usage = find_member(reply, "usage");
  if (usage == nullptr) return nullptr;
  // Takes a null parent, so a usage object without one of its details objects gives an empty count
  // here instead of needing a check of its own.
  const auto count = [](const JsonValue* parent, std::string_view key) {
    const JsonValue* found = parent != nullptr ? find_member(*parent, key) : nullptr;
    return found != nullptr ? base::json::non_negative_integer(*found) : std::nullopt;
  };
  const JsonValue* prompt = find_member(*usage, "prompt_tokens_details");
  const JsonValue* completion = find_member(*usage, "completion_tokens_details");
  const auto input = count(usage, "prompt_tokens");
  const auto output = count(usage, "completion_tokens");
  const auto total = count(usage, "total_tokens");
  const auto cached = count(prompt, "cached_tokens");
  const auto cache_write = count(prompt, "cache_write_tokens");
  const auto reasoning = count(completion, "reasoning_tokens");
  // All or nothing: a reply with the three totals but no `cache_write_tokens` reports null usage,
  // not a partly filled object or an invented zero.
  if (!input || !output || !total || !cached || !cache_write || !reasoning) return nullptr;
  return object_from_entries(
      {{"input_tokens", *input},
       {"output_tokens", *output},
       {"total_tokens", *total},
       {"input_tokens_details",
        object_from_entries({{"cached_tokens", *cached}, {"cache_write_tokens", *cache_write}})},
       {"output_tokens_details", object_from_entries({{"reasoning_tokens", *reasoning}})}});
}

// The function-call items of `message`, in reply order.
base::Result<void> append_function_calls(std::string_view job_id, const JsonValue& message,
                                         bool streamed, std::string_view status, JsonValue& items) {
  // Missing calls, or a member that is not an array, mean a reply without calls and are no fault.
  // From here on, one bad call fails the whole reply.
  const JsonValue* calls = find_member(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return {};
  // A client answers a call by its `call_id`, so two calls sharing one id could not be told apart;
  // a repeat is refused.
  std::set<std::string> ids;
  for (std::size_t position = 0; position < calls->size(); ++position) {
    const JsonValue& call = (*calls)[position];
    const std::string* id = text_member(call, "id");
    if (id == nullptr) return engine_fault();
    if (!ids.insert(*id).second) return engine_fault();
    // The index becomes part of the item id. A whole reply uses the position in the array; a
    // streamed one must use the engine's own index, because the id was sent to the client with it.
    // If a stream used indexes 0 and 2, the second call is at position 1 but was announced with
    // the ending _2, and the ending _1 would match nothing in the stream order.
    std::uint64_t index = position;
    if (streamed) {
      const JsonValue* stream_index = find_member(call, "_korvel_stream_index");
      const auto known =
          stream_index != nullptr ? base::json::non_negative_integer(*stream_index) : std::nullopt;
      if (!known) return engine_fault();
      index = *known;
    }
    const JsonValue* function = find_member(call, "function");
    const std::string* name = function != nullptr ? text_member(*function, "name") : nullptr;
    if (name == nullptr) return engine_fault();
    const std::string* arguments = text_member(*function, "arguments");
    if (arguments == nullptr) return engine_fault();
    // The status is that of the whole reply, so a reply cut off by its length marks its calls
    // incomplete as well.
    items.push_back(object_from_entries({{"type", "function_call"},
                                         {"id", function_call_item_id(job_id, index)},
                                         {"call_id", *id},
                                         {"name", *name},
                                         {"arguments", *arguments},
                                         {"status", status}}));
  }
  return {};
}

// The items sorted into the order the stream announced them; every item named exactly once.
base::Result<void> restore_stream_order(const JsonValue& order, JsonValue& items) {
  // Equal sizes catch an announced item that the finished reply lacks; the loop below catches an
  // item that was never announced.
  if (!order.is_array() || order.size() != items.size()) return engine_fault();
  std::vector<std::pair<std::size_t, JsonValue>> placed;
  for (JsonValue& item : items) {
    const JsonValue id = base::json::member_or_null(item, "id");
    std::size_t found = order.size();
    std::size_t times = 0;
    // The scan goes on after the first match on purpose, since an id that appears twice in the
    // order must be refused. For job j, items msg_j, fc_j_0 and order fc_j_0, msg_j, the places
    // found are 1 and 0, and sorting puts the call first.
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (!base::json::json_equal(order[k], id)) continue;
      if (times++ == 0) found = k;
    }
    if (times != 1) return engine_fault();
    // The item is moved out, so after a later failure `items` holds emptied values and the caller
    // must drop it, as build_response_object does by returning the error.
    placed.emplace_back(found, std::move(item));
  }
  // Sorts by the place alone; without the projection the JSON values would take part in the
  // comparison too.
  std::ranges::stable_sort(placed, {}, &std::pair<std::size_t, JsonValue>::first);
  items = JsonValue::array();
  for (auto& [position, item] : placed)
    items.push_back(std::move(item));
  return {};
}

// The reasoning item that carries the sealed turn.
base::Result<JsonValue> reasoning_item(const ReplyContext& context, const JsonValue& message,
                                       const JsonValue& items) {
  // Either refusal fails the whole response, not just this item: the caller passes the error on
  // instead of answering without the reasoning.
  if (!context.facts.verified_key) return refuse("REASONING_CLIENT_KEY_REQUIRED");
  if (!context.continuity) return refuse("REASONING_CONTINUITY_UNAVAILABLE");

  // Works on a copy, so the caller's message keeps its stream indexes. They are stripped here so
  // that the sealed assistant turn holds calls in the plain chat form whether or not the reply was
  // streamed.
  JsonValue calls = base::json::member_or_null(message, "tool_calls");
  for (JsonValue& call : calls)
    base::json::remove_member_moving_last(call, "_korvel_stream_index");
  JsonValue assistant = object_from_entries(
      {{"role", "assistant"},
       {"content", base::json::member_or_null(message, "content")},
       {"tool_calls", std::move(calls)},
       {"reasoning_content", base::json::member_or_null(message, "reasoning_content")}});
  const std::string id = reasoning_item_id(context.job_id);
  const targets::ResponsesFacts& facts = context.facts;
  // The record binds the turn to its owner, fingerprint and prefix beside the content. `items` are
  // the visible items as they stand now; the reasoning item is not among them, because the caller
  // adds it after this returns.
  const JsonValue record = object_from_entries({{"id", id},
                                                {"created_at", context.now},
                                                {"owner", facts.owner},
                                                {"fingerprint", facts.fingerprint},
                                                {"prefix", facts.prefix},
                           {"assistant", std::move(assistant)},
                           {"items", items}});
  std::string token = KORVEL_TRY(seal_reasoning_state(context.key, record));
  // The status can be fixed because the caller asks for this item only when the reply completed.
  // The reasoning text itself is not shown in the item: the summary stays empty and the text
  // travels in the sealed token.
  return object_from_entries({{"type", "reasoning"},
                              {"id", id},
                              {"summary", JsonValue::array()},
                              {"encrypted_content", std::move(token)},
                              {"status", "completed"}});
}

// The kind is tested first, because the second half reads the value as a string.
bool non_empty_text(const JsonValue* value) {
  return is_text(value) && !value->get_ref<const std::string&>().empty();
}

}  // namespace

// For job 42 this gives resp_42. The same job gives the same id on each call, so the opening
// object of a stream and the final one agree.
std::string response_id(std::string_view job_id) {
  return with_job("resp_", job_id);
}
std::string message_item_id(std::string_view job_id) {
  return with_job("msg_", job_id);
}
std::string reasoning_item_id(std::string_view job_id) {
  return with_job("rs_", job_id);
}
// For job 42 and index 3 this gives fc_42_3. Both the live announcement and the finished item call
// this, and they must pass the same index or the item cannot be found in the stream order.
std::string function_call_item_id(std::string_view job_id, std::uint64_t index) {
  std::string id = with_job("fc_", job_id);
  id += '_';
  id += std::to_string(index);
  return id;
}

// Checks the reply's shape first, then gathers the items, puts them in stream order, adds the
// reasoning and finally wraps them with the settings echoed from the config and request. An error
// at any step returns no partial object.
base::Result<JsonValue> build_response_object(const ReplyContext& context, const JsonValue& request,
                                              const JsonValue& reply) {
  const JsonValue* choices = find_member(reply, "choices");
  // A missing, empty or non-array `choices` leaves this null, which then fails the finish-reason
  // check below. Choices after the first are not read.
  const JsonValue* choice =
      choices != nullptr && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
  const JsonValue* finish = choice != nullptr ? find_member(*choice, "finish_reason") : nullptr;
  if (!is_text(finish)) return engine_fault();
  const auto reason = security::parse_finish_reason(finish->get_ref<const std::string&>());
  if (!reason) return engine_fault();
  const JsonValue* message = find_member(*choice, "message");
  if (message == nullptr || !message->is_object()) return engine_fault();
  // Only the reason "length" makes the response incomplete; any other reason the parser accepts,
  // such as "stop", counts as completed.
  const bool completed = *reason != "length";
  const std::string_view status = completed ? "completed" : "incomplete";

  JsonValue items = JsonValue::array();
  const JsonValue* content = find_member(*message, "content");
  // Empty text makes no message item. The stream converter likewise opens no message for empty
  // pieces, which keeps the item count equal to the length of the stream order.
  if (non_empty_text(content)) {
    items.push_back(object_from_entries({{"type", "message"},
                                         {"id", message_item_id(context.job_id)},
                                         {"role", "assistant"},
                                         {"status", status},
                                         {"content", JsonValue::array({object_from_entries(
                                                         {{"type", "output_text"},
                                                          {"text", *content},
                                                          {"annotations", JsonValue::array()},
                                                          {"logprobs", JsonValue::array()}})})}}));
  }
  // The mere presence of this member marks the reply as streamed, even when the order is an empty
  // array.
  const JsonValue* order = find_member(reply, "_korvel_stream_order");
  KORVEL_TRY(append_function_calls(context.job_id, *message, order != nullptr, status, items));
  if (order != nullptr) KORVEL_TRY(restore_stream_order(*order, items));

  // Reasoning is sealed only for a completed turn that called tools. In any other case the
  // reasoning text is left out of the response without an error.
  const JsonValue* calls = find_member(*message, "tool_calls");
  if (non_empty_text(find_member(*message, "reasoning_content")) && calls != nullptr &&
      calls->is_array() && !calls->empty() && completed) {
    // Must come after the stream order is restored, since that order does not name the reasoning
    // item and the size check would fail with it present.
    JsonValue reasoning = KORVEL_TRY(reasoning_item(context, *message, items));
    // A stream announces the reasoning item last; a whole reply puts it first.
    if (order != nullptr)
      items.push_back(std::move(reasoning));
    else
      items.insert(items.begin(), std::move(reasoning));
  }

  // A config that is not an object is treated as none, so the defaults below apply.
  const JsonValue* config = context.facts.config.is_object() ? &context.facts.config : nullptr;
  JsonValue response = object_from_entries(
      {{"id", response_id(context.job_id)},
       {"object", "response"},
       {"created_at", context.created_at},
       {"status", status},
       {"error", nullptr},
       {"incomplete_details",
        completed ? JsonValue(nullptr) : object_from_entries({{"reason", "max_output_tokens"}})},
       {"instructions", config_or(config, "instructions", nullptr)},
       {"model", base::json::member_or_null(request, "model")},
       {"output", std::move(items)},
       {"parallel_tool_calls", config_or(config, "parallel_tool_calls", true)},
       {"store", false},
       {"previous_response_id", nullptr},
       {"reasoning", config_or(config, "reasoning",
                               object_from_entries({{"effort", nullptr}, {"summary", nullptr}}))},
       {"text",
        config_or(config, "text",
                  object_from_entries({{"format", object_from_entries({{"type", "text"}})}}))},
       {"tools", config_or(config, "tools", JsonValue::array())},
       {"tool_choice", config_or(config, "tool_choice", "auto")},
       {"temperature", config_or(config, "temperature", nullptr)},
       {"top_p", config_or(config, "top_p", nullptr)},
       {"max_output_tokens", request.is_object() && request.contains("max_completion_tokens")
                                 ? request["max_completion_tokens"]
                                 : JsonValue(capability_knowledge::default_output_tokens)},
       {"metadata", JsonValue::object()},
       {"usage", nullptr}});
  // Stays null when the reply has no full set of counts, as with the placeholder reply that opens
  // a stream.
  response["usage"] = usage_object(reply);
  return response;
}

}  // namespace korvel::server::responses
