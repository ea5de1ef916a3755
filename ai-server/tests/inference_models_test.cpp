// The description of the installed models: every member of a runnable model, of models that
// cannot run and why, the capability states from the offer or from the knowledge, the
// qualified context, the query's refusals through the real router and guard, and the
// fingerprint it gives as admission accepts it and refuses it once the profile changed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "admission_fixture.hpp"
#include "capability_fixture.hpp"
#include "korvel/server/capability_knowledge/effective.hpp"
#include "korvel/server/capability_knowledge/projections.hpp"
#include "korvel/server/files/capabilities.hpp"
#include "korvel/server/inference_models/description.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/server/targets/profile_rules.hpp"
#include "korvel/testing/files.hpp"
#include "route_answer.hpp"

namespace korvel::server::inference_models {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;
using base::json::write_json_compact;
using fixtures::json;

class InferenceModels : public ::testing::Test {
 protected:
  // The folder has to exist before a test builds a state over it.
  void SetUp() override { std::filesystem::create_directories(data_); }

  // May be called several times in one test, as the table loops do. The new state is made before
  // the old one is dropped, and both use the same data folder, so nothing taken from the earlier
  // state should be held across the call.
  void use(core_state::CoreState records) {
    state_.emplace(fixtures::make_state(data_, std::move(records)));
  }
  // The admission fixture: engines "llama-cpu" and "vulkan-engine", the model
  // "llama-3.2-1b" (capabilities ["tools"], context 4096) that either may run.
  void use_admission_components() {
    // The queue limits of 8 and the memory limit of 2^40 bytes, 1 TiB, leave room for the few
    // small requests the admission test submits, so its refusals come from the fingerprint.
    core_state::CoreState records;
    records.installed = fixtures::admission_components();
    records.settings.max_queue = 8;
    records.settings.max_per_client = 8;
    records.settings.max_memory_bytes = std::size_t{1} << 40;
    use(std::move(records));
  }

  // Calls the description directly, without router or guard, so a test sees the error itself. An
  // empty query describes all installed models.
  base::Result<JsonValue> describe(engine::InferenceModelsQuery query = {}) {
    return describe_inference_model((*state_)->records, fixtures::anonymous_caller(), query);
  }
  // The one description of `model`, as it would run with `window`.
  JsonValue one(const std::string& model, std::optional<std::uint32_t> window = std::nullopt) {
    // A refusal is recorded as a test failure and a null value is returned, so the caller never
    // reads the data of a failed result.
    auto answer = describe({model, window});
    EXPECT_TRUE(answer) << answer.error().code;
    if (!answer) return {};
    EXPECT_EQ((*answer)["data"].size(), 1u);
    return (*answer)["data"][0];
  }

  // Builds the router afresh from the current state, so it follows a preceding use(). The body
  // stays as text because some tests compare it byte for byte.
  fixtures::Answer get(const std::string& target) {
    auto app = startup::build_router(*state_);
    auto request = fixtures::loopback_request(beast_http::verb::get, target);
    asio::io_context io;
    auto future = asio::co_spawn(io, app(*request), asio::use_future);
    io.run();
    auto response = future.get();
    return {static_cast<unsigned>(response.status), response.body};
  }

  // Declared first: data_ is derived from it, and the state is destroyed before the folder object.
  korvel::testing::TempFolder temp_;
  std::filesystem::path data_ = temp_ / "data";
  std::optional<state::AppState> state_;
};

// The summary has four members in a fixed order. A value that is present is copied as it stands,
// even null or an object; a missing one becomes "unknown". When the capabilities are a list, or
// the knowledge is not an object at all, all four are "unknown".
TEST(CapabilitySummary, CopiesPresentStatesAndFillsMissingOnes) {
  const struct {
    const char* knowledge;
    const char* summary;
  } cases[] = {
      {R"({"capabilities":{"tools":null,"text":"supported"}})",
       R"({"text":"supported","vision":"unknown","json_schema":"unknown","tools":null})"},
      {R"({"capabilities":{"vision":{"state":"supported"},"json_schema":"unsupported"}})",
       R"({"text":"unknown","vision":{"state":"supported"},"json_schema":"unsupported","tools":"unknown"})"},
      {R"({"state":"unknown"})",
       R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})"},
      {R"({"capabilities":["text"]})",
       R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})"},
      {R"("text")",
       R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_json_compact(capability_knowledge::model_capability_summary(json(c.knowledge))),
              c.summary)
        << c.knowledge;
}

