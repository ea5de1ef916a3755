/*
 * Sends HTTP calls to a slot's engine and turns the answers into JSON, token counts or errors.
 * engine_request opens one call and leaves the status to its caller; engine_post_json adds the
 * status check and a bound on the reply. count_prompt_tokens builds on both: a text prompt is
 * rendered and then tokenised in two calls, while a request with images is counted by the engine
 * itself once its properties show that it takes them. A failed step ends the count with an error,
 * never with an estimate.
 */
#include "korvel/server/engine/engine_requests.hpp"

#include <algorithm>

#include "korvel/base/saturating.hpp"
#include "korvel/server/engine/input_tokens.hpp"
#include "korvel/server/reasoning/support.hpp"

namespace korvel::server::engine {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;

// Both ends are included: 200 and 299 pass, 300 does not.
bool success(unsigned status) {
  return status >= 200 && status <= 299;
}

// Sums over all messages; a missing or malformed "messages" gives 0, which sends the request down
// the text path.
std::uint64_t image_parts(const JsonValue& request) {
  const JsonValue* messages = base::json::find_member(request, "messages");
  std::uint64_t images = 0;
  if (messages == nullptr || !messages->is_array()) return images;
  for (const JsonValue& message : *messages)
    images = reasoning::count_image_parts(images, message);
  return images;
}

// The template applied to the messages, then the prompt tokenised.
asio::awaitable<base::Result<std::uint64_t>> count_text_prompt(const EngineSlot& slot,
                                                               Engines& engines, JsonValue body) {
  // `body` is this coroutine's own copy, so the caller's request stays unchanged. The flag makes
  // the template open the assistant's turn, whose tokens then count as well.
  body["add_generation_prompt"] = true;
  KORVEL_CO_TRY_AWAIT(const JsonValue rendered,
                      co_await engine_post_json("/apply-template", slot, engines, body));
  const JsonValue* prompt = base::json::find_member(rendered, "prompt");
  if (prompt == nullptr || !prompt->is_string()) co_return base::fail("COUNT_UNAVAILABLE", 503);
  JsonValue tokenize = JsonValue::object();
  tokenize["content"] = *prompt;
  tokenize["add_special"] = true;
  // Lets the markers that the template wrote be read as special tokens; as plain text they would
  // split into more tokens and distort the count.
  tokenize["parse_special"] = true;
  KORVEL_CO_TRY_AWAIT(const JsonValue tokenized,
                      co_await engine_post_json("/tokenize", slot, engines, tokenize));
  const JsonValue* tokens = base::json::find_member(tokenized, "tokens");
  if (tokens == nullptr || !tokens->is_array() || tokens->empty())
    co_return base::fail("COUNT_UNAVAILABLE", 503);
  // Only the length is used, but an entry that is no token id shows that the reply is not a token
  // list. A reply of [1, 22, 7] counts as 3.
  for (const JsonValue& token : *tokens)
    if (!base::json::non_negative_integer(token)) co_return base::fail("COUNT_UNAVAILABLE", 503);
  co_return tokens->size();
}

// The engine's own count of a request with images, once it is known to take them.
asio::awaitable<base::Result<std::uint64_t>> count_with_images(const EngineSlot& slot,
                                                               Engines& engines,
                                                               const JsonValue& body) {
  EngineCall call{beast_http::verb::get, "/props", std::nullopt, std::nullopt};
  auto props = co_await engine_request(engines, slot.base_url, slot.api_key, std::move(call));
  if (!props || !success(props->status())) co_return base::fail("COUNT_UNAVAILABLE", 503);
  KORVEL_CO_TRY_AWAIT(const JsonValue properties,
                      co_await read_bounded_reply(*props, props_reply_limit));
  const JsonValue* modalities = base::json::find_member(properties, "modalities");
  const JsonValue* vision = modalities ? base::json::find_member(*modalities, "vision") : nullptr;
  // An absent, non-boolean or false "vision" is the request's fault (400), while an unreadable
  // reply is the engine's (503).
  if (vision == nullptr || !vision->is_boolean() || !vision->get<bool>())
    co_return base::fail("VISION_UNAVAILABLE", 400);
  const JsonValue* marker = base::json::find_member(properties, "media_marker");
  if (marker == nullptr || !marker->is_string() || marker->get_ref<const std::string&>().empty())
    co_return base::fail("COUNT_UNAVAILABLE", 503);
  // Needs the engine's own marker, which is why the properties are fetched before the messages are
  // checked and counted.
  KORVEL_CO_TRY(check_message_images(body, marker->get_ref<const std::string&>()));
  KORVEL_CO_TRY_AWAIT(const JsonValue reply,
                      co_await engine_post_json(input_tokens_route, slot, engines, body));
  co_return input_tokens_object(reply);
}

}  // namespace

