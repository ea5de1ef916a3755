/*
 * Turns an engine's chat stream, chunk by chunk, into Responses events while gathering the same
 * content for the finished reply. A StreamConverter holds the state between chunks: feed it
 * through convert_stream_chunk in order of arrival, then give it up to finish_stream_conversion,
 * which makes one chat-style reply with the stream's order attached. responses_from_chat_reply
 * passes such a reply on to build_response_object. The rule that ties it together is that an
 * item's output index is the length of `order` at its announcement, so the finished response can
 * be sorted into the places the client has seen.
 */
#include "korvel/server/responses/stream_conversion.hpp"

#include <limits>
#include <utility>

#include "korvel/base/saturating.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/reasoning/support.hpp"
#include "korvel/server/responses/reply_objects.hpp"
#include "korvel/server/security/text_helpers.hpp"
#include "members.hpp"

namespace korvel::server::responses {

namespace {

using base::json::find_member;
using base::json::JsonValue;
using base::json::object_from_entries;
using Events = std::vector<JsonValue>;

// Used for a chunk or call that breaks the stream's rules; a finished reply of the wrong shape has
// a separate code in the response builder.
auto invalid_stream() {
  return base::fail("INVALID_ENGINE_STREAM", 503);
}


// A member that is present and not null.
const JsonValue* given(const JsonValue& object, std::string_view key) {
  // Chat streams commonly send members set to null, such as `usage` or `finish_reason`, in chunks
  // that have nothing to say about them, so null is read as absent.
  const JsonValue* found = find_member(object, key);
  return found != nullptr && !found->is_null() ? found : nullptr;
}

// A text member that may be absent or null; any other kind is a broken chunk.
base::Result<std::optional<std::string_view>> optional_text(const JsonValue* object,
                                                            std::string_view key) {
  // The view returned points into the chunk's own string, so it must be used or copied while the
  // chunk is alive. A null object gives no text, which lets a tool call without a function pass
  // through.
  const JsonValue* found = object != nullptr ? given(*object, key) : nullptr;
  if (found == nullptr) return std::nullopt;
  if (!found->is_string()) return invalid_stream();
  return std::string_view(found->get_ref<const std::string&>());
}

// Merges an id or name piece: the first non-empty piece sets the text and the same piece
// again changes nothing; another piece extends the text until the call has started.
base::Result<void> merge_piece(std::string& text, std::optional<std::string_view> piece,
                               bool started) {
  // The comparison is with the whole text so far. The pieces "call_" and "1" give "call_1", and a
  // further "call_1" is taken as a repeat and ignored.
  if (!piece || piece->empty() || text == *piece) return {};
  if (text.empty()) {
    text = *piece;
    return {};
  }
  // Once the call is announced the client holds this id or name, so changing it now would
  // contradict an event already sent.
  if (started) return invalid_stream();
  text += *piece;
  return {};
}

JsonValue message_announced(const StreamConverter& converter, std::uint64_t index) {
  return object_from_entries({{"type", "response.output_item.added"},
                              {"output_index", index},
                              {"item", object_from_entries({{"type", "message"},
                                                            {"id", message_item_id(converter.id)},
                                                            {"role", "assistant"},
                                                            {"status", "in_progress"},
                                                            {"content", JsonValue::array()}})}});
}

// The content index is fixed at 0 because the streamed text goes into one part, just as the
// finished message has a single part.
JsonValue part_opened(const StreamConverter& converter, std::uint64_t index) {
  return object_from_entries({{"type", "response.content_part.added"},
                              {"item_id", message_item_id(converter.id)},
                              {"output_index", index},
                              {"content_index", 0u},
                              {"part", object_from_entries({{"type", "output_text"},
                                                            {"text", ""},
                                                            {"annotations", JsonValue::array()},
                                                            {"logprobs", JsonValue::array()}})}});
}

JsonValue text_delta(const StreamConverter& converter, std::uint64_t index,
                     std::string_view piece) {
  return object_from_entries({{"type", "response.output_text.delta"},
                              {"item_id", message_item_id(converter.id)},
                              {"output_index", index},
                              {"content_index", 0u},
                              {"delta", piece},
                              {"logprobs", JsonValue::array()}});
}

// Shows the id and name gathered so far, so both must be present by now. Arguments start empty
// even if some have arrived; they follow as a delta.
JsonValue call_announced(const std::string& item_id, const StreamToolCall& call) {
  return object_from_entries({{"type", "response.output_item.added"},
                              {"output_index", call.output_index},
                              {"item", object_from_entries({{"type", "function_call"},
                                                            {"id", item_id},
                                                            {"call_id", call.id},
                                                            {"name", call.name},
                                                            {"arguments", ""},
                                                            {"status", "in_progress"}})}});
}

JsonValue arguments_delta(const std::string& item_id, const StreamToolCall& call,
                          std::string_view piece) {
  return object_from_entries({{"type", "response.function_call_arguments.delta"},
                              {"item_id", item_id},
                              {"output_index", call.output_index},
                              {"delta", piece}});
}

// The first non-empty piece opens the message with two events before its delta; later pieces send
// a delta alone.
base::Result<void> convert_content(StreamConverter& converter, const JsonValue& delta,
                                   Events& events) {
  const auto piece = KORVEL_TRY(optional_text(&delta, "content"));
  // An empty piece must not open a message, because the finished reply makes no item for empty
  // text and its count would then differ from the order.
  if (!piece || piece->empty()) return {};
  if (!converter.message_output_index) {
    // Read before the push, so it is the place the new entry takes: after one announced call, the
    // message gets index 1.
    const std::uint64_t index = converter.order.size();
    converter.order.push_back(message_item_id(converter.id));
    converter.message_output_index = index;
    events.push_back(message_announced(converter, index));
    events.push_back(part_opened(converter, index));
  }
  converter.content += *piece;
  events.push_back(text_delta(converter, *converter.message_output_index, *piece));
  return {};
}

// Merges one fragment into the call with the same index. The call stays silent until both its id
// and name are known, then is announced once; from then on each argument piece goes straight out.
base::Result<void> convert_tool_call(StreamConverter& converter, const JsonValue& element,
                                     Events& events) {
  const JsonValue* index_value = find_member(element, "index");
  const auto index =
      index_value != nullptr ? base::json::non_negative_integer(*index_value) : std::nullopt;
  // Bounds how many different calls one stream can make the converter store.
  if (!index || *index > max_tool_call_index) return invalid_stream();
  if (const JsonValue* type = find_member(element, "type");
      type != nullptr && !text_equals(type, "function"))
    return invalid_stream();
  const std::string item_id = function_call_item_id(converter.id, *index);
  // Creates the entry at the first fragment. An entry that never gets both id and name makes
  // finish_stream_conversion fail.
  StreamToolCall& call = converter.tool_calls[*index];

  const JsonValue* function = find_member(element, "function");
  // A function that is not an object is treated as missing, so the fragment can still bring an id.
  if (function != nullptr && !function->is_object()) function = nullptr;
  const auto id_piece = KORVEL_TRY(optional_text(&element, "id"));
  KORVEL_TRY(merge_piece(call.id, id_piece, call.started));
  const auto name_piece = KORVEL_TRY(optional_text(function, "name"));
  KORVEL_TRY(merge_piece(call.name, name_piece, call.started));
  // Measured on the joined text, so many short pieces are held to the same limit as one long
  // piece.
  if (call.id.size() > max_tool_call_text || call.name.size() > max_tool_call_text)
    return invalid_stream();
  // Appended before the announcement is considered, so the catch-up delta below already contains
  // this piece.
  const std::string_view piece = KORVEL_TRY(optional_text(function, "arguments")).value_or("");
  call.arguments += piece;

  std::string_view to_send = piece;
  // Suppose the first fragment brings five characters of arguments but no name, and the second
  // brings the name and four more. Nothing is sent for the first; the second sends the
  // announcement and then one delta with all nine characters.
  if (!call.started && !call.id.empty() && !call.name.empty()) {
    call.started = true;
    // The place is given at the announcement, not at the first fragment, so indexes follow the
    // order in which the client hears of the items.
    call.output_index = converter.order.size();
    converter.order.push_back(item_id);
    events.push_back(call_announced(item_id, call));
    // What was gathered before the announcement goes out with it.
    to_send = call.arguments;
  }
  if (call.started && !to_send.empty()) events.push_back(arguments_delta(item_id, call, to_send));
  return {};
}

}  // namespace

StreamConverter new_stream_converter(std::string job_id) {
  StreamConverter converter;
  converter.id = std::move(job_id);
  return converter;
}

// Returns the events to send for one chunk, possibly none. A failing chunk may already have
// changed the converter, and the events made for it are lost, so the conversion cannot go on after
// an error.
base::Result<std::vector<JsonValue>> convert_stream_chunk(StreamConverter& converter,
                                                          const JsonValue& chunk) {
  // The sum stops at its maximum instead of wrapping round to a small number that would pass the
  // limit.
  converter.received = base::saturating_add(converter.received, jobs::value_size(chunk));
  if (converter.received > max_stream_received) return base::fail("RESULT_TOO_LARGE", 503);
  // Read before the choices, because a usage-only chunk has none and returns early. A later usage
  // replaces an earlier one, while null leaves it as it is.
  if (const JsonValue* usage = chunk.is_object() ? given(chunk, "usage") : nullptr)
    converter.usage = *usage;
  const JsonValue* choices = find_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return invalid_stream();
  Events events;
  // A usage-only chunk, also after the finish reason.
  if (choices->empty()) return events;
  if (choices->size() > 1) return invalid_stream();

  const JsonValue& choice = (*choices)[0];
  const JsonValue* index = find_member(choice, "index");
  // After a finish reason, a chunk that still has a choice is a fault; chunks with empty choices
  // have already returned above.
  if (index == nullptr || base::json::non_negative_integer(*index) != 0u || converter.finish_reason)
    return invalid_stream();
  const JsonValue* delta = find_member(choice, "delta");
  if (delta == nullptr || !delta->is_object()) return invalid_stream();
  if (const JsonValue* role = find_member(*delta, "role");
      role != nullptr && !text_equals(role, "assistant"))
    return invalid_stream();
  // Reasoning is gathered without an event, so the client sees nothing of it during the stream. It
  // is used at the end, when the response builder may seal it.
  if (const auto reasoning = KORVEL_TRY(optional_text(delta, "reasoning_content")))
    converter.reasoning += *reasoning;
  // Only `reasoning_content` carries reasoning text.
  if (given(*delta, "reasoning") != nullptr) return invalid_stream();

  // Text goes before tool calls, so when one chunk opens both, the message gets the lower output
  // index.
  KORVEL_TRY(convert_content(converter, *delta, events));
  if (const JsonValue* calls = given(*delta, "tool_calls")) {
    // Indexes run from 0 to the maximum, so a chunk cannot hold more different calls than this.
    if (!calls->is_array() || calls->size() > max_tool_call_index + 1) return invalid_stream();
    for (const JsonValue& element : *calls)
      KORVEL_TRY(convert_tool_call(converter, element, events));
  }
  // Handled last, so that text and calls in the same chunk as the finish reason are still
  // converted.
  if (const JsonValue* finish = given(choice, "finish_reason")) {
    if (!finish->is_string()) return invalid_stream();
    auto reason = security::parse_finish_reason(finish->get_ref<const std::string&>());
    if (!reason) return invalid_stream();
    converter.finish_reason = std::move(*reason);
  }
  return events;
}

base::Result<JsonValue> finish_stream_conversion(StreamConverter converter) {
  // The stream ended without saying why, so what was gathered may be cut short and is not passed
  // off as a reply.
  if (!converter.finish_reason) return base::fail("ENGINE_STREAM_INTERRUPTED", 503);
  JsonValue calls = JsonValue::array();
  for (const auto& [index, call] : converter.tool_calls) {
    // Such a call was never announced and has no place in `order`, so the finished items could not
    // be matched to it.
    if (!call.started) return invalid_stream();
    calls.push_back(object_from_entries(
        {{"id", call.id},
         {"type", "function"},
         {"function", object_from_entries({{"name", call.name}, {"arguments", call.arguments}})},
         {"_korvel_stream_index", index}}));
  }
  // The engine says it stopped to call tools but sent none, which leaves the client nothing to act
  // on.
  if (*converter.finish_reason == "tool_calls" && calls.empty()) return invalid_stream();

  // The content may be an empty string here; the response builder makes no message item from it.
  JsonValue message =
      object_from_entries({{"role", "assistant"}, {"content", std::move(converter.content)}});
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  if (!converter.reasoning.empty()) message["reasoning_content"] = std::move(converter.reasoning);
  // Attached even when empty, since its presence is what tells the builder that the reply was
  // streamed and that the calls carry their own indexes.
  JsonValue order = JsonValue::array();
  for (std::string& id : converter.order)
    order.push_back(std::move(id));
  return object_from_entries(
      {{"choices",
        JsonValue::array({object_from_entries({{"index", 0u},
                                               {"message", std::move(message)},
                                               {"finish_reason", *converter.finish_reason}})})},
       {"usage", std::move(converter.usage)},
       {"_korvel_stream_order", std::move(order)}});
}

// Collects what the builder needs from the target and the clock. It serves the placeholder reply
// that opens a stream as well as real replies. `created_at` is the job's own time and appears in
// the response, while the clock's present time goes into the sealed reasoning record.
base::Result<JsonValue> responses_from_chat_reply(const ReasoningKey& key, const base::Clock& clock,
                                                  const targets::ResponsesFacts& facts,
                                                  std::string_view job_id, const JsonValue& request,
                                                  const targets::ExecutionTarget& target,
                                                  std::uint64_t created_at,
                                                  const JsonValue& reply) {
  const JsonValue support = reasoning::reasoning_support_json(target.knowledge);
  // Anything but a plain true counts as no continuity. That does no harm to a reply with nothing
  // to seal; otherwise the builder refuses it with REASONING_CONTINUITY_UNAVAILABLE.
  const JsonValue* continuity = find_member(support, "continuity");
  const ReplyContext context{
      key, facts, job_id, created_at,
      continuity != nullptr && continuity->is_boolean() && continuity->get<bool>(),
      base::unix_now(clock)};
  return build_response_object(context, request, reply);
}

}  // namespace korvel::server::responses
