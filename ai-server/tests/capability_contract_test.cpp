// The capability contract: the fixture documents pass; each change below breaks exactly one
// cross-reference rule; the schema bounds are accepted at their limits; a new revision must
// follow the one held.
#include "korvel/server/capability_knowledge/contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capability_fixture.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::JsonValue;
using fixtures::capability_documents;
using fixtures::json;
using Pointer = JsonValue::json_pointer;

// A pass becomes the empty string, so accepted and refused documents can be compared in the same
// way.
std::string code_of(const base::Result<void>& result) {
  return result ? "" : result.error().code;
}

// One edit to otherwise valid input, with the code it should lead to. The table of accepted
// changes and the chain test leave the code unread.
struct Change {
  const char* name;
  // The document and manifest are copies that the caller checks afterwards. Engine manifests are
  // changed through the bytes in d, because they are built from there after the edit; changing
  // d.document would have no effect. The chain test passes the held document as the second
  // argument.
  std::function<void(JsonValue& document, JsonValue& manifest, fixtures::CapabilityDocuments& d)>
      apply;
  const char* code = "INVALID_CAPABILITY_KNOWLEDGE";
};

// The qualification's first assertion, profile and control.
constexpr const char* kAssertions = "/qualifications/0/assertions";

// The baseline for the tests below: if the unchanged fixture were refused, each row of the next
// test could pass for the wrong reason.
TEST(CapabilityContract, FixtureDocumentsPass) {
  const auto d = capability_documents();
  const auto checked =
      check_capability_contract(d.document, d.model_manifest, d.engine_manifests());
  // The message is evaluated only when the expectation fails, so error() is not called on a
  // passing result.
  EXPECT_TRUE(checked) << checked.error().code;
}

