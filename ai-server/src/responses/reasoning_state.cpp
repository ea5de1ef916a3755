/*
 * Seals a reasoning record into a token that the client keeps and sends back, and opens it again.
 * A token is a fixed prefix followed by the base64url text of the AES-GCM output, made with the
 * server's key. Opening undoes these steps in reverse and then checks that the record belongs to
 * the caller, fits the fingerprint and is not too old.
 */
#include "korvel/server/responses/reasoning_state.hpp"

#include <span>

#include <openssl/crypto.h>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/utf8.hpp"

namespace korvel::server::responses {

namespace {

using base::json::JsonValue;

// The associated data bind the record format; the record itself carries no version.
constexpr std::string_view kAssociatedData = "korvel.responses.v1";

// One answer for tokens that are malformed, altered or owned by someone else, so the reply does
// not tell which it was.
auto invalid() {
  return base::fail("INVALID_REASONING_STATE", 400);
}

// Overwrites a decrypted record before it is dropped.
struct Wipe {
  std::string& text;
  ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool text_equals(const JsonValue* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

ReasoningKey new_reasoning_key() {
  return ReasoningKey::random();
}

base::Result<std::string> seal_reasoning_state(const ReasoningKey& key, const JsonValue& record) {
  std::string text = base::json::write_json_compact(record);
  // Declared after the text it refers to, so it is destroyed first and wipes the buffer on each
  // return path below.
  const Wipe wipe{text};
  // The writer copies strings as they are; a record that is not UTF-8 is not JSON.
  if (!base::is_valid_utf8(text)) return base::fail("STORAGE_UNAVAILABLE", 500);
  if (text.size() > max_reasoning_record_bytes) return base::fail("REASONING_STATE_TOO_LARGE", 400);
  const auto sealed = base::crypto::aes_gcm_seal(key, kAssociatedData, text);
  if (!sealed) return base::fail("STORAGE_UNAVAILABLE", 500);
  std::string token(reasoning_token_prefix);
  token += base::crypto::base64url_encode(
      std::span(reinterpret_cast<const std::byte*>(sealed->data()), sealed->size()));
  return token;
}

base::Result<JsonValue> open_reasoning_state(const ReasoningKey& key, std::string_view token,
                                             std::string_view owner, std::string_view fingerprint,
                                             std::uint64_t now) {
  if (!token.starts_with(reasoning_token_prefix)) return invalid();
  const std::string_view body = token.substr(reasoning_token_prefix.size());
  // Checked before any decoding, so an oversized token costs nothing.
  if (body.size() > max_reasoning_token_body) return invalid();
  const auto sealed = base::crypto::base64url_decode(body);
  // Anything shorter than the AES-GCM overhead cannot be a sealed message.
  if (!sealed || sealed->size() < base::crypto::aes_gcm_overhead) return invalid();
  auto opened = base::crypto::aes_gcm_open(key, kAssociatedData, *sealed);
  if (!opened) return invalid();
  const Wipe wipe{*opened};
  auto record = base::json::read_json_bytes<JsonValue>(*opened);
  if (!record) return invalid();

  if (!record->is_object() || !text_equals(base::json::find_member(*record, "owner"), owner))
    return invalid();
  // Reached once the owner matches, so the caller may learn that the token is genuine but made for
  // another setup.
  if (!text_equals(base::json::find_member(*record, "fingerprint"), fingerprint))
    return base::fail("REASONING_STATE_INCOMPATIBLE", 409);
  const JsonValue* created = base::json::find_member(*record, "created_at");
  const auto issued =
      created != nullptr ? base::json::non_negative_integer(*created) : std::nullopt;
  // A creation time in the future is refused before the subtraction, which would otherwise wrap.
  // Issued at 1000 and opened at 1060, the age is 60; an age equal to the lifetime is already
  // expired.
  if (!issued || *issued > now || now - *issued >= reasoning_state_lifetime)
    return base::fail("REASONING_STATE_EXPIRED", 400);
  return std::move(*record);
}

}  // namespace korvel::server::responses
