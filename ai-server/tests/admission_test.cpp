// Admission over a data directory loaded as at start-up: what an admitted job holds, every
// refusal leaving the table and `jobs.json` as they were, idempotent repeats, the header
// forms, and the pinned texts behind the model fingerprint and the submission digests.
#include "korvel/server/jobs/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>
#include <vector>

#include "admission_test_fixture.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/jobs/views.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/profile_rules.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::server::jobs {
namespace {

using namespace admission_tests;

class Admission : public AdmissionTest {};

TEST_F(Admission, AdmittedJobIsRecordedAndAnswered) {
  Submission submission = chat(R"(,"context_window":2048)");
  submission.priority = JobPriority::background;
  submission.client_metadata =
      base::json::read_json_bytes<JsonValue>(R"({"application":"  Notes  ","category":"summary"})")
          .value();
  const auto accepted = submit(submission, key_caller("k1"));
  ASSERT_TRUE(accepted) << accepted.error().code;

  const std::string id = (*accepted)["id"];
  EXPECT_EQ(id.size(), 36u);
  const std::string receipt = job_receipt(secret(), id);
  const std::string fingerprint = model_fingerprint(2048);
  EXPECT_EQ(base::json::write_json_compact(*accepted),
            R"({"id":")" + id + R"(","status":"queued","receipt":")" + receipt +
                R"(","model_fingerprint":")" + fingerprint +
                R"(","context":2048,"links":{"self":"/api/v1/jobs/)" + id +
                R"(","events":"/api/v1/jobs/)" + id + R"(/events"}})");

  const std::vector<Metadata> stored = parse_jobs_json(read_file(data_ / "jobs.json")).value();
  ASSERT_EQ(stored.size(), 1u);
  const Metadata& m = stored[0];
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.owner, "key:k1");
  EXPECT_EQ(m.status, JobStatus::queued);
  EXPECT_EQ(m.created_at, fixtures::admission_start);
  EXPECT_EQ(m.started_at, std::nullopt);
  EXPECT_EQ(m.model, admission_model);
  EXPECT_EQ(m.engine, "llama-cpu");
  EXPECT_EQ(m.profile_revision, 1u);
  EXPECT_EQ(m.priority, "background");
  EXPECT_EQ(m.kind, "inference");
  EXPECT_EQ(m.admission_context, 2048u);
  EXPECT_EQ(m.admission_model_fingerprint, fingerprint);
  EXPECT_EQ(m.receipt_hash, base::crypto::sha256_hex(receipt));
  EXPECT_EQ(m.idempotency, std::nullopt);
  EXPECT_EQ(m.qualification, std::nullopt);
  EXPECT_EQ(m.execution, std::nullopt);
  // An unknown client key declares its application; the blanks are trimmed.
  EXPECT_EQ(base::json::write_json_compact(*m.client_metadata),
            R"({"application":"Notes","application_verification":"declared",)"
            R"("category":"summary"})");
  EXPECT_EQ(
      m.fingerprint,
      submission_digest(secret(), normalised_submission_text(
                                      submission.request, "background", "inference", std::nullopt,
                                      core::RequestMetadata{"Notes", Category::summary})
                                      .value()));
  EXPECT_EQ(
      m.submission_fingerprint,
      submission_digest(
          secret(), raw_submission_text(
                        submission, core::RequestMetadata{"Notes", Category::summary}, std::nullopt)
                        .value()));

  // In memory the job keeps its target and request, and what they are counted for.
  auto held = (*state_)->jobs.lock();
  const Job& job = held.jobs().at(0);
  EXPECT_EQ(job.metadata, m);
  ASSERT_TRUE(job.target && job.request);
  EXPECT_EQ(job.target->profile.context, 2048u);
  EXPECT_EQ(*job.request, submission.request);
  EXPECT_EQ(job.reserved_bytes, job_reservation(*job.request, *job.target));
  EXPECT_FALSE(job.cancel_requested);
}