// An installation without models answers with an empty list and not with an error.
TEST_F(InferenceModels, NoModelsGiveAnEmptyList) {
  use({});
  EXPECT_EQ(get("/api/v1/inference/models").body,
            R"({"data":[],"discovery_loads_model":false,"discovery_proves_inference":false})");
}

// The whole description is compared as text, so a new, missing or moved member fails the test.
TEST_F(InferenceModels, RunnableModelIsDescribedMemberByMember) {
  use_admission_components();
  const JsonValue described = one(fixtures::admission_model);

  // The offer lists only "tools", so the other three capabilities are "unsupported" and both
  // attachment kinds follow them. The nulls under limits and model_fingerprint hold those members'
  // places until they are filled in below.
  JsonValue expected = json(R"({
    "id":"llama-3.2-1b",
    "identity":{"id":"llama-3.2-1b","version":"1","sha256":")" +
                            fixtures::hex64('a') + R"(","llm":null,"quantization":null},
    "capabilities":{"text":"unsupported","vision":"unsupported","json_schema":"unsupported",
                    "tools":"supported"},
    "qualification":null,
    "reasoning":{"state":"unknown","efforts":[],"continuity":false,"evidence":null},
    "default_context":4096,
    "context":4096,
    "maximum_context":4096,
    "qualified_context":null,
    "technical_limits":{"context_window":{"minimum":512,"maximum":4096},
                        "max_output_tokens":{"minimum":1,"maximum":131072},
                        "context_safety_margin_tokens":128},
    "qualification_scope":"published_evidence_not_local_guarantee",
    "attachments":{"text":"unsupported","images":"unsupported",
                   "requires_image_count_qualification":true,"limits":null},
    "engine":{"id":"llama-cpu","version":"1","sha256":")" +
                            fixtures::hex64('a') + R"(","llm":null,"quantization":null},
    "can_submit":true,
    "reason":null,
    "model_fingerprint":null})");
  // Taken from the function that describes file inputs, so a change to those limits needs no edit
  // here.
  expected["attachments"]["limits"] = files::file_inputs_capability_json()["limits"];
  ASSERT_TRUE(described["model_fingerprint"].is_string());
  // Only the form of the fingerprint is checked, a string of 64 characters. It is then copied into
  // the expected value, so the final comparison says nothing about its content; the admission test
  // covers that.
  EXPECT_EQ(described["model_fingerprint"].get<std::string>().size(), 64u);
  expected["model_fingerprint"] = described["model_fingerprint"];
  EXPECT_EQ(write_json_compact(described), write_json_compact(expected));
}

