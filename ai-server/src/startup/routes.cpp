#include "korvel/server/startup/routes.hpp"

#include <cstdlib>
#include <memory>
#include <type_traits>

#include "korvel/base/http/router.hpp"
#include "korvel/server/admin/capabilities.hpp"
#include "korvel/server/admin/catalog_routes.hpp"
#include "korvel/server/admin/client_keys.hpp"
#include "korvel/server/admin/component_storage_routes.hpp"
#include "korvel/server/admin/engine_unload.hpp"
#include "korvel/server/admin/hardware.hpp"
#include "korvel/server/admin/health_status.hpp"
#include "korvel/server/admin/installation_routes.hpp"
#include "korvel/server/admin/installed_routes.hpp"
#include "korvel/server/admin/model_backends.hpp"
#include "korvel/server/admin/model_calibration.hpp"
#include "korvel/server/admin/model_profiles.hpp"
#include "korvel/server/admin/network_routes.hpp"
#include "korvel/server/admin/operations_routes.hpp"
#include "korvel/server/admin/security_routes.hpp"
#include "korvel/server/admin/settings.hpp"
#include "korvel/server/admin/tls_route.hpp"
#include "korvel/server/admin/update_routes.hpp"
#include "korvel/server/console/files.hpp"
#include "korvel/server/console/openapi_document.hpp"
#include "korvel/server/console/pages.hpp"
#include "korvel/server/files/routes.hpp"
#include "korvel/server/http/api_error.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/http/route.hpp"
#include "korvel/server/inference_models/routes.hpp"
#include "korvel/server/jobs/chat_completions.hpp"
#include "korvel/server/jobs/event_stream.hpp"
#include "korvel/server/jobs/routes.hpp"
#include "korvel/server/responses/routes.hpp"
#include "korvel/server/server_folders/routes.hpp"

namespace korvel::server::startup {
namespace {

namespace beast_http = boost::beast::http;
using base::http::Request;
using base::http::Response;
using http::handler_checks_scope;
using http::public_route;
using http::scope;

boost::asio::awaitable<Response> fallback(Request&) {
  co_return http::route_not_found();
}

// The router sets the status and `allow`; the guard turns this plain answer into the JSON
// error body.
Response method_not_allowed() {
  return Response(beast_http::status::method_not_allowed, "Method Not Allowed", "text/plain");
}

// Administration and login bodies are small; only the routes whose input may be large take
// the server's whole request body limit.
constexpr std::uint64_t small_body_limit = 65536;

// The route table under construction: method, path, who may call, the operation it
// publishes, handler, body limit. The same rows either mount the routes or describe them
// for the OpenAPI document, so the two cannot drift.
class RouteTable {
 public:
  explicit RouteTable(state::AppState state)
      : state_(std::move(state)),
        router_(std::make_shared<base::http::Router>(&fallback, &method_not_allowed)) {}
  explicit RouteTable(base::json::SchemaSet& schemas) : schemas_(&schemas) {}

  // `published` is the scope the document names where it is not the one checked here: a
  // handler that checks for itself, or a route published under a wider scope.
  template <class F>
  void add(beast_http::verb method, std::string_view pattern, http::RouteScope access,
           std::string_view operation_id, F handler, std::uint64_t body_limit = small_body_limit,
           std::string_view published = {}) {
    using Shape = http::detail::HandlerShape<F>;
    if (schemas_ != nullptr) {
      // A handler that checks for itself must say what it publishes.
      if (published.empty() && access.handler_checks) std::abort();
      if (published.empty()) published = access.scope.value_or("public");
      ApiOperation row{method, pattern, operation_id, published, std::nullopt};
      if constexpr (!std::is_void_v<typename Shape::Body>)
        row.request_body = schemas_->schema<typename Shape::Body>();
      operations_.push_back(std::move(row));
      return;
    }
    // The table is fixed; a refusal here is a programming error caught by the tests.
    if (!router_->add(method, pattern,
                      http::route_handler(parts<typename Shape::Parts>(), access, handler),
                      body_limit))
      std::abort();
  }

  // A route that reads nothing of the caller or the state (the console's files).
  void add_plain(beast_http::verb method, std::string_view pattern, base::http::Handler handler) {
    if (!router_->add(method, pattern, std::move(handler), small_body_limit)) std::abort();
  }

  std::shared_ptr<const base::http::Router> take() { return std::move(router_); }
  std::vector<ApiOperation> operations() { return std::move(operations_); }