// A Responses submission becomes a job carrying the translated chat request; so does a count
// of its input tokens.
TEST_F(Admission, ResponsesSubmissionsAreTranslated) {
  Submission submission;
  submission.api = JobApi::responses;
  submission.request = base::json::read_json_bytes<JsonValue>(
                           std::string(R"({"model":")") + admission_model +
                           R"(","input":"Hello","store":false,"max_output_tokens":64})")
                           .value();
  const auto accepted = submit(submission, key_caller("k1"));
  ASSERT_TRUE(accepted) << accepted.error().code;

  Submission count;
  count.api = JobApi::responses_input_tokens;
  count.kind = JobKind::count;
  count.request = JsonValue::object({{"model", admission_model}, {"input", "Hello"}});
  const auto counted = submit(count, key_caller("k1"));
  ASSERT_TRUE(counted) << counted.error().code;

  auto held = (*state_)->jobs.lock();
  ASSERT_EQ(held.jobs().size(), 2u);
  for (const Job& job : held.jobs()) {
    ASSERT_TRUE(job.request);
    const JsonValue& request = *job.request;
    EXPECT_EQ(base::json::write_json_compact(request["messages"]),
              R"([{"role":"user","content":"Hello"}])");
    EXPECT_FALSE(request.contains("input"));
    // What the translation found travels with the job, outside the engine's request.
    EXPECT_FALSE(request.contains("_korvel_responses"));
    const targets::ResponsesFacts* facts = targets::responses_facts(job.interface);
    ASSERT_NE(facts, nullptr);
    EXPECT_EQ(facts->owner, "key:k1");
    EXPECT_TRUE(facts->verified_key);
    EXPECT_EQ(facts->fingerprint, job.metadata.admission_model_fingerprint.value_or(""));
  }
  EXPECT_TRUE(held.jobs()[0].shaping);
  EXPECT_FALSE(held.jobs()[1].shaping);
  EXPECT_EQ(held.jobs()[0].request->at("max_completion_tokens"), 64);
  EXPECT_TRUE(std::holds_alternative<targets::ResponsesInterface>(held.jobs()[0].interface));
  EXPECT_TRUE(targets::is_count(held.jobs()[1].interface));
  EXPECT_EQ(held.jobs()[1].metadata.kind, "count");
}

// The coroutine form answers like the blocking one and wakes the job runner once the job is
// stored.
TEST_F(Admission, FromACoroutine) {
  boost::asio::io_context io;
  std::vector<base::Result<JsonValue>> answers;
  const http::Auth caller = anonymous_caller();
  const Headers none;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        answers.push_back(co_await submit_inference((*state_)->jobs, caller, none, chat()));
        Submission unknown = chat();
        unknown.request["model"] = "other";
        answers.push_back(co_await submit_inference((*state_)->jobs, caller, none, unknown));
        // A chat request is admitted on this thread, and only its write leaves it: a failed
        // write still takes the job back.
        fs::remove(data_ / "jobs.json");
        fs::create_directories(data_ / "jobs.json" / "in-the-way");
        answers.push_back(co_await submit_inference((*state_)->jobs, caller, none, chat()));
        fs::remove_all(data_ / "jobs.json");
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0]) << answers[0].error().code;
  EXPECT_EQ(answers[1].error(), (base::Error{"MODEL_NOT_INSTALLED", 400}));
  EXPECT_EQ(answers[2].error(), (base::Error{"STORAGE_UNAVAILABLE", 500}));
  EXPECT_EQ(table_size(), 1u);

  bool woken = false;
  io.restart();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await (*state_)->jobs.runner_signal().wait();
        woken = true;
      },
      boost::asio::detached);
  for (int round = 0; round < 10 && !woken; ++round)
    io.poll();
  EXPECT_TRUE(woken);
}

TEST_F(Admission, ProvenanceOfAClientKey) {
  change([](core_state::CoreState& r) {
    r.security.clients["k1"] =
        security::ClientKey{"k1", "Notes", std::string(64, 'h'), {"inference"}, 1, false, {}};
  });
  auto metadata = [](std::string text) {
    return std::optional<JsonValue>(base::json::read_json_bytes<JsonValue>(text).value());
  };
  Submission named = chat();
  named.client_metadata = metadata(R"({"application":"Notes"})");
  ASSERT_TRUE(submit(named, key_caller("k1")));
  Submission plain = chat();
  ASSERT_TRUE(submit(plain, key_caller("k1")));
  Submission other = chat();
  other.client_metadata = metadata(R"({"application":"Other"})");
  EXPECT_EQ(submit(other, key_caller("k1")).error(),
            (base::Error{"APPLICATION_IDENTITY_MISMATCH", 400}));
  ASSERT_TRUE(submit(plain));

  auto held = (*state_)->jobs.lock();
  ASSERT_EQ(held.jobs().size(), 3u);
  const auto provenance = [&](std::size_t k) {
    return base::json::write_json_compact(*held.jobs()[k].metadata.client_metadata);
  };
  EXPECT_EQ(
      provenance(0),
      R"({"application":"Notes","application_verification":"verified","category":"unspecified"})");
  EXPECT_EQ(
      provenance(1),
      R"({"application":"Notes","application_verification":"verified","category":"unspecified"})");
  EXPECT_EQ(
      provenance(2),
      R"({"application":null,"application_verification":"unknown","category":"unspecified"})");
}

