/*
 * Checks the images of a chat request and reads an engine's token count reply.
 * check_message_images first makes sure the marker text occurs nowhere in the request, then bounds
 * the number of images, and finally decodes each image part to compare its bytes with the declared
 * type. Request problems are reported with status 400, while an unusable count reply becomes
 * COUNT_UNAVAILABLE with 503.
 */
#include "korvel/server/engine/input_tokens.hpp"

#include <algorithm>
#include <array>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "korvel/server/reasoning/support.hpp"

namespace korvel::server::engine {
namespace {

using base::json::JsonValue;

// Bounds the recursion of json_free_of_marker; a value nested deeper is reported as not free of
// the marker.
constexpr std::size_t deepest = 64;
constexpr std::uint64_t most_images = 4;
constexpr std::string_view png_prefix = "data:image/png;base64,";
constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";
// A string_view made from a literal ends at the first zero byte; neither signature contains one.
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view jpeg_signature = "\xff\xd8\xff";

base::Result<void> invalid_image() {
  return base::fail("INVALID_IMAGE", 400);
}

base::Result<void> check_image_part(const JsonValue& part) {
  const JsonValue* image_url = base::json::find_member(part, "image_url");
  // Tested before the url, so a part with both a bad detail and a bad url reports the detail. A
  // missing detail counts as acceptable, like "auto".
  if (const JsonValue* detail = image_url ? base::json::find_member(*image_url, "detail") : nullptr;
      detail != nullptr &&
      !(detail->is_string() && detail->get_ref<const std::string&>() == "auto"))
    return base::fail("UNSUPPORTED_IMAGE_DETAIL", 400);
  const JsonValue* url = image_url ? base::json::find_member(*image_url, "url") : nullptr;
  if (url == nullptr || !url->is_string()) return invalid_image();
  const std::string_view text = url->get_ref<const std::string&>();
  if (text.size() <= png_prefix.size() - 1) return invalid_image();
  std::string_view payload;
  std::string_view signature;
  if (text.starts_with(png_prefix)) {
    payload = text.substr(png_prefix.size());
    signature = png_signature;
  } else if (text.size() == png_prefix.size() || !text.starts_with(jpeg_prefix)) {
    return invalid_image();
  } else {
    payload = text.substr(jpeg_prefix.size());
    signature = jpeg_signature;
  }
  const auto bytes = base::crypto::decode_base64_canonical(payload);
  // The bytes must match the declared type: JPEG data behind the PNG prefix is refused. So is a
  // bare prefix, whose empty payload has no signature.
  if (!bytes || !bytes->starts_with(signature)) return invalid_image();
  return {};
}

}  // namespace

// Searches object keys as well as string values, at each level. Numbers, booleans and null cannot
// hold the marker and pass.
bool json_free_of_marker(const JsonValue& value, std::string_view marker, std::size_t depth) {
  if (depth > deepest) return false;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key.find(marker) != std::string::npos) return false;
      if (!json_free_of_marker(member, marker, depth + 1)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    for (const JsonValue& element : value)
      if (!json_free_of_marker(element, marker, depth + 1)) return false;
    return true;
  }
  if (value.is_string())
    return value.get_ref<const std::string&>().find(marker) == std::string::npos;
  return true;
}

base::Result<void> check_message_images(const JsonValue& request, std::string_view marker) {
  // An empty marker is refused up front because it would be found in every string.
  if (marker.empty() || !json_free_of_marker(request, marker))
    return base::fail("AMBIGUOUS_IMAGE_MARKER", 400);
  const JsonValue* messages = base::json::find_member(request, "messages");
  if (messages == nullptr || !messages->is_array() || messages->empty())
    return base::fail("UNSUPPORTED_IMAGE_COUNT", 400);
  std::uint64_t images = 0;
  for (const JsonValue& message : *messages)
    images = reasoning::count_image_parts(images, message);
  // The total over all messages is settled before anything is decoded, so a request with five
  // images costs no base64 work.
  if (images == 0 || images > most_images) return base::fail("UNSUPPORTED_IMAGE_COUNT", 400);
  for (const JsonValue& message : *messages) {
    const JsonValue* content = base::json::find_member(message, "content");
    // Content that is not an array, such as plain text, has no parts to check.
    if (content == nullptr || !content->is_array()) continue;
    for (const JsonValue& part : *content) {
      const JsonValue* type = base::json::find_member(part, "type");
      if (type == nullptr || !type->is_string() ||
          type->get_ref<const std::string&>() != "image_url")
        continue;
      if (auto checked = check_image_part(part); !checked) return checked;
    }
  }
  return {};
}

base::Result<std::uint64_t> input_tokens_object(const JsonValue& reply) {
  const JsonValue* object = base::json::find_member(reply, "object");
  const JsonValue* count = base::json::find_member(reply, "input_tokens");
  if (object == nullptr || !object->is_string() ||
      object->get_ref<const std::string&>() != "response.input_tokens" || count == nullptr)
    return base::fail("COUNT_UNAVAILABLE", 503);
  const auto tokens = base::json::non_negative_integer(*count);
  // A count of zero is treated as no answer, just like one above the limit.
  if (!tokens || *tokens == 0 || *tokens > input_tokens_count_limit)
    return base::fail("COUNT_UNAVAILABLE", 503);
  return *tokens;
}

// Folds a parse failure and a bad count into the same error. The whole document is returned, not
// the number, which input_tokens_object can read from it again.
base::Result<JsonValue> read_input_tokens_reply(std::string_view bytes) {
  auto parsed = capability_knowledge::parse_capability_json(bytes, input_tokens_reply_limit);
  if (!parsed) return base::fail("COUNT_UNAVAILABLE", 503);
  if (!input_tokens_object(*parsed)) return base::fail("COUNT_UNAVAILABLE", 503);
  return std::move(*parsed);
}

}  // namespace korvel::server::engine
