// One consistent set of the maker's capability documents for an installed model and engine:
// the model manifest, the engine build manifest (and its bytes), the capability-set document
// that names both, and the installed offers they describe. Every rule of the contract and of
// the evaluation holds for it, so a test changes one member and sees one rule answer.
// Also signs bytes with the test build's signing key. Header-only; tests only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/capability_knowledge/contract.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::fixtures {

using base::json::JsonValue;

// The parse result is unwrapped without a check, so `text` has to be valid JSON. That includes the
// strings the helpers below put together by concatenation.
inline JsonValue json(std::string_view text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

// 64 characters is the length of a SHA-256 digest in hex, so the result has a digest's shape
// although no bytes are hashed. `c` must be a hex digit for that to hold.
inline std::string hex64(char c) {
  return std::string(64, c);
}

// The 64-byte Ed25519 signature of `message` by the test build's private key, as Base64.
inline std::string sign_with_test_key(std::string_view message) {
  // The key's path is a macro that the build defines. A file that can't be opened gives an empty
  // string, as does any later failure, so a caller sees an empty signature and no error.
  std::FILE* file = std::fopen(KORVEL_WEVRA_TEST_PRIVATE_KEY, "r");
  if (file == nullptr) return {};
  // A failed read leaves the pointer null. The deleter is then not run, and the check before
  // signing turns the null into an empty result.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // The key is in memory by now, so the file is closed here, ahead of the returns below.
  std::fclose(file);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // `length` goes in as the room available and comes back as the bytes written. 64 is the fixed
  // size of an Ed25519 signature, so the buffer fits exactly.
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate one. For the same reason the message is signed in a single call, not fed in pieces.
  // The key is tested first, so a null key never reaches OpenSSL.
  if (!key || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  return base::crypto::base64_encode(signature);
}

// JSON text, not a parsed value, because it is spliced into the capability-set document. The
// controls, the tested profiles and the evidence all take this one string, so they name the same
// adapter id, version and digest.
inline const char* kTextAdapter =
    R"({"id":"local-ai.llama-cpp.chat-completions","version":"1.0.0","sha256":"1111111111111111111111111111111111111111111111111111111111111111"})";

// The members are tied together by digests computed once, in capability_documents(). Changing one
// member doesn't update the others: after an edit to `model_manifest`, `model.sha256` and the
// digests inside `document` still describe the old manifest. A test that wants a consistent set
// after an edit has to recompute them, as revision_chain() does.
struct CapabilityDocuments {
  JsonValue model_manifest;
  // Kept as bytes because the digest covers the exact text; parsing and writing it again with
  // other spacing would give another digest.
  std::string engine_manifest_bytes;
  std::string engine_manifest_sha256;
  JsonValue document;
  catalog::Offer model;
  catalog::Offer engine;

  // Parses the bytes on each call but takes the key from the stored digest. If a test edits the
  // bytes alone, the map holds the new manifest under the old digest.
  capability_knowledge::EngineManifests engine_manifests() const {
    capability_knowledge::EngineManifests out;
    out.emplace(engine_manifest_sha256, json(engine_manifest_bytes));
    return out;
  }

  capability_knowledge::KnowledgeEntry entry() const {
    capability_knowledge::KnowledgeEntry e;
    // The revision matches the 1 in `document`, but the digest is fixed text and isn't computed
    // from `document`, so it stays the same when a test edits the document.
    e.descriptor = json(R"({"revision":1,"document":{"sha256":")" + hex64('d') + R"("}})");
    e.document = document;
    // Only the engine manifest is supplied here. The model manifest, evidence and protocol files
    // that `document` refers to have no entry.
    e.references.emplace(engine_manifest_sha256,
                         base::crypto::base64_encode(engine_manifest_bytes));
    e.freshness = "verified-at-read";
    // A constant, not the clock, so repeated calls give equal entries.
    e.observed_at = 1'800'000'000;
    return e;
  }
};

// Returns JSON text for splicing into a larger literal. Nothing is escaped, so `path` and `sha256`
// must hold no quotes or backslashes. The size and signature are the same whatever the digest;
// signed_file() in capability_revisions.hpp makes references computed from real bytes.
inline std::string signed_reference(const std::string& sha256, std::string_view path) {
  return R"({"url":"https://wevra.example/)" + std::string(path) +
         R"(","sizeBytes":100,"sha256":")" + sha256 +
         R"(","mediaType":"application/json","schemaVersion":"1.0.0","signatureAlgorithm":"ed25519","keyId":"korvel-test-signing-key1","signature":"c2lnbmF0dXJl"})";
}

