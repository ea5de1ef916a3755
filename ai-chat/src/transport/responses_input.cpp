/*
 * Turns a stored conversation into the input array of a model request, and draws the answer's text
 * out of the reply. Each message becomes at most one turn, in the order in which the messages are
 * loaded. The limits on images, files and size are summed over the whole conversation, so old
 * messages count too. The first failure gives up the whole result; nothing partial is returned.
 */
#include "korvel/chat/transport/responses_input.hpp"

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/json.hpp"
#include "korvel/chat/store/messages.hpp"

namespace korvel::chat::transport {

namespace json = base::json;

namespace {

// The text at `path` of nested objects, or null when any step is missing.
const json::JsonValue* member_at(const json::JsonValue& value,
                                 std::initializer_list<const char*> path) {
  // The result points into `value`, which must outlive it. It can be of any JSON type, so callers
  // check the type themselves.
  const json::JsonValue* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// Takes null so that a member_at result can be passed straight in: a missing entry counts as not
// supported.
bool is_supported(const json::JsonValue* value) {
  return value != nullptr && value->is_string() &&
         value->get_ref<const std::string&>() == "supported";
}

}  // namespace

Result<json::JsonValue> build_responses_input(store::ChatStore& store, std::string_view chat_id,
                                              std::string_view leave_out_id,
                                              const json::JsonValue& model_record,
                                              const json::JsonValue& capabilities) {
  const auto messages = KORVEL_TRY(store::load_conversation(store, chat_id));
  const bool images_allowed = is_supported(member_at(model_record, {"attachments", "images"}));
  // Files need the consent of both the server and the model, while images depend on the model
  // record alone.
  const bool files_allowed =
      is_supported(member_at(capabilities, {"attachments", "text", "state"})) &&
      is_supported(member_at(model_record, {"attachments", "text"}));
  std::size_t images = 0;
  std::size_t files = 0;
  std::uint64_t file_bytes = 0;
  std::size_t size = 0;
  json::JsonValue input = json::JsonValue::array();
  for (const auto& message : messages) {
    // Skipped before its attachments are read, so the message left out counts towards no limit.
    if (message.id == leave_out_id) continue;
    if (message.role == "assistant") {
      if (!message.text.empty()) {
        json::JsonValue turn = json::JsonValue::object();
        turn["role"] = "assistant";
        turn["content"] = message.text;
        input.push_back(std::move(turn));
        size += message.text.size();
      }
    } else {
      json::JsonValue content = json::JsonValue::array();
      if (!message.text.empty()) {
        json::JsonValue part = json::JsonValue::object();
        part["type"] = "input_text";
        part["text"] = message.text;
        content.push_back(std::move(part));
      }
      for (const auto& attachment : message.attachments) {
        // Read before the checks below, so an attachment that cannot be read reports its own error
        // even when the model would refuse its kind.
        const std::string bytes = KORVEL_TRY(store::read_attachment(store, attachment));
        json::JsonValue part = json::JsonValue::object();
        if (attachment.kind == "image") {
          if (!images_allowed) return base::fail("MODEL_IMAGE_UNAVAILABLE");
          // Counted before the comparison: exactly kMaxInputImages pass and the next one fails.
          if (++images > kMaxInputImages) return base::fail("IMAGE_LIMIT");
          part["type"] = "input_image";
          // For the mime type "image/png" and the bytes "hi" this gives
          // "data:image/png;base64,aGk=".
          part["image_url"] =
              "data:" + attachment.mime + ";base64," + base::crypto::base64_encode(bytes);
          part["detail"] = "auto";
        } else {
          if (!files_allowed) return base::fail("MODEL_FILE_UNAVAILABLE");
          if (++files > kMaxInputFiles) return base::fail("INPUT_FILE_LIMIT");
          // Counts the raw bytes; `size` below counts the base64 form, which takes 4 characters
          // for every 3 bytes.
          file_bytes += bytes.size();
          if (file_bytes > kMaxInputFileBytes) return base::fail("INPUT_FILE_LIMIT");
          part["type"] = "input_file";
          part["filename"] = attachment.name;
          part["file_data"] = base::crypto::base64_encode(bytes);
        }
        content.push_back(std::move(part));
      }
      if (!content.empty()) {
        // Must be measured before `content` is moved into the turn. It is the written JSON with
        // its encoded attachments, whereas an assistant turn counts only its text.
        size += json::write_json_compact(content).size();
        json::JsonValue turn = json::JsonValue::object();
        turn["role"] = "user";
        turn["content"] = std::move(content);
        input.push_back(std::move(turn));
      }
    }
    // Checked after each message, so an oversized conversation stops before the attachments of
    // later messages are read.
    if (size > kMaxInputBytes) return base::fail("CONVERSATION_TOO_LARGE");
  }
  if (input.empty()) return base::fail("EMPTY_MESSAGE");
  return input;
}

// Joins the text parts with nothing between them: a reasoning item followed by a message with
// "Hel" and "lo" gives "Hello". An empty output array gives empty text, not an error.
Result<std::string> read_response_output(const json::JsonValue& reply) {
  const auto invalid = [] { return std::unexpected(Error{"INVALID_SERVER_RESPONSE", 0}); };
  const auto unsupported = [] { return std::unexpected(Error{"UNSUPPORTED_RESPONSE_OUTPUT", 0}); };
  const json::JsonValue* output = member_at(reply, {"output"});
  if (output == nullptr || !output->is_array()) return invalid();
  std::string text;
  for (const auto& item : *output) {
    const json::JsonValue* type = member_at(item, {"type"});
    const bool typed = type != nullptr && type->is_string();
    if (typed && type->get_ref<const std::string&>() == "reasoning") continue;
    // An item of another type fails the whole reply, so text is never returned with a part
    // silently missing.
    if (!typed || type->get_ref<const std::string&>() != "message") return unsupported();
    const json::JsonValue* content = member_at(item, {"content"});
    if (content == nullptr || !content->is_array()) return invalid();
    for (const auto& part : *content) {
      const json::JsonValue* part_type = member_at(part, {"type"});
      if (part_type == nullptr || !part_type->is_string() ||
          part_type->get_ref<const std::string&>() != "output_text")
        return unsupported();
      const json::JsonValue* part_text = member_at(part, {"text"});
      if (part_text == nullptr || !part_text->is_string()) return invalid();
      text += part_text->get_ref<const std::string&>();
    }
  }
  return text;
}

}  // namespace korvel::chat::transport