TEST(CapabilityContract, EachRuleRefusesItsBreach) {
  // An edit keeps the rest of the input consistent where a second rule could otherwise refuse it
  // first. Rows that expect the default code cannot show which rule refused them, so that care has
  // to be taken in the edit itself.
  const Change changes[] = {
      {"schema: two components", [](auto& doc, auto&, auto&) { doc["components"].erase(2); }},
      {"issuedAt with a zero offset",
       [](auto& doc, auto&, auto&) { doc["issuedAt"] = "2026-01-01T00:00:00+00:00"; }},
      {"requiredCapabilities null in an engine",
       [](auto& doc, auto&, auto&) { doc["engines"][0]["requiredCapabilities"] = nullptr; }},
      {"backend in subject", [](auto& doc, auto&, auto&) { doc["subject"]["backend"] = "cpu"; }},
      {"backend at the top", [](auto& doc, auto&, auto&) { doc["backend"] = "cpu"; }},
      {"two components share an id",
       [](auto& doc, auto&, auto&) { doc["components"][1]["id"] = "weights"; }},
      {"no tokenizer", [](auto& doc, auto&, auto&) { doc["components"][2]["role"] = "projector"; }},
      {"subject version differs", [](auto&, auto& manifest, auto&) { manifest["version"] = 4u; }},
      {"context length differs",
       [](auto&, auto& manifest, auto&) { manifest["llm"]["contextLength"] = 4096u; }},
      {"model facts name unknown evidence",
       [](auto& doc, auto&, auto&) { doc["modelFacts"]["evidenceIds"] = json(R"(["ev-other"])"); }},
      {"gguf container ends in .bin",
       [](auto& doc, auto& manifest, auto&) {
         // The path changes in both places, so the component still matches its manifest entry and
         // only the file ending is wrong.
         doc["components"][0]["source"]["path"] = "model/weights.bin";
         manifest["artifacts"][0]["path"] = "model/weights.bin";
       }},
      {"template from tokenizer.ggml",
       [](auto& doc, auto&, auto&) {
         // The template takes over the whole tokenizer component, including its source. Id and
         // role are set back so that ids stay distinct and the template role is still filled.
         doc["components"][1] = doc["components"][2];
         doc["components"][1]["id"] = "template";
         doc["components"][1]["role"] = "template";
       }},
      {"gguf part from unknown evidence",
       [](auto& doc, auto&, auto&) {
         doc["components"][2]["source"]["extractionEvidenceId"] = "ev-other";
       }},
      {"inventory entry of another manifest",
       [](auto& doc, auto&, auto&) {
         // A well-formed digest that matches nothing, so the form check passes and the comparison
         // has to refuse it. Later rows use the same value in the same way.
         doc["components"][0]["source"]["manifestSha256"] = fixtures::hex64('e');
       }},
      {"inventory entry not in the manifest",
       [](auto& doc, auto&, auto&) { doc["components"][1]["source"]["sizeBytes"] = 101u; }},
      {"two engines with one build id",
       [](auto& doc, auto&, auto&) {
         // The copy gets its own engine id but keeps its builds, so the build id repeats across
         // two engines and not within one.
         JsonValue second = doc["engines"][0];
         second["id"] = "llama-other";
         doc["engines"].push_back(second);
       }},
      {"build manifest not fetched",
       [](auto& doc, auto&, auto&) {
         doc["engines"][0]["builds"][0]["manifest"]["sha256"] = fixtures::hex64('e');
       }},
      {"engine manifest not qualified",
       [](auto&, auto&, auto& d) {
         // Both words are 11 characters long with their quotes. If the text were not found,
         // replace would throw, so a changed fixture cannot turn this row into an edit that does
         // nothing.
         d.engine_manifest_bytes = d.engine_manifest_bytes.replace(
             d.engine_manifest_bytes.find("\"qualified\""), 11, "\"withdrawn\"");
       }},
      {"engine version differs",
       [](auto& doc, auto&, auto&) { doc["engines"][0]["builds"][0]["version"] = "1.2.4"; }},
      {"archive digest differs",
       [](auto& doc, auto&, auto&) {
         doc["engines"][0]["builds"][0]["archive"]["sha256"] = fixtures::hex64('e');
       }},
      {"archive digest no digest",
       [](auto&, auto&, auto& d) {
         // This value fails as a digest before it can be compared, so the row expects the digest
         // parser's code instead of the contract's.
         const auto at = d.engine_manifest_bytes.find(fixtures::hex64('4'));
         d.engine_manifest_bytes.replace(at, 64, "not-a-digest");
       },
       "INVALID_WEVRA_CATALOG"},
      {"upstream commit differs",
       [](auto& doc, auto&, auto&) {
         // Still 40 hex digits, so it is a plausible commit that merely differs from the engine
         // manifest's.
         doc["engines"][0]["upstream"]["commit"] = std::string(40, 'b');
       }},
      {"linux artifact mode 511",
       [](auto&, auto&, auto& d) {
         // The pattern "mode":420 is 10 characters long with its quotes, and only its first
         // occurrence is changed.
         const auto at = d.engine_manifest_bytes.find("\"mode\":420");
         d.engine_manifest_bytes.replace(at, 10, "\"mode\":511");
       }},
      {"evidence cases share an id",
       [](auto& doc, auto&, auto&) { doc["evidence"][0]["cases"][1]["id"] = "case-none"; }},
      {"passed case with a failure kind",
       [](auto& doc, auto&, auto&) { doc["evidence"][0]["cases"][0]["failureKind"] = "harness"; }},
      {"two qualifications share an id",
       [](auto& doc, auto&, auto&) { doc["qualifications"].push_back(doc["qualifications"][0]); }},
      {"qualification of an unknown engine",
       [](auto& doc, auto&, auto&) { doc["qualifications"][0]["engineId"] = "other"; }},
      {"unknown component",
       [](auto& doc, auto&, auto&) { doc["qualifications"][0]["componentIds"][2] = "other"; }},
      {"unknown build", [](auto& doc, auto&,
                           auto&) { doc["qualifications"][0]["applicableBuildIds"][0] = "other"; }},
      {"effort control of type integer",
       [](auto& doc, auto&, auto&) {
         doc["qualifications"][0]["controls"][0]["type"] = "integer";
       }},
      {"integer below its minimum",
       [](auto& doc, auto&, auto&) { doc["qualifications"][0]["controls"][1]["minimum"] = 1u; }},
      {"two settings of one parameter",
       [](auto& doc, auto&, auto&) {
         // The second control has its own id but the same parameter. A control alone would set
         // nothing, so the profile also gets a setting for it and now sets one parameter twice.
         JsonValue control = doc["qualifications"][0]["controls"][0];
         control["id"] = "c-effort-2";
         doc["qualifications"][0]["controls"].push_back(control);
         doc["qualifications"][0]["testedProfiles"][1]["settings"].push_back(
             json(R"({"controlId":"c-effort-2","value":"none"})"));
       }},
      {"setting outside the allowed values",
       [](auto& doc, auto&, auto&) {
         doc["qualifications"][0]["testedProfiles"][0]["settings"][1]["value"] = 7u;
       }},
      {"untested profile without settings",
       [](auto& doc, auto&, auto&) {
         // A profile without settings describes a request that omits them, so it cannot also say
         // that omission was not tested.
         doc["qualifications"][0]["testedProfiles"][2]["omission"] = "not-tested";
       }},
      {"profile case that does not exist",
       [](auto& doc, auto&, auto&) {
         // The evidence id stays valid, so the lookup has to fail at the case within that record.
         doc["qualifications"][0]["testedProfiles"][2]["caseRefs"][0]["caseId"] = "nope";
       }},
      {"profile lists an assertion of other cases",
       [](auto& doc, auto&, auto&) {
         // The assertion exists, so the reference resolves; it is refused because the assertion
         // rests on cases this profile does not name.
         doc["qualifications"][0]["testedProfiles"][2]["assertionIds"].push_back("a-text");
       }},
      {"assertion ids repeat across qualifications",
       [](auto& doc, auto&, auto&) {
         // The qualification id is made distinct, but the assertions inside keep theirs. Their ids
         // must be unique in the whole document, not just within one qualification.
         JsonValue second = doc["qualifications"][0];
         second["id"] = "q2";
         doc["qualifications"].push_back(second);
       }},
      {"supported assertion without cases",
       [](auto& doc, auto&, auto&) {
         // A supported claim needs at least one case behind it. The table of accepted changes has
         // the counterpart, an unknown assertion with an empty list.
         doc[Pointer(std::string(kAssertions) + "/0/caseRefs")] = JsonValue::array();
       }},
      {"withdrawn outcome stated unsupported",
       [](auto& doc, auto&, auto&) {
         // Only the outcome changes, which leaves the status as it was; the two must agree.
         doc[Pointer(std::string(kAssertions) + "/4/outcome")] = "withdrawn";
       }},
      {"supported continuity no profile lists",
       [](auto& doc, auto&, auto&) {
         // The continuity assertion stays in the qualification but drops out of the profile's
         // list, so no tested profile backs it any more.
         doc["qualifications"][0]["testedProfiles"][1]["assertionIds"] =
             json(R"(["a-text-m","a-reason-m"])");
       }},
      {"two contextTokens minimums",
       [](auto& doc, auto&, auto&) {
         // The values 1 and 2 do not contradict each other. The breach is that one metric has the
         // same relation twice.
         doc[Pointer(std::string(kAssertions) + "/0/limits")] = json(
             R"([{"metric":"contextTokens","relation":"minimum","value":1,"evidenceIds":["ev-text"]},{"metric":"contextTokens","relation":"minimum","value":2,"evidenceIds":["ev-text"]}])");
       }},
      {"minimum above maximum",
       [](auto& doc, auto&, auto&) {
         // Each limit is valid alone, but no token count is both at least 8192 and at most 4096.
         doc[Pointer(std::string(kAssertions) + "/0/limits")] = json(
             R"([{"metric":"contextTokens","relation":"minimum","value":8192,"evidenceIds":["ev-text"]},{"metric":"contextTokens","relation":"maximum","value":4096,"evidenceIds":["ev-text"]}])");
       }},
      {"known token accounting without fields",
       [](auto& doc, auto&, auto&) {
         doc[Pointer(std::string(kAssertions) + "/0/tokenAccounting")] =
             json(R"({"state":"known","fields":[],"aggregateLimitTokens":null})");
       }},
      {"one claim stated both ways",
       [](auto& doc, auto&, auto&) {
         // Builds a second qualification that is valid in itself and contradicts the first only in
         // its first assertion. Everything else is adjusted so that no other rule refuses it
         // earlier.
         JsonValue second = doc["qualifications"][0];
         second["id"] = "q2";
         // The same components in another order, so the two claims must be recognised as one
         // whatever the order of the list.
         second["componentIds"] = json(R"(["tokenizer","weights","template"])");
         // Assertion ids may not repeat in the document, so each gets a suffix; the loop after
         // this renames the profiles' references to match, or they would point at the first
         // qualification's assertions.
         for (auto& a : second["assertions"])
           a["id"] = a["id"].template get<std::string>() + "-2";
         for (auto& p : second["testedProfiles"])
           for (auto& id : p["assertionIds"])
             id = id.template get<std::string>() + "-2";
         // Status, outcome and case change together, because an unsupported claim must agree with
         // its outcome and with the cases it names.
         second["assertions"][0]["status"] = "unsupported";
         second["assertions"][0]["outcome"] = "failed";
         second["assertions"][0]["caseRefs"] =
             json(R"([{"evidenceId":"ev-text","caseId":"case-vision"}])");
         // The profile now names case-vision too, since it may not list an assertion that rests on
         // cases outside its own.
         second["testedProfiles"][0]["caseRefs"] = json(
             R"([{"evidenceId":"ev-text","caseId":"case-none"},{"evidenceId":"ev-text","caseId":"case-vision"}])");
         doc["qualifications"].push_back(second);
       }},
      {"withdrawn evidence still present",
       [](auto& doc, auto&, auto&) {
         // The record itself is left in the evidence list, and a document may not both withdraw
         // and carry it.
         doc["lifecycle"]["withdrawnEvidenceIds"] = json(R"(["ev-text"])");
       }},
      {"withdrawn assertion still supported",
       [](auto& doc, auto&, auto&) {
         doc["lifecycle"]["withdrawnAssertionIds"] = json(R"(["a-text"])");
       }},
      {"withdrawn with qualifications",
       [](auto& doc, auto&, auto&) { doc["lifecycle"]["state"] = "withdrawn"; }},
      {"a change without a reason",
       [](auto& doc, auto&, auto&) {
         // A previous revision and a matching number are supplied, so the missing reason is what
         // remains to be refused.
         doc["lifecycle"]["change"] = "extend";
         doc["previous"] = json(R"({"revision":1,"sha256":")" + fixtures::hex64('f') + R"("})");
         doc["revision"] = 2u;
       }},
      {"no previous yet a change",
       [](auto& doc, auto&, auto&) {
         // The reverse of the row above: the reason is complete, but there is no previous revision
         // that the change could extend.
         doc["lifecycle"]["change"] = "extend";
         doc["lifecycle"]["reasonCode"] = "more";
         doc["lifecycle"]["reason"] = "More tests.";
       }},
      {"revision not after its previous",
       [](auto& doc, auto&, auto&) {
         // Equal numbers are a breach, since a revision must be greater than the one it follows.
         doc["revision"] = 5u;
         doc["previous"] = json(R"({"revision":5,"sha256":")" + fixtures::hex64('f') + R"("})");
       }},
  };
  for (const Change& change : changes) {
    // Fresh for each row, so edits do not add up. engine_manifests() is called after the change,
    // which is how edits to the manifest bytes reach the check.
    auto d = capability_documents();
    JsonValue document = d.document;
    JsonValue manifest = d.model_manifest;
    change.apply(document, manifest, d);
    EXPECT_EQ(code_of(check_capability_contract(document, manifest, d.engine_manifests())),
              change.code)
        << change.name;
  }
}

