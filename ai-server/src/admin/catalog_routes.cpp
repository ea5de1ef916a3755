/*
 * Answers two requests about the component catalog. The read route serves the kept catalog text
 * when there is one, else writes the kept catalog out, and goes to the catalog source only when
 * the records hold neither. The refresh route asks the source every time and returns what it got
 * as a JSON value. Both hand the records and the storage to the fetch and pass its errors on to
 * the caller.
 */
#include "korvel/server/admin/catalog_routes.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvel/server/wevra/catalog_fetch.hpp"

namespace korvel::server::admin {

using base::json::JsonValue;

namespace {

// {"catalog": <text>, "platform": "linux", "architecture": "x86_64"} around the catalog's
// shared text: no answer copies or writes the catalog again.
base::http::Response catalog_answer(base::http::BodyPiece text) {
  // Made once and shared by all answers; a body is then three pointers, sent in this order to form
  // one JSON object.
  static const auto before = std::make_shared<const std::string>(R"({"catalog":)");
  static const auto after =
      std::make_shared<const std::string>(R"(,"platform":"linux","architecture":"x86_64"})");
  std::vector<base::http::BodyPiece> pieces{before, std::move(text), after};
  return base::http::Response::of_pieces(boost::beast::http::status::ok, std::move(pieces),
                                         "application/json");
}

}  // namespace

boost::asio::awaitable<base::Result<base::http::Response>> catalog(const AdminCall& call) {
  const state::AppState& state = call.parts;
  base::http::BodyPiece text;
  std::optional<catalog::Catalog> unwritten;
  {
    // The lock lasts only for this block, so it is released before the fetch below can suspend the
    // coroutine.
    auto records = state->records.read();
    text = records->catalog_text;
    // A catalog kept without its text (none is, but the two are separate members).
    if (!text) unwritten = records->catalog;
  }
  if (!text && !unwritten) {
    KORVEL_CO_TRY_AWAIT(
        unwritten, co_await state->catalog_source.fetch_catalog(state->records, *state->storage));
  }
  // Text written here serves this answer only and is not put back into the records.
  if (!text) text = catalog::catalog_text(*unwritten);
  co_return catalog_answer(std::move(text));
}

boost::asio::awaitable<base::Result<JsonValue>> refreshCatalog(const AdminCall& call) {
  const state::AppState& state = call.parts;
  KORVEL_CO_TRY_AWAIT(const auto fetched, co_await state->catalog_source.fetch_catalog(
                                              state->records, *state->storage));
  JsonValue answer = JsonValue::object();
  // Unlike the read route, the answer has no platform or architecture member.
  answer["catalog"] = catalog::catalog_to_value(fetched);
  co_return answer;
}

}  // namespace korvel::server::admin