// Every refusal, in the order admission checks: the table and the file stay as they were.
TEST_F(Admission, RefusalsChangeNothing) {
  ASSERT_TRUE(submit(chat()));
  const std::string file_before = read_file(data_ / "jobs.json");
  const std::string valid_fingerprint(64, 'a');

  struct Case {
    std::string name;
    std::function<void(core_state::CoreState&)> setup;
    Submission submission;
    http::Auth caller;
    Headers fields;
    base::Error error;
  };
  const auto with = [](std::function<void(Submission&)> edit, Submission s = chat()) {
    edit(s);
    return s;
  };
  const auto keep = [](core_state::CoreState&) {};
  const http::Auth anonymous = anonymous_caller();
  const http::Auth remote = http::anonymous_auth(boost::asio::ip::make_address("10.0.0.8"));
  const std::vector<Case> cases = {
      {"client keys required",
       [](auto& r) { r.settings.require_client_keys = true; },
       chat(),
       anonymous,
       {},
       {"ACCESS_DENIED", 401}},
      {"key without inference",
       [](auto& r) { r.settings.require_client_keys = true; },
       chat(),
       key_caller("k", {"read"}),
       {},
       {"ACCESS_DENIED", 403}},
      {"priority urgent before the request",
       keep,
       with([](Submission& s) {
         s.priority = std::nullopt;
         s.request = JsonValue::object();
       }),
       anonymous,
       {},
       {"INVALID_JOB", 400}},
      {"kind train",
       keep,
       with([](Submission& s) { s.kind = std::nullopt; }),
       anonymous,
       {},
       {"INVALID_JOB", 400}},
      {"kind test from afar without a password",
       keep,
       with([](Submission& s) { s.kind = JobKind::test; }),
       remote,
       {},
       {"ACCESS_DENIED", 401}},
      {"kind test without configure",
       [](auto& r) { r.security.password_hash = "set"; },
       with([](Submission& s) { s.kind = JobKind::test; }),
       key_caller("k"),
       {},
       {"ACCESS_DENIED", 403}},
      {"calibration without configure",
       [](auto& r) { r.security.password_hash = "set"; },
       with([](Submission& s) { s.kind = JobKind::calibration; }),
       key_caller("k"),
       {},
       {"ACCESS_DENIED", 403}},
      {"calibration with configure",
       [](auto& r) { r.security.password_hash = "set"; },
       with([](Submission& s) { s.kind = JobKind::calibration; }),
       key_caller("k", {"inference", "configure"}),
       {},
       {"CALIBRATION_NOT_IMPLEMENTED", 503}},
      {"client metadata with an unknown key",
       keep,
       with([](Submission& s) {
         s.client_metadata = JsonValue::object({{"user", "x"}});
       }),
       anonymous,
       {},
       {"INVALID_CLIENT_METADATA", 400}},
      {"fingerprint header not visible text, before the api",
       keep,
       with([](Submission& s) { s.api = std::nullopt; }),
       anonymous,
       headers({{"x-korvel-model-fingerprint", "abc\x01"}}),
       {"INVALID_MODEL_FINGERPRINT", 400}},
      {"idempotency key too long, before the api",
       keep,
       with([](Submission& s) { s.api = std::nullopt; }),
       anonymous,
       headers({{"idempotency-key", std::string(129, 'k')}}),
       {"INVALID_IDEMPOTENCY_KEY", 400}},
      {"idempotency key empty",
       keep,
       chat(),
       anonymous,
       headers({{"idempotency-key", ""}}),
       {"INVALID_IDEMPOTENCY_KEY", 400}},
      {"idempotency key with DEL",
       keep,
       chat(),
       anonymous,
       headers({{"idempotency-key", "key\x7F"}}),
       {"INVALID_IDEMPOTENCY_KEY", 400}},
      {"idempotency key not ASCII",
       keep,
       chat(),
       anonymous,
       headers({{"idempotency-key", "cl\xC3\xA9"}}),
       {"INVALID_IDEMPOTENCY_KEY", 400}},
      {"api unknown",
       keep,
       with([](Submission& s) { s.api = std::nullopt; }),
       anonymous,
       {},
       {"UNSUPPORTED_API", 400}},
      {"input tokens as inference",
       keep,
       with([](Submission& s) { s.api = JobApi::responses_input_tokens; }),
       anonymous,
       {},
       {"UNSUPPORTED_API", 400}},
      {"responses body in chat form",
       keep,
       with([](Submission& s) { s.api = JobApi::responses; }),
       anonymous,
       {},
       {"UNSUPPORTED_PARAMETER", 400}},
      {"responses body without store",
       keep,
       with([](Submission& s) {
         s.api = JobApi::responses;
         s.request = JsonValue::object({{"model", admission_model}, {"input", "Hello"}});
       }),
       anonymous,
       {},
       {"RESPONSES_STORE_FALSE_REQUIRED", 400}},
      {"input tokens of an empty input",
       keep,
       with([](Submission& s) {
         s.api = JobApi::responses_input_tokens;
         s.kind = JobKind::count;
         s.request = JsonValue::object({{"model", admission_model}, {"input", JsonValue::array()}});
       }),
       anonymous,
       {},
       {"INVALID_INPUT", 400}},
      {"input tokens with a key the count refuses",
       keep,
       with([](Submission& s) {
         s.api = JobApi::responses_input_tokens;
         s.kind = JobKind::count;
         s.request = JsonValue::object({{"model", admission_model}, {"stream", true}});
       }),
       anonymous,
       {},
       {"UNSUPPORTED_PARAMETER", 400}},
      {"chat request with n",
       keep,
       chat(R"(,"n":2)"),
       anonymous,
       {},
       {"UNSUPPORTED_PARAMETER", 400}},
      {"chat request without messages",
       keep,
       with([](Submission& s) { s.request.erase("messages"); }),
       anonymous,
       {},
       {"INVALID_MESSAGES", 400}},
      {"fingerprint in upper case",
       keep,
       chat(),
       anonymous,
       headers({{"x-korvel-model-fingerprint", std::string(64, 'A')}}),
       {"INVALID_MODEL_FINGERPRINT", 400}},
      {"fingerprint of 63 digits",
       keep,
       chat(),
       anonymous,
       headers({{"x-korvel-model-fingerprint", std::string(63, 'a')}}),
       {"INVALID_MODEL_FINGERPRINT", 400}},
      {"maintenance",
       [](auto& r) { r.maintenance = true; },
       chat(),
       anonymous,
       {},
       {"SERVER_MAINTENANCE", 503}},
      {"storage busy",
       [](auto& r) { r.storage_busy = true; },
       chat(),
       anonymous,
       {},
       {"COMPONENT_STORAGE_BUSY", 503}},
      {"model not installed",
       keep,
       with([](Submission& s) { s.request["model"] = "other-model"; }),
       anonymous,
       {},
       {"MODEL_NOT_INSTALLED", 400}},
      {"model not installed, with a fingerprint header",
       keep,
       with([](Submission& s) { s.request["model"] = "other-model"; }),
       anonymous,
       headers({{"x-korvel-model-fingerprint", valid_fingerprint}}),
       {"MODEL_CONFIGURATION_CHANGED", 409}},
      {"window above the model",
       keep,
       chat(R"(,"context_window":8192)"),
       anonymous,
       {},
       {"CONTEXT_WINDOW_EXCEEDS_MODEL", 400}},
      {"reasoning effort without knowledge",
       keep,
       chat(R"(,"reasoning_effort":"low")"),
       anonymous,
       {},
       {"UNSUPPORTED_REASONING_EFFORT", 400}},
      {"fingerprint changed",
       keep,
       chat(),
       anonymous,
       headers({{"x-korvel-model-fingerprint", valid_fingerprint}}),
       {"MODEL_CONFIGURATION_CHANGED", 409}},
      {"image without vision",
       keep,
       with([](Submission& s) {
         s.request["messages"][0]["content"] =
             base::json::read_json_bytes<JsonValue>(
                 R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}])")
                 .value();
       }),
       anonymous,
       {},
       {"VISION_UNAVAILABLE", 400}},
      {"response format without json_schema",
       keep,
       chat(R"(,"response_format":{"type":"json_object"})"),
       anonymous,
       {},
       {"CAPABILITY_UNAVAILABLE", 400}},
      {"tools without the capability",
       [](auto& r) { r.installed.back().capabilities.clear(); },
       chat(R"(,"tools":[{"type":"function","function":{"name":"f"}}])"),
       anonymous,
       {},
       {"CAPABILITY_UNAVAILABLE", 400}},
      {"memory limit below one request's reservation",
       [](auto& r) { r.settings.max_memory_bytes = 24 * 1024 * 1024; },
       chat(),
       anonymous,
       {},
       {"REQUEST_MEMORY_LIMIT", 413}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core_state::CoreState before = *(*state_)->records.lock();
    change(c.setup);
    const auto refused = submit(c.submission, c.caller, c.fields);
    ASSERT_FALSE(refused) << "admitted";
    EXPECT_EQ(refused.error(), c.error);
    change([&](core_state::CoreState& r, JobTable& jobs) {
      EXPECT_EQ(jobs.size(), 1u);
      r = before;
    });
    EXPECT_EQ(read_file(data_ / "jobs.json"), file_before);
  }
}

