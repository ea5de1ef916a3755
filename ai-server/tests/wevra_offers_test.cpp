// Model offers from checked documents (the file rules, identifiers, context and memory
// members), and the refresh of installed maker models against a new catalog.
#include "korvel/server/wevra/offers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/server/wevra/catalog_fetch.hpp"
#include "korvel/server/wevra/client.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::wevra {
namespace {

using base::json::JsonValue;

JsonValue json(std::string_view text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

const std::string kDigest(64, 'a');

// The files share one size and one digest, so a total of downloaded bytes is simply ten times the
// number of files kept.
catalog::Artifact file(std::string path) {
  return {std::move(path), 10, kDigest, std::nullopt};
}

// The digest is given with a "sha256:" prefix and capital letters, while the finished offer holds
// it bare and in lower case. A null memory member is allowed and means no stated minimum. The
// context length here must agree with the one in the qualification document of model_documents().
JsonValue model_entry() {
  return json(R"({"model":"basic","version":3,"name":"Basic",
    "artifact":{"manifest":{"sha256":"sha256:)" +
              std::string(64, 'B') + R"("},
                "qualification":{"contextLength":8192},
                "memory":{"minimumRamBytes":1000,"minimumVramBytes":null}}})");
}

// Two context lengths appear on purpose: 32768 in the manifest is the model's maximum, 8192 in the
// qualification document is the qualified length that the offer uses.
ModelDocuments model_documents() {
  ModelDocuments d;
  d.manifest = json(
      R"({"llm":{"id":"basic-llm","license":"Apache-2.0","contextLength":32768,"quantization":"Q4_K_M"}})");
  // Seven files are listed and five reach the offer: "notices/llama-engine/LICENSE" and
  // "other/file.txt" are left out.
  d.listed = {file("model/basic.gguf"),   file("templates/chat_template.jinja"),
              file("qualification.json"), file("licenses/MIT.txt"),
              file("notices/README"),     file("notices/llama-engine/LICENSE"),
              file("other/file.txt")};
  d.folder_url = "https://wevra.test/local-ai/models/basic/3/";
  d.qualification = json(R"({"memory":{},"capabilities":{"contextLength":8192}})");
  return d;
}

const std::vector<std::string> kEngines{"llama-1.0.0-linux-x86_64"};

TEST(WevraModelOffer, BuildsTheOfferFromItsDocuments) {
  const auto offer = model_offer(model_entry(), model_documents(), kEngines);
  ASSERT_TRUE(offer) << offer.error().code;
  // The identifier is the entry's model and version joined, "basic" and 3. The name joins the
  // entry's name with the manifest's model id.
  EXPECT_EQ(offer->id, "basic-3");
  EXPECT_EQ(offer->name, "Basic \u00b7 basic-llm");
  EXPECT_EQ(offer->version, "3");
  EXPECT_EQ(offer->sha256, std::string(64, 'b'));
  EXPECT_EQ(offer->download_url, "https://wevra.test/local-ai/models/basic/3/");
  // The comparison includes the order, so the kept files must stay in the order in which they were
  // listed.
  std::vector<std::string> paths;
  for (const auto& a : offer->artifacts)
    paths.push_back(a.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"model/basic.gguf", "templates/chat_template.jinja",
                                      "qualification.json", "licenses/MIT.txt", "notices/README"}));
  // Counts only the files kept: five of 10 bytes, not the seven listed.
  EXPECT_EQ(offer->download_bytes, 50u);
  EXPECT_EQ(offer->weights, "model/basic.gguf");
  EXPECT_EQ(offer->projector, std::nullopt);
  EXPECT_EQ(offer->chat_template, "templates/chat_template.jinja");
  EXPECT_EQ(offer->compatible_engines, kEngines);
  // The qualified length, not the manifest's 32768, which appears only as `maximum_context` in the
  // model description.
  EXPECT_EQ(offer->context, 8192u);
  EXPECT_EQ(offer->license, "Apache-2.0");
  EXPECT_EQ(offer->distribution, "wevra-files");
  ASSERT_TRUE(offer->model_info);
  EXPECT_EQ(offer->model_info->tier, "basic");
  EXPECT_EQ(offer->model_info->maximum_context, 32768u);
  EXPECT_EQ(offer->model_info->model_id, "basic-llm");
  EXPECT_EQ(offer->model_info->quantization, "Q4_K_M");
  EXPECT_EQ(offer->model_info->minimum_ram_bytes, 1000u);
  EXPECT_EQ(offer->model_info->minimum_vram_bytes, std::nullopt);
  EXPECT_TRUE(offer->model_info->evidence_documents.empty());
  // Without engines the model offer stands on its distribution.
  EXPECT_TRUE(model_offer(model_entry(), model_documents(), {}));
}

