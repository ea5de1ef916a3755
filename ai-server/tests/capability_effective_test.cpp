// The effective knowledge of the fixture model with its engine, and the request checks
// against it.
#include "korvel/server/capability_knowledge/effective.hpp"
#include "korvel/server/capability_knowledge/engine_body.hpp"
#include "korvel/server/targets/execution_target.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "capability_fixture.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::JsonValue;
using fixtures::json;
using Pointer = JsonValue::json_pointer;

// Lists member names in the object's own order. The expected lists are not alphabetical, so
// comparing with them checks the order of the members as well as their presence.
std::vector<std::string> keys(const JsonValue& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items())
    out.push_back(key);
  return out;
}

// Runs the evaluation on a private copy of the entry, so the change can edit it freely while the
// caller's documents stay as they were for the next call.
JsonValue evaluate(const fixtures::CapabilityDocuments& d, std::uint32_t window = 4096,
                   const std::function<void(KnowledgeEntry&)>& change = {}) {
  KnowledgeMap map;
  KnowledgeEntry entry = d.entry();
  // The default is an empty function, and calling that would throw. The change also has to run
  // before the entry is moved into the map.
  if (change) change(entry);
  // The entry is filed under the model's id; the test with an empty map shows what comes back when
  // there is none.
  map.emplace(d.model.id, std::move(entry));
  return evaluate_effective_capabilities(map, d.model, d.engine, window);
}

TEST(EffectiveKnowledge, TheFixtureQualifiesItsInstallation) {
  const auto d = fixtures::capability_documents();
  const JsonValue k = evaluate(d);
  // Sixteen members in a fixed order. The next test counts members to tell how far an evaluation
  // got, so adding one here means changing its numbers too.
  EXPECT_EQ(keys(k), (std::vector<std::string>{
                         "state", "reason", "profiles", "capabilities", "efforts", "continuity",
                         "assertion_ids", "evidence_ids", "evidence", "freshness", "observed_at",
                         "refresh_error", "availability", "knowledge_status", "context_measured",
                         "effective_identity"}));
  EXPECT_EQ(k["state"], "supported");
  EXPECT_TRUE(k["reason"].is_null());
  // Two efforts from three profiles: the third is the default profile, which adds no effort of its
  // own.
  EXPECT_EQ(k["efforts"], json(R"(["none","medium"])"));
  EXPECT_EQ(k["continuity"], true);
  EXPECT_EQ(
      k["capabilities"],
      json(
          R"({"json_schema":"supported","text":"supported","tools":"supported","vision":"unsupported"})"));
  // The ids of the whole qualification, in alphabetical order. Collecting for one request later
  // narrows this list.
  EXPECT_EQ(
      k["assertion_ids"],
      json(
          R"(["a-continuity","a-json","a-reason-m","a-reason-none","a-text","a-text-d","a-text-m","a-tools"])"));
  EXPECT_EQ(k["evidence_ids"], json(R"(["ev-text"])"));
  EXPECT_EQ(k["evidence"], json(R"({"revision":1,"sha256":")" + fixtures::hex64('d') +
                                R"(","schema_version":"1.0.0"})"));
  EXPECT_EQ(k["knowledge_status"], "active");
  // False with the fixture's own limits. It turns true further down, once the assertions carry a
  // minimum and a maximum context that both equal the window.
  EXPECT_EQ(k["context_measured"], false);
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run if it
  // is short.
  ASSERT_EQ(k["profiles"].size(), 3u);
  // Nested settings come out flat, with the path joined by a dot, as in
  // chat_template_kwargs.enable_thinking.
  EXPECT_EQ(
      k["profiles"][0]["settings"],
      json(
          R"({"chat_template_kwargs.enable_thinking":false,"reasoning_budget_tokens":0,"reasoning_effort":"none"})"));
  EXPECT_EQ(keys(k["profiles"][0]),
            (std::vector<std::string>{"domain", "settings", "omission", "capabilities",
                                      "assertions", "scope"}));
  // Holds both the state as evaluated and the state as declared, since the two can differ when the
  // window exceeds the measured context.
  EXPECT_EQ(keys(k["profiles"][0]["assertions"][0]),
            (std::vector<std::string>{"capability", "state", "declared_state",
                                      "within_measured_context", "limits", "id", "case_refs"}));
  EXPECT_EQ(k["effective_identity"]["profiles"].size(), 3u);
  // The identity keeps the assertions but drops the merged capabilities, and its member order
  // differs from that of the profiles above.
  EXPECT_EQ(keys(k["effective_identity"]["profiles"][0]),
            (std::vector<std::string>{"domain", "settings", "omission", "scope", "assertions"}));
}