TEST_F(Admission, MessageTextMentioningImagesNeedsNoVision) {
  Submission submission = chat();
  submission.request["messages"][0]["content"] = "please read \"image_url\" and image_url";
  ASSERT_TRUE(submit(submission));
  // The same with tools the model declares passes too.
  ASSERT_TRUE(submit(chat(R"(,"tools":[{"type":"function","function":{"name":"f"}}])")));
}

TEST_F(Admission, IdempotentRepeats) {
  const Headers key = headers({{"idempotency-key", "order-17"}});
  const auto first = submit(chat(), key_caller("k1"), key);
  ASSERT_TRUE(first);
  EXPECT_EQ(submit(chat(), key_caller("k1"), key).value(), *first);

  // Even with the queue full and the model gone, and after the job moved on.
  change([](core_state::CoreState& r, JobTable& jobs) {
    r.settings.max_queue = 1;
    r.installed.pop_back();
    jobs[0].metadata.status = JobStatus::running;
  });
  const auto repeat = submit(chat(), key_caller("k1"), key);
  ASSERT_TRUE(repeat) << repeat.error().code;
  EXPECT_EQ((*repeat)["id"], (*first)["id"]);
  EXPECT_EQ((*repeat)["receipt"], (*first)["receipt"]);
  EXPECT_EQ((*repeat)["status"], "running");
  EXPECT_EQ(table_size(), 1u);

  // The same key with another body or another priority conflicts.
  load();
  change([](core_state::CoreState&, JobTable& jobs) {
    jobs[0].metadata.status = JobStatus::completed;
  });
  EXPECT_EQ(submit(chat(R"(,"temperature":0.5)"), key_caller("k1"), key).error(),
            (base::Error{"IDEMPOTENCY_CONFLICT", 409}));
  Submission background = chat();
  background.priority = JobPriority::background;
  EXPECT_EQ(submit(background, key_caller("k1"), key).error(),
            (base::Error{"IDEMPOTENCY_CONFLICT", 409}));
  // Another caller with the same key gets a job of its own; so does the first without a key.
  const auto other = submit(chat(), key_caller("k2"), key);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)["id"], (*first)["id"]);
  ASSERT_TRUE(submit(chat(), key_caller("k1")));
  EXPECT_EQ(table_size(), 3u);
  // The digest of the caller and key is stored, never the key.
  const std::string stored = read_file(data_ / "jobs.json");
  EXPECT_EQ(stored.find("order-17"), std::string::npos);
  EXPECT_NE(stored.find(idempotency_digest(secret(), "key:k1", "order-17")), std::string::npos);
}