// Models that cannot run stay in the list with can_submit false and a reason. Members that depend
// on a usable engine and profile are null, while those read from the offer remain.
TEST_F(InferenceModels, ModelsThatCannotRunSayWhy) {
  core_state::CoreState records;
  records.installed = fixtures::admission_components();
  // No engine it may run on.
  catalog::Offer orphan = fixtures::component("orphan", "model");
  orphan.compatible_engines = {"absent-engine"};
  orphan.capabilities = {"text", "vision"};
  records.installed.push_back(orphan);
  // A stored profile the rules refuse.
  catalog::Offer misprofiled = fixtures::component("misprofiled", "model");
  misprofiled.compatible_engines = {"llama-cpu"};
  targets::Profile bad = targets::default_profile(misprofiled, "llama-cpu");
  // The rest of the profile is the default one, so the batch size is what the profile rules
  // refuse.
  bad.batch = 1;
  records.profiles.emplace("misprofiled", bad);
  records.installed.push_back(misprofiled);
  // A stored profile naming an engine the model does not list.
  catalog::Offer mismatched = fixtures::component("mismatched", "model");
  mismatched.compatible_engines = {"llama-cpu"};
  // The profile names "vulkan-engine", which is installed but not among this model's compatible
  // engines. The reason is therefore incompatibility and not a missing engine.
  records.profiles.emplace("mismatched", targets::default_profile(mismatched, "vulkan-engine"));
  records.installed.push_back(mismatched);
  use(std::move(records));

  const auto answer = describe();
  ASSERT_TRUE(answer) << answer.error().code;
  const JsonValue& data = (*answer)["data"];
  // The runnable admission model and the three added above.
  ASSERT_EQ(data.size(), 4u);
  const struct {
    const char* id;
    const char* reason;
  } cases[] = {
      {"orphan", "ENGINE_NOT_INSTALLED"},
      {"misprofiled", "INVALID_PROFILE"},
      {"mismatched", "MODEL_ENGINE_INCOMPATIBLE"},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // Entry 0 is the runnable model; the added ones follow in the order they were installed, hence
    // k + 1.
    const JsonValue& model = data[k + 1];
    SCOPED_TRACE(cases[k].id);
    EXPECT_EQ(model["id"], cases[k].id);
    EXPECT_EQ(model["can_submit"], false);
    EXPECT_EQ(model["reason"], cases[k].reason);
    for (const char* member : {"qualification", "reasoning", "default_context", "context", "engine",
                               "model_fingerprint"})
      EXPECT_TRUE(model[member].is_null()) << member;
    // The maximum context is still reported although the model cannot run.
    EXPECT_EQ(model["maximum_context"], 4096u);
    EXPECT_EQ(model["identity"]["id"], cases[k].id);
  }
  // Capabilities still come from the offer.
  EXPECT_EQ(
      write_json_compact(data[1]["capabilities"]),
      R"({"text":"supported","vision":"supported","json_schema":"unsupported","tools":"unsupported"})");
  EXPECT_EQ(data[1]["attachments"]["text"], "supported");
  EXPECT_EQ(data[1]["attachments"]["images"], "supported");
}

// A requested window changes context but leaves default_context alone, since that comes from the
// profile.
TEST_F(InferenceModels, RequestedWindow) {
  use_admission_components();
  const JsonValue plain = one(fixtures::admission_model);

  const JsonValue smaller = one(fixtures::admission_model, 512);
  EXPECT_EQ(smaller["can_submit"], true);
  EXPECT_EQ(smaller["default_context"], 4096u);
  EXPECT_EQ(smaller["context"], 512u);
  // The window is part of what the fingerprint covers: 512 and the default 4096 give different
  // ones.
  EXPECT_NE(smaller["model_fingerprint"], plain["model_fingerprint"]);

  // Within the request rules, beyond this model.
  const JsonValue larger = one(fixtures::admission_model, 8192);
  EXPECT_EQ(larger["can_submit"], false);
  EXPECT_EQ(larger["reason"], "CONTEXT_WINDOW_EXCEEDS_MODEL");
  EXPECT_EQ(larger["default_context"], 4096u);
  EXPECT_TRUE(larger["context"].is_null());
  EXPECT_TRUE(larger["model_fingerprint"].is_null());
  EXPECT_TRUE(larger["engine"].is_null());
}

// An empty capability list says nothing, so all four states are "unknown". Once the list names
// anything, a capability it does not name is "unsupported". In the third case "Text" does not
// count as "text", which leaves text unsupported.
TEST_F(InferenceModels, OfferCapabilityStates) {
  const struct {
    std::vector<std::string> capabilities;
    std::optional<std::string> distribution;
    const char* states;
  } cases[] = {
      {{"text", "tools"},
       std::nullopt,
       R"({"text":"supported","vision":"unsupported","json_schema":"unsupported","tools":"supported"})"},
      {{},
       std::nullopt,
       R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})"},
      // Names match exactly.
      {{"Text", "json_schema", "vision"},
       std::nullopt,
       R"({"text":"unsupported","vision":"supported","json_schema":"supported","tools":"unsupported"})"},
      // Another distribution keeps its list.
      {{"vision"},
       "other-files",
       R"({"text":"unsupported","vision":"supported","json_schema":"unsupported","tools":"unsupported"})"},
  };
  for (const auto& c : cases) {
    core_state::CoreState records;
    records.installed = {fixtures::component("engine", "engine"),
                         fixtures::component("model", "model")};
    records.installed[1].capabilities = c.capabilities;
    records.installed[1].distribution = c.distribution;
    use(std::move(records));
    const JsonValue model = one("model");
    EXPECT_EQ(write_json_compact(model["capabilities"]), c.states) << c.states;
    // The attachment states repeat the capability states: text for text files, vision for images.
    EXPECT_EQ(model["attachments"]["text"], model["capabilities"]["text"]);
    EXPECT_EQ(model["attachments"]["images"], model["capabilities"]["vision"]);
    // Capability states do not decide whether a model can be submitted to, not even when all are
    // "unknown".
    EXPECT_EQ(model["can_submit"], true);
  }
}