// Near neighbours of the refusals above. They mark where each rule stops, so a check made too
// strict fails here.
TEST(CapabilityContract, AcceptsWhatTheRulesAllow) {
  const Change allowed[] = {
      {"empty requiredCapabilities in an engine",
       [](auto& doc, auto&, auto&) {
         doc["engines"][0]["requiredCapabilities"] = JsonValue::array();
       }},
      {"backend in an engine",
       [](auto& doc, auto&, auto&) { doc["engines"][0]["backend"] = "cpu"; }},
      {"archive digest with prefix and upper case",
       [](auto&, auto&, auto& d) {
         // The same 64 digits behind a prefix, which shows that digests are normalised before they
         // are compared and not matched as raw text.
         const auto at = d.engine_manifest_bytes.find(fixtures::hex64('4'));
         d.engine_manifest_bytes.replace(at, 64, "sha256:" + std::string(64, '4'));
       }},
      {"an unknown assertion without cases",
       [](auto& doc, auto&, auto&) {
         // Nothing was run, so there is no case to name. A supported assertion with the same empty
         // list is refused.
         doc[Pointer(kAssertions)].push_back(json(
             R"({"id":"a-later","capability":"vision","status":"unknown","outcome":"not-run","caseRefs":[],"limits":[],"limitations":[]})"));
       }},
      {"unsupported continuity no profile lists",
       [](auto& doc, auto&, auto&) {
         // Only supported continuity has to appear in a tested profile; a failed one may stand
         // alone with its case.
         doc[Pointer(kAssertions)].push_back(json(
             R"({"id":"a-cont-no","capability":"reasoning.continuity","status":"unsupported","outcome":"failed","caseRefs":[{"evidenceId":"ev-text","caseId":"case-vision"}],"limits":[],"limitations":[]})"));
       }},
      {"a maximum alone",
       [](auto& doc, auto&, auto&) {
         // Neither limit requires the other. Only a pair is checked for order.
         doc[Pointer(std::string(kAssertions) + "/0/limits")] = json(
             R"([{"metric":"contextTokens","relation":"maximum","value":4096,"evidenceIds":["ev-text"]}])");
       }},
  };
  for (const Change& change : allowed) {
    auto d = capability_documents();
    JsonValue document = d.document;
    JsonValue manifest = d.model_manifest;
    change.apply(document, manifest, d);
    EXPECT_EQ(code_of(check_capability_contract(document, manifest, d.engine_manifests())), "")
        << change.name;
  }
}

