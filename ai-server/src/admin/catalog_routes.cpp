#include "korvel/server/admin/catalog_routes.hpp"

#include "korvel/server/wevra/catalog_fetch.hpp"

namespace korvel::server::admin {

using base::json::JsonValue;

boost::asio::awaitable<base::Result<JsonValue>> catalog(const AdminCall& call) {
  const state::AppState& state = call.parts;
  std::optional<catalog::Catalog> kept;
  {
    auto records = state->records.read();
    kept = records->catalog;
  }
  if (!kept) {
    auto fetched = co_await state->catalog_source.fetch_catalog(state->records, *state->storage);
    if (!fetched) co_return std::unexpected(fetched.error());
    kept = std::move(*fetched);
  }
  JsonValue answer = JsonValue::object();
  answer["catalog"] = catalog::catalog_to_value(*kept);
  answer["platform"] = "linux";
  answer["architecture"] = "x86_64";
  co_return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> refreshCatalog(const AdminCall& call) {
  const state::AppState& state = call.parts;
  auto fetched = co_await state->catalog_source.fetch_catalog(state->records, *state->storage);
  if (!fetched) co_return std::unexpected(fetched.error());
  JsonValue answer = JsonValue::object();
  answer["catalog"] = catalog::catalog_to_value(*fetched);
  co_return answer;
}

}  // namespace korvel::server::admin
