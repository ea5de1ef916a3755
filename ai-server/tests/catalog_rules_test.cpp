// The offer and catalog rules (one table per outcome code, and the order of the groups),
// the root-locale lower case of artifact paths, and the two engine backend questions.
#include "korvel/server/catalog/rules.hpp"

#include <unicode/uloc.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::server::catalog {
namespace {

namespace json = base::json;

// Sixty-four letters, all valid hexadecimal digits. Every artifact built here shares this hash and
// the valid cases still pass, so equal hashes on different paths are accepted.
const std::string kHash(64, 'a');
// The accepted ceiling for download_bytes and for one artifact: 200 * 2^30 = 214748364800. The
// shift starts from a 64-bit value because the result does not fit in 32 bits. Valid cases use the
// constant itself, invalid ones add 1.
constexpr std::uint64_t k200GiB = std::uint64_t{200} << 30;
// The ceiling for the minimum RAM and VRAM values: 2 * 2^40 = 2199023255552 bytes.
constexpr std::uint64_t k2TiB = std::uint64_t{2} << 40;

// Builds the baseline model offer, which must pass validation unchanged: each invalid case breaks
// it in a chosen place, so a fault here would hide what the case is about. The engine and release
// builders start from it as well.
Offer model_offer() {
  Offer o;
  o.id = "model-8b";
  o.kind = OfferKind::model;
  o.name = "Model 8B";
  o.version = "1.0.0";
  o.download_url = "https://example.invalid/model";
  o.download_bytes = 100;
  o.sha256 = kHash;
  // Modes are written in decimal: 420 is octal 0644 and 493, used below, is octal 0755. The second
  // artifact gives no mode, which is also accepted.
  o.artifacts = {{"weights/model.gguf", 90, kHash, 420}, {"template.jinja", 10, kHash, {}}};
  // The references must match artifact paths listed above; changing one without the other turns
  // the code into INVALID_ARTIFACT.
  o.weights = "weights/model.gguf";
  o.chat_template = "template.jinja";
  o.compatible_engines = {"engine-cpu"};
  o.context = 8192;
  return o;
}

// Turns the model baseline into an engine by swapping the artifacts and taking away what an engine
// may not carry. The id, engine-cpu, is also the one the duplicate cases of ValidateCatalog
// repeat.
Offer engine_offer() {
  Offer o = model_offer();
  o.id = "engine-cpu";
  o.kind = OfferKind::engine;
  o.artifacts = {{"bin/llama-server", 10, kHash, 493}, {"lib/libggml.so", 10, kHash, 420}};
  // These references point at model files that the new artifact list no longer holds, so they have
  // to go with them. Weights on an engine are refused even when the path exists.
  o.weights.reset();
  o.chat_template.reset();
  o.executable = "bin/llama-server";
  o.compatible_engines.clear();
  return o;
}

// Builds a release with one artifact and no references, so cases that empty the artifact list
// leave no dangling path behind.
Offer release_offer() {
  Offer o = model_offer();
  o.id = "server";
  o.kind = OfferKind::release;
  o.artifacts = {{"korvel-ai-server", 10, kHash, 493}};
  o.weights.reset();
  o.chat_template.reset();
  o.compatible_engines.clear();
  return o;
}

// Builds the smallest qualification the rules accept: memory and capabilities as objects, and a
// contextLength equal to the context of the offer. The integer parameter matters, since the same
// number stored as a float is refused.
json::JsonValue qualification(std::uint32_t context) {
  json::JsonValue q = json::JsonValue::object();
  q["memory"] = json::JsonValue::object();
  q["capabilities"] = json::JsonValue::object();
  q["capabilities"]["contextLength"] = context;
  return q;
}

// Fills the model_info members on top of the model baseline, so that a case can push one of them
// past its limit while the others stay valid.
Offer model_with_info() {
  Offer o = model_offer();
  ModelInfo info;
  info.maximum_context = 32768;
  info.tier = "advanced";
  info.model_id = "maker/model-8b";
  info.quantization = "Q4_K_M";
  // RAM sits exactly on its ceiling and VRAM at zero, so the unchanged offer already proves that
  // both values are accepted.
  info.minimum_ram_bytes = k2TiB;
  info.minimum_vram_bytes = 0;
  // Taken from the offer, here 8192. A case that later changes context must rebuild the
  // qualification, or the two numbers differ and the offer fails for that reason.
  info.qualification = qualification(o.context);
  // These two keys are accepted; a case that swaps one for another name, or adds a third, is
  // refused.
  info.evidence_documents["provenance"] = json::JsonValue::object();
  info.evidence_documents["measurements"] = json::JsonValue::object();
  o.model_info = info;
  return o;
}

// Makes count artifacts with distinct paths, part-0, part-1 and so on, so that no two collide. The
// count must be at least 2, because the first two entries are renamed after the loop.
std::vector<Artifact> numbered_artifacts(std::size_t count) {
  std::vector<Artifact> artifacts;
  for (std::size_t k = 0; k < count; ++k) {
    artifacts.push_back({"part-" + std::to_string(k), 1, kHash, {}});
  }
  // The first two take the paths that the model baseline refers to. Without this, weights and
  // chat_template would name nothing and the 4096 case would fail with INVALID_ARTIFACT instead of
  // passing.
  artifacts[0].path = "weights/model.gguf";
  artifacts[1].path = "template.jinja";
  return artifacts;
}

// A JSON object whose compact text is exactly `bytes` long.
json::JsonValue object_of_size(std::size_t bytes) {
  json::JsonValue v = json::JsonValue::object();
  // The braces, the quoted key, the colon and the two value quotes take 8 bytes, so 1048576 asks
  // for 1048568 letters. The letter x needs no escaping, which keeps the count exact. bytes must
  // be at least 8, or the unsigned subtraction wraps around.
  v["k"] = std::string(bytes - 8, 'x');  // {"k":"…"}
  return v;
}

// One table row. The base is a function rather than a finished offer, so each row gets a fresh
// copy to change and no row sees the edits of another.
struct OfferCase {
  std::string name;
  std::function<Offer()> base;
  std::function<void(Offer&)> change;
  std::string code;  // empty when the offer is valid
};

// Reduces a validation result to the text that the tables compare: empty for a valid offer,
// otherwise the outcome code.
std::string verdict(const Offer& offer) {
  const auto result = validate_offer(offer);
  if (result) return "";
  // Checked here so that every refused offer in the tables also proves that the message repeats
  // the code.
  EXPECT_EQ(result.error().message, result.error().code);
  return result.error().code;
}

// Runs each row on its own offer. EXPECT lets the loop go on after a mismatch, and the row name in
// the output tells which one failed.
void run(const std::vector<OfferCase>& cases) {
  for (const auto& c : cases) {
    Offer offer = c.base();
    c.change(offer);
    EXPECT_EQ(verdict(offer), c.code) << c.name;
  }
}

// The change for rows that test a builder as it stands; std::function needs something to call.
void keep(Offer&) {}

// Many rows sit on the last accepted value, and the tests below hold the first refused one: 4096
// artifacts pass here and 4097 fail there. A limit that moves must be changed on both sides.
TEST(ValidateOffer, ValidOffers) {
  run({
      {"model", model_offer, keep, ""},
      {"engine", engine_offer, keep, ""},
      {"release", release_offer, keep, ""},
      {"model with every model_info member", model_with_info, keep, ""},
      {"maximum_context equal to context", model_with_info,
       [](Offer& o) { o.model_info->maximum_context = 8192; }, ""},
      {"maximum_context 512", model_with_info,
       [](Offer& o) {
         // All three values move together. With context left at 8192, a maximum of 512 would be
         // below it, and contextLength must equal the new context.
         o.context = 512;
         o.model_info->maximum_context = 512;
         o.model_info->qualification = qualification(512);
       },
       ""},
      {"maximum_context 262144", model_with_info,
       [](Offer& o) { o.model_info->maximum_context = 262144; }, ""},
      {"model_info with model_id only", model_offer,
       [](Offer& o) {
         // The other members keep their defaults, which shows that they may be absent, while an
         // empty model_id is refused further down.
         o.model_info = ModelInfo{};
         o.model_info->model_id = "m";
       },
       ""},
      {"model_id 256 bytes", model_with_info,
       [](Offer& o) { o.model_info->model_id.assign(256, 'm'); }, ""},
      {"quantization 128 bytes", model_with_info,
       [](Offer& o) { o.model_info->quantization->assign(128, 'q'); }, ""},
      {"empty limitations", model_with_info,
       [](Offer& o) {
         (*o.model_info->qualification)["qualityAcceptance"]["limitations"] =
             json::JsonValue::array();
       },
       ""},
      {"texts as limitations", model_with_info,
       [](Offer& o) {
         (*o.model_info->qualification)["qualityAcceptance"]["limitations"] = {"a", "b"};
       },
       ""},
      {"evidence document of 1 MiB", model_with_info,
       [](Offer& o) { o.model_info->evidence_documents["provenance"] = object_of_size(1048576); },
       ""},
      {"upper-case sha256 digits", model_offer,
       [](Offer& o) {
         // 32 + 32 = 64 digits, using the first and last upper-case hexadecimal letters. Hashes
         // are accepted in either case.
         o.sha256 = std::string(32, 'A') + std::string(32, 'F');
         o.artifacts[0].sha256 = std::string(64, 'E');
       },
       ""},
      {"reference differs in letter case", model_offer,
       [](Offer& o) { o.weights = "WEIGHTS/Model.GGUF"; }, ""},
      {"non-ASCII reference in another case", model_offer,
       [](Offer& o) {
         // The bytes C3 84 are U+00C4 and C3 A4 are U+00E4, its lower case. Lowering only ASCII
         // letters would leave them different and the reference would find no artifact. The letter
         // p ends the hex escape; a letter from a to f would be read as part of it.
         o.artifacts[0].path = "weights/\xC3\x84pfel.gguf";  // Ä
         o.weights = "weights/\xC3\xA4pfel.gguf";
       },
       ""},  // ä
      {"version number after .so", model_offer,
       [](Offer& o) {
         // The path ends in .1, so the rule against library endings does not apply, whereas
         // lib/libextra.so without the number is refused as MODEL_CONTAINS_ENGINE.
         o.artifacts.push_back({"lib/libextra.so.1", 1, kHash, {}});
       },
       ""},
      {"files distribution without compatible engines", model_offer,
       [](Offer& o) {
         // The two changes belong together: this distribution lifts the need for a compatible
         // engine, and the same empty list without it gives MODEL_CONTAINS_ENGINE.
         o.distribution = "wevra-files";
         o.compatible_engines.clear();
       },
       ""},
      {"engine package", engine_offer, [](Offer& o) { o.distribution = "wevra-engine"; }, ""},
      {"4096 artifacts", model_offer, [](Offer& o) { o.artifacts = numbered_artifacts(4096); }, ""},
      {"200 GiB download and artifact", model_offer,
       [](Offer& o) {
         // The second artifact adds 10 bytes, so the artifacts together exceed download_bytes and
         // the offer still passes. The ceiling applies to each value, and the sum is not compared
         // with the download size.
         o.download_bytes = k200GiB;
         o.artifacts[0].bytes = k200GiB;
       },
       ""},
      {"signature 4096 bytes", model_offer, [](Offer& o) { o.signature.assign(4096, 's'); }, ""},
      {"identifiers of 128 bytes", model_offer,
       [](Offer& o) {
         o.id.assign(128, 'i');
         o.version.assign(128, 'v');
       },
       ""},
  });
}

TEST(ValidateOffer, InvalidModelInfo) {
  const std::string code = "INVALID_MODEL_INFO";
  run({
      {"on an engine offer", engine_offer,
       [](Offer& o) {
         // The model_id makes this info acceptable on a model, so only the kind of the offer can
         // cause the refusal.
         o.model_info = ModelInfo{};
         o.model_info->model_id = "m";
       },
       code},
      {"on a release offer", release_offer,
       [](Offer& o) {
         o.model_info = ModelInfo{};
         o.model_info->model_id = "m";
       },
       code},
      {"maximum_context below context", model_with_info,
       [](Offer& o) { o.model_info->maximum_context = 8191; }, code},
      {"maximum_context 511", model_with_info,
       [](Offer& o) {
         // Context drops to 256 so that 511 is not below it. What remains to refuse the offer is
         // the lower limit of 512.
         o.context = 256;
         o.model_info->maximum_context = 511;
         o.model_info->qualification = qualification(256);
       },
       code},
      {"maximum_context 262145", model_with_info,
       [](Offer& o) { o.model_info->maximum_context = 262145; }, code},
      {"unknown tier", model_with_info, [](Offer& o) { o.model_info->tier = "Advanced"; }, code},
      {"empty model_id", model_with_info, [](Offer& o) { o.model_info->model_id.clear(); }, code},
      {"model_id 257 bytes", model_with_info,
       [](Offer& o) { o.model_info->model_id.assign(257, 'm'); }, code},
      {"quantization 129 bytes", model_with_info,
       [](Offer& o) { o.model_info->quantization->assign(129, 'q'); }, code},
      {"minimum RAM above 2 TiB", model_with_info,
       [](Offer& o) { o.model_info->minimum_ram_bytes = k2TiB + 1; }, code},
      {"minimum VRAM above 2 TiB", model_with_info,
       [](Offer& o) { o.model_info->minimum_vram_bytes = k2TiB + 1; }, code},
      {"qualification an array", model_with_info,
       [](Offer& o) { o.model_info->qualification = json::JsonValue::array(); }, code},
      {"qualification without memory", model_with_info,
       [](Offer& o) { o.model_info->qualification->erase("memory"); }, code},
      {"memory not an object", model_with_info,
       [](Offer& o) { (*o.model_info->qualification)["memory"] = 1; }, code},
      {"capabilities without contextLength", model_with_info,
       [](Offer& o) { (*o.model_info->qualification)["capabilities"].erase("contextLength"); },
       code},
      {"contextLength differs from context", model_with_info,
       [](Offer& o) { o.model_info->qualification = qualification(4096); }, code},
      {"contextLength a float", model_with_info,
       [](Offer& o) { (*o.model_info->qualification)["capabilities"]["contextLength"] = 8192.0; },
       code},
      {"contextLength negative", model_with_info,
       [](Offer& o) {
         // With context 0, a reader that turned -1 into 0 would find the numbers equal; the row
         // passes only if the negative number itself is refused. Clearing maximum_context keeps
         // its range rule out of the result.
         o.context = 0;
         o.model_info->maximum_context.reset();
         (*o.model_info->qualification)["capabilities"]["contextLength"] = -1;
       },
       code},
      {"contextLength a text", model_with_info,
       [](Offer& o) { (*o.model_info->qualification)["capabilities"]["contextLength"] = "8192"; },
       code},
      {"qualification above 1 MiB", model_with_info,
       [](Offer& o) { (*o.model_info->qualification)["pad"] = std::string(1048576, 'x'); }, code},
      {"qualityAcceptance not an object", model_with_info,
       [](Offer& o) {
         (*o.model_info->qualification)["qualityAcceptance"] = json::JsonValue::array();
       },
       code},
      {"qualityAcceptance without limitations", model_with_info,
       [](Offer& o) {
         (*o.model_info->qualification)["qualityAcceptance"] = json::JsonValue::object();
       },
       code},
      {"a limitation that is no text", model_with_info,
       [](Offer& o) {
         (*o.model_info->qualification)["qualityAcceptance"]["limitations"] = {"a", 1};
       },
       code},
      {"unknown evidence key", model_with_info,
       [](Offer& o) {
         // One key is replaced, so the number of documents stays at two and the unknown name alone
         // decides. The next row keeps both known keys and adds a third.
         o.model_info->evidence_documents.erase("provenance");
         o.model_info->evidence_documents["other"] = json::JsonValue::object();
       },
       code},
      {"three evidence documents", model_with_info,
       [](Offer& o) { o.model_info->evidence_documents["other"] = json::JsonValue::object(); },
       code},
      {"evidence not an object", model_with_info,
       [](Offer& o) { o.model_info->evidence_documents["provenance"] = "text"; }, code},
      {"evidence above 1 MiB", model_with_info,
       [](Offer& o) { o.model_info->evidence_documents["measurements"] = object_of_size(1048577); },
       code},
  });
}

// Each distribution belongs to one kind: wevra-files to models and wevra-engine to engines. The
// text is compared exactly, so a capital letter makes it unknown.
TEST(ValidateOffer, InvalidDistribution) {
  const std::string code = "INVALID_DISTRIBUTION";
  run({
      {"model as engine package", model_offer, [](Offer& o) { o.distribution = "wevra-engine"; },
       code},
      {"engine as files", engine_offer, [](Offer& o) { o.distribution = "wevra-files"; }, code},
      {"release as files", release_offer, [](Offer& o) { o.distribution = "wevra-files"; }, code},
      {"unknown distribution", model_offer, [](Offer& o) { o.distribution = "Wevra-Files"; }, code},
  });
}

// Covers the identity, size, hash and signature rules of a single offer. validate_catalog uses the
// same code for a wrong program, schema version or number of offers.
TEST(ValidateOffer, InvalidCatalog) {
  const std::string code = "INVALID_CATALOG";
  run({
      {"id with a slash", model_offer, [](Offer& o) { o.id = "a/b"; }, code},
      {"id 129 bytes", model_offer, [](Offer& o) { o.id.assign(129, 'i'); }, code},
      {"version ..", model_offer, [](Offer& o) { o.version = ".."; }, code},
      {"empty version", model_offer, [](Offer& o) { o.version.clear(); }, code},
      {"empty name", model_offer, [](Offer& o) { o.name.clear(); }, code},
      {"name 257 bytes", model_offer, [](Offer& o) { o.name.assign(257, 'n'); }, code},
      {"unknown kind", model_offer, [](Offer& o) { o.kind = Kind::from_text("Model"); }, code},
      {"no artifacts", release_offer, [](Offer& o) { o.artifacts.clear(); }, code},
      {"4097 artifacts", model_offer, [](Offer& o) { o.artifacts = numbered_artifacts(4097); },
       code},
      {"download_bytes 0", model_offer, [](Offer& o) { o.download_bytes = 0; }, code},
      {"download_bytes above 200 GiB", model_offer,
       [](Offer& o) { o.download_bytes = k200GiB + 1; }, code},
      {"sha256 of 63 digits", model_offer, [](Offer& o) { o.sha256.pop_back(); }, code},
      {"sha256 of 65 digits", model_offer, [](Offer& o) { o.sha256 += "a"; }, code},
      {"sha256 with a non-digit", model_offer, [](Offer& o) { o.sha256[10] = 'g'; }, code},
      {"signature 4097 bytes", model_offer, [](Offer& o) { o.signature.assign(4097, 's'); }, code},
  });
}

TEST(ValidateOffer, InvalidArtifact) {
  const std::string code = "INVALID_ARTIFACT";
  // Returns a change that appends one artifact. The path is captured by value because the returned
  // function runs later, inside run, when the parameter of this lambda no longer exists.
  const auto add = [](std::string path) {
    return [path](Offer& o) { o.artifacts.push_back({path, 1, kHash, {}}); };
  };
  run({
      {"paths differing in ASCII case", model_offer, add("Weights/Model.gguf"), code},
      {"paths differing in non-ASCII case", model_offer,
       [](Offer& o) {
         // Neither path repeats another byte for byte; they clash only once both are lowered as
         // Unicode text.
         o.artifacts.push_back({"\xC3\x84.bin", 1, kHash, {}});  // Ä
         o.artifacts.push_back({"\xC3\xA4.bin", 1, kHash, {}});
       },
       code},  // ä
      // U+0130 lowers to "i" and U+0307 in the root locale: the text grows.
      {"dotted capital I", model_offer,
       [](Offer& o) {
         // The first path has 6 bytes and its lower case has 7, so an output buffer sized by the
         // input would be too short. The second path is already that lowered text.
         o.artifacts.push_back({"\xC4\xB0.bin", 1, kHash, {}});
         o.artifacts.push_back({"i\xCC\x87.bin", 1, kHash, {}});
       },
       code},
      {"path that is not UTF-8", model_offer, add("w\xFF.bin"), code},
      {"doubled slash", model_offer, add("weights//extra.bin"), code},
      {"dot component", model_offer, add("./extra.bin"), code},
      {"NUL with an extension", model_offer, add("weights/NUL.txt"), code},
      {"component ending in a dot", model_offer, add("weights./extra.bin"), code},
      {"colon", model_offer, add("c:extra.bin"), code},
      {"artifact sha256 of 63 digits", model_offer,
       [](Offer& o) { o.artifacts[1].sha256.pop_back(); }, code},
      {"artifact sha256 not hexadecimal", model_offer,
       [](Offer& o) { o.artifacts[1].sha256[0] = 'z'; }, code},
      {"artifact above 200 GiB", model_offer, [](Offer& o) { o.artifacts[1].bytes = k200GiB + 1; },
       code},
      {"mode 511 (0777)", model_offer, [](Offer& o) { o.artifacts[1].mode = 511; }, code},
      {"mode 644 written as decimal digits", model_offer,
       [](Offer& o) { o.artifacts[1].mode = 644; }, code},
      {"weights names no artifact", model_offer, [](Offer& o) { o.weights = "model.gguf"; }, code},
      {"projector names no artifact", model_offer, [](Offer& o) { o.projector = "mmproj.gguf"; },
       code},
      {"chat_template names no artifact", model_offer,
       [](Offer& o) { o.chat_template = "template.jinja2"; }, code},
      {"executable names no artifact", engine_offer,
       [](Offer& o) { o.executable = "bin/llama-server.exe"; }, code},
  });
}

// The weights row names a file that the engine does contain, so the reference check passes and the
// engine rule itself gives the verdict.
TEST(ValidateOffer, InvalidEngine) {
  const std::string code = "INVALID_ENGINE";
  run({
      {"engine with weights", engine_offer, [](Offer& o) { o.weights = "lib/libggml.so"; }, code},
      {"engine without executable", engine_offer, [](Offer& o) { o.executable.reset(); }, code},
      {"engine with compatible engines", engine_offer,
       [](Offer& o) { o.compatible_engines = {"engine-cpu"}; }, code},
  });
}

// The code covers more than its name says: missing weights, a set executable and an empty engine
// list give it too. Paths are tested without regard to letter case, and llama-server counts even
// when more text follows it.
TEST(ValidateOffer, ModelContainsEngine) {
  const std::string code = "MODEL_CONTAINS_ENGINE";
  const auto add = [](std::string path) {
    return [path](Offer& o) { o.artifacts.push_back({path, 1, kHash, {}}); };
  };
  run({
      {"model without weights", model_offer, [](Offer& o) { o.weights.reset(); }, code},
      {"model with executable", model_offer, [](Offer& o) { o.executable = "template.jinja"; },
       code},
      {"no compatible engines", model_offer, [](Offer& o) { o.compatible_engines.clear(); }, code},
      {"llama-server in upper case", model_offer, add("tools/LLAMA-SERVER-old"), code},
      {"ends with .so", model_offer, add("lib/libextra.so"), code},
      {"ends with .DLL", model_offer, add("ggml.DLL"), code},
      {"ends with .exe", model_offer, add("run.exe"), code},
      {"ends with .dylib", model_offer, add("libx.dylib"), code},
  });
}

// Each row breaks rules from at least two groups and expects the code of the earliest. The order
// is model info, distribution, identity, artifacts with their references, then the engine rule.
// Reordering the checks changes which code a caller gets.
TEST(ValidateOffer, FirstFailingGroupDecides) {
  run({
      {"model info before distribution and identity", engine_offer,
       [](Offer& o) {
         // Three groups fail at once: an engine may not carry model info, may not be distributed
         // as files, and its id holds a slash.
         o.model_info = ModelInfo{};
         o.distribution = "wevra-files";
         o.id = "a/b";
       },
       "INVALID_MODEL_INFO"},
      {"distribution before identity", model_offer,
       [](Offer& o) {
         // The distribution belongs to engines and the hash is empty, so the identity group would
         // refuse this offer as well.
         o.distribution = "wevra-engine";
         o.sha256.clear();
       },
       "INVALID_DISTRIBUTION"},
      {"identity before artifacts", model_offer,
       [](Offer& o) {
         // An empty name and a mode of octal 0777 are each refused alone; the name belongs to the
         // earlier group.
         o.name.clear();
         o.artifacts[0].mode = 511;
       },
       "INVALID_CATALOG"},
      {"references before the engine rule", engine_offer,
       [](Offer& o) { o.weights = "missing.gguf"; }, "INVALID_ARTIFACT"},
  });
}

// A process whose ICU default locale is Turkish lowers "I" to a dotless "ı"; the rule uses
// the root locale, so "I.bin" and "i.bin" still name the same file.
TEST(ValidateOffer, LowerCaseIgnoresTheDefaultLocale) {
  // Copied into a string of its own, since the name is needed again after the default has changed.
  const std::string saved = uloc_getDefault();
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  // Without the Turkish default the test would pass and prove nothing, so it stops here if the
  // switch failed.
  ASSERT_TRUE(U_SUCCESS(status));
  Offer offer = model_offer();
  offer.artifacts.push_back({"I.bin", 1, kHash, {}});
  offer.artifacts.push_back({"i.bin", 1, kHash, {}});
  // Lowered by Turkish rules the two paths would stay different and the verdict would be empty. It
  // is stored first so that the default is back in place before anything is compared.
  const std::string code = verdict(offer);
  // ICU functions do nothing when the status passed in already holds a failure, so it is cleared
  // before the restoring call.
  status = U_ZERO_ERROR;
  uloc_setDefault(saved.c_str(), &status);
  EXPECT_EQ(code, "INVALID_ARTIFACT");
}

// Has no base function, unlike OfferCase, because all rows start from the same catalog of three
// offers.
struct CatalogCase {
  std::string name;
  std::function<void(Catalog&)> change;
  std::string code;
};

// Covers the catalog's own fields, the uniqueness of ids and the codes passed up from
// validate_offer. Ids are compared exactly, so engine-cpu and Engine-CPU may stand side by side,
// although artifact paths differing that way clash.
TEST(ValidateCatalog, Cases) {
  const auto offer_with_id = [](std::string id) {
    Offer o = model_offer();
    o.id = std::move(id);
    return o;
  };
  const std::vector<CatalogCase> cases = {
      {"three offers", [](Catalog&) {}, ""},
      {"no offers", [](Catalog& c) { c.offers.clear(); }, ""},
      {"program in another case", [](Catalog& c) { c.program = "AI-server"; }, "INVALID_CATALOG"},
      {"schema_version 2", [](Catalog& c) { c.schema_version = 2; }, "INVALID_CATALOG"},
      {"schema_version 0", [](Catalog& c) { c.schema_version = 0; }, "INVALID_CATALOG"},
      {"10001 offers", [](Catalog& c) { c.offers.resize(10001); }, "INVALID_CATALOG"},
      {"same id twice", [&](Catalog& c) { c.offers.push_back(offer_with_id("engine-cpu")); },
       "DUPLICATE_OFFER"},
      {"ids differing in case",
       [&](Catalog& c) { c.offers.push_back(offer_with_id("Engine-CPU")); }, ""},
      {"an invalid offer gives its own code",
       [](Catalog& c) { c.offers[1].model_info = ModelInfo{}; }, "INVALID_MODEL_INFO"},
      {"a repeated id that is also invalid",
       [&](Catalog& c) {
         // This offer repeats an id and also lacks weights. The expected code shows that an offer
         // is validated before its id is looked up among the earlier ones.
         Offer o = offer_with_id("engine-cpu");
         o.weights.reset();
         c.offers.push_back(o);
       },
       "MODEL_CONTAINS_ENGINE"},
  };
  for (const auto& c : cases) {
    // Rebuilt for every row because the change edits it in place. The order matters: a row puts
    // model info on offers[1] and relies on finding the engine there.
    Catalog catalog{1, "AI-Server", {model_offer(), engine_offer(), release_offer()}};
    c.change(catalog);
    const auto result = validate_catalog(catalog);
    EXPECT_EQ(result ? "" : result.error().code, c.code) << c.name;
  }
}

// Builds an engine for the two backend tests. Passing {} for distribution or backend means no
// value, not an empty text, and the runtimes are appended after the two artifacts of the baseline.
Offer engine_with(std::optional<std::string> distribution, std::optional<std::string> backend,
                  std::vector<std::string> runtimes) {
  Offer o = engine_offer();
  o.distribution = std::move(distribution);
  o.backend = std::move(backend);
  for (auto& path : runtimes)
    o.artifacts.push_back({std::move(path), 1, kHash, {}});
  return o;
}

// An engine distributed as wevra-engine that ships a known GPU library directly under runtime/
// answers auto, whatever its backend field says. Otherwise the field is returned as it is, or
// nothing if it is unset. The path must match exactly, including letter case.
TEST(EngineBackend, Cases) {
  struct Case {
    std::string name;
    Offer offer;
    std::optional<std::string> backend;
  };
  // Has the distribution and runtime file that give auto on an engine, so only the kind explains
  // the answer cpu. validate_offer would refuse this offer, but the backend functions are called
  // on it directly.
  Offer model_package = model_offer();
  model_package.distribution = "wevra-engine";
  model_package.backend = "cpu";
  model_package.artifacts.push_back({"runtime/libggml-cuda.so", 1, kHash, {}});
  const std::vector<Case> cases = {
      {"package with CUDA runtime", engine_with("wevra-engine", "cpu", {"runtime/libggml-cuda.so"}),
       "auto"},
      {"package with Vulkan DLL", engine_with("wevra-engine", {}, {"runtime/ggml-vulkan.dll"}),
       "auto"},
      {"package without runtimes", engine_with("wevra-engine", "cpu", {}), "cpu"},
      {"runtime in another case", engine_with("wevra-engine", {}, {"runtime/LIBGGML-CUDA.so"}),
       std::nullopt},
      {"runtime in another folder", engine_with("wevra-engine", {}, {"lib/libggml-cuda.so"}),
       std::nullopt},
      {"no package, runtime shipped", engine_with({}, "cuda", {"runtime/libggml-vulkan.so"}),
       "cuda"},
      {"no backend", engine_with({}, {}, {}), std::nullopt},
      {"not an engine", model_package, "cpu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_backend(c.offer), c.backend) << c.name;
    // Held to the same expectation as engine_backend in every row, so a change to one function
    // that the other does not follow shows up here.
    EXPECT_EQ(backend_library_path(c.offer), c.backend) << c.name;
  }
}

// An engine supports cpu and auto in any case, and its own backend by exact text. A wevra-engine
// package also supports cuda or vulkan when it ships the matching library. Offers of another kind
// are refused even for cpu.
TEST(EngineSupportsBackend, Cases) {
  struct Case {
    std::string name;
    Offer offer;
    std::string backend;
    bool supported;
  };
  // Support goes by the library shipped: a package with only runtime/libggml-cuda.so supports cuda
  // but not vulkan, although engine_backend answers auto for it. The .so and .dll file names both
  // count.
  const std::vector<Case> cases = {
      {"cpu on any engine", engine_with({}, {}, {}), "cpu", true},
      {"auto on any engine", engine_with({}, "vulkan", {}), "auto", true},
      {"cpu on a model", model_offer(), "cpu", false},
      {"auto on a model", model_offer(), "auto", false},
      {"own backend", engine_with({}, "cuda", {}), "cuda", true},
      {"other than own backend", engine_with({}, "cuda", {}), "vulkan", false},
      {"any text equal to own backend", engine_with({}, "rocm", {}), "rocm", true},
      {"backend compared exactly", engine_with({}, "cuda", {}), "CUDA", false},
      {"package with CUDA .so", engine_with("wevra-engine", {}, {"runtime/libggml-cuda.so"}),
       "cuda", true},
      {"package with CUDA .dll", engine_with("wevra-engine", {}, {"runtime/ggml-cuda.dll"}), "cuda",
       true},
      {"CUDA package asked for Vulkan",
       engine_with("wevra-engine", {}, {"runtime/libggml-cuda.so"}), "vulkan", false},
      {"package with Vulkan .so", engine_with("wevra-engine", {}, {"runtime/libggml-vulkan.so"}),
       "vulkan", true},
      {"package with Vulkan .dll", engine_with("wevra-engine", {}, {"runtime/ggml-vulkan.dll"}),
       "vulkan", true},
      {"runtime path in another case", engine_with("wevra-engine", {}, {"Runtime/libggml-cuda.so"}),
       "cuda", false},
      {"runtime without the package distribution", engine_with({}, {}, {"runtime/libggml-cuda.so"}),
       "cuda", false},
      {"unknown backend on a package", engine_with("wevra-engine", {}, {"runtime/libggml-cuda.so"}),
       "metal", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_supports_backend(c.offer, c.backend), c.supported) << c.name;
}

}  // namespace
}  // namespace korvel::server::catalog