TEST(EffectiveKnowledge, ReasonsWhenTheKnowledgeDoesNotFit) {
  const auto d = fixtures::capability_documents();
  // An empty map stands for a model without knowledge. The result is then a shorter object of 8
  // members, against 16 for a full evaluation.
  KnowledgeMap none;
  const JsonValue absent = evaluate_effective_capabilities(none, d.model, d.engine, 4096);
  EXPECT_EQ(keys(absent).size(), 8u);
  EXPECT_EQ(absent["reason"], "CAPABILITY_KNOWLEDGE_ABSENT");

  const struct {
    const char* name;
    std::function<void(KnowledgeEntry&)> change;
    const char* reason;
    // The expected member count: 14 when the entry is withdrawn or does not fit the model, 16 when
    // the model fits but the engine or the scope does not.
    std::size_t keys;
  } cases[] = {
      {"withdrawn, even of another model",
       [](KnowledgeEntry& e) {
         // Two faults at once. The withdrawn reason must win over the manifest mismatch, which
         // alone gives CAPABILITY_MODEL_MISMATCH in the next row, so the lifecycle has to be
         // looked at first.
         e.document["lifecycle"]["state"] = "withdrawn";
         e.document["subject"]["manifest"]["sha256"] = fixtures::hex64('e');
       },
       "CAPABILITY_QUALIFICATION_WITHDRAWN", 14},
      {"another model manifest",
       [](KnowledgeEntry& e) {
         e.document["subject"]["manifest"]["sha256"] = fixtures::hex64('e');
       },
       "CAPABILITY_MODEL_MISMATCH", 14},
      {"a projector file the model lacks",
       [](KnowledgeEntry& e) {
         // Copied from the first component, so it keeps that one's kind of source and calls for a
         // file. A projector copied from component 2 is accepted in the next test.
         JsonValue projector = e.document["components"][0];
         projector["id"] = "projector";
         projector["role"] = "projector";
         e.document["components"].push_back(projector);
       },
       "CAPABILITY_COMPONENT_MISMATCH", 14},
      {"another weights size",
       [](KnowledgeEntry& e) { e.document["components"][0]["source"]["sizeBytes"] = 999u; },
       "CAPABILITY_COMPONENT_MISMATCH", 14},
      {"no qualifications",
       [](KnowledgeEntry& e) { e.document["qualifications"] = JsonValue::array(); },
       "CAPABILITY_ENGINE_MISMATCH", 16},
      {"another build version",
       [](KnowledgeEntry& e) { e.document["engines"][0]["builds"][0]["version"] = "1.2.4"; },
       "CAPABILITY_ENGINE_MISMATCH", 16},
      {"build manifest not held", [](KnowledgeEntry& e) { e.references.clear(); },
       "CAPABILITY_ENGINE_MISMATCH", 16},
      {"build manifest not Base64", [](KnowledgeEntry& e) { e.references.begin()->second += "!"; },
       "CAPABILITY_ENGINE_MISMATCH", 16},
      {"no supported effort",
       [](KnowledgeEntry& e) {
         // All tested profiles are changed; leaving one effort profile intact would leave a
         // supported effort and miss this reason.
         for (auto& p : e.document["qualifications"][0]["testedProfiles"])
           p["adapter"]["version"] = "2.0.0";
       },
       "CAPABILITY_SCOPE_UNQUALIFIED", 16},
  };
  for (const auto& c : cases) {
    const JsonValue k = evaluate(d, 4096, c.change);
    EXPECT_EQ(k["reason"], c.reason) << c.name;
    EXPECT_EQ(keys(k).size(), c.keys) << c.name;
    // The shorter result does not name the capabilities at all. The 16-member one lists them, as
    // checked after the loop.
    if (c.keys == 14) {
      EXPECT_EQ(k["capabilities"], JsonValue::object()) << c.name;
      EXPECT_EQ(k["state"], "unknown") << c.name;
    }
  }
  // Index 4 is the row without qualifications. Inserting a row above it would silently pick
  // another change.
  const JsonValue unqualified = evaluate(d, 4096, cases[4].change);
  EXPECT_EQ(
      unqualified["capabilities"],
      json(R"({"json_schema":"unknown","text":"unknown","tools":"unknown","vision":"unknown"})"));
  // An empty array rather than null or a missing member, so a reader can walk it without a special
  // case.
  EXPECT_EQ(unqualified["effective_identity"]["profiles"], JsonValue::array());
  EXPECT_EQ(unqualified["context_measured"], false);
}

