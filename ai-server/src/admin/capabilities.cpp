/*
 * Builds the JSON document that tells clients which parts of the API, features and limits this
 * server offers. The text is put together afresh on each call from literals, except for the
 * attachments section, which the files module supplies. Nothing is read from the caller or from
 * the server's state, so a limit changed where it is enforced has to be changed here by hand. The
 * body limit alone is tied to its source at compile time.
 */
#include "korvel/server/admin/capabilities.hpp"

#include "korvel/server/files/capabilities.hpp"
#include "korvel/server/http/front.hpp"

namespace korvel::server::admin {

namespace {

using base::json::JsonValue;

// The document states the router's body limit as a literal; the two must not drift apart.
static_assert(http::request_body_limit == 33554432);

// Literals, not read from where they are enforced: the document states them.
JsonValue document() {
  JsonValue doc = JsonValue::object();
  doc["api_version"] = "1";
  doc["openai_subset"] =
      JsonValue::array({"models", "chat.completions", "responses", "responses.input_tokens",
                        "files.create", "files.retrieve", "files.delete"});
  doc["features"] = JsonValue::array(
      {"jobs", "sse", "text", "vision", "tools", "json_schema", "exact_token_count",
       "gpu_calibration", "diagnostic_logs", "backend_availability", "installation_capacity",
       "request_metadata", "idle_unload_disabled", "responses_stateless", "input_file"});
  // Taken from the files module, so a change to the file input rules there shows up here without
  // an edit.
  doc["attachments"] = files::file_inputs_capability_json();

  JsonValue limits = JsonValue::object();
  limits["batch_events"] = 16u;
  // One frame is 1 MiB (1024 * 1024) and the retained events are 8 MiB (8 * 1048576).
  limits["native_frame_bytes"] = 1048576u;
  limits["retained_event_bytes"] = 8388608u;
  limits["transports_per_job"] = 8u;
  limits["transports_total"] = 128u;

  JsonValue responses = JsonValue::object();
  responses["path"] = "/v1/responses";
  responses["store"] = false;
  responses["store_false_required"] = true;
  responses["previous_response_id"] = false;
  responses["reasoning_context"] = "current_turn";
  responses["reasoning_state_ttl_seconds"] = 1800u;
  responses["reasoning_state_survives_restart"] = false;
  responses["reasoning_state_requires_client_key"] = true;
  responses["streaming"] = "incremental_output_events";
  responses["streaming_reasoning"] = "opaque_final_tool_state_only";
  // `limits` must be complete by this point, and `responses` likewise before it is moved into
  // `doc`: a member set after the move would not reach the document.
  responses["streaming_limits"] = std::move(limits);
  responses["jobs_api_selector"] = "responses";
  doc["responses"] = std::move(responses);

  doc["locales"] = JsonValue::array(
      {"cs", "da", "de", "en", "es", "fr", "hr", "it", "lt", "nl", "pl", "pt", "ro", "sv"});
  doc["per_model_capabilities"] = true;
  // 32 * 1024 * 1024 bytes. The static_assert compares the router's limit with its own copy of
  // this number, so a new limit means editing both.
  doc["max_body_bytes"] = 33554432u;

  JsonValue models = JsonValue::object();
  models["path"] = "/api/v1/inference/models";
  models["fingerprint_header"] = "X-Korvel-Model-Fingerprint";
  doc["inference_models"] = std::move(models);

  JsonValue knowledge = JsonValue::object();
  knowledge["schema_major"] = 1u;
  knowledge["refresh_seconds"] = 900u;
  knowledge["offline_freshness"] = "unknown";
  knowledge["per_model_path"] = "/api/v1/inference/models";
  knowledge["qualifications_are_conditional"] = true;
  doc["capability_knowledge"] = std::move(knowledge);
  return doc;
}

}  // namespace

base::Result<JsonValue> capabilities(const AdminCall&) {
  return document();
}

}  // namespace korvel::server::admin
