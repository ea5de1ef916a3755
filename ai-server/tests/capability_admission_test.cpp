// Admission of inference submissions against a model with capability knowledge: the request
// checks refuse by their codes before any job is stored, and an admitted job records the
// assertions and evidence it relies on.
#include <gtest/gtest.h>

#include <filesystem>

#include "admission_fixture.hpp"
#include "capability_fixture.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::JsonValue;
using fixtures::json;

// Each test gets its own folder and state, so jobs and edits to the knowledge do not leak between
// tests. Members are destroyed in reverse order, which ends the state before the temporary folder
// is removed.
class CapabilityAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_);
    const auto d = fixtures::capability_documents();
    core_state::CoreState records;
    records.installed = {d.engine, d.model};
    // The limits leave ample room, since a test here stores at most one job: eight queue places
    // and 1 TiB of memory. The cast matters, as shifting a plain int by 40 is undefined.
    records.settings.max_queue = 8;
    records.settings.max_per_client = 8;
    records.settings.max_memory_bytes = std::size_t{1} << 40;
    records.knowledge.emplace(d.model.id, d.entry());
    state_.emplace(fixtures::make_state(data_, std::move(records)));
  }

  // The members are raw JSON text placed before the closing brace, so they must be empty or begin
  // with a comma. An empty result means the request was admitted, and its job then stays in the
  // state.
  std::string refusal(const std::string& members) {
    Submission submission;
    submission.request = json(
        R"({"model":"wevra-mini","messages":[{"role":"user","content":"Hi"}])" + members + "}");
    const auto answer =
        submit_inference_now((*state_)->jobs, fixtures::anonymous_caller(), {}, std::move(submission));
    return answer ? "" : answer.error().code;
  }

  korvel::testing::TempFolder temp_;
  std::filesystem::path data_ = temp_ / "data";
  std::optional<state::AppState> state_;
};

TEST_F(CapabilityAdmission, RefusedByTheRequestChecks) {
  // The row using these images names "messages" a second time, after the plain one that refusal()
  // writes, and relies on the later one counting.
  std::string five_images;
  for (int k = 0; k < 5; ++k)
    five_images +=
        std::string(k ? "," : "") +
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}})";
  const struct {
    const char* name;
    std::string members;
    const char* code;
  } cases[] = {
      {"tools the model cannot call in parallel",
       R"(,"tools":[{"type":"function","function":{"name":"f"}}])", "CAPABILITY_SCOPE_UNQUALIFIED"},
      {"a JSON object format", R"(,"response_format":{"type":"json_object"})",
       "CAPABILITY_SCOPE_UNQUALIFIED"},
      {"five images",
       R"(,"reasoning_effort":"none","messages":[{"role":"user","content":[)" + five_images + "]}]",
       "CAPABILITY_UNAVAILABLE"},
      {"an effort never tested", R"(,"reasoning_effort":"high")", "UNSUPPORTED_REASONING_EFFORT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.members), c.code) << c.name;
  // Checked once after all rows: a single stored job from any refused request would show here.
  EXPECT_TRUE((*state_)->jobs.lock().jobs().empty());

  (*state_)->records.lock()->knowledge.begin()->second.document["lifecycle"]["state"] = "withdrawn";
  // A plain text request with nothing added. The lifecycle was edited in the live records after
  // the state was built, so this refusal shows that a submission reads the current document.
  EXPECT_EQ(refusal(""), "CAPABILITY_QUALIFICATION_WITHDRAWN");
}

TEST_F(CapabilityAdmission, AdmittedJobKeepsItsEvidence) {
  ASSERT_EQ(
      refusal(
          R"(,"reasoning_effort":"none","response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object"}}})"),
      "");
  // The lock is held to the end of the test because qualification refers into the job list. It is
  // taken only after refusal() has returned, since submitting works on the same jobs.
  auto held = (*state_)->jobs.lock();
  ASSERT_EQ(held.jobs().size(), 1u);
  const auto& qualification = held.jobs()[0].metadata.qualification;
  ASSERT_TRUE(qualification);
  // Array comparison is order-sensitive, so the ids must come sorted. The three assertions answer
  // the schema format, the effort "none" and the text itself, and they share one evidence record
  // that is listed once.
  EXPECT_EQ((*qualification)["assertion_ids"], json(R"(["a-json","a-reason-none","a-text"])"));
  EXPECT_EQ((*qualification)["evidence_ids"], json(R"(["ev-text"])"));
}

}  // namespace
}  // namespace korvel::server::jobs