TEST(EffectiveKnowledge, EngineFilesAndComponents) {
  auto d = fixtures::capability_documents();
  // A projector component of another source kind is accepted without the file.
  EXPECT_EQ(evaluate(d, 4096,
                     [](KnowledgeEntry& e) {
                       // Component 2 is the template here because of its source kind; component 0
                       // would bring back CAPABILITY_COMPONENT_MISMATCH.
                       JsonValue projector = e.document["components"][2];
                       projector["id"] = "projector";
                       projector["role"] = "projector";
                       e.document["components"].push_back(projector);
                       // The qualification lists its components by id, so the new one is entered
                       // there as well as in the document.
                       e.document["qualifications"][0]["componentIds"].push_back("projector");
                     })["reason"],
            nullptr);
  // An installed file recorded without a mode matches whatever the manifest says.
  d.engine.artifacts[1].mode.reset();
  EXPECT_EQ(evaluate(d)["reason"], nullptr);
  // The manifest digest may be written with a prefix in upper case.
  auto prefixed = fixtures::capability_documents();
  // The manifest is edited as text, so this relies on the digest being present: with no match,
  // replace would throw on the position.
  const auto at = prefixed.engine_manifest_bytes.find(fixtures::hex64('5'));
  prefixed.engine_manifest_bytes.replace(at, 64, "sha256:" + std::string(64, '5'));
  // Must come after the edit. The text grew by the 7 characters of the prefix, so its hash
  // changed, and the build entry below has to name the new hash or the engine would no longer
  // match.
  prefixed.engine_manifest_sha256 = base::crypto::sha256_hex(prefixed.engine_manifest_bytes);
  prefixed.document["engines"][0]["builds"][0]["manifest"]["sha256"] =
      prefixed.engine_manifest_sha256;
  EXPECT_EQ(evaluate(prefixed)["reason"], nullptr);
  // One installed file too few: the manifest lists more than is installed.
  auto fewer = fixtures::capability_documents();
  fewer.engine.artifacts.pop_back();
  EXPECT_EQ(evaluate(fewer)["reason"], "CAPABILITY_ENGINE_MISMATCH");
}