 private:
  // The handle each module's routes work on.
  template <class Parts>
  Parts parts() const {
    if constexpr (std::is_same_v<Parts, state::AppState>) {
      return *state_;
    } else if constexpr (std::is_same_v<Parts, std::shared_ptr<jobs::JobQueue>>) {
      return state_->job_queue();
    } else if constexpr (std::is_same_v<Parts, std::shared_ptr<responses::ResponsesApi>>) {
      return state_->responses();
    } else if constexpr (std::is_same_v<Parts, std::shared_ptr<core_state::CoreLock>>) {
      return state_->core();
    } else if constexpr (std::is_same_v<Parts, server_folders::FolderParts>) {
      return server_folders::FolderParts{state_->owner(), *(*state_)->storage, (*state_)->records,
                                         (*state_)->updates.pending, (*state_)->clock};
    } else {
      static_assert(std::is_same_v<Parts, files::FileRoutes>);
      return files::FileRoutes{state_->files(), (*state_)->records};
    }
  }

  std::optional<state::AppState> state_;
  std::shared_ptr<base::http::Router> router_;
  base::json::SchemaSet* schemas_ = nullptr;
  std::vector<ApiOperation> operations_;
};

constexpr auto get = beast_http::verb::get;
constexpr auto post = beast_http::verb::post;
constexpr auto put = beast_http::verb::put;
constexpr auto del = beast_http::verb::delete_;

// Rows 1 to 55 of the table: the API operations that the OpenAPI document publishes.
void add_api_routes(RouteTable& table) {
  table.add(get, "/health", public_route, "health", &admin::health);
  table.add(get, "/api/v1/status", scope("read"), "status", &admin::status);
  table.add(get, "/api/v1/capabilities", scope("inference"), "capabilities", &admin::capabilities);
  table.add(get, "/api/v1/hardware", scope("read"), "hardware", &admin::hardware);
  table.add(get, "/api/v1/hardware/history", scope("read"), "resourceHistory",
            &admin::resourceHistory);
  table.add(get, "/api/v1/generation", scope("read"), "generation", &admin::generation);
  table.add(post, "/api/v1/engine/unload", scope("configure"), "unload", &admin::unload);
  table.add(get, "/api/v1/settings", scope("admin"), "settings", &admin::settings);
  table.add(put, "/api/v1/settings", scope("admin"), "saveSettings", &admin::saveSettings);
  table.add(put, "/api/v1/tls", scope("admin"), "changeTls", &admin::changeTls);
  table.add(post, "/api/v1/network/diagnostics", scope("admin"), "networkDiagnostics",
            &admin::networkDiagnostics);
  table.add(post, "/api/v1/network/firewall-plan", scope("admin"), "firewallPlan",
            &admin::firewallPlan);
  table.add(get, "/api/v1/security", public_route, "securityStatus", &admin::securityStatus);
  table.add(post, "/api/v1/security/login", public_route, "login", &admin::login);
  table.add(post, "/api/v1/security/logout", public_route, "logout", &admin::logout);
  table.add(put, "/api/v1/security/password", scope("admin"), "setPassword", &admin::setPassword);
  table.add(get, "/api/v1/clients", scope("admin"), "clients", &admin::clients);
  table.add(post, "/api/v1/clients", scope("admin"), "createClient", &admin::createClient);
  table.add(del, "/api/v1/clients/{id}", scope("admin"), "revokeClient", &admin::revokeClient);
  table.add(get, "/api/v1/catalog", scope("read"), "catalog", &admin::catalog);
  table.add(post, "/api/v1/catalog/refresh", scope("read"), "refreshCatalog",
            &admin::refreshCatalog);
  table.add(post, "/api/v1/installations/preview", scope("download"), "previewInstallation",
            &admin::previewInstallation);
  table.add(post, "/api/v1/installations", scope("download"), "install", &admin::install);
  table.add(get, "/api/v1/installed", scope("read"), "installed", &admin::installed);
  table.add(del, "/api/v1/installed/{id}", scope("download"), "removeComponent",
            &admin::removeComponent);
  // Published as "admin"; "configure" moves storage (the console's operators).
  table.add(get, "/api/v1/component-storage", scope("read"), "componentStorage",
            &admin::componentStorage, small_body_limit, "admin");
  table.add(put, "/api/v1/component-storage", scope("configure"), "changeComponentStorage",
            &admin::changeComponentStorage, small_body_limit, "admin");
  table.add(post, "/api/v1/component-storage/preview", scope("configure"),
            "previewComponentStorage", &admin::previewComponentStorage, small_body_limit, "admin");
  table.add(post, "/api/v1/component-storage/recover", scope("configure"),
            "recoverComponentStorage", &admin::recoverComponentStorage, small_body_limit, "admin");
  table.add(post, "/api/v1/component-storage/folders", scope("admin"), "serverFolders",
            &server_folders::serverFolders);
  table.add(post, "/api/v1/component-storage/folders/create", scope("admin"), "createServerFolder",
            &server_folders::createServerFolder);
  table.add(get, "/api/v1/operations", scope("read"), "operations", &admin::operations);
  // The scope depends on the operation's kind.
  table.add(del, "/api/v1/operations/{id}", handler_checks_scope, "cancelOperation",
            &admin::cancelOperation, small_body_limit, "download");
  table.add(get, "/api/v1/updates", scope("admin"), "updateStatus", &admin::updateStatus);
  table.add(post, "/api/v1/updates", scope("admin"), "requestUpdate", &admin::requestUpdate);
  table.add(del, "/api/v1/updates/{id}", scope("admin"), "cancelUpdate", &admin::cancelUpdate);
  table.add(get, "/api/v1/releases", scope("admin"), "releases", &admin::releases);
  // The query is read before the scope is checked.
  table.add(get, "/api/v1/models/{id}/backends", handler_checks_scope, "backendAvailability",
            &admin::backendAvailability, small_body_limit, "read");
  table.add(post, "/api/v1/models/{id}/calibration", scope("configure"), "calibrateGpuLayers",
            &admin::calibrateGpuLayers);
  table.add(get, "/api/v1/models/{id}/profile", scope("read"), "profile", &admin::profile);
  table.add(put, "/api/v1/models/{id}/profile", scope("configure"), "saveProfile",
            &admin::saveProfile);
  table.add(get, "/api/v1/jobs", scope("admin"), "jobs", &jobs::jobs);
  // Admission checks the scope, after refusing counts.
  table.add(post, "/api/v1/jobs", handler_checks_scope, "submitJob", &jobs::submitJob,
            http::request_body_limit, "inference");
  table.add(get, "/api/v1/jobs/{id}", scope("inference"), "job", &jobs::job);
  table.add(del, "/api/v1/jobs/{id}", scope("inference"), "cancelJob", &jobs::cancelJob);
  table.add(get, "/api/v1/jobs/{id}/events", scope("inference"), "jobEvents", &jobs::jobEvents);
  table.add(del, "/api/v1/admin/jobs/{id}", scope("admin"), "cancelJobAsAdmin",
            &jobs::cancelJobAsAdmin);
  table.add(get, "/v1/models", scope("inference"), "openaiModels", &jobs::openaiModels);
  // The query is refused before the scope is looked at; the handler checks it.
  table.add(get, "/api/v1/inference/models", handler_checks_scope, "inferenceModels",
            &inference_models::inferenceModels, small_body_limit, "inference");
  // Only a live client key owns files: each files route checks its caller itself.
  table.add(post, "/v1/files", handler_checks_scope, "createOpenAIFile", &files::createOpenAIFile,
            http::request_body_limit, "inference");
  table.add(get, "/v1/files/{id}", handler_checks_scope, "retrieveOpenAIFile",
            &files::retrieveOpenAIFile, small_body_limit, "inference");
  table.add(del, "/v1/files/{id}", handler_checks_scope, "deleteOpenAIFile",
            &files::deleteOpenAIFile, small_body_limit, "inference");
  // Admission checks the scope.
  table.add(post, "/v1/chat/completions", handler_checks_scope, "chatCompletions",
            &jobs::chatCompletions, http::request_body_limit, "inference");
  table.add(post, "/v1/responses", scope("inference"), "createResponse", &responses::createResponse,
            http::request_body_limit);
  table.add(post, "/v1/responses/input_tokens", scope("inference"), "countResponseInputTokens",
            &responses::countResponseInputTokens, http::request_body_limit);
}

}  // namespace

namespace {

// Until the start-up restore of capability knowledge has ended, a request waits for it, so
// that none is answered from knowledge not verified yet (nor changes what the restore is
// about to set); /health answers at once.
base::http::Handler after_knowledge_restore(base::CancellationToken restored,
                                            base::http::Handler inner) {
  return [restored = std::move(restored), inner = std::move(inner)](
             base::http::Request& request) -> boost::asio::awaitable<base::http::Response> {
    if (!restored.is_cancelled() && request.path() != "/health") co_await restored.wait();
    co_return co_await inner(request);
  };
}

}  // namespace

base::http::Handler build_router(state::AppState state) {
  RouteTable table(state);
  add_api_routes(table);
  table.add_plain(get, "/api/v1/openapi.json", &console::serve_openapi_document);
  for (const std::string_view page : console::console_pages())
    table.add_plain(get, page, &console::serve_console_page);
  table.add_plain(get, "/assets/{*path}", &console::serve_console_asset);

  base::http::Handler app = base::http::router_handler(table.take());
  app = after_knowledge_restore(state->knowledge_restored.token(), std::move(app));
  const http::Front front = state.front();
  app = http::request_guard(front, std::move(app));
  return http::security_headers(front, std::move(app));
}

std::vector<ApiOperation> api_operations(base::json::SchemaSet& schemas) {
  RouteTable table(schemas);
  add_api_routes(table);
  return table.operations();
}

}  // namespace korvel::server::startup