// Has the same splicing rules as signed_reference() but carries no schema version or signature
// fields. `size` is written without quotes, as a JSON number.
inline std::string file_reference(const std::string& sha256, std::string_view path,
                                  std::uint64_t size = 100) {
  return R"({"url":"https://wevra.example/)" + std::string(path) + R"(","sizeBytes":)" +
         std::to_string(size) + R"(,"sha256":")" + sha256 + R"(","mediaType":"application/json"})";
}

// An assertion of `capability` backed by `case_id` of the evidence "ev-text".
inline std::string assertion(std::string_view id, std::string_view capability,
                             std::string_view case_id, std::string_view status = "supported",
                             std::string_view limits = "[]") {
  // The outcome follows from the status, so the two can't disagree: "unsupported" gives "failed",
  // and a status other than the two named gives "not-run". It should also agree with the outcome
  // of the case `case_id` names, as "a-vision" does with the failed "case-vision".
  const std::string outcome = status == "supported"     ? "passed"
                              : status == "unsupported" ? "failed"
                                                        : "not-run";
  // `limits` goes in unquoted, so it must be the text of a whole JSON array.
  return R"({"id":")" + std::string(id) + R"(","capability":")" + std::string(capability) +
         R"(","status":")" + std::string(status) + R"(","outcome":")" + outcome +
         R"(","caseRefs":[{"evidenceId":"ev-text","caseId":")" + std::string(case_id) +
         R"("}],"limits":)" + std::string(limits) + R"(,"limitations":[]})";
}