// Every list at its schema bound: 32 components, 16 engines of 16 builds, 64 qualifications
// of 256 assertions, 50 evidence records of 1000 cases.
TEST(CapabilityContract, ListsAtTheirBoundsPass) {
  auto d = capability_documents();
  JsonValue doc = d.document;
  // Three components come from the fixture, so indexes 3 to 31 bring the list to 32. They repeat
  // the tokenizer, which may therefore occur more than once.
  for (int k = 3; k < 32; ++k) {
    JsonValue part = doc["components"][2];
    part["id"] = "tokenizer-" + std::to_string(k);
    doc["components"].push_back(part);
  }
  // A copy and not a reference, because the next line empties the list it comes from.
  const JsonValue engine = doc["engines"][0];
  doc["engines"] = JsonValue::array();
  for (int e = 0; e < 16; ++e) {
    JsonValue copy = engine;
    copy["id"] = "engine-" + std::to_string(e);
    copy["builds"] = JsonValue::array();
    for (int b = 0; b < 16; ++b) {
      JsonValue build = engine["builds"][0];
      // The first build keeps its name because the qualifications list it as applicable. The
      // others carry both indexes, as in build-3-15, since build ids must be unique across
      // engines.
      build["id"] = (e == 0 && b == 0) ? std::string("llama-cpu-b1")
                                       : "build-" + std::to_string(e) + "-" + std::to_string(b);
      copy["builds"].push_back(build);
    }
    doc["engines"].push_back(copy);
  }
  for (int v = 1; v < 50; ++v) {
    JsonValue record = doc["evidence"][0];
    record["id"] = "ev-" + std::to_string(v);
    doc["evidence"].push_back(record);
  }
  // The id uses the size before the new case is added, so the last one in every record is
  // case-999, the case the assertions below name.
  for (JsonValue& record : doc["evidence"]) {
    while (record["cases"].size() < 1000) {
      JsonValue c = record["cases"][0];
      c["id"] = "case-" + std::to_string(record["cases"].size());
      record["cases"].push_back(c);
    }
  }
  JsonValue qualification = doc["qualifications"][0];
  // The engines were renamed above. This must be engine-0, the one that still holds llama-cpu-b1.
  qualification["engineId"] = "engine-0";
  doc["qualifications"] = JsonValue::array();
  for (int q = 0; q < 64; ++q) {
    JsonValue copy = qualification;
    copy["id"] = "q-" + std::to_string(q);
    // The fixture's profiles refer to assertions that are replaced below, so they are emptied, and
    // the controls with them.
    copy["testedProfiles"] = JsonValue::array();
    copy["controls"] = JsonValue::array();
    copy["assertions"] = JsonValue::array();
    // Gives 64 × 256 = 16,384 assertions with distinct ids. Each names the last case of the last
    // evidence record, so its reference resolves only if the lists are read to their ends.
    for (int a = 0; a < 256; ++a) {
      copy["assertions"].push_back(json(
          R"({"id":"a-)" + std::to_string(q) + "-" + std::to_string(a) +
          R"(","capability":"text","status":"unknown","outcome":"not-run","caseRefs":[{"evidenceId":"ev-49","caseId":"case-999"}],"limits":[],"limitations":[]})"));
    }
    doc["qualifications"].push_back(copy);
  }
  const auto checked = check_capability_contract(doc, d.model_manifest, d.engine_manifests());
  EXPECT_TRUE(checked) << checked.error().code;

  // The 33rd component. It gets an id of its own, so the length of the list is what is refused and
  // not a duplicate.
  doc["components"].push_back(doc["components"][3]);
  doc["components"].back()["id"] = "one-too-many";
  EXPECT_EQ(code_of(check_capability_contract(doc, d.model_manifest, d.engine_manifests())),
            "INVALID_CAPABILITY_KNOWLEDGE");
}