TEST_F(Admission, HeaderForms) {
  struct Case {
    std::string name;
    Headers fields;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"key of 128 visible characters", headers({{"idempotency-key", std::string(128, '~')}}),
       true},
      {"key with a tab inside", headers({{"idempotency-key", "a\tb"}}), true},
      {"key of one space", headers({{"idempotency-key", "x y"}}), true},
      {"the current fingerprint", headers({{"x-korvel-model-fingerprint", model_fingerprint()}}),
       true},
  };
  for (const Case& c : cases) {
    const auto admitted = submit(chat(), anonymous_caller(), c.fields);
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.name;
  }
  // The expected fingerprint is part of what a job's fingerprint digests.
  auto held = (*state_)->jobs.lock();
  EXPECT_NE(held.jobs()[3].metadata.fingerprint, held.jobs()[0].metadata.fingerprint);
  EXPECT_NE(held.jobs()[3].metadata.submission_fingerprint,
            held.jobs()[0].metadata.submission_fingerprint);
}

TEST(ModelFingerprintHeader, OnlyVisibleText) {
  struct Case {
    JsonValue value;
    std::optional<std::string> header;
  };
  const std::vector<Case> cases = {
      {JsonValue(std::string(64, 'a')), std::string(64, 'a')},
      {JsonValue("with\ttab"), "with\ttab"},
      {JsonValue("line\nfeed"), std::nullopt},
      {JsonValue(nullptr), std::nullopt},
      {JsonValue(5), std::nullopt},
  };
  for (const Case& c : cases) {
    base::http::Response response;
    response.headers.set("x-korvel-model-fingerprint", "earlier");
    add_model_fingerprint_header(response, c.value);
    const auto found = response.headers.find("x-korvel-model-fingerprint");
    EXPECT_EQ(std::string(found->value()), c.header.value_or("earlier"));
  }
}