// Each case changes a valid pair of entry and documents in one respect, so its outcome can be put
// down to that change.
TEST(WevraModelOffer, FileRulesAndMembers) {
  using Change = std::function<void(JsonValue & entry, ModelDocuments & d)>;
  // Replaces the whole listing and puts "qualification.json" first, so files({"model/w.gguf",
  // "Model/x.gguf"}) lists three files, of which two remain in the offer. The returned function
  // copies `paths`, because it runs after this call has ended and a reference would dangle.
  const auto files = [](std::vector<std::string> paths) {
    return [paths](JsonValue&, ModelDocuments& d) {
      d.listed = {file("qualification.json")};
      for (const auto& p : paths)
        d.listed.push_back(file(p));
    };
  };
  struct Case {
    const char* name;
    Change change;
    std::string code;  // empty: built
    std::function<void(const catalog::Offer&)> check = {};
  } cases[] = {
      {"weights and projector", files({"model/weights.gguf", "model/mmproj-f16.gguf"}), "",
       [](const catalog::Offer& o) {
         // Both files end in ".gguf"; the "mmproj" name sets the projector apart, which leaves
         // exactly one file for the weights. With two candidates, or with none, the layout is
         // refused.
         EXPECT_EQ(o.weights, "model/weights.gguf");
         EXPECT_EQ(o.projector, "model/mmproj-f16.gguf");
       }},
      {"two weights", files({"model/a.gguf", "model/b.gguf"}), "MODEL_LAYOUT_UNSUPPORTED"},
      {"only a projector", files({"model/mmproj.gguf"}), "MODEL_LAYOUT_UNSUPPORTED"},
      {"capital M is no model folder", files({"Model/weights.gguf"}), "MODEL_LAYOUT_UNSUPPORTED"},
      {"capital M left out", files({"model/w.gguf", "Model/x.gguf"}), "",
       [](const catalog::Offer& o) { EXPECT_EQ(o.artifacts.size(), 2u); }},
      {"evidence kept",
       [](JsonValue&, ModelDocuments& d) {
         d.evidence.emplace("measurements", json(R"({"m":1})"));
       },
       "", [](const catalog::Offer& o) { EXPECT_EQ(o.model_info->evidence_documents.size(), 1u); }},
      {"medium is a tier", [](JsonValue& e, ModelDocuments&) { e["model"] = "medium"; }, "",
       [](const catalog::Offer& o) {
         // The tier comes from the entry's model and needs an exact match. The next case,
         // "medium2", gets no tier but is still built, with its own identifier.
         EXPECT_EQ(o.model_info->tier, "medium");
         EXPECT_EQ(o.id, "medium-3");
       }},
      {"medium2 is not", [](JsonValue& e, ModelDocuments&) { e["model"] = "medium2"; }, "",
       [](const catalog::Offer& o) {
         EXPECT_EQ(o.model_info->tier, std::nullopt);
         EXPECT_EQ(o.id, "medium2-3");
       }},
      {"maximum context out of range is none",
       [](JsonValue&, ModelDocuments& d) { d.manifest["llm"]["contextLength"] = 300000; }, "",
       [](const catalog::Offer& o) { EXPECT_EQ(o.model_info->maximum_context, std::nullopt); }},
      {"maximum context below the qualified one",
       [](JsonValue&, ModelDocuments& d) { d.manifest["llm"]["contextLength"] = 4096; },
       "INVALID_MODEL_INFO"},
      {"no quantization",
       [](JsonValue&, ModelDocuments& d) { d.manifest["llm"].erase("quantization"); }, "",
       [](const catalog::Offer& o) { EXPECT_EQ(o.model_info->quantization, std::nullopt); }},
      {"no memory members", [](JsonValue& e, ModelDocuments&) { e["artifact"].erase("memory"); },
       ""},
      {"memory -1",
       [](JsonValue& e, ModelDocuments&) { e["artifact"]["memory"]["minimumRamBytes"] = -1; },
       "INVALID_WEVRA_CATALOG"},
      {"memory as text",
       [](JsonValue& e, ModelDocuments&) { e["artifact"]["memory"]["minimumVramBytes"] = "8G"; },
       "INVALID_WEVRA_CATALOG"},
      {"version 0", [](JsonValue& e, ModelDocuments&) { e["version"] = 0; },
       "INVALID_WEVRA_CATALOG"},
      {"version as text", [](JsonValue& e, ModelDocuments&) { e["version"] = "3"; },
       "INVALID_WEVRA_CATALOG"},
      {"context 511",
       [](JsonValue& e, ModelDocuments& d) {
         // Both documents are changed together, so they still agree and the refusal comes from the
         // range, not from a difference between them. The case with 262145 does the same at the
         // upper end.
         e["artifact"]["qualification"]["contextLength"] = 511;
         d.qualification["capabilities"]["contextLength"] = 511;
       },
       "INVALID_WEVRA_CATALOG"},
      {"context 262145",
       [](JsonValue& e, ModelDocuments& d) {
         e["artifact"]["qualification"]["contextLength"] = 262145;
         d.qualification["capabilities"]["contextLength"] = 262145;
       },
       "INVALID_WEVRA_CATALOG"},
      {"qualification context differs",
       [](JsonValue&, ModelDocuments& d) {
         // 4096 would be an acceptable length by itself; it is refused because the entry still
         // says 8192.
         d.qualification["capabilities"]["contextLength"] = 4096;
       },
       "INVALID_WEVRA_CATALOG"},
      {"identifier with a slash", [](JsonValue& e, ModelDocuments&) { e["model"] = "a/b"; },
       "INVALID_WEVRA_CATALOG"},
      {"empty name", [](JsonValue& e, ModelDocuments&) { e["name"] = ""; },
       "INVALID_WEVRA_CATALOG"},
      {"no licence", [](JsonValue&, ModelDocuments& d) { d.manifest["llm"].erase("license"); },
       "INVALID_WEVRA_CATALOG"},
      {"digest not hex",
       [](JsonValue& e, ModelDocuments&) { e["artifact"]["manifest"]["sha256"] = "xyz"; },
       "INVALID_WEVRA_CATALOG"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the change edits both in place and must not reach the next
    // one.
    JsonValue entry = model_entry();
    ModelDocuments documents = model_documents();
    c.change(entry, documents);
    const auto offer = model_offer(entry, documents, kEngines);
    // An empty code means the offer must be built, and `check` may then look at its members; some
    // cases have no check because being built is all they ask.
    if (c.code.empty()) {
      ASSERT_TRUE(offer) << c.name << ": " << offer.error().code;
      if (c.check) c.check(*offer);
    } else {
      ASSERT_FALSE(offer) << c.name;
      EXPECT_EQ(offer.error().code, c.code) << c.name;
    }
  }
}

// An engine entry counts only when `qualification` is an object whose status is "qualified"; the
// bare text "qualified" in its place does not do.
TEST(WevraEntries, WhichEntriesAreUsed) {
  EXPECT_TRUE(is_qualified_engine_entry(json(R"({"qualification":{"status":"qualified"}})")));
  for (const char* text :
       {R"({})", R"({"qualification":{"status":"pending"}})", R"({"qualification":"qualified"})"})
    EXPECT_FALSE(is_qualified_engine_entry(json(text))) << text;
  EXPECT_TRUE(is_available_model_entry(
      json(R"({"status":"available","storageStatus":"available","archived":false})")));
  // Each text breaks one of the three conditions. `archived` must be present and be the boolean
  // false: leaving it out or writing 0 is refused.
  for (const char* text : {R"({"status":"available","storageStatus":"available"})",
                           R"({"status":"available","storageStatus":"available","archived":true})",
                           R"({"status":"available","storageStatus":"missing","archived":false})",
                           R"({"status":"draft","storageStatus":"available","archived":false})",
                           R"({"status":"available","storageStatus":"available","archived":0})"})
    EXPECT_FALSE(is_available_model_entry(json(text))) << text;
}

// An installed maker model and the catalog offer of the same id and digest.
catalog::Offer installed_model() {
  auto offer = model_offer(model_entry(), model_documents(), kEngines).value();
  // The missing maximum is the gap a refresh has to fill from the catalog; the other members equal
  // those of a fresh offer built with the same engines.
  offer.model_info->maximum_context.reset();
  return offer;
}

TEST(WevraRefresh, BringsInstalledOffersUpToDate) {
  catalog::Catalog fresh{1, "AI-Server", {}};
  // The catalog's engine is deliberately not among the installed ones below, which shows that
  // being offered is enough for it to be listed.
  const std::vector<std::string> offered_engines{"new-engine"};
  fresh.offers.push_back(model_offer(model_entry(), model_documents(), offered_engines).value());
  const std::vector<std::string> installed_engines{"old-engine", "kept-engine"};

  // Engines: the catalog's first, then installed ones the offer had; others go.
  catalog::Offer installed = installed_model();
  // "new-engine" comes first because the catalog has it. "kept-engine" stays, being both installed
  // and in the offer. "gone-engine" is not installed and goes. "old-engine" is installed but was
  // not in this offer, so it is not added.
  installed.compatible_engines = {"kept-engine", "gone-engine", "new-engine"};
  auto refreshed = refreshed_offer(installed, fresh, installed_engines);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->compatible_engines, (std::vector<std::string>{"new-engine", "kept-engine"}));
  EXPECT_EQ(refreshed->model_info->maximum_context, 32768u);

  // A missing model description is taken whole; without a matching context its
  // qualification documents are not.
  installed = installed_model();
  // The engines already match the catalog's, so the model description is the only thing left to
  // bring up to date.
  installed.compatible_engines = {"new-engine"};
  installed.model_info.reset();
  refreshed = refreshed_offer(installed, fresh, installed_engines);
  ASSERT_TRUE(refreshed && refreshed->model_info);
  EXPECT_TRUE(refreshed->model_info->qualification);
  // The catalog offer is qualified for 8192, so its qualification documents do not apply to an
  // offer that runs with 4096. The maximum of 32768 describes the model itself and is still taken.
  installed.context = 4096;
  refreshed = refreshed_offer(installed, fresh, installed_engines);
  ASSERT_TRUE(refreshed && refreshed->model_info);
  EXPECT_FALSE(refreshed->model_info->qualification);
  EXPECT_EQ(refreshed->model_info->maximum_context, 32768u);

  // A description without qualification gets the catalog's documents.
  installed = installed_model();
  installed.compatible_engines = {"new-engine"};
  // A value that differs from the catalog's 32768, to show that a refresh fills what is missing
  // and does not overwrite what is there.
  installed.model_info->maximum_context = 16384;
  installed.model_info->qualification.reset();
  refreshed = refreshed_offer(installed, fresh, installed_engines);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->model_info->maximum_context, 16384u);  // kept: it had one
  EXPECT_TRUE(refreshed->model_info->qualification);

  // Up to date, another digest, another distribution: nothing to do.
  installed = fresh.offers[0];
  // An empty result means that no rewrite is needed, since the offer already equals the catalog's.
  EXPECT_FALSE(refreshed_offer(installed, fresh, installed_engines));
  installed = installed_model();
  // The offer still lacks its maximum context, so it would be refreshed if the digest matched. The
  // distribution case below rests on the same gap.
  installed.sha256 = std::string(64, 'c');
  EXPECT_FALSE(refreshed_offer(installed, fresh, installed_engines));
  installed = installed_model();
  installed.distribution.reset();
  EXPECT_FALSE(refreshed_offer(installed, fresh, installed_engines));
}