TEST(CapabilityContract, RequiredCapabilitiesAnywhere) {
  // The member may appear at any depth in objects and arrays, and passes only as an empty array:
  // null, a string or a filled list is refused. Other names, such as "required", are not looked
  // at.
  const struct {
    const char* text;
    bool passes;
  } cases[] = {
      {R"({"a":[{"b":{"requiredCapabilities":[]}}]})", true},
      {R"({"a":[{"b":{"requiredCapabilities":["x"]}}]})", false},
      {R"([[[{"requiredCapabilities":null}]]])", false},
      {R"({"requiredCapabilities":"x"})", false},
      {R"({"other":{"required":["x"]}})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_required_capabilities(json(c.text)).has_value(), c.passes) << c.text;
  // Nesting far beyond the reader's limit walks without the call stack.
  JsonValue deep = JsonValue::array();
  // Wraps from the inside out. Moving keeps each step short, where a copy would repeat the whole
  // tree at every one of the 100,000 levels.
  for (int k = 0; k < 100'000; ++k) {
    JsonValue outer = JsonValue::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_TRUE(check_required_capabilities(deep).has_value());
}

// The key is the time up to the second and the fraction as 20 digits. Both parts have a fixed
// length, so comparing them as text gives the order in time.
TEST(CapabilityContract, IssuedAtOrderKeys) {
  const auto key = [](const char* issued) {
    JsonValue doc = JsonValue::object();
    doc["issuedAt"] = issued;
    return issued_at_order_key(doc);
  };
  EXPECT_EQ(key("2026-01-01T00:00:00Z").value(),
            (std::pair<std::string, std::string>{"2026-01-01T00:00:00", std::string(20, '0')}));
  // Zeros are added on the right, so .5 becomes 5000… and sorts after .25, which becomes 2500…; as
  // bare numbers 5 would come before 25.
  EXPECT_EQ(key("2026-01-01T00:00:00.5Z")->second, "5" + std::string(19, '0'));
  EXPECT_LT(key("2026-01-01T00:00:00.001Z").value(), key("2026-01-01T00:00:00.002Z").value());
  // Ten characters cannot fill the 19 of the part up to the second.
  EXPECT_FALSE(key("2026-01-01"));
  EXPECT_FALSE(key("2026-01-01T00:00:0\xc3\xa9Z"));  // the 19th byte starts a character
}

// Starts from a valid successor and breaks one link at a time, in the new document or in the held
// one.
TEST(CapabilityContract, ChainOfRevisions) {
  const auto d = capability_documents();
  const JsonValue previous = d.document;
  // Passed in as the digest of the held document. It is an arbitrary value, so the check must
  // compare it with previous.sha256 and not compute a digest of its own.
  const std::string held = fixtures::hex64('c');
  // Builds the successor anew for each use: revision 2, which names revision 1 and the held
  // digest, issued a millisecond later.
  const auto next_revision = [&] {
    JsonValue next = previous;
    next["revision"] = 2u;
    next["previous"] = json(R"({"revision":1,"sha256":")" + held + R"("})");
    next["issuedAt"] = "2026-01-01T00:00:00.001Z";
    return next;
  };
  EXPECT_TRUE(check_contract_chain(next_revision(), previous, held));

  const Change breaks[] = {
      {"previous revision differs",
       [](auto& next, auto&, auto&) { next["previous"]["revision"] = 2u; }},
      {"previous digest differs",
       [](auto& next, auto&, auto&) { next["previous"]["sha256"] = fixtures::hex64('e'); }},
      {"another model", [](auto& next, auto&, auto&) { next["subject"]["model"] = "basic"; }},
      {"another manifest",
       [](auto& next, auto&, auto&) {
         next["subject"]["manifest"]["sha256"] = fixtures::hex64('e');
       }},
      {"issued a millisecond earlier",
       [](auto& next, auto&, auto&) { next["issuedAt"] = "2025-12-31T23:59:59.999Z"; }},
      {"withdrawn evidence forgotten",
       [](auto&, auto& prev, auto&) {
         // Withdrawals have to be carried forward. The held document withdraws ev-old and the new
         // one does not list it, so the withdrawal would be lost.
         prev["lifecycle"]["withdrawnEvidenceIds"] = json(R"(["ev-old"])");
       }},
      {"withdrawn assertion forgotten",
       [](auto&, auto& prev, auto&) {
         prev["lifecycle"]["withdrawnAssertionIds"] = json(R"(["a-old"])");
       }},
  };
  for (const Change& change : breaks) {
    // Only fills the third parameter of apply; the chain check does not read it.
    auto copy = d;
    JsonValue next = next_revision();
    JsonValue held_document = previous;
    change.apply(next, held_document, copy);
    EXPECT_EQ(code_of(check_contract_chain(next, held_document, held)),
              "INVALID_CAPABILITY_KNOWLEDGE")
        << change.name;
  }
  JsonValue same_instant = next_revision();
  // The time may stay equal but not go back: the row issued a millisecond earlier is refused, and
  // this one passes.
  same_instant["issuedAt"] = previous["issuedAt"];
  EXPECT_TRUE(check_contract_chain(same_instant, previous, held));
}

}  // namespace
}  // namespace korvel::server::capability_knowledge
