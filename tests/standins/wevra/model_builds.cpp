// A model's folder is local-ai/<model>/<version>/<platform>/x86_64/: the manifest, the
// documents beside it and every listed file. The folder URL is the offer's download URL, and
// its path names the model's capability subject.
#include <algorithm>
#include <array>
#include <string_view>

#include "korvel/base/crypto/digest.hpp"
#include "model_builds.hpp"

namespace korvel::standins::wevra {
namespace {

// Builds one model's folder in the tree and, from the same values, its listing entry and the offer
// expected of a client. make_model stores each listed file through its add helper, which records
// size and digest; later documents quote those digests, the manifest lists the records, and the
// manifest's own reference feeds both the entry and the offer. That chain fixes the order of the
// steps: a file must be stored before anything that names its digest. skipped_model_entry reuses
// the same entry shape without storing a file.
constexpr const char* kChatTemplate =
    "{% for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}"
    "<|im_end|>\n{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Ends in a slash because callers append file names directly; mini version 1 gives
// local-ai/mini/1/windows/x86_64/.
std::string folder_path(const ModelSpec& spec) {
  return "local-ai/" + spec.model + "/" + std::to_string(spec.version) + "/" + kModelPlatform +
         "/x86_64/";
}

// The same names as in fixture.cpp, where they name the models; here they decide which offers
// carry a tier. The two lists have to change together.
constexpr std::array<std::string_view, 4> kTiers{"mini", "basic", "medium", "advanced"};

// Listed files that the offer leaves out: the engine's notices travel with the engine.
bool in_offer(std::string_view path) {
  return !path.starts_with("notices/llama-engine/");
}

JsonValue entry_memory(const ModelSpec& spec) {
  JsonValue memory = JsonValue::object();
  // Gives three forms: an empty object when the members are left out, null for an unset minimum,
  // and a number otherwise, zero included, as the test is for presence and not for value.
  if (!spec.memory_members) return memory;
  memory["minimumRamBytes"] = spec.minimum_ram_bytes ? JsonValue(*spec.minimum_ram_bytes) : nullptr;
  memory["minimumVramBytes"] =
      spec.minimum_vram_bytes ? JsonValue(*spec.minimum_vram_bytes) : nullptr;
  return memory;
}

JsonValue entry(const ModelSpec& spec, JsonValue reference) {
  return {{"model", spec.model},
          {"version", spec.version},
          {"name", spec.name},
          {"status", "available"},
          {"storageStatus", "available"},
          {"archived", false},
          {"artifact",
           {{"platform", kModelPlatform},
            {"architecture", "x86_64"},
            {"manifest", std::move(reference)},
            {"qualification", {{"contextLength", spec.context}}},
            {"memory", entry_memory(spec)}}}};
}

// The bytes as the client parses them (integers unsigned, as the reader gives them).
JsonValue parsed(const std::string& bytes) {
  // A parse error has no way out of here, so pass only text that this code has just produced.
  return base::json::read_json_bytes<JsonValue>(bytes).value();
}

}  // namespace

base::Result<ModelBuild> make_model(TreeBuilder& tree, const ModelSpec& spec,
                                    const std::vector<std::string>& engine_ids,
                                    std::size_t listing_index) {
  const std::string folder = folder_path(spec);
  struct Listed {
    ListedFile file;
    std::string media_type;
  };
  std::vector<Listed> listed;
  auto add = [&](const std::string& path, std::string bytes, std::string media_type) {
    // Taken before the next line moves the bytes away.
    const std::uint64_t size = bytes.size();
    const std::string digest = tree.put(folder + path, std::move(bytes));
    listed.push_back({{path, size, digest}, std::move(media_type)});
    // Returns a copy, so the records held by the caller stay valid when a later push grows the
    // vector.
    return listed.back().file;
  };

  const ListedFile weights =
      add("model/" + spec.model + ".gguf", spec.weights, "application/octet-stream");
  const ListedFile chat_template =
      add("templates/chat_template.jinja", kChatTemplate, "text/plain");
  const ListedFile license =
      add("licenses/LICENSE", "MIT License\n\nFixture model " + spec.model + ".\n", "text/plain");
  add("notices/README", "Made for tests.\n", "text/plain");
  add("notices/llama-engine/LICENSE", "MIT License\n\nThe engine's notice.\n", "text/plain");
  // Each document is turned into text once; the same string is stored and later parsed for the
  // offer, so both sides agree.
  const std::string qualification = document_text(qualification_document(spec));
  const std::string measurements =
      document_text(measurements_document(spec, {weights, chat_template, license}));
  const std::string provenance =
      document_text(provenance_document(spec, tree.url(folder + "source"), weights.sha256));
  add("qualification.json", qualification, "application/json");
  add("measurements.json", measurements, "application/json");
  add("provenance.json", provenance, "application/json");

  std::uint64_t total = 0;
  JsonValue artifacts = JsonValue::array();
  // The manifest is not in this list, as it could not hold its own digest. The total takes in the
  // engine's notice, which the offer's byte count below leaves out.
  for (const Listed& item : listed) {
    total += item.file.bytes;
    artifacts.push_back({{"path", item.file.path},
                         {"mediaType", item.media_type},
                         {"sizeBytes", item.file.bytes},
                         {"sha256", item.file.sha256}});
  }
  const std::string llm_id = "tiny-" + spec.model;
  const JsonValue manifest = {{"schemaVersion", "1.0.0"},
                              {"model", spec.model},
                              {"version", spec.version},
                              {"platform", kModelPlatform},
                              {"architecture", "x86_64"},
                              {"sizes",
                               {{"downloadBytes", total},
                                {"installedBytes", total},
                                {"temporaryStorageBytes", total},
                                {"requiredDiskBytes", 2 * total}}},
                              {"runtime", {{"id", "llama-cpp"}, {"version", "1.0.0"}}},
                              {"llm",
                               {{"id", llm_id},
                                {"revision", "r1"},
                                {"quantization", "Q4_K_M"},
                                {"license", "MIT"},
                                {"contextLength", spec.llm_context}}},
                              {"qualificationDocument", {{"path", "qualification.json"}}},
                              {"artifacts", artifacts}};
  JsonValue reference = KORVEL_TRY(
      tree.signed_manifest(folder + "manifest.json", document_text(manifest), listing_index));

  server::catalog::Offer offer;
  offer.id = spec.model + "-" + std::to_string(spec.version);
  offer.kind = server::catalog::Kind::from_text("model");
  offer.name = spec.name + " \u00b7 " + llm_id;
  offer.version = std::to_string(spec.version);
  offer.download_url = tree.url(folder);
  // Read before the return statement moves the reference into the entry.
  offer.sha256 = reference["sha256"].get<std::string>();
  for (const Listed& item : listed) {
    if (!in_offer(item.file.path)) continue;
    offer.artifacts.push_back({item.file.path, item.file.bytes, item.file.sha256, std::nullopt});
    offer.download_bytes += item.file.bytes;
  }
  offer.weights = weights.path;
  offer.chat_template = chat_template.path;
  offer.compatible_engines = engine_ids;
  // The qualified context, which can be below the model's maximum: a spec from an odd index has
  // 2048 here and 4096 as maximum_context.
  offer.context = spec.context;
  offer.license = "MIT";
  offer.distribution = "wevra-files";

  server::catalog::ModelInfo info;
  info.maximum_context = spec.llm_context;
  if (std::ranges::find(kTiers, spec.model) != kTiers.end()) info.tier = spec.model;
  info.model_id = llm_id;
  info.quantization = "Q4_K_M";
  // Copied whatever memory_members says, so a spec that leaves the members out must also leave
  // both minima unset, or the offer would state what the entry does not.
  info.minimum_ram_bytes = spec.minimum_ram_bytes;
  info.minimum_vram_bytes = spec.minimum_vram_bytes;
  info.qualification = parsed(qualification);
  info.evidence_documents.emplace("measurements", parsed(measurements));
  info.evidence_documents.emplace("provenance", parsed(provenance));
  offer.model_info = std::move(info);

  return ModelBuild{entry(spec, std::move(reference)), std::move(offer)};
}

JsonValue skipped_model_entry(const TreeBuilder& tree, const ModelSpec& spec, SkippedModel why) {
  JsonValue skipped = entry(spec, absent_reference(tree, folder_path(spec) + "manifest.json"));
  // Each reason changes one member and leaves the other status members as for a usable model, so a
  // test can tell the two refusals apart.
  if (why == SkippedModel::archived) skipped["archived"] = true;
  if (why == SkippedModel::unavailable) skipped["storageStatus"] = "unavailable";
  return skipped;
}

}  // namespace korvel::standins::wevra
