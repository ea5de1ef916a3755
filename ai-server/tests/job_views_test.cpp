// How a job is shown (the 202 body, the listing view with its result state and timings) and
// who may see it (owner, administrator, receipt).
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/views.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::JsonValue;
using base::json::write_json_compact;

// The creation second of every job here; the other times in the cases are offsets from it.
constexpr std::uint64_t kCreated = 1'800'000'000;
const std::string kSecret = "server-secret";
const std::string kId = "6f1e2a4b-8c01-4c7a-9d2b-0b7c5a3e3f1e";

// The record holds only the SHA-256 of the receipt. The access check has to hash what a caller
// presents, and the receipt cannot be read back from a stored job.
Job make_job(JobStatus status) {
  Job job = fixtures::job(kId, "key:alice", "interactive", kCreated, status);
  job.metadata.receipt_hash = base::crypto::sha256_hex(job_receipt(kSecret, kId));
  return job;
}

// The receipt is computed from the server's secret and the id, so it can be made again at any time
// without being stored. Changing the secret changes the receipt of every id.
TEST(JobReceipt, IsTheKeyedDigestOfTheId) {
  EXPECT_EQ(job_receipt(kSecret, kId), base::crypto::hmac_sha256_hex(kSecret, "receipt:" + kId));
  // SHA-256 gives 32 bytes, written as 64 hexadecimal characters.
  EXPECT_EQ(job_receipt(kSecret, kId).size(), 64u);
  EXPECT_NE(job_receipt("other secret", kId), job_receipt(kSecret, kId));
}

TEST(AcceptedBody, MembersInOrder) {
  Job job = make_job(JobStatus::queued);
  job.metadata.admission_model_fingerprint = std::string(64, 'a');
  job.metadata.admission_context = 8192;
  // The written text is compared, not the value, because only the text pins down the order of the
  // members.
  EXPECT_EQ(write_json_compact(accepted_body(job.metadata, "R")),
            R"({"id":")" + kId + R"(","status":"queued","receipt":"R","model_fingerprint":")" +
                std::string(64, 'a') + R"(","context":8192,"links":{"self":"/api/v1/jobs/)" + kId +
                R"(","events":"/api/v1/jobs/)" + kId + R"(/events"}})");
  // A record from an older file without the admission members.
  job.metadata.admission_model_fingerprint.reset();
  job.metadata.admission_context.reset();
  job.metadata.status = JobStatus::failed;
  const JsonValue body = accepted_body(job.metadata, "R");
  // The status is the record's present one: a job that has failed meanwhile is not answered as
  // queued.
  EXPECT_EQ(body["status"], "failed");
  EXPECT_EQ(body["model_fingerprint"], nullptr);
  EXPECT_EQ(body["context"], nullptr);
}