asio::awaitable<base::Result<base::http::ClientStream>> engine_request(Engines& engines,
                                                                       std::string_view base_url,
                                                                       std::string_view api_key,
                                                                       EngineCall call) {
  if (!engines.client) co_return base::fail("ENGINE_UNAVAILABLE", 503);
  base::http::ClientRequest request;
  request.method = call.method;
  // Joined without a separator, so the path must bring its leading "/".
  request.url = std::string(base_url) + std::string(call.path);
  request.headers.set(beast_http::field::authorization, "Bearer " + std::string(api_key));
  if (call.json_body) {
    request.headers.set(beast_http::field::content_type, "application/json");
    request.body = std::move(call.json_body);
  }
  request.timeout = call.limit;
  // Loopback to one engine, several requests per job: a kept connection saves each of them
  // a new connection's set-up in the engine.
  request.reuse_connection = true;
  auto answer = co_await engines.client->stream(std::move(request));
  // Covers transport failures only: an answer with status 500 is still returned as a success, and
  // callers must check it.
  if (!answer) co_return base::fail("ENGINE_UNAVAILABLE", 503);
  co_return std::move(*answer);
}

// A 404 becomes ENGINE_REQUEST_REJECTED; 302 and 500 both become ENGINE_UNAVAILABLE.
base::Result<void> check_engine_status(unsigned status) {
  if (status >= 400 && status <= 499) return base::fail("ENGINE_REQUEST_REJECTED", 400);
  if (!success(status)) return base::fail("ENGINE_UNAVAILABLE", 503);
  return {};
}

// Rendered prompts and token lists grow with what was sent, so the limit does too. Small bodies
// get the fixed minimum, and a huge product stops at the maximum instead of wrapping.
std::uint64_t engine_reply_limit_for(std::uint64_t sent) {
  return std::max(engine_reply_limit, base::saturating_mul(sent, engine_reply_bytes_per_byte_sent));
}

asio::awaitable<base::Result<JsonValue>> engine_post_json(std::string_view path,
                                                          const EngineSlot& slot, Engines& engines,
                                                          const JsonValue& body) {
  std::string text = base::json::write_json_compact(body);
  // Taken before the text is moved into the call, after which its size would no longer be known.
  const std::uint64_t reply_limit = engine_reply_limit_for(text.size());
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  EngineCall call{beast_http::verb::post, path, std::move(text), std::nullopt};
  KORVEL_CO_TRY_AWAIT(
      auto answer, co_await engine_request(engines, slot.base_url, slot.api_key, std::move(call)));
  KORVEL_CO_TRY(check_engine_status(answer.status()));
  // The input tokens route has its own size limit and its own reader, so its body is fetched as
  // raw bytes.
  if (path != input_tokens_route) co_return co_await read_bounded_reply(answer, reply_limit);
  KORVEL_CO_TRY_AWAIT(const std::string bytes,
                      co_await read_bounded_body(answer, input_tokens_route_limit));
  co_return read_input_tokens_reply(bytes);
}

asio::awaitable<base::Result<std::uint64_t>> count_prompt_tokens(const EngineSlot& slot,
                                                                 Engines& engines,
                                                                 const JsonValue& body) {
  if (image_parts(body) == 0) co_return co_await count_text_prompt(slot, engines, body);
  co_return co_await count_with_images(slot, engines, body);
}

}  // namespace korvel::server::engine