TEST(WevraRefresh, RewritesOfferFilesUnlessStorageIsBusy) {
  testing::TempFolder data;
  catalog::Catalog fresh{1, "AI-Server", {}};
  fresh.offers.push_back(model_offer(model_entry(), model_documents(), kEngines).value());
  // Differs from the catalog's offer only in the missing maximum context, which the assertions
  // below look for.
  const catalog::Offer installed = installed_model();
  // An offer with no counterpart in the catalog; it has to come through both passes unchanged.
  const catalog::Offer other = fixtures::component("other-model", "model");
  fixtures::install_offer(data.path(), installed);
  fixtures::install_offer(data.path(), other);
  const auto offer_file = data.path() / "models" / installed.id / "offer.json";
  // Kept as raw bytes, so the busy pass can show that the file was not written again, even with
  // equal content.
  const std::string before = testing::read_file(offer_file);

  // The busy pass has to come first: the other one rewrites the offer file, after which a
  // comparison with `before` would fail.
  for (const bool busy : {true, false}) {
    // The records are built again in each pass, so both start from the offer without its maximum
    // context.
    core_state::CoreState records;
    records.installed = {installed, other};
    records.storage_busy = busy;
    auto parts = std::make_shared<state::SharedParts>(
        std::make_shared<component_storage::StorageRecord>(
            data.path(), component_storage::Layout{0, data.path().string(), {}, {}}),
        records, jobs::JobTable{}, base::SystemClock::instance(), std::set<std::string>{}, false);
    state::AppState state(std::move(parts));
    // Succeeds in both passes: finding the storage busy skips the work and is not reported as a
    // failure.
    ASSERT_TRUE(refresh_installed_offers(state->records, *state->storage, fresh));
    // Read back through the parser, so the pass that writes also shows that the file holds a valid
    // offer, equal to the one in memory.
    const auto written = catalog::parse_offer_json(testing::read_file(offer_file));
    ASSERT_TRUE(written);
    const catalog::Offer& in_memory = state->records.read()->installed[0];
    if (busy) {
      EXPECT_EQ(testing::read_file(offer_file), before);
      EXPECT_EQ(in_memory, installed);
    } else {
      EXPECT_EQ(written->model_info->maximum_context, 32768u);
      EXPECT_EQ(in_memory, *written);
    }
    // Checked in both passes, at the same position, so a refresh neither changes nor reorders
    // offers it has nothing for.
    EXPECT_EQ(state->records.read()->installed[1], other);
  }
}

}  // namespace
}  // namespace korvel::server::wevra