TEST_F(InferenceModels, TechnicalLimitsCapTheContextWindow) {
  core_state::CoreState records;
  records.installed = {fixtures::component("engine", "engine"),
                       fixtures::component("model", "model")};
  records.installed[1].context = 4096;
  records.installed[1].model_info = catalog::ModelInfo{};
  records.installed[1].model_info->model_id = "big-llm";
  records.installed[1].model_info->quantization = "Q8_0";
  // Far above the cap, so the two figures part: maximum_context reports 1000000 as published,
  // while the technical limit stops at 262144, the largest window a query accepts.
  records.installed[1].model_info->maximum_context = 1'000'000;
  use(std::move(records));
  const JsonValue model = one("model");
  EXPECT_EQ(model["maximum_context"], 1'000'000u);
  EXPECT_EQ(model["technical_limits"]["context_window"]["maximum"], 262144u);
  EXPECT_EQ(model["identity"]["llm"], "big-llm");
  EXPECT_EQ(model["identity"]["quantization"], "Q8_0");
  // The default profile keeps the offer's own context.
  EXPECT_EQ(model["default_context"], 4096u);
}

// The length is accepted only as an integer under capabilities. A negative number, the float
// 8192.0, the string "8192", a length at the top level and a bare list all give null.
TEST_F(InferenceModels, PublishedContextLengthOfOtherDistributions) {
  const struct {
    const char* qualification;
    bool engine_installed;
    const char* expected;
  } cases[] = {
      {R"({"capabilities":{"contextLength":8192}})", true, "8192"},
      {R"({"capabilities":{"contextLength":8192}})", false, "8192"},
      {R"({"capabilities":{"contextLength":-1}})", true, "null"},
      {R"({"capabilities":{"contextLength":8192.0}})", true, "null"},
      {R"({"capabilities":{"contextLength":"8192"}})", true, "null"},
      {R"({"contextLength":8192})", true, "null"},
      {R"([8192])", true, "null"},
  };
  for (const auto& c : cases) {
    core_state::CoreState records;
    // Leaving the engine out shows that the published length is reported even for a model that
    // cannot run.
    if (c.engine_installed) records.installed.push_back(fixtures::component("engine", "engine"));
    catalog::Offer model = fixtures::component("model", "model");
    model.model_info = catalog::ModelInfo{};
    model.model_info->model_id = "llm";
    model.model_info->qualification = json(c.qualification);
    records.installed.push_back(model);
    use(std::move(records));
    EXPECT_EQ(write_json_compact(one("model")["qualified_context"]), c.expected)
        << c.qualification << (c.engine_installed ? "" : " without engine");
  }
}

