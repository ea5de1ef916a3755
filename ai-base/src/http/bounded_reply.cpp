/*
 * Collects a streamed answer into one string of limited size and, for read_bounded_reply, parses
 * it as JSON.
 */
#include "korvel/base/http/bounded_reply.hpp"

#include "korvel/base/json.hpp"

namespace korvel::base::http {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> read_bounded_body(ClientStream& response,
                                                       std::uint64_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next();
    if (!chunk) co_return fail("NETWORK_FAILED", 503);
    if (!*chunk) co_return body;
    // The body never exceeds the limit, so the subtraction cannot wrap. Exactly `limit` bytes
    // pass; a chunk beyond that is refused before it is appended.
    if ((*chunk)->size() > limit - body.size()) co_return fail(kResponseTooLarge, 503);
    body += **chunk;
  }
}

asio::awaitable<Result<json::JsonValue>> read_bounded_reply(ClientStream& response,
                                                            std::uint64_t limit) {
  KORVEL_CO_TRY_AWAIT(const std::string body, co_await read_bounded_body(response, limit));
  auto value = json::read_json_bytes<json::JsonValue>(body);
  if (!value) co_return fail("INVALID_RESPONSE", 503);
  co_return std::move(*value);
}

}  // namespace korvel::base::http
