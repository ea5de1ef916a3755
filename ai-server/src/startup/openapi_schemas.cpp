/*
 * Builds the JSON Schemas that describe the server's requests and answers and files each under a
 * name in the caller's SchemaSet. Small helpers (object, array_of, nullable, any_of, constant,
 * ref) return schema fragments as JSON values, and add_answer_schemas nests them into the named
 * schemas, calling add_inference_schemas for the job, model and Responses parts. Larger schemas
 * point to each other by name, not by copy, so a schema may refer to one that is added further
 * down. Nothing here checks a live value; the code only describes shapes. The shared constants are
 * namespace-scope objects, so add_answer_schemas must not run from another source file's static
 * initializer, which might come before them.
 */
#include "openapi_schemas.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::server::startup {
namespace {

using base::json::JsonValue;
using base::json::SchemaSet;

// Makes a reference that holds just the name. No SchemaSet object takes part in the call, so a
// misspelled name passes unnoticed here; when renaming a schema, change each ref that uses the old
// name as well.
JsonValue ref(std::string_view name) {
  return SchemaSet::reference(std::string(name));
}

// An object with these members, the first `required` of them always present; further
// members are allowed unless `closed`.
JsonValue object(std::initializer_list<std::pair<std::string_view, JsonValue>> members,
                 std::initializer_list<std::string_view> required = {}, bool closed = false) {
  // The required names are taken as given and not compared with the member keys. A name listed as
  // required but absent from the members still demands that key, without saying what its value
  // looks like.
  JsonValue properties = JsonValue::object();
  // Elements of an initializer_list are const, so each schema is copied into the properties. That
  // is why shared constants such as text and count can be used in many objects without being
  // changed.
  for (const auto& [key, schema] : members)
    properties[std::string(key)] = schema;
  JsonValue out{{"type", "object"}, {"properties", std::move(properties)}};
  // With no required names the keyword is left out, which in JSON Schema means that each member is
  // optional. An empty object then validates, as it does for CompletionDelta.
  if (required.size() > 0) {
    JsonValue names = JsonValue::array();
    for (std::string_view key : required)
      names.push_back(key);
    out["required"] = std::move(names);
  }
  // JSON Schema allows unknown members unless additionalProperties forbids them, so an open object
  // needs no keyword. Once an object is closed, adding a field to the answer without adding it
  // here makes that answer break its own schema.
  if (closed) out["additionalProperties"] = false;
  return out;
}

// Sets no minimum or maximum length, so an empty array matches whatever the item schema is.
// "data": [] is therefore a valid empty list in Jobs or Clients.
JsonValue array_of(JsonValue items) {
  return {{"type", "array"}, {"items", std::move(items)}};
}

// Null and absence are separate matters: this allows the value null, while the required list of
// the enclosing object decides whether the key may be left out. In Status, default_model is both
// nullable and required, so {"default_model": null} meets the rule for that member and a missing
// key does not.
JsonValue nullable(JsonValue schema) {
  return SchemaSet::nullable(std::move(schema));
}

// The empty schema sets no condition, so strings, arrays, numbers and null all match. Use it where
// the value may have any JSON type; use loose where it must at least be an object.
const JsonValue any = JsonValue::object();
const JsonValue text{{"type", "string"}};
const JsonValue flag{{"type", "boolean"}};
// Serves for sizes, totals and times alike. 0 and 4096 match; -1, 1.5 and the string "3" do not. A
// field that can be fractional needs number, as tokens_per_second does.
const JsonValue count{{"type", "integer"}, {"minimum", 0}};
const JsonValue number{{"type", "number"}};
// Accepts an object with any members but rejects null, arrays and plain values. Where null can
// occur it has to be wrapped, as in nullable(loose).
const JsonValue loose{{"type", "object"}};

// A value has to match at least one choice and may match several. This matters because some
// choices overlap: with oneOf, a value that fits two of them would be rejected.
JsonValue any_of(std::initializer_list<JsonValue> choices) {
  return {{"anyOf", JsonValue(choices)}};
}

// Needs no "type" beside it, since const already fixes both the type and the value. Its main use
// is the type member of the Responses items, where it keeps one kind of item from matching the
// schema of another.
JsonValue constant(std::string_view value) {
  return {{"const", value}};
}

// The items a response puts in its `output`.
JsonValue output_item() {
  // The three choices are kept apart by their type constants. {"type": "reasoning"} matches the
  // reasoning item alone: the function call demands "function_call", and the message demands role
  // and content and allows no type but "message".
  return any_of(
      {ref("ResponseMessage"), ref("ResponseFunctionCall"), ref("ResponseReasoningItem")});
}

// What a job keeps as its result, by kind and interface; null until there is one.
JsonValue job_result() {
  // The Job schema requires the key result, so the null choice is what lets a job without a result
  // validate. A new kind of result has to be added to this list, or jobs that carry it will no
  // longer match Job.
  return any_of({ref("Completion"),
                 ref("StreamResult"),
                 ref("OpenAIResponse"),
                 ref("CountResult"),
                 {{"type", "null"}}});
}

// The `input` of a Responses request: one text, or items.
JsonValue response_input() {
  // Function outputs are accepted here but not in output_item, because the caller sends them back
  // to the model while a response does not emit them. Both lists share the other three item types,
  // so a new item kind may have to go into both.
  return any_of(
      {text, array_of(any_of({ref("ResponseMessage"), ref("ResponseFunctionCall"),
                              ref("ResponseFunctionOutput"), ref("ResponseReasoningItem")}))});
}

// The schemas of inference: jobs and their results, model descriptions, the Responses items
// and stream, the file inputs.
void add_inference_schemas(SchemaSet& schemas) {
  // Required in full, so a reader can use each member without testing for it. The object stays
  // open, which means that further members can be added without breaking the schema.
  schemas.add("CountResult",
              object({{"prompt_tokens", count},
                      {"output_tokens", count},
                      {"context", count},
                      {"fits", flag},
                      {"exact", flag}},
                     {"prompt_tokens", "output_tokens", "context", "fits", "exact"}));
  // Holds a streamed completion as the list of its chunks, using the same CompletionChunk schema.
  // It is closed, so an object with any member besides chunks does not match.
  schemas.add("StreamResult",
              object({{"chunks", array_of(ref("CompletionChunk"))}}, {"chunks"}, true));
  // Each member is required, yet device may be null. The key must still be written when there is
  // no device to name.
  schemas.add(
      "CalibrationProgress",
      object(
          {{"candidate", count}, {"backend", text}, {"device", nullable(text)}, {"context", count}},
          {"candidate", "backend", "device", "context"}));
  // applies_to is a required constant, so the text the server sends must be exactly "draft_only".
  // Changing that text in the answer means changing it here too.
  schemas.add("CalibrationResult",
              object({{"gpu_layers", count},
                      {"backend", text},
                      {"device", nullable(text)},
                      {"context", count},
                      {"applies_to", constant("draft_only")}},
                     {"gpu_layers", "backend", "device", "context", "applies_to"}));
  // A recovery or a change of the components' location.
  schemas.add("StorageResult",
              any_of({object({{"recovered", flag}, {"committed", flag}}, {"recovered"}, true),
                      object({{"changed", flag}, {"moved", flag}, {"cleanup_pending", flag}},
                             {"changed", "moved"}, true)}));
  // One definition of the three states, copied into CapabilityKnowledge and ModelAttachments
  // below. A new state added here therefore reaches both schemas at once.
  const JsonValue state{{"type", "string"}, {"enum", {"supported", "unsupported", "unknown"}}};
  // No member is required, so {} is valid and a reader must be ready for each one to be missing.
  // In capabilities the keys are free and additionalProperties applies the state schema to each
  // value: {"x": "supported"} matches, {"x": true} does not.
  schemas.add(
      "CapabilityKnowledge",
      object({{"state", state},
              {"reason", nullable(text)},
              {"efforts", array_of(text)},
              {"continuity", flag},
              {"capabilities", {{"type", "object"}, {"additionalProperties", state}}},
              {"context_measured", flag},
              {"evidence", object({{"revision", any}, {"sha256", any}, {"schema_version", any}})},
              {"assertion_ids", array_of(text)},
              {"evidence_ids", array_of(text)},
              {"effective_identity", any},
              {"profiles", array_of(loose)}}));
  // allOf makes a job satisfy JobMetadata and the added part at the same time. The added object
  // must stay open: additionalProperties looks only at the properties beside it, so closing it
  // would reject the members that come from JobMetadata. result_info and timings are required with
  // all their members, and a time or reason that is not known is written as null.
  schemas.add(
      "QueueJob",
      {{"allOf",
        JsonValue::array(
            {ref("JobMetadata"),
             object({{"result_info", object({{"state",
                                              {{"type", "string"},
                                               {"enum",
                                                {"pending", "available", "failed", "not_produced",
                                                 "expired", "lost_after_restart", "unknown"}}}},
                                             {"reason", nullable(text)},
                                             {"expires_at", nullable(count)}},
                                            {"state", "reason", "expires_at"})},
                     {"timings", object({{"waiting_seconds", nullable(count)},
                                         {"loading_seconds", nullable(count)},
                                         {"calculation_seconds", nullable(count)},
                                         {"running_at", nullable(count)}},
                                        {"waiting_seconds", "loading_seconds",
                                         "calculation_seconds", "running_at"})}},
                    {"result_info", "timings"})})}});

  // One schema covers several kinds of content part, so only type is required and its value is
  // free text. The schema does not tie the other members to a kind: {"type": "x"} with no text
  // still matches.
  schemas.add("ResponseContent", object({{"type", text},
                                         {"text", text},
                                         {"annotations", array_of(any)},
                                         {"logprobs", array_of(any)},
                                         {"image_url", text},
                                         {"detail", text}},
                                        {"type"}));
  // type is optional here, so the short form {"role": "user", "content": "Hi"} is accepted, but a
  // type that is present must be "message". A part such as {"type": "input_file", "file_id": "f1"}
  // fits both ResponseInputFile and the open ResponseContent, which anyOf permits.
  schemas.add(
      "ResponseMessage",
      object(
          {{"type", constant("message")},
           {"id", text},
           {"role", {{"type", "string"}, {"enum", {"user", "system", "assistant", "developer"}}}},
           {"status", text},
           {"content",
            any_of({text, array_of(any_of({ref("ResponseInputFile"), ref("ResponseContent")}))})}},
          {"role", "content"}));
  // arguments is a string, not an object: the call's JSON arguments travel as encoded text, for
  // example "{\"n\":1}". The object is closed, so an unknown member makes the item invalid.
  schemas.add("ResponseFunctionCall", object({{"type", constant("function_call")},
                                              {"id", text},
                                              {"call_id", text},
                                              {"name", text},
                                              {"arguments", text},
                                              {"status", text}},
                                             {"type", "call_id", "name", "arguments"}, true));
  // call_id is required because it ties this output to the function call with the same call_id.
  // The id member belongs to the item itself, is optional and does not replace it.
  schemas.add("ResponseFunctionOutput", object({{"type", constant("function_call_output")},
                                                {"id", text},
                                                {"call_id", text},
                                                {"output", text},
                                                {"status", text}},
                                               {"type", "call_id", "output"}, true));
  // Only type is required, so an item with neither summary nor encrypted_content is valid. Other
  // members are refused, since the object is closed.
  schemas.add("ResponseReasoningItem", object({{"type", constant("reasoning")},
                                               {"id", text},
                                               {"summary", array_of(any)},
                                               {"encrypted_content", text},
                                               {"status", text}},
                                              {"type"}, true));
  // name and parameters sit directly beside type. ToolDefinition, used by ChatRequest, nests them
  // under function instead, so the two tool shapes cannot be exchanged.
  schemas.add("ResponseFunction", object({{"type", constant("function")},
                                          {"name", text},
                                          {"description", nullable(text)},
                                          {"parameters", ref("JsonSchema")},
                                          {"strict", nullable(flag)}},
                                         {"type", "name"}));
  // type is free text and is the sole required member, so the schema does not insist on name or
  // schema for any particular format. Code that needs them has to check for itself.
  schemas.add("ResponseTextFormat", object({{"type", text},
                                            {"name", text},
                                            {"description", text},
                                            {"schema", ref("JsonSchema")},
                                            {"strict", nullable(flag)}},
                                           {"type"}));
  // file_id and file_data are both optional and the schema does not demand one of them. {"type":
  // "input_file"} alone matches, so finding a usable source for the file is not settled by
  // validation.
  schemas.add("ResponseInputFile", object({{"type", constant("input_file")},
                                           {"file_id", text},
                                           {"file_data", text},
                                           {"filename", text}},
                                          {"type"}));
  // The data of one server-sent event of a streamed response, and the event itself.
  schemas.add("ResponseStreamPayload", object({{"type", text},
                                               {"sequence_number", count},
                                               {"response", ref("OpenAIResponse")},
                                               {"item", output_item()},
                                               {"item_id", text},
                                               {"output_index", count},
                                               {"content_index", count},
                                               {"part", ref("ResponseContent")},
                                               {"delta", text},
                                               {"text", text},
                                               {"arguments", text}},
                                              {"type", "sequence_number"}));
  // The event name appears twice, as event and as type inside data. Both are plain text here, so
  // the schema does not enforce that they agree.
  schemas.add("ResponseStreamEvent",
              object({{"event", text}, {"data", ref("ResponseStreamPayload")}}, {"event", "data"}));

  // Used by both AttachmentCapabilities and ModelAttachments. All eight limits are required, so a
  // new limit that is also listed as required must be filled in wherever either of them is
  // produced.
  schemas.add("FileLimits",
              object({{"file_bytes", count},
                      {"input_files", count},
                      {"input_file_bytes", count},
                      {"owner_bytes", count},
                      {"owner_files", count},
                      {"total_bytes", count},
                      {"total_files", count},
                      {"concurrent_uploads", count}},
                     {"file_bytes", "input_files", "input_file_bytes", "owner_bytes", "owner_files",
                      "total_bytes", "total_files", "concurrent_uploads"}));
  schemas.add("AttachmentCapabilities",
              object({{"text", loose},
                      {"images", loose},
                      {"files_api", loose},
                      {"limits", ref("FileLimits")},
                      {"file_url", flag}},
                     {"text", "images", "files_api", "limits", "file_url"}));
  // text and images hold one of the three states or null, whereas the members of the same names in
  // AttachmentCapabilities are objects. The two schemas are not interchangeable although they
  // share limits.
  schemas.add("ModelAttachments",
              object({{"text", nullable(state)},
                      {"images", nullable(state)},
                      {"requires_image_count_qualification", flag},
                      {"limits", ref("FileLimits")}},
                     {"text", "images", "requires_image_count_qualification", "limits"}));
  // The body of a job in the format its `api` names.
  schemas.add("InferenceRequest", any_of({ref("ChatRequest"), ref("ResponsesRequest"),
                                          ref("ResponseInputTokensRequest")}));
}

}  // namespace

