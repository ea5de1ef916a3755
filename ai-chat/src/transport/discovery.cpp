/*
 * Asks a server what it offers, folds the replies into one record, and checks a chosen model
 * against such a record. Capabilities are fetched first because they decide whether the detailed
 * inference list is requested. The plain model list comes last and decides which models appear and
 * in what order; the inference list can only enrich its entries. The requests run one after
 * another on the same live connection.
 */
#include "korvel/chat/transport/discovery.hpp"

namespace korvel::chat::transport {

namespace json = base::json;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kInferenceModelsPath = "/api/v1/inference/models";

// Only an exact match with the constant counts, and the later request uses that constant, not the
// server's string. Null capabilities, as left by a 404, give false.
bool names_inference_models(const json::JsonValue& capabilities) {
  if (!capabilities.is_object()) return false;
  const auto section = capabilities.find("inference_models");
  if (section == capabilities.end() || !section->is_object()) return false;
  const auto path = section->find("path");
  return path != section->end() && path->is_string() &&
         path->get_ref<const std::string&>() == kInferenceModelsPath;
}

}  // namespace

// With models "a" and "b" and an inference list that holds only "a", the record for "a" is the
// full inference entry and "b" gets a minimal one. An inference entry whose id is not in `models`
// is dropped.
Result<json::JsonValue> discovery_record(json::JsonValue capabilities,
                                         const json::JsonValue* inference_models,
                                         const json::JsonValue& models,
                                         std::string_view connection_id) {
  const auto incompatible = [] { return std::unexpected(Error{"SERVER_INCOMPATIBLE", 0}); };
  if (!models.is_object()) return incompatible();
  const auto data = models.find("data");
  if (data == models.end() || !data->is_array()) return incompatible();
  // Stays null when the inference list is absent or has the wrong shape. That is no error, unlike
  // a malformed `models`: every model then gets the minimal record.
  const json::JsonValue* known = nullptr;
  if (inference_models != nullptr && inference_models->is_object()) {
    const auto items = inference_models->find("data");
    if (items != inference_models->end() && items->is_array()) known = &*items;
  }
  json::JsonValue records = json::JsonValue::array();
  for (const auto& item : *data) {
    if (!item.is_object()) return incompatible();
    const auto id = item.find("id");
    if (id == item.end() || !id->is_string()) return incompatible();
    const json::JsonValue* match = nullptr;
    if (known != nullptr) {
      for (const auto& candidate : *known) {
        if (!candidate.is_object()) continue;
        const auto candidate_id = candidate.find("id");
        if (candidate_id != candidate.end() && candidate_id->is_string() &&
            candidate_id->get_ref<const std::string&>() == id->get_ref<const std::string&>()) {
          // The first candidate with the id wins; later duplicates are ignored.
          match = &candidate;
          break;
        }
      }
    }
    if (match != nullptr) {
      records.push_back(*match);
    } else {
      // `can_submit` lets check_model_ready accept the model, while the empty `attachments` makes
      // build_responses_input refuse images and files for it.
      json::JsonValue minimal = json::JsonValue::object();
      minimal["id"] = *id;
      minimal["can_submit"] = true;
      minimal["capabilities"] = json::JsonValue::object();
      minimal["attachments"] = json::JsonValue::object();
      records.push_back(std::move(minimal));
    }
  }
  if (records.size() > kMaxDiscoveredModels)
    return std::unexpected(Error{"DISCOVERY_TOO_LARGE", 0});
  json::JsonValue out = json::JsonValue::object();
  out["capabilities"] = std::move(capabilities);
  out["models"] = std::move(records);
  out["connected"] = true;
  out["connection_id"] = connection_id;
  return out;
}

boost::asio::awaitable<Result<json::JsonValue>> discover_server(
    std::shared_ptr<LiveConnection> live) {
  json::JsonValue capabilities(nullptr);
  auto asked = co_await send_bounded_request(live, bhttp::verb::get, "/api/v1/capabilities", false,
                                             std::nullopt);
  // A 404 leaves the capabilities null and discovery goes on. Errors without an HTTP status carry
  // 0, so a timeout or a refused connection ends it here.
  if (asked) {
    capabilities = std::move(*asked);
  } else if (asked.error().status != 404) {
    co_return std::unexpected(asked.error());
  }
  std::optional<json::JsonValue> inference_models;
  if (names_inference_models(capabilities)) {
    KORVEL_CO_TRY_AWAIT(
        inference_models,
        co_await send_bounded_request(live, bhttp::verb::get, std::string(kInferenceModelsPath),
                                      false, std::nullopt));
  }
  KORVEL_CO_TRY_AWAIT(
      const json::JsonValue models,
      co_await send_bounded_request(live, bhttp::verb::get, "/v1/models", false, std::nullopt));
  co_return discovery_record(std::move(capabilities),
                             inference_models ? &*inference_models : nullptr, models,
                             live->stored().id);
}

Result<json::JsonValue> check_model_ready(const json::JsonValue& record,
                                          std::string_view model_id) {
  const auto unavailable = [] { return std::unexpected(Error{"MODEL_NOT_AVAILABLE", 0}); };
  if (!record.is_object()) return unavailable();
  const auto models = record.find("models");
  if (models == record.end() || !models->is_array()) return unavailable();
  for (const auto& item : *models) {
    if (!item.is_object()) continue;
    const auto id = item.find("id");
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>() != model_id)
      continue;
    // Only an explicit false refuses the model; a missing or non-boolean `can_submit` passes. The
    // first entry with the id decides.
    const auto can_submit = item.find("can_submit");
    if (can_submit != item.end() && can_submit->is_boolean() && !can_submit->get<bool>())
      return std::unexpected(Error{"MODEL_NOT_READY", 0});
    return item;
  }
  return unavailable();
}

}  // namespace korvel::chat::transport