// For this model the states come from the knowledge resolved for its engine. The test passes
// through three stages on one state: no engine, engine and knowledge, engine without knowledge.
TEST_F(InferenceModels, CatalogModelStatesComeFromItsKnowledge) {
  const auto d = fixtures::capability_documents();
  core_state::CoreState records;
  // Only the model for now; its engine is added further down.
  records.installed = {d.model};
  records.knowledge.emplace(d.model.id, d.entry());
  use(std::move(records));

  // Without its engine nothing is known, whatever the offer lists.
  JsonValue model = one(d.model.id);
  EXPECT_EQ(model["reason"], "ENGINE_NOT_INSTALLED");
  EXPECT_EQ(write_json_compact(model["capabilities"]),
            R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})");
  EXPECT_EQ(model["attachments"]["text"], "unknown");
  EXPECT_TRUE(model["qualified_context"].is_null());
  EXPECT_TRUE(model["qualification"].is_null());

  {
    // The records are changed in place under their lock. The scope ends before the next
    // description, which reads the same records.
    auto locked = (*state_)->records.lock();
    locked->installed.insert(locked->installed.begin(), d.engine);
  }
  model = one(d.model.id);
  ASSERT_EQ(model["can_submit"], true) << model["reason"];
  JsonValue knowledge;
  {
    auto locked = (*state_)->records.lock();
    // Resolves the target from the same inventory, giving the test a reference to compare the
    // description with.
    const auto target =
        targets::resolve_execution_target(core_state::inventory(*locked), d.model.id, std::nullopt);
    ASSERT_TRUE(target && target->knowledge);
    // Copied out so that it can be used after the lock is released.
    knowledge = *target->knowledge;
  }
  // Were the identity missing here, the checks below that it is removed would prove nothing.
  ASSERT_TRUE(knowledge.contains("effective_identity"));
  EXPECT_EQ(model["capabilities"], capability_knowledge::model_capability_summary(knowledge));
  EXPECT_EQ(model["reasoning"]["state"], knowledge["state"]);
  // The knowledge without its identity (the last member would take its place).
  JsonValue shown = knowledge;
  // Removal moves the last member into the gap: a, effective_identity, b, c becomes a, c, b. The
  // texts are compared next, so the expected value needs the same reordering as the description.
  base::json::remove_member_moving_last(shown, "effective_identity");
  EXPECT_EQ(write_json_compact(model["qualification"]), write_json_compact(shown));
  EXPECT_FALSE(model["qualification"].contains("effective_identity"));
  EXPECT_EQ(model["attachments"]["text"], knowledge["capabilities"]["text"]);
  EXPECT_EQ(model["attachments"]["images"], knowledge["capabilities"]["vision"]);
  // The context counts as qualified only when the knowledge says it was measured; otherwise the
  // member is null.
  EXPECT_EQ(model["qualified_context"],
            knowledge["context_measured"] == true ? model["context"] : JsonValue());

  // Without a knowledge entry the record names no capability: "unknown" among the
  // capabilities, null among the attachments.
  (*state_)->records.lock()->knowledge.clear();
  model = one(d.model.id);
  // Missing knowledge does not stop the model from running; it only leaves its abilities
  // undescribed.
  ASSERT_EQ(model["can_submit"], true) << model["reason"];
  EXPECT_EQ(write_json_compact(model["capabilities"]),
            R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})");
  EXPECT_TRUE(model["attachments"]["text"].is_null());
  EXPECT_TRUE(model["attachments"]["images"].is_null());
  EXPECT_EQ(model["qualification"]["reason"], "CAPABILITY_KNOWLEDGE_ABSENT");
  EXPECT_TRUE(model["qualified_context"].is_null());
}

// Two layers refuse a query. Unknown or repeated parameters, and numbers that do not parse, give
// INVALID_REQUEST. Parameters that parse but break the rules for ids or windows give
// INVALID_MODEL_DISCOVERY, and a well-formed id that names no installed model gives
// MODEL_NOT_INSTALLED.
TEST_F(InferenceModels, QueryRefusals) {
  use_admission_components();
  // One character over the longest accepted id. The table also uses it without its first letter:
  // those 128 characters pass the id rules and fail only because no such model is installed.
  const std::string long_id(129, 'm');
  // Windows from 512 to 262144 are accepted, so 511 and 262145 are the nearest refusals.
  // "%2B262144" decodes to "+262144", which shows that a leading plus is allowed. 4294967296 is
  // 2^32, one more than 32 bits can hold, so it fails while parsing. A window without a model is
  // refused, and "llama-cpu" is installed but is an engine.
  const struct {
    std::string query;
    const char* outcome;
  } cases[] = {
      {"", "200"},
      {"model=llama-3.2-1b&context_window=512", "200"},
      {"model=llama-3.2-1b&context_window=%2B262144", "200"},
      {"model=llama-3.2-1b&context_window=511", "400 INVALID_MODEL_DISCOVERY"},
      {"model=llama-3.2-1b&context_window=262145", "400 INVALID_MODEL_DISCOVERY"},
      {"context_window=4096", "400 INVALID_MODEL_DISCOVERY"},
      {"model=..", "400 INVALID_MODEL_DISCOVERY"},
      {"model=.", "400 INVALID_MODEL_DISCOVERY"},
      {"model=", "400 INVALID_MODEL_DISCOVERY"},
      {"model=a%2Fb", "400 INVALID_MODEL_DISCOVERY"},
      {"model=" + long_id, "400 INVALID_MODEL_DISCOVERY"},
      {"model=" + long_id.substr(1), "400 MODEL_NOT_INSTALLED"},
      {"model=llama-cpu", "400 MODEL_NOT_INSTALLED"},
      {"model=llama-3.2-1b&model=llama-3.2-1b", "400 INVALID_REQUEST"},
      {"model=llama-3.2-1b&engine=llama-cpu", "400 INVALID_REQUEST"},
      {"model=llama-3.2-1b&context_window=-1", "400 INVALID_REQUEST"},
      {"model=llama-3.2-1b&context_window=4294967296", "400 INVALID_REQUEST"},
      {"model=llama-3.2-1b&context_window=", "400 INVALID_REQUEST"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get("/api/v1/inference/models?" + c.query).outcome(), c.outcome) << c.query;

  const auto listed = get("/api/v1/inference/models?model=llama-3.2-1b").json();
  // Naming a model narrows the list to that one entry.
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["id"], fixtures::admission_model);
}

