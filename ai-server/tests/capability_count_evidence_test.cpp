// The proof of exact prompt-token counting from the maker's evidence: one artifact that
// proves it for the fixture's first tested profile, and one change per case at either side of
// each rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capability_fixture.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::JsonValue;
using fixtures::json;

// What one decision reads; `artifact` is stored in the entry's references when decided.
struct Decision {
  // The decision builds its entry from these documents inside decide(), so a case can change
  // d.document first and have the change take effect.
  fixtures::CapabilityDocuments d = fixtures::capability_documents();
  JsonValue artifact;
  // The claim under test. It starts out meeting the rules on status, token accounting and case
  // references; its one caseRef names the artifact's tp-none case, so a case that switches profile
  // must change caseId too.
  JsonValue assertion = json(R"({"id":"a-count","capability":"tokens.count_exact",
      "status":"supported","tokenAccounting":{"state":"known","fields":["promptTokens"]},
      "caseRefs":[{"evidenceId":"ev-text","caseId":"case-count"}]})");
  // Index 0 goes with the artifact's tp-none and index 1 with tp-medium. The artifact finds its
  // profile by settings, not by this index.
  std::size_t profile = 0;  // of the fixture qualification's tested profiles
  bool stored = true;       // the artifact is in the reference store

  Decision() {
    // The adapter is spliced in from the fixture constant so that the unchanged artifact names the
    // fixture's own adapter. The leading std::string makes the pieces join by string
    // concatenation.
    artifact = json(std::string(R"({"adapter":)") + fixtures::kTextAdapter +
                    R"(,"conditions":{"contextTokens":4096},"protocolVersion":"1.0.1",
        "subject":{"model":"mini","version":3,"platform":"linux","architecture":"x86_64"},
        "testedProfiles":[
          {"id":"tp-none","settings":{"reasoning_effort":"none","reasoning_budget_tokens":0,
                                      "chat_template_kwargs":{"enable_thinking":false}}},
          {"id":"tp-medium","settings":{"reasoning_effort":"medium",
                                        "chat_template_kwargs":{"enable_thinking":true}}}],
        "cases":[
          {"id":"case-count","profileId":"tp-none","capability":"tokens.count_exact",
           "outcome":"passed","observations":{"comparisons":[
             {"id":"case-count","expectedPromptTokens":12,"actualPromptTokens":12,
              "reasoningBytesPresentInInput":false}]}},
          {"id":"case-think","profileId":"tp-medium","capability":"tokens.count_exact",
           "outcome":"passed","observations":{"comparisons":[
             {"id":"case-think","expectedPromptTokens":30,"actualPromptTokens":30,
              "reasoningBytesPresentInInput":true}]}}]})");
    // Both digests are copied from the fixture, not written out, so the artifact follows the
    // fixture if its manifests change.
    artifact["sourceManifestSha256"] = d.document["subject"]["manifest"]["sha256"];
    artifact["engineManifestSha256"] = d.engine_manifest_sha256;
  }

  // Returns a reference into the artifact, so assigning through it edits what decide() will hash.
  // Index 0 is case-count with thinking off, index 1 is case-think with thinking on.
  JsonValue& comparison(std::size_t c = 0) {
    return artifact["cases"][c]["observations"]["comparisons"][0];
  }

  // Serialises and hashes the artifact only now, after the case's change. An altered artifact
  // therefore still matches the digest recorded in the evidence, and a refusal comes from the
  // altered content, not from a stale hash.
  bool decide() {
    KnowledgeEntry entry = d.entry();
    const std::string bytes = base::json::write_json_compact(artifact);
    const std::string sha = base::crypto::sha256_hex(bytes);
    // Only entries of protocol 1.0.1 get the new digest. An entry moved to 1.0.0 keeps the one it
    // had, so it does not point at this artifact.
    for (JsonValue& evidence : entry.document["evidence"])
      if (evidence["protocol"]["version"] == "1.0.1") evidence["artifact"]["sha256"] = sha;
    // With stored false the evidence still names the digest, but nothing is added under it in the
    // references.
    if (stored) entry.references[sha] = base::crypto::base64_encode(bytes);
    // A reference into the local entry, which has to outlive the call below. Being const, it also
    // cannot add missing members while it is indexed.
    const JsonValue& qualification = entry.document["qualifications"][0];
    return count_assertion_qualifies(entry, qualification, qualification["testedProfiles"][profile],
                                     assertion);
  }
};

