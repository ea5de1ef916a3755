// Signed revisions of a model's capability knowledge as the maker serves them, made from the
// documents of capability_fixture.hpp: the model manifest, the engine build manifest, the
// evidence and protocol files and, per revision, the root document with its descriptor, each
// revision linked to the one before. Every reference carries the real size, digest and
// signature (the test build's key), and every URL is under
// "https://{host}/local-ai-metadata/capability-sets/{model}/{version}/linux/x86_64/".
// Used by the unit tests and by the stand-in catalog service's fixture program.
// Header-only; tests only.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "capability_fixture.hpp"
#include "korvel/server/capability_knowledge/revision.hpp"
#include "korvel/server/capability_knowledge/signatures.hpp"

namespace korvel::server::fixtures {

struct Revision {
  std::string root;         // the root document's bytes
  std::string root_sha256;  // of `root`
  JsonValue descriptor;     // the revision descriptor (with the root's signed reference)
};

struct RevisionChain {
  std::string model;
  std::uint64_t version = 0;
  std::string host;
  std::string folder;                          // URL path of the revision files, with "/"s
  std::map<std::string, std::string> files;    // URL path (no leading "/") -> bytes
  std::string manifest_sha256;                 // the installed offer's sha256
  capability_knowledge::ReferenceStore store;  // every referenced file (not the roots)
  std::vector<Revision> revisions;             // revision n at index n - 1
  CapabilityDocuments documents;               // `model` and `engine`: the installed offers
  // The installed files of both offers, by artifact path.
  std::map<std::string, std::string> model_files;
  std::map<std::string, std::string> engine_files;

  // The installed "wevra-files" offer the revisions describe.
  catalog::Offer offer() const {
    catalog::Offer o = documents.model;
    o.id = model + "-" + std::to_string(version);
    o.version = std::to_string(version);
    o.download_url = "https://" + host + "/local-ai/" + model + "/" + std::to_string(version) +
                     "/linux/x86_64/model";
    o.sha256 = manifest_sha256;
    return o;
  }
};

inline std::string compact(const JsonValue& value) {
  return base::json::write_json_compact(value);
}

inline JsonValue signed_file(const RevisionChain& chain, const std::string& name,
                             const std::string& bytes, const JsonValue& schema_version) {
  JsonValue ref = JsonValue::object();
  ref["url"] = "https://" + chain.host + "/" + chain.folder + name;
  ref["sizeBytes"] = static_cast<std::uint64_t>(bytes.size());
  ref["sha256"] = base::crypto::sha256_hex(bytes);
  ref["mediaType"] = "application/json";
  ref["schemaVersion"] = schema_version;
  ref["signatureAlgorithm"] = "ed25519";
  ref["keyId"] = std::string(capability_knowledge::built_in_key_id());
  ref["signature"] = sign_with_test_key(bytes);
  return ref;
}

inline JsonValue plain_file(const RevisionChain& chain, const std::string& name,
                            const std::string& bytes) {
  JsonValue ref = JsonValue::object();
  ref["url"] = "https://" + chain.host + "/" + chain.folder + name;
  ref["sizeBytes"] = static_cast<std::uint64_t>(bytes.size());
  ref["sha256"] = base::crypto::sha256_hex(bytes);
  ref["mediaType"] = "application/json";
  return ref;
}

inline std::string issued_at(std::size_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "2026-01-01T%02zu:%02zu:%02zuZ", n / 3600, n / 60 % 60, n % 60);
  return text;
}

// The descriptor's list entry of a reference.
inline JsonValue listed(const JsonValue& ref) {
  JsonValue entry = JsonValue::object();
  for (const char* key : {"url", "mediaType", "sizeBytes", "sha256"})
    entry[key] = ref[key];
  return entry;
}

