// The sealed reasoning state of the Responses API: the model's own assistant turn (with its
// reasoning text) handed to the client as an opaque token, so that the server keeps no
// conversation. A token is "korvel-rs1." and the unpadded base64url of an AES-256-GCM sealed
// compact JSON record, bound to the caller, the model configuration and 30 minutes.
//
// The key is made once at start-up and lives in process memory only: it is never written,
// logged or replaced, so a restart makes every earlier token fail. Neither a token nor a
// record appears in any error text. Sealing and opening take no lock; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/base/crypto/aes_gcm.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::responses {

inline constexpr std::string_view reasoning_token_prefix = "korvel-rs1.";
// The largest record, as compact JSON, that is sealed.
inline constexpr std::size_t max_reasoning_record_bytes = 1'048'576;
// The longest token body (after the prefix) that opening decodes.
inline constexpr std::size_t max_reasoning_token_body = 1'398'148;
// A token is fresh for this many seconds after its record was built, this one excluded.
inline constexpr std::uint64_t reasoning_state_lifetime = 1800;

using ReasoningKey = base::crypto::AesGcmKey;

// A key of 32 fresh random bytes.
ReasoningKey new_reasoning_key();

// The token of `record` (any JSON value). "REASONING_STATE_TOO_LARGE" 400 above the record
// limit; "STORAGE_UNAVAILABLE" 500 when the record cannot be written or the cipher refuses.
base::Result<std::string> seal_reasoning_state(const ReasoningKey& key,
                                               const base::json::JsonValue& record);

// The record of a token issued to `owner` for the model fingerprint `fingerprint`, opened at
// Unix time `now`. "INVALID_REASONING_STATE" 400 for a token that is not one of this process
// (prefix, length, base64url, size, authentication, JSON) or was issued to another caller;
// "REASONING_STATE_INCOMPATIBLE" 409 when the fingerprint differs; "REASONING_STATE_EXPIRED"
// 400 when `created_at` is not an unsigned integer, lies ahead of `now` or is 1800 s old.
base::Result<base::json::JsonValue> open_reasoning_state(const ReasoningKey& key,
                                                         std::string_view token,
                                                         std::string_view owner,
                                                         std::string_view fingerprint,
                                                         std::uint64_t now);

}  // namespace korvel::server::responses