TEST(EffectiveKnowledge, ProfilesStatesAndContext) {
  const auto d = fixtures::capability_documents();
  // An effort outside "none" and "medium" contributes no profile.
  const JsonValue high = evaluate(d, 4096, [](KnowledgeEntry& e) {
    // The second profile is the medium one and its first setting is the effort. Relabelled as high
    // it drops out, leaving the none profile and the default one.
    e.document["qualifications"][0]["testedProfiles"][1]["settings"][0]["value"] = "high";
  });
  EXPECT_EQ(high["efforts"], json(R"(["none"])"));
  EXPECT_EQ(high["profiles"].size(), 2u);

  // Cuts the qualification down to one profile with exactly the given assertions and returns that
  // profile's result, so the merged state depends on nothing else from the fixture.
  const auto with_assertions = [&](std::string assertions, std::uint32_t window) {
    return evaluate(d, window, [&](KnowledgeEntry& e) {
      auto& q = e.document["qualifications"][0];
      q["assertions"] = json(assertions);
      // The remaining profile is copied into a new array before the old list is replaced. Calling
      // array() makes sure the single element gives a list.
      q["testedProfiles"] = JsonValue::array({q["testedProfiles"][0]});
      // Callers must name their assertions x1 and x2, since these ids tie them to the profile.
      q["testedProfiles"][0]["assertionIds"] = json(R"(["x1","x2"])");
    })["profiles"][0];
  };
  // Both assertions speak about the same capability, vision, which forces them to be merged.
  const auto a = [](const char* id, const char* status, const char* limits = "[]") {
    return fixtures::assertion(id, "vision", "case-none", status, limits);
  };
  // Supported against unsupported is a contradiction and gives unknown. Unknown beside supported
  // carries no weight, in either order.
  const struct {
    std::string first, second;
    const char* merged;
  } merges[] = {
      {a("x1", "supported"), a("x2", "unsupported"), "unknown"},
      {a("x1", "supported"), a("x2", "unknown"), "supported"},
      {a("x1", "unknown"), a("x2", "supported"), "supported"},
  };
  for (const auto& m : merges)
    EXPECT_EQ(with_assertions("[" + m.first + "," + m.second + "]", 4096)["capabilities"]["vision"],
              m.merged);

  const char* max4096 =
      R"([{"metric":"contextTokens","relation":"maximum","value":4096,"evidenceIds":["ev-text"]}])";
  // The window of 8192 is twice the measured maximum of 4096. A negative finding is not carried
  // over to it and becomes unknown; a positive one stays supported but is marked as outside the
  // measured context.
  const JsonValue above = with_assertions(
      "[" + a("x1", "unsupported", max4096) + "," + a("x2", "supported", max4096) + "]", 8192);
  EXPECT_EQ(above["assertions"][0]["state"], "unknown");
  EXPECT_EQ(above["assertions"][1]["state"], "supported");
  EXPECT_EQ(above["assertions"][1]["within_measured_context"], false);

  // A minimum and a maximum with the same value leave one window that satisfies both: 4096.
  const char* exact =
      R"([{"metric":"contextTokens","relation":"minimum","value":4096,"evidenceIds":["ev-text"]},{"metric":"contextTokens","relation":"maximum","value":4096,"evidenceIds":["ev-text"]}])";
  const auto measured = [&](std::uint32_t window) {
    // The limits go on all assertions of the qualification, so no assertion without them can
    // affect the answer. A window of 4095 then falls one below the minimum.
    return evaluate(d, window, [&](KnowledgeEntry& e) {
      for (auto& q : e.document["qualifications"][0]["assertions"])
        q["limits"] = json(exact);
    })["context_measured"];
  };
  EXPECT_EQ(measured(4096), true);
  EXPECT_EQ(measured(4095), false);

  // Two matching qualifications: both contribute, the first one's profiles first.
  const JsonValue twice = evaluate(d, 4096, [](KnowledgeEntry& e) {
    JsonValue second = e.document["qualifications"][0];
    second["id"] = "q2";
    // Index 2 is the default profile, so the second qualification brings one profile to the first
    // one's three, four in all.
    second["testedProfiles"] = JsonValue::array({second["testedProfiles"][2]});
    // A marker to tell this copy from the original. Finding it at index 3 proves that the second
    // qualification's profile comes last.
    second["testedProfiles"][0]["omission"] = "second";
    e.document["qualifications"].push_back(second);
  });
  ASSERT_EQ(twice["profiles"].size(), 4u);
  EXPECT_EQ(twice["profiles"][3]["omission"], "second");
}

targets::ExecutionTarget target_of(const fixtures::CapabilityDocuments& d,
                                   const std::function<void(KnowledgeEntry&)>& change = {}) {
  targets::ExecutionTarget target;
  target.model = d.model;
  target.engine = d.engine;
  // Must equal the window given to evaluate() below, because the request checks receive this
  // context together with that knowledge.
  target.profile.context = 4096;
  target.knowledge = evaluate(d, 4096, change);
  return target;
}

// Success becomes an empty string, so one table column can hold both acceptance and the expected
// refusal code.
std::string code_of(const base::Result<void>& r) {
  return r ? "" : r.error().code;
}

// Added members must start with a comma, as they follow the messages directly. Those that bring
// their own messages repeat the key and count on the parser keeping the later one.
JsonValue request(std::string members) {
  return json(R"({"model":"wevra-mini","messages":[{"role":"user","content":"Hi"}])" + members +
              "}");
}