// `count` revisions of model `model` version `version`; revision `withdrawn_at` (none: 0)
// and every later one are withdrawn. The model's files and the engine build's files are real
// bytes (`files` of the installed offers, by artifact path), the engine's program being
// `engine_program`.
inline RevisionChain revision_chain(std::string model, std::uint64_t version, std::size_t count,
                                    std::string host = "wevra.test", std::size_t withdrawn_at = 0,
                                    std::string engine_program = "#!/bin/sh\nexit 0\n",
                                    std::size_t evidence_bytes = 0) {
  RevisionChain chain;
  chain.model = std::move(model);
  chain.version = version;
  chain.host = std::move(host);
  chain.folder = "local-ai-metadata/capability-sets/" + chain.model + "/" +
                 std::to_string(version) + "/linux/x86_64/";
  chain.documents = capability_documents();
  CapabilityDocuments& d = chain.documents;

  // Real files for both offers, so that what is installed matches what the documents name.
  const std::map<std::string, std::string> model_files = {
      {"model/weights.gguf", "GGUF weights of " + chain.model + "\n"},
      {"templates/chat.jinja", "{% for m in messages %}{{ m.content }}{% endfor %}\n"},
      {"qualification.json", "{}\n"}};
  const std::map<std::string, std::string> engine_files = {{"runtime/llama-server", engine_program},
                                                           {"licenses/LICENSE", "MIT\n"}};
  const auto fill = [](JsonValue& entry, const std::string& bytes) {
    entry["sizeBytes"] = static_cast<std::uint64_t>(bytes.size());
    entry["sha256"] = base::crypto::sha256_hex(bytes);
  };
  const auto refill = [](std::vector<catalog::Artifact>& artifacts,
                         const std::map<std::string, std::string>& files) {
    for (catalog::Artifact& artifact : artifacts) {
      artifact.bytes = files.at(artifact.path).size();
      artifact.sha256 = base::crypto::sha256_hex(files.at(artifact.path));
    }
  };
  for (JsonValue& artifact : d.model_manifest["artifacts"])
    fill(artifact, model_files.at(artifact["path"].get<std::string>()));
  refill(d.model.artifacts, model_files);
  refill(d.engine.artifacts, engine_files);
  JsonValue engine_manifest = json(d.engine_manifest_bytes);
  for (JsonValue& artifact : engine_manifest["artifacts"])
    fill(artifact, engine_files.at(artifact["path"].get<std::string>()));
  d.engine_manifest_bytes = compact(engine_manifest);
  d.engine_manifest_sha256 = base::crypto::sha256_hex(d.engine_manifest_bytes);
  for (const auto& [path, bytes] : model_files)
    chain.model_files[path] = bytes;
  for (const auto& [path, bytes] : engine_files)
    chain.engine_files[path] = bytes;

  d.model_manifest["model"] = chain.model;
  d.model_manifest["version"] = version;
  const std::string manifest = compact(d.model_manifest);
  chain.manifest_sha256 = base::crypto::sha256_hex(manifest);
  // `evidence_bytes` pads each of the two evidence files to about that size.
  const auto padded = [&](std::string head) {
    const std::size_t room =
        evidence_bytes > head.size() + 16 ? evidence_bytes - head.size() - 16 : 0;
    return head + R"(,"padding":")" + std::string(room, 'x') + R"("})";
  };
  const std::string evidence = padded(R"({"protocolVersion":"1.0.1","note":"evidence")");
  const std::string protocol = padded(R"({"id":"local-ai.native-capabilities","version":"1.0.1")");

  JsonValue doc = d.document;
  doc["subject"]["model"] = chain.model;
  doc["subject"]["version"] = version;
  doc["subject"]["manifest"] = signed_file(chain, "manifest.json", manifest, "1.0.0");
  for (JsonValue& component : doc["components"]) {
    if (component["source"]["kind"] != "inventory-entry") continue;
    component["source"]["manifestSha256"] = chain.manifest_sha256;
    fill(component["source"], model_files.at(component["source"]["path"].get<std::string>()));
  }
  JsonValue& build = doc["engines"][0]["builds"][0];
  build["manifest"] = signed_file(chain, "engine-manifest.json", d.engine_manifest_bytes, "1.1.0");
  doc["evidence"][0]["artifact"] = plain_file(chain, "evidence.json", evidence);
  doc["evidence"][0]["protocol"]["reference"] = plain_file(chain, "protocol.json", protocol);
  d.model.sha256 = chain.manifest_sha256;

  const JsonValue references =
      JsonValue::array({listed(doc["subject"]["manifest"]), listed(build["manifest"]),
                        listed(doc["evidence"][0]["artifact"]),
                        listed(doc["evidence"][0]["protocol"]["reference"])});
  for (const auto& [name, bytes] :
       std::map<std::string, std::string>{{"manifest.json", manifest},
                                          {"engine-manifest.json", d.engine_manifest_bytes},
                                          {"evidence.json", evidence},
                                          {"protocol.json", protocol}}) {
    chain.files[chain.folder + name] = bytes;
    chain.store[base::crypto::sha256_hex(bytes)] = base::crypto::base64_encode(bytes);
  }

  for (std::size_t n = 1; n <= count; ++n) {
    doc["revision"] = static_cast<std::uint64_t>(n);
    doc["issuedAt"] = issued_at(n);
    if (n == 1) {
      doc["previous"] = nullptr;
    } else {
      doc["previous"] = JsonValue::object();
      doc["previous"]["revision"] = static_cast<std::uint64_t>(n - 1);
      doc["previous"]["sha256"] = chain.revisions.back().root_sha256;
      doc["lifecycle"]["change"] = "extend";
      doc["lifecycle"]["reasonCode"] = "update";
      doc["lifecycle"]["reason"] = "Revision " + std::to_string(n) + ".";
    }
    if (withdrawn_at != 0 && n >= withdrawn_at) {
      doc["lifecycle"]["state"] = "withdrawn";
      doc["lifecycle"]["change"] = "withdraw";
      doc["lifecycle"]["reasonCode"] = "withdrawn";
      doc["lifecycle"]["reason"] = "Withdrawn.";
      doc["qualifications"] = JsonValue::array();
    }
    Revision revision;
    revision.root = compact(doc);
    revision.root_sha256 = base::crypto::sha256_hex(revision.root);
    const std::string name = "revisions/" + std::to_string(n) + ".json";
    chain.files[chain.folder + name] = revision.root;
    JsonValue& descriptor = revision.descriptor = JsonValue::object();
    descriptor["revision"] = doc["revision"];
    descriptor["schemaVersion"] = doc["schemaVersion"];
    descriptor["previous"] = doc["previous"];
    descriptor["lifecycle"] = JsonValue::object();
    descriptor["lifecycle"]["state"] = doc["lifecycle"]["state"];
    descriptor["document"] = signed_file(chain, name, revision.root, doc["schemaVersion"]);
    descriptor["references"] = references;
    chain.revisions.push_back(std::move(revision));
  }
  return chain;
}

}  // namespace korvel::server::fixtures