TEST(CountEvidence, EachRuleAtItsEdges) {
  struct Case {
    const char* name;
    std::function<void(Decision&)> change;
    bool proven;
  };
  // The first row leaves everything as made and must be proven; without it, the false rows could
  // pass for a reason unrelated to their change.
  const std::vector<Case> cases = {
      {"the artifact as made", [](Decision&) {}, true},
      {"status unknown", [](Decision& x) { x.assertion["status"] = "unknown"; }, false},
      {"fields without promptTokens",
       [](Decision& x) { x.assertion["tokenAccounting"]["fields"] = json(R"(["outputTokens"])"); },
       false},
      {"token accounting not known",
       [](Decision& x) { x.assertion["tokenAccounting"]["state"] = "estimated"; }, false},
      {"no case references", [](Decision& x) { x.assertion["caseRefs"] = JsonValue::array(); },
       false},
      {"a profile setting of no control",
       [](Decision& x) {
         x.d.document["qualifications"][0]["testedProfiles"][0]["settings"][0]["controlId"] =
             "c-missing";
       },
       false},
      {"an entry of version 1.0.0 passed over for a later 1.0.1 one",
       [](Decision& x) {
         // A copy by value, taken before the list is touched, so inserting into the list cannot
         // disturb it.
         JsonValue older = x.d.document["evidence"][0];
         older["protocol"]["version"] = "1.0.0";
         older["artifact"]["sha256"] = fixtures::hex64('e');
         auto& list = x.d.document["evidence"];
         // Placed in front so that a search stopping at the first entry would meet 1.0.0 and fail.
         // The 1.0.1 entry behind it must still be found.
         list.insert(list.begin(), older);
       },
       true},
      {"only an entry of version 1.0.0",
       [](Decision& x) { x.d.document["evidence"][0]["protocol"]["version"] = "1.0.0"; }, false},
      {"contextTokens 0", [](Decision& x) { x.artifact["conditions"]["contextTokens"] = 0u; },
       false},
      {"contextTokens 4096.0",
       [](Decision& x) { x.artifact["conditions"]["contextTokens"] = 4096.0; }, false},
      {"expecting 4096 at a limit of 4096",
       [](Decision& x) {
         // Expected and actual move together, so the comparison still agrees and only the limit
         // decides: 4096 is not above 4096. The u suffix keeps them integers, since a floating
         // value such as 12.0 is refused even beside an equal 12.
         x.comparison()["expectedPromptTokens"] = 4096u;
         x.comparison()["actualPromptTokens"] = 4096u;
       },
       true},
      {"expecting 4097 at a limit of 4096",
       [](Decision& x) {
         // One above the limit, again with both counts equal, so the refusal cannot come from a
         // difference between them.
         x.comparison()["expectedPromptTokens"] = 4097u;
         x.comparison()["actualPromptTokens"] = 4097u;
       },
       false},
      {"expecting 0",
       [](Decision& x) {
         // The counts agree, but a prompt of zero tokens is no proof.
         x.comparison()["expectedPromptTokens"] = 0u;
         x.comparison()["actualPromptTokens"] = 0u;
       },
       false},
      {"actual 12.0 for 12", [](Decision& x) { x.comparison()["actualPromptTokens"] = 12.0; },
       false},
      {"another protocol version in the artifact",
       [](Decision& x) { x.artifact["protocolVersion"] = "1.0.0"; }, false},
      {"another source manifest",
       [](Decision& x) { x.artifact["sourceManifestSha256"] = fixtures::hex64('0'); }, false},
      {"another engine manifest",
       [](Decision& x) { x.artifact["engineManifestSha256"] = fixtures::hex64('0'); }, false},
      {"another subject version", [](Decision& x) { x.artifact["subject"]["version"] = 4u; },
       false},
      {"another adapter", [](Decision& x) { x.artifact["adapter"]["version"] = "2.0.0"; }, false},
      {"a tested profile with a temperature",
       [](Decision& x) { x.artifact["testedProfiles"][0]["settings"]["temperature"] = 0.5; },
       false},
      {"chat_template_kwargs with two members",
       [](Decision& x) {
         // enable_thinking keeps its tested value; the extra member alone makes the settings
         // unacceptable.
         x.artifact["testedProfiles"][0]["settings"]["chat_template_kwargs"]["x"] = true;
       },
       false},
      {"the counting case failed",
       [](Decision& x) { x.artifact["cases"][0]["outcome"] = "failed"; }, false},
      {"a comparison of another case only",
       [](Decision& x) { x.comparison()["id"] = "case-other"; }, false},
      {"a -call comparison of a case of the matched profile",
       [](Decision& x) { x.comparison()["id"] = "case-count-call"; }, true},
      {"a -call comparison of a case of another profile",
       [](Decision& x) {
         // The same id as in the row above, which is proven. Here its case belongs to tp-medium
         // while the decision is about the thinking-off profile, so the suffix does not help.
         x.comparison()["id"] = "case-count-call";
         x.artifact["cases"][0]["profileId"] = "tp-medium";
       },
       false},
      {"thinking on, reasoning bytes present",
       [](Decision& x) {
         // The profile and the referenced case must change together, or the claim would cite a
         // case run under the other profile.
         x.profile = 1;
         x.assertion["caseRefs"][0]["caseId"] = "case-think";
       },
       true},
      {"thinking on, no reasoning bytes",
       [](Decision& x) {
         x.profile = 1;
         x.assertion["caseRefs"][0]["caseId"] = "case-think";
         // Index 1 is needed here: the thinking-on comparison is the one that has to show
         // reasoning bytes. With thinking off, their absence is accepted, as the next row shows.
         x.comparison(1)["reasoningBytesPresentInInput"] = false;
       },
       false},
      {"thinking off, no reasoning bytes",
       [](Decision& x) { x.comparison()["reasoningBytesPresentInInput"] = false; }, true},
      {"the artifact not in the store", [](Decision& x) { x.stored = false; }, false},
  };
  for (const Case& c : cases) {
    // A new Decision for each row, because the changes edit it in place and would otherwise add
    // up.
    Decision x;
    c.change(x);
    EXPECT_EQ(x.decide(), c.proven) << c.name;
  }
}

TEST(CountEvidence, AnArtifactThatIsNotJsonOrNotBase64ProvesNothing) {
  Decision x;
  KnowledgeEntry entry = x.d.entry();
  const std::string sha = fixtures::hex64('8');
  const JsonValue& qualification = entry.document["qualifications"][0];
  // The first text fails at Base64 decoding. The second decodes cleanly to a lone brace, so it
  // gets as far as the JSON parser and fails there.
  for (const std::string& stored : {std::string("not base64!"), base::crypto::base64_encode("{")}) {
    // The second text overwrites the first under the same digest, so each is tried alone. The
    // qualification reference stays valid because only the references change.
    entry.references[sha] = stored;
    EXPECT_FALSE(count_assertion_qualifies(entry, qualification, qualification["testedProfiles"][0],
                                           x.assertion));
  }
}

}  // namespace
}  // namespace korvel::server::capability_knowledge