// Builds one user message with the given number of image parts. The comma goes before each part
// but the first, so the list stays valid JSON.
std::string images(int count) {
  std::string parts;
  for (int k = 0; k < count; ++k)
    parts += std::string(k ? "," : "") +
             R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})";
  return R"(,"messages":[{"role":"user","content":[)" + parts + "]}]";
}

TEST(RequestCapabilities, RefusalsByTheirCodes) {
  const auto d = fixtures::capability_documents();
  const targets::ExecutionTarget target = target_of(d);
  // An empty code means the request is accepted. Tools pass only with parallel_tool_calls set to
  // false; leaving it out counts as parallel. Five images give a different code from four, so the
  // number of images is judged apart from whether vision is qualified.
  const struct {
    const char* name;
    std::string members;
    const char* code;
    // Defaults to a chat completion. The Responses row sends the same streaming member as the row
    // before it and is refused because of the shape alone.
    RequestShape shape{};
  } cases[] = {
      {"plain text", "", ""},
      {"streamed chat completion", R"(,"stream":true)", ""},
      {"streamed Responses request",
       R"(,"stream":true)",
       "CAPABILITY_SCOPE_UNQUALIFIED",
       {.responses = true}},
      {"empty tools", R"(,"tools":[])", ""},
      {"one tool at a time", R"(,"tools":[{"type":"function"}],"parallel_tool_calls":false)", ""},
      {"parallel tools", R"(,"tools":[{"type":"function"}])", "CAPABILITY_SCOPE_UNQUALIFIED"},
      {"a JSON schema", R"(,"response_format":{"type":"json_schema"})", ""},
      {"a JSON object", R"(,"response_format":{"type":"json_object"})",
       "CAPABILITY_SCOPE_UNQUALIFIED"},
      {"effort none", R"(,"reasoning_effort":"none")", ""},
      {"five images at effort none", R"(,"reasoning_effort":"none")" + images(5),
       "CAPABILITY_UNAVAILABLE"},
      {"four images at effort none", R"(,"reasoning_effort":"none")" + images(4),
       "CAPABILITY_SCOPE_UNQUALIFIED"},
      {"continuity at medium",
       R"(,"reasoning_effort":"medium","messages":[{"role":"assistant","content":"a","reasoning_content":"r"}])",
       ""},
      {"continuity at none",
       R"(,"reasoning_effort":"none","messages":[{"role":"assistant","content":"a","reasoning_content":"r"}])",
       "CAPABILITY_SCOPE_UNQUALIFIED"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(check_request_capabilities(target.knowledge, target.profile.context,
                                                 request(c.members), c.shape)),
              c.code)
        << c.name;

  // Without knowledge nothing is refused: the table above rejects this same parallel tools
  // request.
  EXPECT_EQ(code_of(check_request_capabilities(std::nullopt, target.profile.context,
                                               request(R"(,"tools":[{"type":"function"}])"), {})),
            "");
  const targets::ExecutionTarget withdrawn_target =
      target_of(d, [](KnowledgeEntry& e) { e.document["lifecycle"]["state"] = "withdrawn"; });
  const auto withdrawn = check_request_capabilities(
      withdrawn_target.knowledge, withdrawn_target.profile.context, request(""), {});
  // Stops here if the request was accepted, since there would be no error to read below.
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().code, "CAPABILITY_QUALIFICATION_WITHDRAWN");
  EXPECT_EQ(withdrawn.error().status, 409);
}

TEST(RequestCapabilities, AssertionLimits) {
  // Two bounds of different kinds: the output limit is checked against the request, the context
  // limit against the window passed in.
  const JsonValue assertion = json(
      R"({"limits":[{"metric":"outputTokens","relation":"maximum","value":1024},{"metric":"contextTokens","relation":"minimum","value":4096}]})");
  EXPECT_TRUE(assertion_limits_hold(assertion, 4096, request("")));  // outputs default to 1024
  // One token above the maximum of 1024.
  EXPECT_FALSE(assertion_limits_hold(assertion, 4096, request(R"(,"max_tokens":1025)")));
  // max_completion_tokens takes precedence: 10 is within 1024, while the 5000 in max_tokens would
  // fail.
  EXPECT_TRUE(assertion_limits_hold(assertion, 4096,
                                    request(R"(,"max_completion_tokens":10,"max_tokens":5000)")));
  EXPECT_FALSE(assertion_limits_hold(assertion, 4095, request("")));
  // The request uses no tools, yet the limit on toolCalls does not hold. A metric without a rule
  // counts against the assertion instead of being ignored.
  EXPECT_FALSE(assertion_limits_hold(
      json(R"({"limits":[{"metric":"toolCalls","relation":"maximum","value":9}]})"), 4096,
      request("")));
  EXPECT_TRUE(assertion_limits_hold(json(R"({"limits":[]})"), 4096, request("")));
}

