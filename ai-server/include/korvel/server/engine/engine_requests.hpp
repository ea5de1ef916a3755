// The server's requests to a running engine besides the chat completion itself, and the
// readers every engine reply passes through: `engine_post_json` (one JSON POST to an engine
// route), `read_bounded_body` and `read_bounded_reply` (a reply body under a byte limit,
// checked before each append, as bytes or as one JSON document) and `count_prompt_tokens`
// (the tokens of a chat request's prompt, counted by the engine).
//
// All requests go over loopback to the slot's base URL through the state's shared HTTP client,
// with the slot's key as a bearer token, and carry no time limit of their own: the callers'
// limits bound them. Every error text is the code alone. The coroutines hold no lock; the
// caller holds the engine slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/bounded_reply.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/engine/engines.hpp"

namespace korvel::server::engine {

// Reply bodies: "/apply-template", "/tokenize" and any other route but the two below, at
// least; a larger body sent may have a larger reply (`engine_reply_limit_for`).
inline constexpr std::uint64_t engine_reply_limit = 16777216;
// The reply bytes allowed per byte of the body sent: "/tokenize" answers at most one token
// per byte of its text, each a number of up to ten digits with its separators. So a prompt of
// any size the request limits let through gets its count, and a prompt too large for the
// context its context code, not "RESPONSE_TOO_LARGE".
inline constexpr std::uint64_t engine_reply_bytes_per_byte_sent = 16;
std::uint64_t engine_reply_limit_for(std::uint64_t sent);
inline constexpr std::uint64_t input_tokens_route_limit = 65536;
inline constexpr std::uint64_t props_reply_limit = 1048576;

inline constexpr std::string_view input_tokens_route = "/v1/chat/completions/input_tokens";

// The readers of every engine reply (korvel/base/http/bounded_reply.hpp).
using base::http::read_bounded_body;
using base::http::read_bounded_reply;

// One request to an engine: `path` appended to `base_url` as it is, `api_key` as the bearer
// token, `json_body` sent as "application/json". The answer once its head arrived, or
// "ENGINE_UNAVAILABLE" 503 when none did (within `limit`, when given).
struct EngineCall {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string_view path;
  std::optional<std::string> json_body;
  std::optional<std::chrono::steady_clock::duration> limit;
};
boost::asio::awaitable<base::Result<base::http::ClientStream>> engine_request(
    Engines& engines, std::string_view base_url, std::string_view api_key, EngineCall call);

// An engine answer's status: 2xx passes, 4xx is "ENGINE_REQUEST_REJECTED" 400, anything
// else "ENGINE_UNAVAILABLE" 503.
base::Result<void> check_engine_status(unsigned status);

// POSTs `body` as JSON: the reply document of a 2xx answer (the input-token route's checked
// count object), "ENGINE_REQUEST_REJECTED" 400 for a 4xx status, "ENGINE_UNAVAILABLE" 503 for
// no answer or any other status, the readers' errors, and "COUNT_UNAVAILABLE" 503 for an
// input-token reply that is not a count.
boost::asio::awaitable<base::Result<base::json::JsonValue>> engine_post_json(
    std::string_view path, const EngineSlot& slot, Engines& engines,
    const base::json::JsonValue& body);

// The prompt tokens of a chat request's engine `body` on the slot's engine: its chat
// template applied and the prompt tokenised, or, when the body has image parts, the
// engine's input-token route after its vision support and media marker were checked.
// Errors: those of `engine_post_json` and the readers, "COUNT_UNAVAILABLE" 503,
// "VISION_UNAVAILABLE" 400, and the image checks' codes (400). `body` is held by reference
// until the count completes.
boost::asio::awaitable<base::Result<std::uint64_t>> count_prompt_tokens(
    const EngineSlot& slot, Engines& engines, const base::json::JsonValue& body);

}  // namespace korvel::server::engine
