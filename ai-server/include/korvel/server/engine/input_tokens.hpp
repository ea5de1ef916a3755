// What a token count with images needs: the checks on the image parts of a request before
// an engine counts them against its media marker, and the reading of the engine's input-token
// reply. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::engine {

// The largest input-token reply read.
inline constexpr std::size_t input_tokens_reply_limit = 65536;
// The largest count accepted, 2^53 - 1.
inline constexpr std::uint64_t input_tokens_count_limit = 9007199254740991;

// True when no key or text of `value` holds `marker` (bytes, case-sensitive) and nothing lies
// more than 64 levels below it (`depth` counts from 0 at the top).
bool json_free_of_marker(const base::json::JsonValue& value, std::string_view marker,
                         std::size_t depth = 0);

// Success, or in this order: "AMBIGUOUS_IMAGE_MARKER" (an empty marker, or the request holds
// it), "UNSUPPORTED_IMAGE_COUNT" (not 1 to 4 "image_url" parts in the `content` arrays of
// `messages`), then per part "UNSUPPORTED_IMAGE_DETAIL" (a `detail` other than "auto") or
// "INVALID_IMAGE" (not a PNG or JPEG data URL in canonical padded Base64 whose bytes start
// with the format's signature). All with status 400. The request is not changed.
base::Result<void> check_message_images(const base::json::JsonValue& request,
                                        std::string_view marker);

// The count of {"object":"response.input_tokens","input_tokens":N} for N from 1 to 2^53 - 1;
// "COUNT_UNAVAILABLE" 503 for any other value.
base::Result<std::uint64_t> input_tokens_object(const base::json::JsonValue& reply);

// The reply's bytes read strictly (UTF-8, at most 65536 bytes, one value without repeated
// member names) and checked with `input_tokens_object`: the parsed object, or
// "COUNT_UNAVAILABLE" 503 for every failure.
base::Result<base::json::JsonValue> read_input_tokens_reply(std::string_view bytes);

}  // namespace korvel::server::engine