// Each case changes a fresh queued job, and the view is taken 20 seconds after creation with a
// retention of 300. A state of "available" needs a result that is present; a completed job without
// one is explained by its recorded reason.
TEST(JobView, ResultInfo) {
  struct Case {
    std::string name;
    std::function<void(Job&)> setup;
    std::string info;
  };
  // Completion at +10 and a retention of 300 give the expiry at +310 that the "available" case
  // expects.
  const auto completed = [](Job& j) {
    j.metadata.completed_at = kCreated + 10;
    finish_job(j, JsonValue("answer"), kCreated + 10);
  };
  const std::vector<Case> cases = {
      {"queued", [](Job&) {}, R"({"state":"pending","reason":null,"expires_at":null})"},
      {"running", [](Job& j) { j.metadata.status = JobStatus::running; },
       R"({"state":"pending","reason":null,"expires_at":null})"},
      {"failed", [](Job& j) { finish_job(j, base::fail("ENGINE_START_FAILED", 503), kCreated); },
       R"({"state":"failed","reason":"ENGINE_START_FAILED","expires_at":null})"},
      {"failed without a code", [](Job& j) { j.metadata.status = JobStatus::failed; },
       R"({"state":"failed","reason":null,"expires_at":null})"},
      {"cancelled", [](Job& j) { finish_job(j, base::fail("REQUEST_CANCELLED", 409), kCreated); },
       R"({"state":"not_produced","reason":"REQUEST_CANCELLED","expires_at":null})"},
      {"available", completed,
       R"({"state":"available","reason":null,"expires_at":)" + std::to_string(kCreated + 310) +
           "}"},
      {"expired",
       [&](Job& j) {
         // Completed at +10 and expired at +310, the result is exactly 300 seconds old.
         // expire_results works on a table, so the job is put into one and taken out again.
         completed(j);
         JobTable table{j};
         expire_results(table, kCreated + 310, 300);
         j = table[0];
       },
       R"({"state":"expired","reason":"RESULT_EXPIRED","expires_at":null})"},
      {"lost after a restart",
       [](Job& j) {
         // The members are set directly, as finish_job would also store a result.
         j.metadata.status = JobStatus::completed;
         j.metadata.result_unavailable = "RESULT_LOST_AFTER_RESTART";
       },
       R"({"state":"lost_after_restart","reason":"RESULT_LOST_AFTER_RESTART","expires_at":null})"},
      {"completed, reason unknown",
       [](Job& j) {
         j.metadata.status = JobStatus::completed;
         // A reason without a state of its own is passed on as it is, under the state "unknown".
         j.metadata.result_unavailable = "SOMETHING_ELSE";
       },
       R"({"state":"unknown","reason":"SOMETHING_ELSE","expires_at":null})"},
      {"completed without result or reason",
       [](Job& j) { j.metadata.status = JobStatus::completed; },
       R"({"state":"unknown","reason":null,"expires_at":null})"},
      {"available without a completion time",
       [](Job& j) {
         // The result is there but no completion time, so there is nothing to count the retention
         // from and the expiry is null.
         j.metadata.status = JobStatus::completed;
         j.result = JsonValue(1);
       },
       R"({"state":"available","reason":null,"expires_at":null})"},
  };
  for (const Case& c : cases) {
    // Every case starts from a new job, so no setup can leak into the next one.
    Job job = make_job(JobStatus::queued);
    c.setup(job);
    const JsonValue view = job_view(job, kCreated + 20, 300);
    EXPECT_EQ(write_json_compact(view["result_info"]), c.info) << c.name;
  }

  Job saturated = make_job(JobStatus::running);
  finish_job(saturated, JsonValue(1), UINT64_MAX - 5);
  // UINT64_MAX - 5 plus 86400 would wrap round to 86394, a moment long past. The expiry stops at
  // the largest value instead.
  EXPECT_EQ(job_view(saturated, 0, 86400)["result_info"]["expires_at"], UINT64_MAX);
}

// The queued job writes sixteen members of its record, from `id` to `kind`. The two added by the
// view follow at 16 and 17, which makes eighteen. An optional member written before `id` would
// shift all of these positions.
TEST(JobView, RecordThenResultInfoThenTimings) {
  const Job job = make_job(JobStatus::queued);
  const JsonValue view = job_view(job, kCreated + 5, 300);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items())
    keys.push_back(key);
  ASSERT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[15], "kind");
  EXPECT_EQ(keys[16], "result_info");
  EXPECT_EQ(keys[17], "timings");
}

// Waiting runs from creation to start, loading from start to the observed execution, calculation
// from there to completion. A phase still going on is measured up to now, and one whose ends are
// unknown or in the wrong order is null.
TEST(JobView, Timings) {
  struct Case {
    std::string name;
    std::function<void(Metadata&)> setup;
    std::uint64_t now;
    std::string timings;  // waiting, loading, calculation, running_at
  };
  // The observed time is what the timings use: it ends the loading phase and is shown as
  // `running_at`. The other facts only fill the record.
  const auto execution = [](Metadata& m, std::uint64_t observed) {
    Execution& facts = m.execution.emplace();
    facts.model = "model";
    facts.engine = "engine";
    facts.context = 4096;
    facts.backend = "cpu";
    facts.observed_at = observed;
  };
  // The times are unsigned, so a clock set back behind the creation must give null and not a huge
  // wrapped number.
  const std::vector<Case> cases = {
      {"queued", [](Metadata&) {}, kCreated + 7, "7 null null null"},
      {"queued, clock set back", [](Metadata&) {}, kCreated - 1, "null null null null"},
      {"loading",
       [](Metadata& m) {
         // Started at +3 and seen at +10: 3 seconds of waiting and 7 of loading so far.
         m.status = JobStatus::loading;
         m.started_at = kCreated + 3;
       },
       kCreated + 10, "3 7 null null"},
      {"loading, start after now",
       [](Metadata& m) {
         // The wait of 30 seconds lies between two recorded times and stands. Loading would be 10
         // minus 30 and is null.
         m.status = JobStatus::loading;
         m.started_at = kCreated + 30;
       },
       kCreated + 10, "30 null null null"},
      {"running",
       [&](Metadata& m) {
         // Start +3, observed +5, now +12: 3 seconds waiting, 2 loading and 7 calculating up to
         // now.
         m.status = JobStatus::running;
         m.started_at = kCreated + 3;
         execution(m, kCreated + 5);
       },
       kCreated + 12, "3 2 7 " + std::to_string(kCreated + 5)},
      {"completed",
       [&](Metadata& m) {
         m.status = JobStatus::completed;
         m.started_at = kCreated + 3;
         execution(m, kCreated + 5);
         // The completion ends the calculation, 9 - 5 = 4 seconds; the later time of the view no
         // longer matters.
         m.completed_at = kCreated + 9;
       },
       kCreated + 100, "3 2 4 " + std::to_string(kCreated + 5)},
      {"failed while queued",
       [](Metadata& m) {
         // Without a start even the waiting time is null, although the completion time is known.
         m.status = JobStatus::failed;
         m.completed_at = kCreated + 9;
       },
       kCreated + 100, "null null null null"},
      {"failed while loading",
       [](Metadata& m) {
         // No execution was observed, so the end of loading is unknown. The 6 seconds up to the
         // failure are not passed off as loading time.
         m.status = JobStatus::failed;
         m.started_at = kCreated + 3;
         m.completed_at = kCreated + 9;
       },
       kCreated + 100, "3 null null null"},
  };
  const auto text = [](const JsonValue& value) {
    return value.is_null() ? std::string("null") : std::to_string(value.get<std::uint64_t>());
  };
  for (const Case& c : cases) {
    Job job = make_job(JobStatus::queued);
    c.setup(job.metadata);
    const JsonValue t = job_view(job, c.now, 300)["timings"];
    // The four figures are joined into one text, so a failing case shows all of them at once.
    EXPECT_EQ(text(t["waiting_seconds"]) + " " + text(t["loading_seconds"]) + " " +
                  text(t["calculation_seconds"]) + " " + text(t["running_at"]),
              c.timings)
        << c.name;
  }
}