// The submission digests are compared across restarts: their texts and values are pinned
// (the digests were checked with an independent HMAC implementation).
TEST(SubmissionDigests, Golden) {
  Submission submission;
  submission.request =
      base::json::read_json_bytes<JsonValue>(
          R"({"model":"m","messages":[{"role":"user","content":"Caf\u00e9 \"\\\n"}],)"
          R"("temperature":0.25,"seed":-3,"max_tokens":12})")
          .value();
  submission.priority = JobPriority::background;
  const core::RequestMetadata metadata{"Notes", Category::summary};
  const std::string expected(64, 'b');
  const std::string raw = raw_submission_text(submission, metadata, expected).value();
  const std::string normalised =
      normalised_submission_text(submission.request, "background", "inference", expected, metadata)
          .value();
  EXPECT_EQ(
      raw, R"({"api":"chat_completions","request":{"model":"m","messages":[{"role":"user",)"
           R"("content":"Caf)"
           "\xC3\xA9"
           R"( \"\\\n"}],"temperature":0.25,"seed":-3,"max_tokens":12},)"
           R"("priority":"background","kind":"inference","client_metadata":{"application":"Notes",)"
           R"("category":"summary"},"expected_model_fingerprint":")" +
               expected + R"("})");
  EXPECT_EQ(normalised,
            R"({"request":{"model":"m","messages":[{"role":"user","content":"Caf)"
            "\xC3\xA9"
            R"( \"\\\n"}],"temperature":0.25,"seed":-3,"max_tokens":12},"priority":"background",)"
            R"("kind":"inference","expected_model_fingerprint":")" +
                expected + R"(","client_metadata":{"application":"Notes","category":"summary"}})");
  EXPECT_EQ(submission_digest("secret", normalised),
            "a8aa8bf2a4a7616dfcee31140064c186b0f82341d1b983aaa4a20fbbc1b9cee9");
  EXPECT_EQ(submission_digest("secret", raw),
            "f446a1dc9ee5c64a5fe6d4ed87eaf58febfbc3426d59427e94e84dc43c00ed66");
  EXPECT_EQ(idempotency_digest("secret", "key:k1", "order-17"),
            "e80db4fe257344fd06f0215eef6a1c8b04910c75dd68ba6fb52734f17bd9d7ff");
  // Absent metadata and header leave their members out; a lone category stays.
  EXPECT_EQ(
      normalised_submission_text(JsonValue::object(), "interactive", "count", std::nullopt,
                                 core::RequestMetadata{std::nullopt, Category::analysis})
          .value(),
      R"({"request":{},"priority":"interactive","kind":"count","client_metadata":{"category":"analysis"}})");
}

}  // namespace
}  // namespace korvel::server::jobs