// The order is parsing, then scope, then the rules for the values. A caller without access learns
// that a parameter is unknown but not whether an id is acceptable.
TEST_F(InferenceModels, ScopeIsCheckedAfterTheQuery) {
  use_admission_components();
  (*state_)->records.lock()->settings.require_client_keys = true;
  // Refused while parsing, before access is considered.
  EXPECT_EQ(get("/api/v1/inference/models?unknown=1").outcome(), "400 INVALID_REQUEST");
  // With access granted, this same query gives 400 INVALID_MODEL_DISCOVERY; here the scope check
  // answers first.
  EXPECT_EQ(get("/api/v1/inference/models?model=..").outcome(), "401 ACCESS_DENIED");
  EXPECT_EQ(get("/api/v1/inference/models").outcome(), "401 ACCESS_DENIED");
}

// Ties the description to admission: a client may send back the fingerprint it was shown, and the
// request is accepted as long as the configuration behind it is the same.
TEST_F(InferenceModels, AdmissionAcceptsTheFingerprintUntilTheProfileChanges) {
  use_admission_components();
  // The fingerprint travels in a request header. The members argument is raw JSON handed to the
  // chat body, so it begins with a comma.
  const auto submit = [&](const JsonValue& fingerprint, const std::string& members = "") {
    boost::beast::http::fields headers;
    headers.set("x-korvel-model-fingerprint", fingerprint.get<std::string>());
    return jobs::submit_inference_now((*state_)->jobs, fixtures::anonymous_caller(), headers,
                                      fixtures::chat(members));
  };

  const JsonValue fingerprint = one(fixtures::admission_model)["model_fingerprint"];
  const auto accepted = submit(fingerprint);
  ASSERT_TRUE(accepted) << accepted.error().code;
  // The accepted job reports the fingerprint it was admitted under, the same one the client sent.
  EXPECT_EQ((*accepted)["model_fingerprint"], fingerprint);

  // The description at a window gives the fingerprint of a request for that window.
  const JsonValue windowed = one(fixtures::admission_model, 2048)["model_fingerprint"];
  const auto at_window = submit(windowed, R"(,"context_window":2048)");
  ASSERT_TRUE(at_window) << at_window.error().code;
  // This fingerprint stands for the default window of 4096, so a request for 2048 does not match
  // it, although that window is allowed.
  EXPECT_EQ(submit(fingerprint, R"(,"context_window":2048)").error().code,
            "MODEL_CONFIGURATION_CHANGED");

  {
    auto records = (*state_)->records.lock();
    // Index 2 relies on the order of the admission fixture, where the third component is the
    // model.
    targets::Profile profile = targets::default_profile(records->installed[2], "llama-cpu");
    // Until now no profile was stored and the default one applied. Storing one with another
    // revision and thread count changes the configuration that the first fingerprint stood for.
    profile.revision = 2;
    profile.threads = 4;
    records->profiles.emplace(fixtures::admission_model, profile);
  }
  const auto refused = submit(fingerprint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "MODEL_CONFIGURATION_CHANGED");
  // Status 409, a conflict: the request itself is well formed but rests on an outdated
  // description.
  EXPECT_EQ(refused.error().status, 409);
  const JsonValue current = one(fixtures::admission_model)["model_fingerprint"];
  EXPECT_NE(current, fingerprint);
  // A fresh description is enough to be admitted again, so the refusal came from the old
  // fingerprint and not from the new profile.
  EXPECT_TRUE(submit(current));
}

}  // namespace
}  // namespace korvel::server::inference_models
