/*
 * Builds the OpenAPI document of the server's HTTP API and writes it as indented JSON. Three
 * sources meet here: the rows of the API table give path, method, scope and body; operation_texts
 * adds the French description and the answers, found by operation id; and one SchemaSet holds the
 * named schemas that both refer to. The schemas are named first, the rows are turned into paths
 * one after the other, and the components are taken last. A row without a text, or with an
 * unexpected method, aborts the process, so table and texts have to change together.
 */
#include "korvel/server/startup/openapi_document.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/json/record.hpp"
#include "korvel/base/json/record_schema.hpp"
#include "korvel/core/chat_request.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/platform/firewall_target.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/installation.hpp"
#include "korvel/server/component_storage/records.hpp"
#include "korvel/server/core_state/operation.hpp"
#include "korvel/server/jobs/metadata.hpp"
#include "korvel/server/jobs/submission.hpp"
#include "korvel/server/network/requests.hpp"
#include "korvel/server/security/bodies.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/server/targets/execution.hpp"
#include "korvel/server/targets/profile.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/updates/pending.hpp"
#include "korvel/server/updates/update_routes.hpp"
#include "korvel/server/version.hpp"
#include "openapi_schemas.hpp"

namespace korvel::server::startup {
namespace {

using base::json::JsonValue;
using base::json::SchemaSet;
namespace beast_http = boost::beast::http;

// What the document says of one operation beyond its row: the French description, the
// success answers with their schemas, the headers and query it reads, and the body of a
// route that reads its body itself.
struct OperationText {
  // The fields are filled by position in operation_texts, so a new field belongs at the end, or
  // the entries that write {} for skipped ones will shift.
  std::string_view description;
  // Status and schema name; an empty name is an answer without a JSON body.
  std::vector<std::pair<int, std::string_view>> success;
  // Each name here must also have a description in header_parameter, which throws for a name it
  // does not know.
  std::vector<std::string_view> headers = {};
  // Names only: query_parameter picks the type, and each one is published as optional.
  std::vector<std::string_view> query = {};
  // Content type and schema name of a body read by the handler itself.
  std::pair<std::string_view, std::string_view> own_body = {};
  // Answered as server-sent events when the request asks for a stream.
  bool streams = false;
};

// Built on the first call and shared from then on. The key is the operation id of a row, spelled
// exactly alike. In an entry, {} stands for a field left empty on the way to a later one: "engine"
// of backendAvailability comes after an empty header list and so lands in query. An operation may
// list several success answers, as changeTls does with 200 and 202.
const std::map<std::string_view, OperationText>& operation_texts() {
  static const std::map<std::string_view, OperationText> texts{
      {"health", {"Indique que le serveur répond et donne sa version.", {{200, "Health"}}}},
      {"status",
       {"Vue d’ensemble de l’état du serveur : moteur, modèles, file d’attente, HTTPS et mises "
        "à jour.",
        {{200, "Status"}}}},
      {"capabilities",
       {"Document fixe des fonctions et limites de l’API d’inférence.", {{200, "Capabilities"}}}},
      {"inferenceModels",
       {"Modèles utilisables pour l’inférence, avec leurs capacités effectives.",
        {{200, "InferenceModels"}},
        {},
        {"model", "context_window"}}},
      {"hardware",
       {"Matériel de la machine, moteur résident et modèle recommandé.", {{200, "Hardware"}}}},
      {"resourceHistory",
       {"Historique par minute de l’utilisation des ressources.", {{200, "ResourceHistory"}}}},
      {"networkDiagnostics",
       {"Vérifie l’accessibilité du serveur depuis le réseau et l’état du pare-feu.",
        {{200, "NetworkDiagnostic"}}}},
      {"firewallPlan",
       {"Prépare un plan de pare-feu authentifié à appliquer par l’administrateur.",
        {{200, "FirewallPlan"}}}},
      {"backendAvailability",
       {"Moteurs et processeurs disponibles pour un modèle installé.",
        {{200, "BackendAvailability"}},
        {},
        {"engine"}}},
      {"generation", {"Vitesse de génération actuelle du moteur résident.", {{200, "Generation"}}}},
      {"settings", {"Réglages du serveur.", {{200, "Settings"}}}},
      {"saveSettings",
       {"Remplace les réglages du serveur (révision courante requise).", {{200, "SavedSettings"}}}},
      {"securityStatus",
       {"Protection du serveur et authentification de l’appelant.", {{200, "SecurityStatus"}}}},
      {"recoverComponentStorage",
       {"Reprend ou annule un déplacement interrompu de l’emplacement des composants.",
        {{202, "ComponentStorageOperation"}}}},
      {"componentStorage",
       {"Emplacement actuel des modèles et moteurs installés.", {{200, "ComponentStorage"}}}},
      {"changeComponentStorage",
       {"Déplace les composants installés vers un nouvel emplacement.",
        {{202, "ComponentStorageOperation"}}}},
      {"previewComponentStorage",
       {"Aperçu d’un changement d’emplacement, avec son jeton de plan.",
        {{200, "ComponentStoragePlan"}}}},
      {"login",
       {"Ouvre une session administrateur (cookie de session et jeton CSRF).",
        {{200, "LoginResponse"}}}},
      {"serverFolders",
       {"Parcourt les dossiers du serveur pour choisir un emplacement.", {{200, "ServerFolders"}}}},
      {"createServerFolder", {"Crée un dossier sur le serveur.", {{200, "CreatedServerFolder"}}}},
      {"logout", {"Ferme la session administrateur.", {{200, "LogoutResponse"}}}},
      {"setPassword",
       {"Définit, change ou désactive le mot de passe administrateur.",
        {{200, "PasswordResponse"}}}},
      {"clients", {"Clés client enregistrées.", {{200, "Clients"}}}},
      {"createClient",
       {"Crée une clé client ; la clé n’est montrée qu’une fois.", {{200, "CreatedClient"}}}},
      {"revokeClient", {"Révoque une clé client.", {{200, "Revoked"}}}},
      {"installed",
       {"Modèles et moteurs installés avec leurs profils effectifs.", {{200, "Installed"}}}},
      {"removeComponent", {"Supprime un modèle ou un moteur installé.", {{200, "Removed"}}}},
      {"profile", {"Profil d’inférence d’un modèle.", {{200, "ModelProfile"}}}},
      {"saveProfile", {"Enregistre le profil d’inférence d’un modèle.", {{200, "SavedProfile"}}}},
      {"unload", {"Décharge le moteur résident.", {{200, "Unloaded"}}}},
      {"calibrateGpuLayers",
       {"Lance la calibration des couches placées sur le GPU.", {{202, "OperationReference"}}}},
      {"catalog", {"Catalogue des modèles et moteurs proposés.", {{200, "CatalogResponse"}}}},
      {"refreshCatalog",
       {"Recharge le catalogue depuis le service Wevra.", {{200, "RefreshedCatalog"}}}},
      {"install",
       {"Lance l’installation d’une offre du catalogue.", {{202, "OperationReference"}}}},
      {"previewInstallation",
       {"Aperçu d’une installation : téléchargements, espace et jeton de plan.",
        {{200, "InstallationPreview"}}}},
      {"operations", {"Opérations longues en cours et terminées.", {{200, "Operations"}}}},
      {"cancelOperation",
       {"Demande l’annulation d’une opération (droit selon son type).", {{200, "AcceptedAction"}}}},
      {"changeTls",
       {"Active, modifie ou désactive HTTPS.",
        {{200, "OperationReference"}, {202, "OperationReference"}}}},
      {"releases", {"Versions publiées disponibles.", {{200, "Releases"}}}},
      {"updateStatus", {"État de la mise à jour en cours.", {{200, "UpdateStatus"}}}},
      {"requestUpdate",
       {"Prépare et lance la mise à jour vers une version.", {{200, "UpdateOperationResult"}}}},
      {"cancelUpdate", {"Annule la mise à jour en attente.", {{200, "AcceptedAction"}}}},
      {"jobs", {"Tâches de la file d’attente.", {{200, "Jobs"}}}},
      {"submitJob",
       {"Soumet une tâche d’inférence, de test ou de calibration.",
        {{202, "Accepted"}},
        {"Idempotency-Key", "X-Korvel-Model-Fingerprint"}}},
      {"job", {"Une tâche et son résultat conservé.", {{200, "Job"}}, {"X-Job-Receipt"}}},
      {"cancelJob", {"Annule une tâche.", {{200, "AcceptedAction"}}, {"X-Job-Receipt"}}},
      {"jobEvents",
       {"Événements d’une tâche en flux (server-sent events).",
        {{200, ""}},
        {"X-Job-Receipt", "Last-Event-ID"},
        {},
        {},
        true}},
      {"cancelJobAsAdmin", {"Annule une tâche comme administrateur.", {{200, "AcceptedAction"}}}},
      {"openaiModels", {"Modèles au format de l’API OpenAI.", {{200, "OpenAiModels"}}}},
      {"createOpenAIFile",
       {"Dépose un fichier pour les requêtes (formulaire multipart).",
        {{200, "OpenAIFile"}},
        {},
        {},
        {"multipart/form-data", "OpenAIFileCreate"}}},
      {"retrieveOpenAIFile", {"Décrit un fichier déposé.", {{200, "OpenAIFile"}}}},
      {"deleteOpenAIFile", {"Supprime un fichier déposé.", {{200, "DeletedOpenAIFile"}}}},
      {"chatCompletions",
       {"Complétion de conversation au format de l’API OpenAI, entière ou en flux.",
        {{200, "Completion"}},
        {"Idempotency-Key", "X-Korvel-Model-Fingerprint"},
        {},
        {"application/json", "ChatRequest"},
        true}},
      {"createResponse",
       {"Réponse au format de l’API Responses d’OpenAI, entière ou en flux.",
        {{200, "OpenAIResponse"}},
        {"Idempotency-Key", "X-Korvel-Model-Fingerprint"},
        {},
        {"application/json", "ResponsesRequest"},
        true}},
      {"countResponseInputTokens",
       {"Compte les jetons d’entrée d’une requête Responses.",
        {{200, "ResponseInputTokens"}},
        {"Idempotency-Key"},
        {},
        {"application/json", "ResponseInputTokensRequest"}}},
  };
  return texts;
}

// These answers are added to every operation, whether or not its handler can give each of them.
// The array size must match the rows: with a larger number, the unfilled places would be published
// as status "0" with an empty description.
constexpr std::array<std::pair<int, std::string_view>, 14> kErrorStatuses{{
    {400, "Requête invalide"},
    {401, "Authentification requise par la configuration"},
    {403, "Droits ou origine refusés"},
    {404, "Ressource inconnue"},
    {405, "Méthode non prise en charge"},
    {409, "Conflit de révision, d’idempotence ou opération en cours"},
    {410, "Résultat expiré ou perdu après redémarrage"},
    {413, "Corps trop volumineux"},
    {415, "JSON requis"},
    {422, "Structure JSON invalide"},
    {429, "Limite atteinte"},
    {500, "Erreur interne"},
    {503, "Dépendance indisponible"},
    {507, "Espace insuffisant pour le budget d’installation ou épuisé pendant l’écriture"},
}};

// Describes one request header as an optional text parameter. A header named in operation_texts
// but missing from this map makes at() throw, so the two have to be extended together.
JsonValue header_parameter(std::string_view name) {
  static const std::map<std::string_view, std::string_view> descriptions{
      {"X-CSRF-Token",
       "Jeton CSRF de la session ; requis pour une modification faite avec le cookie de "
       "session."},
      {"Idempotency-Key", "Clé d’idempotence : une requête répétée reçoit la même tâche."},
      {"X-Korvel-Model-Fingerprint", "Empreinte attendue du modèle ; refus si elle diffère."},
      {"X-Job-Receipt", "Reçu de la tâche rendu à sa soumission."},
      {"Last-Event-ID", "Dernier événement reçu ; le flux reprend après lui."},
  };
  return {{"name", name},
          {"in", "header"},
          {"required", false},
          {"description", descriptions.at(name)},
          {"schema", {{"type", "string"}}}};
}

JsonValue query_parameter(std::string_view name) {
  // context_window is the one numeric query value, zero or more; names such as "model" and
  // "engine" are plain text.
  JsonValue schema = name == "context_window" ? JsonValue{{"type", "integer"}, {"minimum", 0}}
                                              : JsonValue{{"type", "string"}};
  return {{"name", name}, {"in", "query"}, {"required", false}, {"schema", std::move(schema)}};
}

// The schema is referred to by name, not copied in, so the name has to exist among the components
// for the reference to resolve.
JsonValue json_content(std::string_view schema_name) {
  return {{"application/json", {{"schema", SchemaSet::reference(std::string(schema_name))}}}};
}

// Fills one object keyed by status, the successes first and the shared errors after them. A
// success status that also stood in kErrorStatuses would be overwritten by the error; the
// successes in use, 200 and 202, do not clash.
JsonValue responses_of(std::string_view id, const OperationText& text) {
  JsonValue responses = JsonValue::object();
  for (const auto& [status, schema] : text.success) {
    JsonValue answer{{"description", "Succès"}};
    // With an empty schema name no JSON content is written. For jobEvents this leaves the event
    // stream below as the only content type.
    if (!schema.empty()) answer["content"] = json_content(schema);
    // The stream is added next to any JSON content, so chatCompletions lists both forms under 200.
    // Where there is no content yet, the indexing creates it.
    if (text.streams) {
      answer["content"]["text/event-stream"] = {{"schema", {{"type", "string"}}}};
    }
    // Chosen by operation id, not by a field of OperationText: another operation that sends these
    // headers has to be added to this condition. They are put on the success answers only.
    if (id == "submitJob" || id == "chatCompletions" || id == "createResponse") {
      answer["headers"] = {
          {"X-Korvel-Model-Fingerprint", {{"schema", {{"type", "string"}}}}},
          {"X-Korvel-Job-Id", {{"schema", {{"type", "string"}}}}},
          {"X-Job-Receipt", {{"schema", {{"type", "string"}}}}},
      };
    }
    // JSON keys are text, so status 200 becomes "200".
    responses[std::to_string(status)] = std::move(answer);
  }
  // The error answers share the one "Error" schema and differ only in their description.
  for (const auto& [status, description] : kErrorStatuses)
    responses[std::to_string(status)] = {{"description", description},
                                         {"content", json_content("Error")}};
  return responses;
}

// Gives the ways a caller may authenticate, any one of which is enough. The scope itself is not
// expressed here; it is published separately as x-required-scope.
JsonValue security_of(const ApiOperation& row) {
  // In OpenAPI an empty list means that no authentication applies. This comes before the path
  // test, so a public row under /v1/files would be published as open too.
  if (row.published_scope == "public") return JsonValue::array();
  // The prefix test covers /v1/files and whatever lies below it. These operations list the bearer
  // key alone, without the session cookie or anonymous use.
  if (row.path.starts_with("/v1/files"))
    return JsonValue::array({{{"BearerAuth", JsonValue::array()}}});
  // The empty object is an alternative that asks for nothing, which is how OpenAPI marks
  // authentication as optional. The other two are the bearer key and the session cookie.
  return JsonValue::array({JsonValue::object(),
                           {{"BearerAuth", JsonValue::array()}},
                           {{"AdminSession", JsonValue::array()}}});
}

// OpenAPI wants the method as a lower-case key inside the path. A method new to the API table
// needs its case here, or building the document aborts.
std::string_view method_key(beast_http::verb method) {
  switch (method) {
    case beast_http::verb::get:
      return "get";
    case beast_http::verb::post:
      return "post";
    case beast_http::verb::put:
      return "put";
    case beast_http::verb::delete_:
      return "delete";
    default:
      std::abort();  // the table mounts no other method
  }
}

// The records whose schemas are published under a name.
void name_records(SchemaSet& schemas) {
  // The text is the name that readers of the document see, and it often differs from the type:
  // Browse is published as ServerFolderBrowse and jobs::RequestMetadata as ClientMetadataInput.
  // Renaming a type leaves the document as it is, while changing a text here breaks the references
  // that use the old name.
  schemas.name<network::DiagnosticRequest>("NetworkDiagnosticRequest");
  schemas.name<component_storage::Browse>("ServerFolderBrowse");
  schemas.name<component_storage::Create>("ServerFolderCreate");
  schemas.name<platform::FirewallTarget>("FirewallTarget");
  schemas.name<network::PlanRequest>("FirewallPlanRequest");
  schemas.name<component_storage::Preview>("ComponentStoragePreview");
  schemas.name<component_storage::Change>("ComponentStorageChange");
  // openapi_document looks this schema up again as "Submission" to fill in its request property,
  // so the two texts must stay the same.
  schemas.name<jobs::SubmissionBody>("Submission");
  schemas.name<jobs::RequestMetadata>("ClientMetadataInput");
  schemas.name<core::Provenance>("ClientProvenance");
  schemas.name<targets::GpuLayers>("GpuLayers");
  schemas.name<targets::GpuSettings>("GpuSettings");
  schemas.name<targets::Profile>("Profile");
  schemas.name<core::Settings>("Settings");
  schemas.name<security::Login>("Login");
  schemas.name<security::Password>("Password");
  schemas.name<security::NewClient>("NewClient");
  schemas.name<component_storage::OfferReference>("OfferReference");
  schemas.name<updates::UpdateReference>("UpdateReference");
  schemas.name<tls::TlsConfig>("TlsConfig");
  schemas.name<tls::TlsChange>("TlsChange");
  schemas.name<catalog::Artifact>("Artifact");
  schemas.name<catalog::ModelInfo>("ModelInfo");
  schemas.name<catalog::Offer>("Offer");
  schemas.name<catalog::Catalog>("Catalog");
  schemas.name<core_state::Operation>("Operation");
  schemas.name<jobs::Metadata>("JobMetadata");
  schemas.name<updates::Pending>("PendingUpdate");
  schemas.name<targets::Execution>("Execution");
  schemas.name<component_storage::CapacityLocation>("CapacityLocation");
  schemas.name<component_storage::CapacityVolume>("CapacityVolume");
  schemas.name<component_storage::InstallationCapacity>("InstallationCapacity");
}

}  // namespace

// Everything is built anew at each call except the static text tables. The same SchemaSet goes
// through all the steps, and its components are read only once the names, the rows and the answer
// schemas have been through it.
JsonValue openapi_document() {
  SchemaSet schemas;
  name_records(schemas);
  const std::vector<ApiOperation> rows = api_operations(schemas);
  add_answer_schemas(schemas);

  JsonValue paths = JsonValue::object();
  for (const ApiOperation& row : rows) {
    // A row added to the API table needs its entry in operation_texts as well: without one the
    // process ends here and no incomplete document is published.
    const auto found = operation_texts().find(row.operation_id);
    if (found == operation_texts().end()) std::abort();  // every row is described
    const OperationText& text = found->second;
    JsonValue parameters = JsonValue::array();
    // "{id}" is the only placeholder looked for; a path with another one would be published
    // without its parameter. It is marked required because OpenAPI demands that of path
    // parameters.
    if (row.path.find("{id}") != std::string_view::npos)
      parameters.push_back(
          {{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
    // Reading operations and public ones do not list the token; the others do, whatever their
    // entry in operation_texts says. It therefore need not be repeated in the headers there.
    if (row.method != beast_http::verb::get && row.published_scope != "public")
      parameters.push_back(header_parameter("X-CSRF-Token"));
    for (std::string_view header : text.headers)
      parameters.push_back(header_parameter(header));
    for (std::string_view name : text.query)
      parameters.push_back(query_parameter(name));

    // The summary repeats the operation id, while the description is the French text. The scope is
    // not a standard field, hence the "x-" prefix that OpenAPI reserves for extensions.
    JsonValue operation{
        {"operationId", row.operation_id},         {"summary", row.operation_id},
        {"description", text.description},         {"security", security_of(row)},
        {"x-required-scope", row.published_scope}, {"parameters", std::move(parameters)}};
    // A route that reads any JSON (or a form) and checks it itself names its body here.
    if (!text.own_body.first.empty()) {
      // This body wins over the one of the row when both are given. The content type comes from
      // the text, which lets createOpenAIFile publish multipart/form-data where the row's own body
      // is always published as application/json.
      operation["requestBody"] = {
          {"required", true},
          {"content",
           {{text.own_body.first,
             {{"schema", SchemaSet::reference(std::string(text.own_body.second))}}}}}};
    } else if (row.request_body) {
      // The row carries the schema value itself, so it is put in as it is, without going through a
      // name. A row with neither kind of body gets no requestBody at all.
      operation["requestBody"] = {
          {"required", true}, {"content", {{"application/json", {{"schema", *row.request_body}}}}}};
    }
    operation["responses"] = responses_of(row.operation_id, text);
    // Indexed by path and then by method, so operations that share a path end up in one object.
    // Two rows with the same path and method would leave only the later one.
    paths[std::string(row.path)][std::string(method_key(row.method))] = std::move(operation);
  }

  // A submission's request is any JSON to its reader, which checks it by its `api`.
  JsonValue components = schemas.components();
  // Changes the local copy taken from the set, so it has to come after components() and before the
  // copy is moved into the answer below. The reference replaces whatever schema the record gave
  // this property.
  components["Submission"]["properties"]["request"] = SchemaSet::reference("InferenceRequest");

  // Puts the finished parts together. The keys BearerAuth and AdminSession under securitySchemes
  // are the ones security_of refers to, so a rename has to be made in both places. The server
  // address "/" is relative, which makes the paths follow whichever host and port the document was
  // fetched from. paths and components are moved in and must not be used afterwards.
  return {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "Korvel AI Server"},
        {"version", std::string(program_version())},
        {"description",
         "API d’administration et d’inférence du serveur Korvel AI : état, matériel, catalogue, "
         "installations, profils, file d’attente, réglages, sécurité et clés client, HTTPS, "
         "réseau et pare-feu, mises à jour, et routes au format de l’API OpenAI."}}},
      {"servers", JsonValue::array({{{"url", "/"}}})},
      {"paths", std::move(paths)},
      {"components",
       {{"securitySchemes",
         {{"BearerAuth",
           {{"type", "http"},
            {"scheme", "bearer"},
            {"description", "Clé client ou jeton de session comme jeton porteur."}}},
          {"AdminSession",
           {{"type", "apiKey"},
            {"in", "cookie"},
            {"name", "korvel_session"},
            {"description", "Cookie de la session administrateur."}}}}},
        {"schemas", std::move(components)}}},
  };
}

// Builds the whole document again at each call; a caller that needs the text often should keep it.
std::string openapi_document_text() {
  return base::json::write_json_pretty(openapi_document());
}

}  // namespace korvel::server::startup