// The order of the steps matters: file digests first, then the two manifests, then the manifests'
// digests, then the document that embeds those digests, and last the offers that repeat them.
inline CapabilityDocuments capability_documents() {
  CapabilityDocuments d;
  // The six digests differ from one another, so a check that compares the wrong pair of files
  // fails instead of passing by chance.
  const std::string weights = hex64('1');
  const std::string chat_template = hex64('2');
  const std::string qualification = hex64('3');
  const std::string archive = hex64('4');
  const std::string server = hex64('5');
  const std::string license = hex64('6');
  // Parentheses are needed: with braces this would be a string of two characters, not 40. The
  // engine manifest and the document's upstream entry both use it and have to agree.
  const std::string commit(40, 'a');

  d.model_manifest = json(
      R"({"schemaVersion":"1.0.0","model":"mini","version":3,"platform":"linux","architecture":"x86_64",
    "sizes":{"downloadBytes":2000,"installedBytes":2000,"temporaryStorageBytes":2000,"requiredDiskBytes":4000},
    "runtime":{"id":"llama-cpp","version":"1.2.3"},
    "llm":{"id":"mini-llm","revision":"r1","quantization":"Q4_K_M","license":"MIT","contextLength":8192},
    "qualificationDocument":{"path":"qualification.json"},
    "artifacts":[
      {"path":"model/weights.gguf","mediaType":"application/octet-stream","sizeBytes":1000,"sha256":")" +
      weights + R"("},
      {"path":"templates/chat.jinja","mediaType":"text/plain","sizeBytes":100,"sha256":")" +
      chat_template + R"("},
      {"path":"qualification.json","mediaType":"application/json","sizeBytes":50,"sha256":")" +
      qualification + R"("}]})");
  // Taken over the compact form, so whoever recomputes it must serialize the same way. The
  // document holds it in the subject's manifest reference and in both inventory components, and
  // the model offer repeats it.
  const std::string model_sha =
      base::crypto::sha256_hex(base::json::write_json_compact(d.model_manifest));

  // Parsing the literal and writing it compactly drops the line breaks and indentation used for
  // layout here, so they don't affect the digest.
  d.engine_manifest_bytes = base::json::write_json_compact(json(R"({"schemaVersion":"1.1.0",
    "identity":{"id":"llama-cpp","version":"1.2.3","platform":"linux","architecture":"x86_64"},
    "qualification":{"status":"qualified","report":"notices/qualification.json"},
    "archive":{"path":"engine.zip","sha256":")" + archive + R"(","sizeBytes":5000},
    "recipeSha256":")" + hex64('7') + R"(",
    "upstream":{"tag":"b4000","version":"b4000","commit":")" + commit +
                                                                R"(","buildNumber":4000},
    "builtAt":"2026-01-01T00:00:00Z",
    "artifacts":[
      {"path":"runtime/llama-server","mode":493,"sizeBytes":300,"sha256":")" +
                                                                server + R"("},
      {"path":"licenses/LICENSE","mode":420,"sizeBytes":10,"sha256":")" +
                                                                license + R"("}]})"));
  d.engine_manifest_sha256 = base::crypto::sha256_hex(d.engine_manifest_bytes);

  const std::string adapter = kTextAdapter;
  const std::string none_case = "case-none";
  // Each tested profile lists its own assertions, and those rest on that profile's cases. That is
  // why "text" is asserted three times under different ids: "a-text" for "p-none", "a-text-m" for
  // "p-medium" and "a-text-d" for "p-default", which has no settings. Adding an assertion means
  // adding its id to a profile and its case to both the profile's `caseRefs` and the evidence. The
  // tokenizer has no file of its own and points into the weights component.
  d.document = json(
      R"({"kind":"capability-set","schemaVersion":"1.0.0","requiredCapabilities":[],
    "subject":{"model":"mini","version":3,"platform":"linux","architecture":"x86_64","manifest":)" +
      signed_reference(model_sha, "models/mini/manifest.json") + R"(},
    "revision":1,"previous":null,"issuedAt":"2026-01-01T00:00:00Z",
    "lifecycle":{"state":"active","change":"initial","reasonCode":null,"reason":null,"withdrawnAssertionIds":[],"withdrawnEvidenceIds":[]},
    "components":[
      {"id":"weights","role":"weights","source":{"kind":"inventory-entry","manifestSha256":")" +
      model_sha + R"(","path":"model/weights.gguf","sha256":")" + weights + R"(","sizeBytes":1000}},
      {"id":"template","role":"template","source":{"kind":"inventory-entry","manifestSha256":")" +
      model_sha + R"(","path":"templates/chat.jinja","sha256":")" + chat_template +
      R"(","sizeBytes":100}},
      {"id":"tokenizer","role":"tokenizer","source":{"kind":"gguf-metadata","containerComponentId":"weights","selector":"tokenizer.ggml","extractionEvidenceId":"ev-text"}}],
    "modelFacts":{"llmId":"mini-llm","llmRevision":"r1","quantization":"Q4_K_M","contextLength":8192,"evidenceIds":["ev-text"]},
    "engines":[{"id":"llama-cpp","runtimeId":"llama-cpp","logicalVersion":"b4000","upstream":{"version":"b4000","commit":")" +
      commit + R"("},
      "builds":[{"id":"llama-cpu-b1","engine":"llama-cpp","version":"1.2.3","platform":"linux","architecture":"x86_64",
        "manifest":)" +
      signed_reference(d.engine_manifest_sha256, "engines/llama/manifest.json") + R"(,
        "archive":)" +
      file_reference(archive, "engines/llama/engine.zip", 5000) + R"(,"limitations":[]}]}],
    "qualifications":[{"id":"q1","engineId":"llama-cpp","componentIds":["weights","template","tokenizer"],
      "applicableBuildIds":["llama-cpu-b1"],"scope":"model-components-logical-engine",
      "assertions":[)" +
      assertion("a-text", "text", none_case) + "," +
      assertion("a-tools", "tools.single", none_case) + "," +
      assertion("a-json", "structured.json_schema", none_case) + "," +
      assertion("a-reason-none", "reasoning", none_case) + "," +
      assertion(
          "a-vision", "vision", "case-vision", "unsupported",
          R"([{"metric":"images","relation":"minimum","value":5,"evidenceIds":["ev-text"]}])") +
      "," + assertion("a-text-m", "text", "case-medium") + "," +
      assertion("a-reason-m", "reasoning", "case-medium") + "," +
      assertion("a-continuity", "reasoning.continuity", "case-medium") + "," +
      assertion("a-text-d", "text", "case-default") + R"(],
      "controls":[
        {"id":"c-effort","adapter":)" +
      adapter +
      R"(,"parameter":"reasoning_effort","type":"enum","allowedValues":["none","medium"],"evidenceIds":["ev-text"]},
        {"id":"c-budget","adapter":)" +
      adapter +
      R"(,"parameter":"reasoning_budget_tokens","type":"integer","allowedValues":[0,4096],"evidenceIds":["ev-text"]},
        {"id":"c-think","adapter":)" +
      adapter +
      R"(,"parameter":"chat_template_kwargs.enable_thinking","type":"boolean","allowedValues":[false,true],"evidenceIds":["ev-text"]}],
      "testedProfiles":[
        {"id":"p-none","adapter":)" +
      adapter +
      R"(,"settings":[{"controlId":"c-effort","value":"none"},{"controlId":"c-budget","value":0},{"controlId":"c-think","value":false}],
         "assertionIds":["a-text","a-tools","a-json","a-reason-none","a-vision"],"caseRefs":[{"evidenceId":"ev-text","caseId":"case-none"},{"evidenceId":"ev-text","caseId":"case-vision"}],"omission":"not-tested","limitations":[]},
        {"id":"p-medium","adapter":)" +
      adapter +
      R"(,"settings":[{"controlId":"c-effort","value":"medium"},{"controlId":"c-think","value":true}],
         "assertionIds":["a-text-m","a-reason-m","a-continuity"],"caseRefs":[{"evidenceId":"ev-text","caseId":"case-medium"}],"omission":"not-tested","limitations":[]},
        {"id":"p-default","adapter":)" +
      adapter + R"(,"settings":[],
         "assertionIds":["a-text-d"],"caseRefs":[{"evidenceId":"ev-text","caseId":"case-default"}],"omission":"tested","limitations":[]}],
      "limitations":[]}],
    "evidence":[{"id":"ev-text","artifact":)" +
      file_reference(hex64('8'), "evidence/text.json") + R"(,
      "protocol":{"id":"local-ai.native-capabilities","version":"1.0.1","reference":)" +
      file_reference(hex64('9'), "protocols/native.json") + R"(},
      "harness":{"id":"harness","version":"1.0.0","sha256":")" +
      hex64('a') + R"("},
      "adapter":)" +
      adapter + R"(,
      "environment":{"os":"linux","architecture":"x86_64","backend":"cpu","hardware":"test machine","driver":null},
      "cases":[{"id":"case-none","outcome":"passed","failureKind":"none","limitations":[]},
               {"id":"case-medium","outcome":"passed","failureKind":"none","limitations":[]},
               {"id":"case-default","outcome":"passed","failureKind":"none","limitations":[]},
               {"id":"case-vision","outcome":"failed","failureKind":"capability","limitations":[]}],
      "limitations":[]}]})");

  d.model.id = "wevra-mini";
  d.model.kind = catalog::Kind::from_text("model");
  d.model.name = "Mini";
  // Text here, while the manifest and the document hold the number 3.
  d.model.version = "3";
  d.model.download_url = "https://wevra.example/models/mini";
  d.model.download_bytes = 2000;
  // For the model this is the digest of its manifest; the engine offer below holds the digest of
  // its archive instead.
  d.model.sha256 = model_sha;
  // Paths, sizes and digests repeat the model manifest's list. The last field is empty because
  // that manifest gives its files no mode.
  d.model.artifacts = {{"model/weights.gguf", 1000, weights, std::nullopt},
                       {"templates/chat.jinja", 100, chat_template, std::nullopt},
                       {"qualification.json", 50, qualification, std::nullopt}};
  d.model.weights = "model/weights.gguf";
  d.model.chat_template = "templates/chat.jinja";
  // Must equal the engine offer's id and the build id in the document.
  d.model.compatible_engines = {"llama-cpu-b1"};
  d.model.context = 8192;
  d.model.license = "MIT";
  d.model.distribution = "wevra-files";

  // This is the build's id, not the runtime id "llama-cpp" that the manifests use.
  d.engine.id = "llama-cpu-b1";
  d.engine.kind = catalog::Kind::from_text("engine");
  d.engine.name = "llama.cpp";
  // The build's own version, as in the engine manifest's identity; the upstream version there is
  // "b4000".
  d.engine.version = "1.2.3";
  d.engine.platform = "linux";
  d.engine.architecture = "x86_64";
  d.engine.download_url = "https://wevra.example/engines/llama/engine.zip";
  d.engine.download_bytes = 5000;
  d.engine.sha256 = archive;
  // The last field is the file mode in decimal, as in the engine manifest: 493 is octal 755 and
  // 420 is octal 644.
  d.engine.artifacts = {{"runtime/llama-server", 300, server, 493},
                        {"licenses/LICENSE", 10, license, 420}};
  // Has to be one of the artifact paths above.
  d.engine.executable = "runtime/llama-server";
  d.engine.license = "MIT";
  d.engine.distribution = "wevra-engine";
  return d;
}

}  // namespace korvel::server::fixtures
