/*
 * Turns a finished response object into the events that close a stream. It walks the output items
 * in order and replays what the client has not seen: items whose ids are in the announced set get
 * just their closing events, while the others are opened, filled and closed here. With an empty
 * set the whole response is played from its items, and one final event carries the complete
 * object.
 */
#include "korvel/server/responses/stream_events.hpp"

#include <cstdint>
#include <utility>

#include "members.hpp"

namespace korvel::server::responses {

namespace {

using base::json::JsonValue;
using base::json::member_or_null;
using base::json::object_from_entries;

// The item as it stood when announced: in progress, without its content, arguments or
// sealed state. Members keep their places.
JsonValue in_progress_copy(const JsonValue& item) {
  // Changes a copy, because the caller still needs the full item for its closing event. The
  // content or arguments left out here follow in the item's own events; the sealed state shows up
  // first in the closing event. A value that is not an object is passed on as it is.
  JsonValue copy = item;
  if (!copy.is_object()) return copy;
  copy["status"] = "in_progress";
  const std::string* type = text_member(item, "type");
  if (type != nullptr && *type == "message") copy["content"] = JsonValue::array();
  if (type != nullptr && *type == "function_call") copy["arguments"] = "";
  base::json::remove_member_moving_last(copy, "encrypted_content");
  return copy;
}

// A message sent live has had its part opened and its text delivered, so it needs just the two
// closing events per part. A message with one part therefore gives two events when announced and
// four when not.
void message_events(const JsonValue& item, std::uint64_t index, bool announced,
                    std::vector<JsonValue>& events) {
  const JsonValue* parts = base::json::find_member(item, "content");
  if (parts == nullptr || !parts->is_array()) return;
  const JsonValue id = member_or_null(item, "id");
  for (std::uint64_t c = 0; c < parts->size(); ++c) {
    const JsonValue& part = (*parts)[c];
    // Null when the part has no text; the events are still sent and carry that null.
    const JsonValue text = member_or_null(part, "text");
    if (!announced) {
      events.push_back(
          object_from_entries({{"type", "response.content_part.added"},
                               {"item_id", id},
                               {"output_index", index},
                               {"content_index", c},
                               {"part", object_from_entries({{"type", "output_text"},
                                                             {"text", ""},
                                                             {"annotations", JsonValue::array()},
                                                             {"logprobs", JsonValue::array()}})}}));
      // The whole text goes out as one delta, so a client that joins the deltas ends up with the
      // same text as the done event.
      events.push_back(object_from_entries({{"type", "response.output_text.delta"},
                                            {"item_id", id},
                                            {"output_index", index},
                                            {"content_index", c},
                                            {"delta", text},
                                            {"logprobs", JsonValue::array()}}));
    }
    events.push_back(object_from_entries({{"type", "response.output_text.done"},
                                          {"item_id", id},
                                          {"output_index", index},
                                          {"content_index", c},
                                          {"text", text},
                                          {"logprobs", JsonValue::array()}}));
    // Closes the part after its text and carries it in full, where the opening event showed it
    // with empty text.
    events.push_back(object_from_entries({{"type", "response.content_part.done"},
                                          {"item_id", id},
                                          {"output_index", index},
                                          {"content_index", c},
                                          {"part", part}}));
  }
}

// Gives one event for a call sent live and two for one that was not. Unlike the live conversion,
// the delta is sent even when the arguments are empty.
void function_call_events(const JsonValue& item, std::uint64_t index, bool announced,
                          std::vector<JsonValue>& events) {
  const JsonValue id = member_or_null(item, "id");
  const JsonValue arguments = member_or_null(item, "arguments");
  if (!announced) {
    events.push_back(object_from_entries({{"type", "response.function_call_arguments.delta"},
                                          {"item_id", id},
                                          {"output_index", index},
                                          {"delta", arguments}}));
  }
  events.push_back(object_from_entries({{"type", "response.function_call_arguments.done"},
                                        {"item_id", id},
                                        {"output_index", index},
                                        {"name", member_or_null(item, "name")},
                                        {"arguments", arguments}}));
}

}  // namespace

// The position in `output` serves as the output index. It agrees with the indexes sent live
// because the response builder restores the stream's order and puts the reasoning item, which was
// never announced, at the end.
std::vector<JsonValue> responses_stream_events(const JsonValue& response,
                                               const std::set<std::string>& announced) {
  std::vector<JsonValue> events;
  const JsonValue* output = base::json::find_member(response, "output");
  if (output != nullptr && output->is_array()) {
    for (std::uint64_t n = 0; n < output->size(); ++n) {
      const JsonValue& item = (*output)[n];
      const std::string* id = text_member(item, "id");
      // An item without a text id cannot be matched to an announcement, so it is played in full.
      const bool live = id != nullptr && announced.contains(*id);
      if (!live) {
        events.push_back(object_from_entries({{"type", "response.output_item.added"},
                                              {"output_index", n},
                                              {"item", in_progress_copy(item)}}));
      }
      // Types without content events of their own, such as reasoning, get just the added and done
      // events.
      const std::string* type = text_member(item, "type");
      if (type != nullptr && *type == "message") message_events(item, n, live, events);
      if (type != nullptr && *type == "function_call") function_call_events(item, n, live, events);
      // Sent for live and replayed items alike, with the full item; for a reasoning item this is
      // where the sealed token first reaches the client.
      events.push_back(object_from_entries(
          {{"type", "response.output_item.done"}, {"output_index", n}, {"item", item}}));
    }
  }
  // Anything other than "incomplete", even a missing status, ends the stream as completed.
  const bool incomplete = text_equals(base::json::find_member(response, "status"), "incomplete");
  // Comes last, after the items are closed, and repeats the whole response, so a client can take
  // the result from this one event.
  events.push_back(
      object_from_entries({{"type", incomplete ? "response.incomplete" : "response.completed"},
                           {"response", response}}));
  return events;
}

}  // namespace korvel::server::responses