void add_answer_schemas(SchemaSet& schemas) {
  // Both levels are closed, and code is the one required member of the inner object. {"error":
  // {"code": "busy"}} matches; adding "details" inside it, or a second member beside error, does
  // not.
  schemas.add(
      "Error",
      object({{"error",
               object({{"code", text}, {"message", text}, {"type", text}, {"canonical_url", text}},
                      {"code"}, true)}},
             {"error"}, true));
  schemas.add("Health", object({{"status", text}, {"version", text}}, {"status", "version"}));
  schemas.add("Resident", loose);
  schemas.add("TlsStatus", object({{"enabled", flag},
                                   {"active", flag},
                                   {"domain", nullable(text)},
                                   {"last_error", nullable(text)},
                                   {"canonical_url", nullable(text)},
                                   {"pending", flag},
                                   {"mode", nullable(text)}},
                                  {"enabled", "active", "pending"}));
  // Each member is also in the required list, so a client can read the whole status without
  // testing for keys. When adding a field, decide whether it belongs in both lists; resident and
  // default_model show how to state that there is nothing to report.
  schemas.add("Status",
              object({{"name", text},
                      {"version", text},
                      {"platform", text},
                      {"architecture", text},
                      {"access", text},
                      {"port", count},
                      {"default_model", nullable(text)},
                      {"resident", nullable(ref("Resident"))},
                      {"engine_busy", flag},
                      {"maintenance", flag},
                      {"component_storage_busy", flag},
                      {"queue", count},
                      {"queued_requests", count},
                      {"inference_ready", flag},
                      {"restart_required", flag},
                      {"tls", ref("TlsStatus")},
                      {"admin_password_enabled", flag},
                      {"require_client_keys", flag}},
                     {"name", "version", "platform", "architecture", "access", "port",
                      "default_model", "resident", "engine_busy", "maintenance",
                      "component_storage_busy", "queue", "queued_requests", "inference_ready",
                      "restart_required", "tls", "admin_password_enabled", "require_client_keys"}));
  schemas.add("Capabilities", object({{"api_version", text},
                                      {"openai_subset", array_of(text)},
                                      {"features", array_of(text)},
                                      {"attachments", ref("AttachmentCapabilities")}},
                                     {"api_version", "openai_subset", "features"}));
  schemas.add("Accelerator", loose);
  // cpu, threads and memory_bytes may be missing, while runtime must be present and may be null.
  // An absent thread count should therefore not be read as zero.
  schemas.add("Hardware", object({{"os", text},
                                  {"architecture", text},
                                  {"cpu", text},
                                  {"threads", count},
                                  {"memory_bytes", count},
                                  {"accelerators", array_of(ref("Accelerator"))},
                                  {"backends", array_of(loose)},
                                  {"runtime", nullable(loose)},
                                  {"model_recommendation", loose}},
                                 {"os", "architecture", "accelerators", "backends", "runtime"}));
  schemas.add("ResourceHistory", object({{"from", count},
                                         {"to", count},
                                         {"collection_seconds", count},
                                         {"aggregation_seconds", count},
                                         {"retention_seconds", count},
                                         {"storage_limit_bytes", count},
                                         {"engine_collection", text},
                                         {"error", nullable(text)},
                                         {"points", array_of(loose)}},
                                        {"from", "to", "points"}));
  // Uses number because a rate can be fractional: 12.5 would fail count. Both members are
  // required, with null standing for no value.
  schemas.add("Generation",
              object({{"tokens_per_second", nullable(number)}, {"phase", nullable(text)}},
                     {"tokens_per_second", "phase"}));
  // Closed and fully required, so the answer has exactly these five members. Any new member has to
  // be added here before the server sends it.
  schemas.add("SecurityStatus",
              object({{"revision", count},
                      {"admin_password_enabled", flag},
                      {"administrator_authenticated", flag},
                      {"admin_username", nullable(text)},
                      {"require_client_keys", flag}},
                     {"revision", "admin_password_enabled", "administrator_authenticated",
                      "admin_username", "require_client_keys"},
                     true));
  schemas.add("ComponentStorageLocation",
              object({{"id", text}, {"name", text}, {"kind", text}, {"directory", text}},
                     {"id", "kind", "directory"}));
  schemas.add("ComponentStorage", object({{"revision", count},
                                          {"root", text},
                                          {"default_root", text},
                                          {"data_root", text},
                                          {"locations", array_of(ref("ComponentStorageLocation"))},
                                          {"migrating", flag},
                                          {"recovery_pending", flag}},
                                         {"revision", "root", "locations"}));
  schemas.add("Client", loose);
  schemas.add("Clients", object({{"data", array_of(ref("Client"))}}, {"data"}));
  schemas.add("Installed", object({{"data", array_of(loose)},
                                   {"profiles", loose},
                                   {"effective_profiles", loose},
                                   {"default_model", nullable(text)}},
                                  {"data", "profiles", "effective_profiles", "default_model"}));
  schemas.add("Operations", object({{"data", array_of(ref("Operation"))}}, {"data"}));
  schemas.add("JobCounts", object({{"active", count}, {"history", count}}, {"active", "history"}));
  // Entries follow QueueJob, so each carries result_info and timings besides the job's metadata.
  // The result itself is not among the members described there; it has its place in Job.
  schemas.add("Jobs", object({{"data", array_of(ref("QueueJob"))},
                              {"maintenance", flag},
                              {"counts", ref("JobCounts")},
                              {"truncated", flag}},
                             {"data", "maintenance", "counts", "truncated"}));
  schemas.add("OpenAiModels",
              object({{"object", text}, {"data", array_of(loose)}}, {"object", "data"}));
  schemas.add("InferenceModels", object({{"data", array_of(ref("InferenceModel"))},
                                         {"discovery_loads_model", flag},
                                         {"discovery_proves_inference", flag}},
                                        {"data"}));
  // pending and transaction are required but nullable, so null is the way to say that there is
  // none. unavailable_reason can be null or missing altogether, and readers should treat both
  // alike.
  schemas.add("UpdateStatus", object({{"platform", text},
                                      {"pending", nullable(ref("PendingUpdate"))},
                                      {"transaction", nullable(ref("UpdateTransaction"))},
                                      {"unavailable_reason", nullable(text)}},
                                     {"platform", "pending", "transaction"}));
  // This and the next few schemas describe small acknowledgements. The ones with a flag fix its
  // type but not its value, so {"accepted": false} matches as well as true.
  schemas.add("OperationReference", object({{"id", text}}, {"id"}));
  schemas.add("ComponentStorageOperation", object({{"id", text}}, {"id"}));
  schemas.add("AcceptedAction", object({{"accepted", flag}}, {"accepted"}));
  schemas.add("Revoked", object({{"revoked", flag}}, {"revoked"}));
  schemas.add("Removed", object({{"removed", flag}}, {"removed"}));
  schemas.add("Unloaded", object({{"unloaded", flag}}, {"unloaded"}));
  schemas.add("LogoutResponse", object({{"logged_out", flag}}, {"logged_out"}));
  // All three members are required and none may be null, so each successful login has to supply
  // both csrf and token, with an expiry given as an integer.
  schemas.add("LoginResponse", object({{"csrf", text}, {"token", text}, {"expires_at", count}},
                                      {"csrf", "token", "expires_at"}));
  schemas.add("PasswordResponse", object({{"revision", count},
                                          {"admin_password_enabled", flag},
                                          {"admin_username", nullable(text)}},
                                         {"revision", "admin_password_enabled"}));
  schemas.add("CreatedClient", object({{"id", text}, {"key", text}}, {"id", "key"}));
  schemas.add("Client", object({{"id", text},
                                {"name", text},
                                {"scopes", array_of(text)},
                                {"created_at", count},
                                {"revoked", flag},
                                {"preferred_model", nullable(text)}},
                               {"id", "name", "scopes"}));
  schemas.add("SavedSettings",
              object({{"settings", ref("Settings")}, {"listener_change", text}}, {"settings"}));
  // Wraps the profile instead of returning it bare, which leaves room for notes on when it takes
  // effect. Those notes are optional; only profile can be relied on.
  schemas.add("SavedProfile", object({{"profile", ref("Profile")},
                                      {"applies_to", text},
                                      {"pending_jobs_keep_profile", flag}},
                                     {"profile"}));
  schemas.add(
      "ModelProfile",
      object({{"profile", ref("Profile")}, {"model", nullable(loose)}, {"engine", nullable(loose)}},
             {"profile"}));
  schemas.add("CatalogResponse",
              object({{"catalog", ref("Catalog")}, {"platform", text}, {"architecture", text}},
                     {"catalog"}));
  schemas.add("RefreshedCatalog", object({{"catalog", ref("Catalog")}}, {"catalog"}));
  // Only offer and can_install are certain. Sizes, capacity and plan_token may be absent, and the
  // schema does not link them to can_install, so a client must test for plan_token even when
  // can_install is true.
  schemas.add("InstallationPreview", object({{"offer", ref("Offer")},
                                             {"model", nullable(loose)},
                                             {"engine", nullable(loose)},
                                             {"engines", array_of(loose)},
                                             {"engine_reused", flag},
                                             {"model_download_bytes", count},
                                             {"engine_download_bytes", count},
                                             {"total_download_bytes", count},
                                             {"can_install", flag},
                                             {"reason", nullable(text)},
                                             {"plan_token", nullable(text)},
                                             {"capacity", nullable(ref("InstallationCapacity"))}},
                                            {"offer", "can_install"}));
  // Unlike InstallationPreview, plan_token is required here and cannot be null, and revision must
  // accompany it. This holds when can_move is false too.
  schemas.add("ComponentStoragePlan", object({{"root", text},
                                              {"components", count},
                                              {"moving_components", count},
                                              {"bytes", count},
                                              {"available_bytes", count},
                                              {"can_move", flag},
                                              {"revision", count},
                                              {"plan_token", text}},
                                             {"root", "can_move", "revision", "plan_token"}));
  schemas.add("BackendAvailability", object({{"model", text},
                                             {"engine", nullable(text)},
                                             {"pair_compatible", flag},
                                             {"backends", array_of(loose)},
                                             {"checked_at", count},
                                             {"resident", nullable(loose)}},
                                            {"model", "backends"}));
  schemas.add("NetworkDiagnostic",
              object({{"checked_at", count},
                      {"expires_at", count},
                      {"configuration_id", text},
                      {"blocking", flag},
                      {"checks", array_of(loose)}},
                     {"checked_at", "expires_at", "configuration_id", "checks"}));
  // program and arguments are separate, with one array entry for each argument, so an argument
  // containing spaces needs no quoting inside the schema's value. Both are required.
  schemas.add("FirewallPlan", object({{"id", text},
                                      {"expires_at", count},
                                      {"target", ref("FirewallTarget")},
                                      {"profiles", array_of(text)},
                                      {"scope", text},
                                      {"program", text},
                                      {"arguments", array_of(text)},
                                      {"requires_local_administrator", flag},
                                      {"execution", text}},
                                     {"id", "expires_at", "target", "program", "arguments"}));
  // can_select is a boolean but writable is text, so "writable": true does not match. Clients must
  // compare the string and not use it as a truth value.
  schemas.add("ServerFolder", object({{"path", text},
                                      {"name", text},
                                      {"can_select", flag},
                                      {"writable", text},
                                      {"volume", loose}},
                                     {"path", "name", "can_select", "writable"}));
  // current is required and may be null, for instance when no single folder is being shown; parent
  // may be null or missing. roots and folders each have their own truncation flag, because either
  // list can be cut short independently.
  schemas.add("ServerFolders", object({{"server", text},
                                       {"platform", text},
                                       {"roots", array_of(ref("ServerFolder"))},
                                       {"roots_truncated", flag},
                                       {"current", nullable(ref("ServerFolder"))},
                                       {"parent", nullable(text)},
                                       {"ancestors", array_of(ref("ServerFolder"))},
                                       {"folders", array_of(ref("ServerFolder"))},
                                       {"truncated", flag},
                                       {"read_only", flag}},
                                      {"roots", "current", "folders"}));
  schemas.add("CreatedServerFolder",
              object({{"created", ref("ServerFolder")}, {"storage_changed", flag}},
                     {"created", "storage_changed"}));
  // job refers to JobMetadata, not QueueJob, so result_info and timings are not promised here.
  // result must be present, and null is one of its valid values.
  schemas.add("Job",
              object({{"job", ref("JobMetadata")}, {"result", job_result()}}, {"job", "result"}));
  // links is optional, and so are self and events within it, so a client must be able to go on
  // from id alone.
  schemas.add("Accepted", object({{"id", text},
                                  {"status", text},
                                  {"receipt", text},
                                  {"model_fingerprint", text},
                                  {"context", count},
                                  {"links", object({{"self", text}, {"events", text}})}},
                                 {"id", "status", "receipt"}));
  // expires_at is left out of the required list and is nullable as well, so a file without an
  // expiry may be sent either way. status is optional too.
  schemas.add("OpenAIFile", object({{"id", text},
                                    {"object", text},
                                    {"filename", text},
                                    {"bytes", count},
                                    {"created_at", count},
                                    {"expires_at", nullable(count)},
                                    {"purpose", text},
                                    {"status", text}},
                                   {"id", "object", "filename", "bytes", "created_at", "purpose"}));
  schemas.add("DeletedOpenAIFile", object({{"id", text}, {"object", text}, {"deleted", flag}},
                                          {"id", "object", "deleted"}));
  // Each number is checked on its own; the schema cannot express that total_tokens is the sum of
  // the others. ResponsesUsage holds the same kind of figures under the names input_tokens and
  // output_tokens, so the two must not be mixed up.
  schemas.add(
      "Usage",
      object({{"completion_tokens", count}, {"prompt_tokens", count}, {"total_tokens", count}},
             {"completion_tokens", "prompt_tokens", "total_tokens"}));
  schemas.add("Timings", loose);
  // usage may be left out but not sent as null, because Usage describes an object. CompletionChunk
  // differs: there "usage": null is valid.
  schemas.add("Completion",
              object({{"id", text},
                      {"object", text},
                      {"created", count},
                      {"model", text},
                      {"choices", array_of(object({{"index", count},
                                                   {"message", ref("AssistantMessage")},
                                                   {"finish_reason", nullable(text)}},
                                                  {"index", "message"}))},
                      {"usage", ref("Usage")},
                      {"timings", ref("Timings")}},
                     {"id", "object", "created", "model", "choices"}));
  // usage is nullable and optional, so a response that has not finished can be described before
  // its token counts exist. ResponseStreamPayload embeds this schema as its response, so a change
  // here affects stream events as well.
  schemas.add("OpenAIResponse",
              object({{"id", text},
                      {"object", text},
                      {"created_at", count},
                      {"status", text},
                      {"model", text},
                      {"output", array_of(output_item())},
                      {"usage", nullable(ref("ResponsesUsage"))}},
                     {"id", "object", "created_at", "status", "model", "output"}));
  schemas.add("ResponseInputTokens",
              object({{"object", text}, {"input_tokens", count}}, {"object", "input_tokens"}));
  schemas.add("Releases", object({{"data", array_of(loose)},
                                  {"installed_version", text},
                                  {"channel", text},
                                  {"can_apply", flag},
                                  {"platform", text},
                                  {"unavailable_reason", nullable(text)}},
                                 {"data", "installed_version"}));
  schemas.add("UpdateTransaction", object({{"id", text},
                                           {"previous_version", nullable(text)},
                                           {"version", text},
                                           {"channel", text},
                                           {"phase", text},
                                           {"error", nullable(text)},
                                           {"bytes", count},
                                           {"total", count}},
                                          {"id", "version", "phase"}));
  // transaction is a plain string in this schema, not an UpdateTransaction object as it is in
  // UpdateStatus.
  schemas.add("UpdateOperationResult",
              object({{"operation", text}, {"transaction", text}}, {"operation", "transaction"}));
  schemas.add("Part", object({{"type", text}, {"text", text}, {"image_url", any}}, {"type"}));
  schemas.add("ToolCall", object({{"id", text},
                                  {"type", text},
                                  {"function", object({{"name", text}, {"arguments", text}})}},
                                 {"type", "function"}));
  // content may be text, a list of parts, null or absent, since a message that carries only
  // tool_calls has no text of its own. role is free text, unlike in ResponseMessage, where an enum
  // limits it.
  schemas.add(
      "Message",
      object({{"role", text},
              {"content",
               {{"anyOf", JsonValue::array({text, array_of(ref("Part")), {{"type", "null"}}})}}},
              {"tool_calls", array_of(ref("ToolCall"))},
              {"tool_call_id", text}},
             {"role"}));
  schemas.add("AssistantMessage", object({{"role", text},
                                          {"content", nullable(text)},
                                          {"reasoning_content", nullable(text)},
                                          {"tool_calls", array_of(ref("ToolCall"))}},
                                         {"role"}));
  // Both types are listed because true and false are themselves valid JSON Schemas: true accepts
  // everything and false nothing. The content of an object schema is not examined here.
  schemas.add("JsonSchema", {{"type", JsonValue::array({"object", "boolean"})}});
  // Only the function's name is required inside the nested object. strict must be a boolean if
  // present, whereas ResponseFunction also accepts null for it.
  schemas.add("ToolDefinition", object({{"type", text},
                                        {"function", object({{"name", text},
                                                             {"description", text},
                                                             {"parameters", ref("JsonSchema")},
                                                             {"strict", flag}},
                                                            {"name"})}},
                                       {"type", "function"}));
  // The object is open, so settings not listed here, such as temperature, still pass the schema.
  // messages must be present, but an empty array satisfies it.
  schemas.add("ChatRequest", object({{"model", text},
                                     {"messages", array_of(ref("Message"))},
                                     {"stream", flag},
                                     {"max_tokens", count},
                                     {"tools", array_of(ref("ToolDefinition"))}},
                                    {"messages"}));
  // Nothing is required because a stream sends a message in pieces. tool_calls uses loose instead
  // of ToolCall for the same reason: a later piece may bring only more argument text, and ToolCall
  // would reject it for lacking type.
  schemas.add("CompletionDelta", object({{"role", text},
                                         {"content", nullable(text)},
                                         {"reasoning_content", nullable(text)},
                                         {"tool_calls", array_of(loose)}}));
  // created and model are optional here though Completion requires them. choices must be present
  // but may be empty, which suits a closing chunk that carries only usage.
  schemas.add("CompletionChunk",
              object({{"id", text},
                      {"object", text},
                      {"created", count},
                      {"model", text},
                      {"choices", array_of(object({{"index", count},
                                                   {"delta", ref("CompletionDelta")},
                                                   {"finish_reason", nullable(text)}},
                                                  {"index", "delta"}))},
                      {"usage", nullable(ref("Usage"))}},
                     {"id", "object", "choices"}));
  schemas.add("ResponsesUsage",
              object({{"input_tokens", count}, {"output_tokens", count}, {"total_tokens", count}},
                     {"input_tokens", "output_tokens", "total_tokens"}));
  schemas.add("InferenceIdentity", object({{"id", text},
                                           {"version", nullable(text)},
                                           {"sha256", text},
                                           {"llm", nullable(text)},
                                           {"quantization", nullable(text)}},
                                          {"id", "sha256"}));
  // Only id, identity and can_submit are certain. reason is optional and nullable, so a client
  // cannot count on an explanation when can_submit is false.
  schemas.add("InferenceModel", object({{"id", text},
                                        {"identity", ref("InferenceIdentity")},
                                        {"capabilities", loose},
                                        {"qualification", nullable(ref("CapabilityKnowledge"))},
                                        {"attachments", ref("ModelAttachments")},
                                        {"engine", nullable(loose)},
                                        {"can_submit", flag},
                                        {"reason", nullable(text)},
                                        {"model_fingerprint", nullable(text)}},
                                       {"id", "identity", "can_submit"}));
  // Adds schemas whose names are already used above, such as QueueJob in Jobs,
  // AttachmentCapabilities in Capabilities and CapabilityKnowledge in InferenceModel, and others
  // needed by the two requests below. Dropping this call would leave those references without a
  // target.
  add_inference_schemas(schemas);
  // No member is required, so even {} matches; a check that input or model is present has to be
  // made elsewhere. text is an object holding the output format, not a string.
  schemas.add("ResponsesRequest", object({{"model", text},
                                          {"input", response_input()},
                                          {"tools", array_of(ref("ResponseFunction"))},
                                          {"text", object({{"format", ref("ResponseTextFormat")}})},
                                          {"stream", flag}}));
  // Has the members of ResponsesRequest except stream. Both are open and require nothing, so
  // {"model": "m", "input": "Hi"} fits either one, and InferenceRequest can list both only because
  // it uses anyOf.
  schemas.add("ResponseInputTokensRequest",
              object({{"model", text},
                      {"input", response_input()},
                      {"tools", array_of(ref("ResponseFunction"))},
                      {"text", object({{"format", ref("ResponseTextFormat")}})}}));
  // file is described as a string with a media type because OpenAPI 3.1 expresses binary content
  // that way. Both the file and its purpose must be given.
  schemas.add(
      "OpenAIFileCreate",
      object({{"purpose", text},
              {"file", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}},
             {"purpose", "file"}));
}

}  // namespace korvel::server::startup
