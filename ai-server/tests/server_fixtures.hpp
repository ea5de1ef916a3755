// Fixtures shared by the server's tests: a valid installed component offer, its manifest
// where the start-up loader finds it, and an application state over a temporary data
// directory, built directly or loaded as at start-up. Header-only; each call builds fresh
// values.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/jobs/job_table.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::fixtures {

// An offer of kind "model" (with weights, for the engine "engine") or of another kind (an
// engine with its executable) that passes the offer rules.
inline catalog::Offer component(std::string id, std::string_view kind) {
  catalog::Offer offer;
  offer.id = std::move(id);
  offer.kind = catalog::Kind::from_text(kind);
  offer.name = "Component " + offer.id;
  offer.version = "1";
  offer.download_url = "https://catalog.example/" + offer.id;
  offer.download_bytes = 10;
  offer.sha256 = std::string(64, 'a');
  offer.context = 4096;
  offer.license = "MIT";
  if (offer.kind == catalog::OfferKind::model) {
    offer.artifacts.push_back({"weights/model.gguf", 10, std::string(64, 'b'), 420});
    offer.weights = "weights/model.gguf";
    offer.compatible_engines = {"engine"};
  } else {
    offer.artifacts.push_back({"bin/llama-server", 10, std::string(64, 'c'), 493});
    offer.executable = "bin/llama-server";
  }
  return offer;
}

// A job of the table whose stored record has every required field.
inline jobs::Job job(std::string id, std::string owner, std::string priority,
                     std::uint64_t created_at, jobs::JobStatus status = jobs::JobStatus::queued) {
  jobs::Job job;
  jobs::Metadata& m = job.metadata;
  m.id = std::move(id);
  m.owner = std::move(owner);
  m.fingerprint = std::string(64, 'f');
  m.receipt_hash = std::string(64, 'r');
  m.created_at = created_at;
  m.status = status;
  m.model = "model";
  m.engine = "engine";
  m.profile_revision = 1;
  job.priority = base::json::enum_from_spelling<jobs::JobPriority>(priority).value_or(
      jobs::JobPriority::interactive);
  m.priority = std::move(priority);
  m.kind = "inference";
  return job;
}

// A state over `data` with the given records and job table, built directly (no files are
// read).
inline state::AppState make_state(const std::filesystem::path& data,
                                  core_state::CoreState records = {},
                                  const base::Clock& clock = base::SystemClock::instance(),
                                  std::set<std::string> hosts = {"localhost", "127.0.0.1", "::1"},
                                  jobs::JobTable table = {}) {
  auto parts = std::make_shared<state::SharedParts>(
      std::make_shared<component_storage::StorageRecord>(data, component_storage::Layout{}),
      std::move(records), std::move(table), clock, std::move(hosts), false);
  return state::AppState(std::move(parts));
}

// Writes the manifest of `offer` into its folder under "models" or "engines" of `data`, as an
// installation leaves it (the artifacts themselves are not needed to load it).
inline void install_offer(const std::filesystem::path& data, const catalog::Offer& offer) {
  const auto text = catalog::offer_to_pretty_json(offer);
  if (!text) throw std::runtime_error("offer not writable");
  const char* folder = offer.kind == catalog::OfferKind::model ? "models" : "engines";
  korvel::testing::write_file(data / folder / offer.id / "offer.json", *text);
}

// The state the server builds at start-up from the files of `data`.
inline base::Result<state::AppState> load_state(
    const std::filesystem::path& data, const base::Clock& clock = base::SystemClock::instance()) {
  auto storage = component_storage::prepare_storage_layout(data);
  if (!storage) return std::unexpected(storage.error());
  return state::build_app_state(std::move(*storage), clock);
}

// A request from 127.0.0.1 as a connection hands it to the router: HTTP/1.1 to `host`, a JSON
// content type on every state-changing method (the guard wants one), then `headers`.
inline std::shared_ptr<base::http::Request> loopback_request(
    boost::beast::http::verb method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string body = {},
    const std::string& host = "localhost") {
  base::http::Request::Header header;
  header.method(method);
  header.target(target);
  header.version(11);
  header.insert("host", host);
  if (method != boost::beast::http::verb::get) header.insert("content-type", "application/json");
  for (const auto& [name, value] : headers)
    header.insert(name, value);
  return std::make_shared<base::http::Request>(
      std::move(header), boost::asio::ip::make_address("127.0.0.1"), false, std::move(body));
}

}  // namespace korvel::server::fixtures