// Access is given to the authenticated owner, to an administrator, or to whoever presents the
// exact receipt, whatever identity that caller has.
TEST(CheckJobAccess, OwnerAdministratorOrReceipt) {
  const Metadata job = make_job(JobStatus::queued).metadata;
  const std::string receipt = job_receipt(kSecret, kId);
  // In these values the third member marks the administrator and the last one an authenticated
  // caller. The owner's name with the last one false is refused below.
  const http::Auth owner{"key:alice", {"inference"}, false, true};
  const http::Auth other{"key:bob", {"inference"}, false, true};
  const http::Auth administrator{"administrator", {}, true, true};
  const http::Auth anonymous{"ip:127.0.0.1", {}, false, false};
  struct Case {
    std::string name;
    http::Auth caller;
    std::optional<std::string> header;
    bool allowed;
  };
  // The receipt's hexadecimal letters are lower case and compared as such. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  std::string upper = receipt;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"owner without receipt", owner, std::nullopt, true},
      {"administrator", administrator, std::nullopt, true},
      {"another key", other, std::nullopt, false},
      {"another key with the receipt", other, receipt, true},
      {"anonymous with the receipt", anonymous, receipt, true},
      {"anonymous without", anonymous, std::nullopt, false},
      {"the owner's identity, unauthenticated", http::Auth{"key:alice", {}, false, false},
       std::nullopt, false},
      {"anonymous owner by address", http::Auth{"ip:127.0.0.1", {}, false, false}, std::nullopt,
       false},
      // (White space around a header value never reaches the handler: HTTP strips it.)
      {"one character more", anonymous, receipt + "0", false},
      {"one character less", anonymous, receipt.substr(1), false},
      {"upper case", anonymous, upper, false},
      {"the receipt hash itself", anonymous, job.receipt_hash, false},
      {"empty", anonymous, "", false},
      {"not visible text", anonymous, receipt + "\x01", false},
  };
  for (const Case& c : cases) {
    boost::beast::http::fields headers;
    // A missing header and an empty one are different cases; both are refused.
    if (c.header) headers.set("x-job-receipt", *c.header);
    const auto checked = check_job_access(job, c.caller, headers);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.name;
    if (!checked) {
      // Every refusal looks like a job that does not exist, so a caller without access cannot
      // learn that the id is in use.
      EXPECT_EQ(checked.error(), (base::Error{"UNKNOWN_JOB", 404})) << c.name;
    }
  }
  // An anonymous job's owner is its address, which never matches.
  Metadata anonymous_job = job;
  anonymous_job.owner = "ip:127.0.0.1";
  // The owner and the caller's identity are the same text here and the headers are empty, so the
  // refusal shows that an equal address is not enough.
  EXPECT_FALSE(check_job_access(anonymous_job, anonymous, {}));
}

}  // namespace
}  // namespace korvel::server::jobs
