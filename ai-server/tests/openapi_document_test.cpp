/*
 * Checks the server's OpenAPI document against tables of operations, parameter counts and schema
 * names written out here. The operation table is compared both with the rows the server mounts and
 * with the paths in the generated document, so a route changed on one side alone fails. Other
 * tests walk the same document to check credentials, error answers, request bodies and the
 * references between schemas. The last one compares the generated text with the copy embedded in
 * the program. Each test gets its own document, so none depends on another having run.
 */
#include "korvel/server/startup/openapi_document.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/server/console/openapi_document.hpp"
#include "korvel/server/startup/routes.hpp"

namespace korvel::server::startup {
namespace {

using base::json::JsonValue;

// Rows are turned into tuples in a set before they are compared, so their order in the table is
// free. The method is in lower case because that is how the document keys its operations.
struct Row {
  std::string method;
  std::string path;
  std::string operation_id;
  std::string scope;  // as published
};

// The API's operations with the scope each publishes.
const std::vector<Row> kRows = {
    {"get", "/health", "health", "public"},
    {"get", "/api/v1/status", "status", "read"},
    {"get", "/api/v1/capabilities", "capabilities", "inference"},
    {"get", "/api/v1/inference/models", "inferenceModels", "inference"},
    {"get", "/api/v1/hardware", "hardware", "read"},
    {"get", "/api/v1/hardware/history", "resourceHistory", "read"},
    {"post", "/api/v1/network/diagnostics", "networkDiagnostics", "admin"},
    {"post", "/api/v1/network/firewall-plan", "firewallPlan", "admin"},
    {"get", "/api/v1/models/{id}/backends", "backendAvailability", "read"},
    {"get", "/api/v1/generation", "generation", "read"},
    {"get", "/api/v1/settings", "settings", "admin"},
    {"put", "/api/v1/settings", "saveSettings", "admin"},
    {"get", "/api/v1/security", "securityStatus", "public"},
    {"post", "/api/v1/component-storage/recover", "recoverComponentStorage", "admin"},
    {"get", "/api/v1/component-storage", "componentStorage", "admin"},
    {"put", "/api/v1/component-storage", "changeComponentStorage", "admin"},
    {"post", "/api/v1/component-storage/preview", "previewComponentStorage", "admin"},
    {"post", "/api/v1/security/login", "login", "public"},
    {"post", "/api/v1/component-storage/folders", "serverFolders", "admin"},
    {"post", "/api/v1/component-storage/folders/create", "createServerFolder", "admin"},
    {"post", "/api/v1/security/logout", "logout", "public"},
    {"put", "/api/v1/security/password", "setPassword", "admin"},
    {"get", "/api/v1/clients", "clients", "admin"},
    {"post", "/api/v1/clients", "createClient", "admin"},
    {"delete", "/api/v1/clients/{id}", "revokeClient", "admin"},
    {"get", "/api/v1/installed", "installed", "read"},
    {"delete", "/api/v1/installed/{id}", "removeComponent", "download"},
    {"get", "/api/v1/models/{id}/profile", "profile", "read"},
    {"put", "/api/v1/models/{id}/profile", "saveProfile", "configure"},
    {"post", "/api/v1/engine/unload", "unload", "configure"},
    {"post", "/api/v1/models/{id}/calibration", "calibrateGpuLayers", "configure"},
    {"get", "/api/v1/catalog", "catalog", "read"},
    {"post", "/api/v1/catalog/refresh", "refreshCatalog", "read"},
    {"post", "/api/v1/installations", "install", "download"},
    {"post", "/api/v1/installations/preview", "previewInstallation", "download"},
    {"get", "/api/v1/operations", "operations", "read"},
    {"delete", "/api/v1/operations/{id}", "cancelOperation", "download"},
    {"put", "/api/v1/tls", "changeTls", "admin"},
    {"get", "/api/v1/releases", "releases", "admin"},
    {"get", "/api/v1/updates", "updateStatus", "admin"},
    {"post", "/api/v1/updates", "requestUpdate", "admin"},
    {"delete", "/api/v1/updates/{id}", "cancelUpdate", "admin"},
    {"get", "/api/v1/jobs", "jobs", "admin"},
    {"post", "/api/v1/jobs", "submitJob", "inference"},
    {"get", "/api/v1/jobs/{id}", "job", "inference"},
    {"delete", "/api/v1/jobs/{id}", "cancelJob", "inference"},
    {"get", "/api/v1/jobs/{id}/events", "jobEvents", "inference"},
    {"delete", "/api/v1/admin/jobs/{id}", "cancelJobAsAdmin", "admin"},
    {"get", "/v1/models", "openaiModels", "inference"},
    {"post", "/v1/files", "createOpenAIFile", "inference"},
    {"get", "/v1/files/{id}", "retrieveOpenAIFile", "inference"},
    {"delete", "/v1/files/{id}", "deleteOpenAIFile", "inference"},
    {"post", "/v1/chat/completions", "chatCompletions", "inference"},
    {"post", "/v1/responses", "createResponse", "inference"},
    {"post", "/v1/responses/input_tokens", "countResponseInputTokens", "inference"},
};

// Lowers the verb's name by shifting each letter from the 'A' range to the 'a' range: 'G' is 71,
// and 71 - 65 + 97 = 103 is 'g'. The shift is applied without a test, so it holds only for names
// made of capital letters, such as GET, POST, PUT and DELETE.
std::string method_name(boost::beast::http::verb method) {
  std::string name(boost::beast::http::to_string(method));
  for (char& c : name)
    c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// Every operation of the document: method, path, operationId, x-required-scope.
std::set<std::tuple<std::string, std::string, std::string, std::string>> operations_of(
    const JsonValue& document) {
  std::set<std::tuple<std::string, std::string, std::string, std::string>> out;
  // Each member of a path item is taken to be an operation. A member shared by the whole path,
  // such as a common "parameters" list, would be read as a method and has no operationId.
  for (const auto& [path, item] : document.at("paths").items()) {
    for (const auto& [method, operation] : item.items())
      out.emplace(method, path, operation.at("operationId").get<std::string>(),
                  operation.at("x-required-scope").get<std::string>());
  }
  return out;
}

// One table is the expected value for both sides: the rows the server mounts and the document
// built for them. A new route needs its row here and new values for the two counts below.
TEST(OpenapiDocument, ItsOperationsAreTheMountedRowsWithTheirPublishedScopes) {
  std::set<std::tuple<std::string, std::string, std::string, std::string>> expected;
  for (const Row& row : kRows)
    expected.emplace(row.method, row.path, row.operation_id, row.scope);
  // A set swallows equal entries, so the count shows that no row of the table was written twice.
  ASSERT_EQ(expected.size(), 55u);

  // api_operations needs a schema set to work with; only the rows it returns are examined here.
  base::json::SchemaSet schemas;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> mounted;
  // The mounted rows carry a Beast verb, which method_name brings to the lower-case form used in
  // the table.
  for (const ApiOperation& row : api_operations(schemas))
    mounted.emplace(method_name(row.method), std::string(row.path), std::string(row.operation_id),
                    std::string(row.published_scope));
  EXPECT_EQ(mounted, expected);

  const JsonValue document = openapi_document();
  EXPECT_EQ(operations_of(document), expected);
  // There are fewer paths than operations because eight paths carry two methods each, such as get
  // and put on /api/v1/settings: 55 - 8 = 47.
  EXPECT_EQ(document.at("paths").size(), 47u);
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  // The version is fixed here as well, so raising it in the document means changing this line.
  EXPECT_EQ(document.at("info").at("version"), "1.0.4");
}

TEST(OpenapiDocument, CredentialsParametersAndAnswersFollowEachOperation) {
  const JsonValue document = openapi_document();
  // Counts uses by place and name, such as "path id". A key seen for the first time starts at
  // zero.
  std::map<std::string, int> parameter_uses;
  for (const auto& [path, item] : document.at("paths").items()) {
    for (const auto& [method, operation] : item.items()) {
      const std::string id = operation.at("operationId");
      // The loop runs over all operations, so a failure has to name the one it belongs to.
      SCOPED_TRACE(id);
      EXPECT_EQ(operation.at("summary"), id);
      EXPECT_FALSE(operation.at("description").get<std::string>().empty());
      const JsonValue& security = operation.at("security");
      // In OpenAPI the entries of a security list are alternatives. An empty list asks for no
      // credentials, and an empty object among the entries admits a request without any. The file
      // routes accept a bearer key alone, so their list has neither the empty object nor the admin
      // session.
      if (operation.at("x-required-scope") == "public") {
        EXPECT_EQ(security, JsonValue::array());
      } else if (path.starts_with("/v1/files")) {
        EXPECT_EQ(security, JsonValue::parse(R"([{"BearerAuth":[]}])"));
      } else {
        EXPECT_EQ(security, JsonValue::parse(R"([{},{"BearerAuth":[]},{"AdminSession":[]}])"));
      }
      for (const JsonValue& parameter : operation.at("parameters"))
        ++parameter_uses[parameter.at("in").get<std::string>() + " " +
                         parameter.at("name").get<std::string>()];
      const JsonValue& responses = operation.at("responses");
      // The fourteen error statuses checked below are part of each operation, which leaves one
      // other answer: 14 + 1 = 15. changeTls has two others, hence 16.
      EXPECT_EQ(responses.size(), id == "changeTls" ? 16u : 15u);
      // Errors share one schema, whatever the operation or status, so a client can read them all
      // in the same way.
      for (const char* status : {"400", "401", "403", "404", "405", "409", "410", "413", "415",
                                 "422", "429", "500", "503", "507"})
        EXPECT_EQ(responses.at(status).at("content").at("application/json").at("schema"),
                  JsonValue::parse(R"({"$ref":"#/components/schemas/Error"})"))
            << status;
    }
  }
  // The counts are totals over the whole document. "path id" is 14 because fourteen rows of the
  // operation table have {id} in their path. The maps are compared whole, so a parameter under a
  // new name fails just as a changed count does.
  const std::map<std::string, int> expected_uses = {
      {"path id", 14},
      {"header X-CSRF-Token", 30},
      {"header Idempotency-Key", 4},
      {"header X-Korvel-Model-Fingerprint", 3},
      {"header X-Job-Receipt", 3},
      {"header Last-Event-ID", 1},
      {"query model", 1},
      {"query context_window", 1},
      {"query engine", 1},
  };
  EXPECT_EQ(parameter_uses, expected_uses);
}

// Collects every "$ref" of `value`.
void collect_references(const JsonValue& value, std::set<std::string>& out) {
  // Walks objects and arrays to their full depth; other values end the recursion. A reference used
  // many times is kept once, since the result is a set.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // The value under this key has to be a string. A schema that had a property actually named
      // "$ref" would not fit this walk.
      if (key == "$ref") out.insert(member.get<std::string>());
      collect_references(member, out);
    }
  } else if (value.is_array()) {
    for (const JsonValue& element : value)
      collect_references(element, out);
  }
}

// A reference that leads to no schema would leave clients generated from the document with an
// unknown type. The bodies are checked by example, for routes that take JSON, a file upload or
// nothing.
TEST(OpenapiDocument, BodiesComeFromTheRecordsAndEveryReferenceResolves) {
  const JsonValue document = openapi_document();
  // This refers into `document`, which therefore has to stay a named local for as long as the
  // schemas are used.
  const JsonValue& schemas = document.at("components").at("schemas");
  std::set<std::string> references;
  collect_references(document, references);
  for (const std::string& reference : references) {
    // The prefix is 21 characters long, so substr(21) below leaves the bare name:
    // "#/components/schemas/Error" gives "Error". Any other form of reference must stop the test
    // before it is cut at that place.
    ASSERT_TRUE(reference.starts_with("#/components/schemas/")) << reference;
    EXPECT_TRUE(schemas.contains(reference.substr(21))) << reference;
  }

  // Works only for operations with a JSON body; the upload route and routes without a body are
  // checked separately below.
  const auto body_of = [&](const char* path, const char* method) {
    return document.at("paths")
        .at(path)
        .at(method)
        .at("requestBody")
        .at("content")
        .at("application/json")
        .at("schema");
  };
  EXPECT_EQ(body_of("/api/v1/component-storage/folders", "post"),
            JsonValue::parse(R"({"$ref":"#/components/schemas/ServerFolderBrowse"})"));
  EXPECT_EQ(body_of("/api/v1/component-storage/folders/create", "post"),
            JsonValue::parse(R"({"$ref":"#/components/schemas/ServerFolderCreate"})"));
  // The whole schema is compared, so the lack of a "required" list counts too: path may be left
  // out or be null. ServerFolderCreate below differs in that it requires both of its members.
  EXPECT_EQ(schemas.at("ServerFolderBrowse"), JsonValue::parse(R"({
    "type": "object",
    "properties": {"path": {"anyOf": [{"type": "string"}, {"type": "null"}]}},
    "additionalProperties": false})"));
  // This is an array, so the order of the names matters.
  EXPECT_EQ(schemas.at("ServerFolderCreate").at("required"),
            JsonValue::parse(R"(["parent", "name"])"));
  // The two names are the accepted spellings of the access setting, published as an enumeration
  // and not as free text.
  EXPECT_EQ(schemas.at("Settings").at("properties").at("access"),
            JsonValue::parse(R"({"type": "string", "enum": ["local", "network"]})"));
  // Routes that read their body themselves still document it.
  EXPECT_EQ(body_of("/v1/chat/completions", "post"),
            JsonValue::parse(R"({"$ref":"#/components/schemas/ChatRequest"})"));
  // The upload is described as a multipart form and not as JSON, so the check looks for the media
  // type itself.
  EXPECT_TRUE(document.at("paths")
                  .at("/v1/files")
                  .at("post")
                  .at("requestBody")
                  .at("content")
                  .contains("multipart/form-data"));
  // An operation that takes no body leaves the member out altogether.
  EXPECT_FALSE(document.at("paths").at("/api/v1/status").at("get").contains("requestBody"));
}

// The comparison works both ways: a schema that disappears fails, and so does one that is newly
// published. Adding a schema therefore means adding its name here and raising the count.
TEST(OpenapiDocument, PublishesEveryNamedSchemaAndNoOther) {
  const std::set<std::string> published = {
      "NetworkDiagnosticRequest",
      "ServerFolderBrowse",
      "ServerFolderCreate",
      "FirewallTarget",
      "FirewallPlanRequest",
      "ComponentStorageLocation",
      "ComponentStorage",
      "ComponentStoragePreview",
      "ComponentStoragePlan",
      "ComponentStorageChange",
      "ComponentStorageOperation",
      "Error",
      "Part",
      "Message",
      "ChatRequest",
      "Submission",
      "Accepted",
      "GpuLayers",
      "GpuSettings",
      "Profile",
      "Settings",
      "Login",
      "Password",
      "NewClient",
      "OfferReference",
      "UpdateReference",
      "InstallationPreview",
      "Accelerator",
      "Hardware",
      "TlsConfig",
      "TlsChange",
      "ServerFolder",
      "ServerFolders",
      "CreatedServerFolder",
      "ResourceHistory",
      "NetworkDiagnostic",
      "FirewallPlan",
      "Health",
      "Resident",
      "TlsStatus",
      "Status",
      "Capabilities",
      "SecurityStatus",
      "LoginResponse",
      "LogoutResponse",
      "PasswordResponse",
      "Client",
      "Clients",
      "CreatedClient",
      "Revoked",
      "Removed",
      "Unloaded",
      "AcceptedAction",
      "OperationReference",
      "Artifact",
      "ModelInfo",
      "Offer",
      "Catalog",
      "CatalogResponse",
      "RefreshedCatalog",
      "Installed",
      "ModelProfile",
      "SavedProfile",
      "SavedSettings",
      "CountResult",
      "Usage",
      "Timings",
      "ToolCall",
      "AssistantMessage",
      "Completion",
      "CompletionDelta",
      "CompletionChunk",
      "StreamResult",
      "JobMetadata",
      "Jobs",
      "Job",
      "OpenAiModels",
      "CalibrationProgress",
      "CalibrationResult",
      "StorageResult",
      "UpdateOperationResult",
      "Operation",
      "Operations",
      "PendingUpdate",
      "UpdateTransaction",
      "UpdateStatus",
      "Releases",
      "ClientMetadataInput",
      "ClientProvenance",
      "Execution",
      "InferenceIdentity",
      "CapabilityKnowledge",
      "InferenceModel",
      "InferenceModels",
      "QueueJob",
      "BackendAvailability",
      "CapacityLocation",
      "CapacityVolume",
      "InstallationCapacity",
      "ResponseContent",
      "ResponseMessage",
      "ResponseFunctionCall",
      "ResponseFunctionOutput",
      "ResponseReasoningItem",
      "ResponseFunction",
      "ResponseTextFormat",
      "ResponsesRequest",
      "ResponsesUsage",
      "OpenAIResponse",
      "ResponseInputTokensRequest",
      "ResponseInputTokens",
      "FileLimits",
      "AttachmentCapabilities",
      "ModelAttachments",
      "OpenAIFile",
      "DeletedOpenAIFile",
      "OpenAIFileCreate",
      "ResponseInputFile",
      "ResponseStreamPayload",
      "ResponseStreamEvent",
      "JsonSchema",
      "ToolDefinition",
      "InferenceRequest",
  };
  // As with the operation table, the size shows that no name in the list is repeated.
  ASSERT_EQ(published.size(), 123u);
  // Beside them, only the answer of the generation route and the job counts it names.
  std::set<std::string> expected = published;
  expected.insert({"Generation", "JobCounts"});
  std::set<std::string> names;
  const JsonValue document = openapi_document();
  // Only the names matter here, so the schemas themselves are passed over.
  for (const auto& [name, schema] : document.at("components").at("schemas").items())
    names.insert(name);
  EXPECT_EQ(names, expected);
}

// Checks that these places point at a named schema and do not repeat its content in line. Equality
// with ref() demands an object holding the reference and nothing else.
TEST(OpenapiDocument, InferenceAnswersAndBodiesReferToTheirSchemas) {
  const JsonValue document = openapi_document();
  const JsonValue& schemas = document.at("components").at("schemas");
  const auto ref = [](const char* name) {
    // The inner braces form one key and value, so the result is an object such as
    // {"$ref":"#/components/schemas/QueueJob"}.
    return JsonValue{{"$ref", std::string("#/components/schemas/") + name}};
  };
  EXPECT_EQ(schemas.at("Submission").at("properties").at("request"), ref("InferenceRequest"));
  EXPECT_EQ(schemas.at("Jobs").at("properties").at("data").at("items"), ref("QueueJob"));
  EXPECT_EQ(schemas.at("Capabilities").at("properties").at("attachments"),
            ref("AttachmentCapabilities"));
  EXPECT_EQ(schemas.at("AttachmentCapabilities").at("properties").at("limits"), ref("FileLimits"));
  EXPECT_EQ(schemas.at("InferenceModel").at("properties").at("attachments"),
            ref("ModelAttachments"));
  // A job's result depends on what was submitted, so its schema lists alternatives. The four are
  // searched for one by one, which leaves their order free and allows others beside them.
  const JsonValue& results = schemas.at("Job").at("properties").at("result").at("anyOf");
  for (const char* name : {"Completion", "StreamResult", "OpenAIResponse", "CountResult"})
    EXPECT_NE(std::find(results.begin(), results.end(), ref(name)), results.end()) << name;
  const JsonValue& output = schemas.at("OpenAIResponse").at("properties").at("output");
  // Here the whole list is compared, so an added kind of output item or a changed order fails.
  EXPECT_EQ(output.at("items").at("anyOf"),
            JsonValue::array({ref("ResponseMessage"), ref("ResponseFunctionCall"),
                              ref("ResponseReasoningItem")}));
}

// The program serves an embedded copy of the document, which can fall behind the code that writes
// it. After a change to a route or a schema, that copy has to be written again or this test fails.
TEST(OpenapiDocument, TheProgramServesTheDocumentThisCodeWrites) {
  const auto file = base::find_embedded_file(console::openapi_files(), "openapi.json");
  // The file is dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(file);
  // Bytes are compared, not parsed values, so indentation and key order count as well.
  EXPECT_EQ(file->bytes, openapi_document_text());
  // Pins the form a reader sees: an indent of two spaces, with "openapi" as the first key. Sorted
  // keys would put "components" before it.
  EXPECT_TRUE(file->bytes.starts_with("{\n  \"openapi\": \"3.1.0\","));
}

}  // namespace
}  // namespace korvel::server::startup