TEST(RequestCapabilities, EngineBodyTakesTheTestedSettings) {
  const auto d = fixtures::capability_documents();
  // The request contradicts the tested profile on purpose: it asks for thinking and adds a member
  // x. The whole chat_template_kwargs object is replaced, not merged, so x disappears as well.
  const JsonValue body = build_engine_body(
      target_of(d).knowledge,
      request(
          R"(,"reasoning_effort":"none","chat_template_kwargs":{"enable_thinking":true,"x":1})"));
  // The request gives no output limit, so the default of 1024 is written out for the engine. The
  // medium request below keeps its own 7.
  EXPECT_EQ(body["max_tokens"], 1024u);
  EXPECT_EQ(body["reasoning_effort"], "none");
  EXPECT_EQ(body["reasoning_budget_tokens"], 0u);
  EXPECT_EQ(body["chat_template_kwargs"], json(R"({"enable_thinking":false})"));
  const JsonValue medium = build_engine_body(
      target_of(d).knowledge, request(R"(,"reasoning_effort":"medium","max_tokens":7)"));
  EXPECT_EQ(medium["max_tokens"], 7u);
  // The budget belongs to the settings tested for none and must not leak into a medium request.
  EXPECT_FALSE(medium.contains("reasoning_budget_tokens"));
  EXPECT_EQ(medium["chat_template_kwargs"], json(R"({"enable_thinking":true})"));
}

TEST(RequestCapabilities, CollectedAssertionsAndExactCounts) {
  auto d = fixtures::capability_documents();
  targets::ExecutionTarget target = target_of(d);
  // Edits the target's knowledge in place, narrowing the fixture's eight assertion ids to the two
  // this request relies on. It names no effort, so its text assertion is that of the default
  // profile.
  collect_request_assertions(*target.knowledge, request(R"(,"tools":[{"type":"function"}])"), {});
  EXPECT_EQ((*target.knowledge)["assertion_ids"], json(R"(["a-text-d","a-tools"])"));
  EXPECT_EQ((*target.knowledge)["evidence_ids"], json(R"(["ev-text"])"));

  // The fixture states no exact count; give the default profile one.
  const auto counting = target_of(d, [](KnowledgeEntry& e) {
    auto& q = e.document["qualifications"][0];
    q["assertions"].push_back(
        json(fixtures::assertion("a-count", "tokens.count_exact", "case-default")));
    // Adding the assertion to the qualification is not enough; the default profile must also list
    // its id.
    q["testedProfiles"][2]["assertionIds"].push_back("a-count");
  });
  const auto exact = [](const targets::ExecutionTarget& t, const JsonValue& r) {
    return request_matches_tested_profile(t.knowledge, t.profile.context, r);
  };
  EXPECT_TRUE(exact(counting, request("")));
  // The same plain request, but this target has no a-count assertion, so the difference comes from
  // that assertion alone.
  EXPECT_FALSE(exact(target, request("")));
  // The request is otherwise the plain one accepted above; stating a template setting takes it off
  // the default profile.
  EXPECT_FALSE(exact(counting, request(R"(,"chat_template_kwargs":{"enable_thinking":false})")));
  EXPECT_FALSE(exact(counting, request(images(1))));
  targets::ExecutionTarget without = target;
  // With no knowledge there is no profile to compare with. Plain text still counts as exact, but
  // an image does not.
  without.knowledge.reset();
  EXPECT_TRUE(exact(without, request("")));
  EXPECT_FALSE(exact(without, request(images(1))));
}

}  // namespace
}  // namespace korvel::server::capability_knowledge
