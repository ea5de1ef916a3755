// The job records: `jobs.json` (golden round trip), the open `Metadata`, `Execution` and
// `Provenance` with their omission rules, and the closed `SubmissionBody` and `RequestMetadata`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/server/jobs/metadata.hpp"
#include "korvel/server/jobs/submission.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::jobs {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::failure_text;
using korvel::testing::golden;
using korvel::testing::outcome;
using korvel::testing::read_outcome;
using korvel::testing::replace_value;
using korvel::testing::run_cases;
using korvel::testing::without;

// Failures are compared as text, the kind first and the message after the slash. This kind means
// readable JSON that does not fit the record.
const std::string S = "structure failure/";
// This kind means that the text itself cannot be read as one document. An array with more values
// than the record has fields is also reported under it.
const std::string Y = "syntax failure/";

// The eleven required fields of `Metadata`.
const std::string kRequired =
    R"("id":"j","owner":"o","fingerprint":"f","receipt_hash":"r","created_at":1,)"
    R"("status":"queued","model":"m","engine":"e","profile_revision":1,)"
    R"("priority":"interactive","kind":"inference")";

// The written form of a record with only those: keys 1 to 6 left out, the five other
// optional ones null.
const std::string kWritten =
    R"({"id":"j","owner":"o","fingerprint":"f","idempotency":null,"receipt_hash":"r",)"
    R"("created_at":1,"started_at":null,"completed_at":null,"status":"queued","error":null,)"
    R"("result_unavailable":null,"model":"m","engine":"e","profile_revision":1,)"
    R"("priority":"interactive","kind":"inference"})";

std::string element(const std::string& extra = "") {
  // `extra` goes directly behind the last field, so it has to begin with its own comma.
  return "{" + kRequired + extra + "}";
}

// kWritten with members placed before `id` (keys 1 to 6).
std::string written_lead(const std::string& members) {
  // The substr drops the opening brace of kWritten, since a new one is placed before the added
  // members.
  return "{" + members + "," + kWritten.substr(1);
}

// One element read through the document reader.
std::string element_outcome(const std::string& text) {
  // The parser takes a whole document, so the element is wrapped in an array and passes through
  // the same path as a file.
  const auto jobs = parse_jobs_json("[" + text + "]");
  // Failures and successes both become text, which lets one table of cases hold either.
  if (!jobs) return failure_text(jobs.error());
  // Guards the front() below, which needs an element to exist.
  if (jobs->size() != 1) return "not one element";
  return json::write_json_compact(jobs->front());
}

// Both files must be written as the same bytes. For `jobs.json` this means that reading and
// writing again changes nothing, so a stored file stays stable from one write to the next.
TEST(JobsFile, FixtureReadsToTheGoldenPrettyBytes) {
  const std::string canonical = golden("jobs.json");
  // Stops at once on an empty golden text, as comparisons with it would say nothing useful.
  ASSERT_FALSE(canonical.empty());
  for (const std::string name : {"jobs.input.json", "jobs.json"}) {
    const auto jobs = parse_jobs_json(golden(name));
    ASSERT_TRUE(jobs.has_value()) << name << ": " << json::describe(jobs.error());
    EXPECT_EQ(json::write_json_pretty(*jobs), canonical) << name;
  }
  const std::vector<Metadata> jobs = parse_jobs_json(golden("jobs.input.json")).value();
  ASSERT_EQ(jobs.size(), 4u);
  // What the text does not show: values kept with their kinds, none read from null.
  EXPECT_EQ(jobs[0].id, "0b7c5a3e-3f1e-4c7a-9d2b-6f1e2a4b8c01");
  // The expected text holds the two UTF-8 bytes of the accented letter, plain quotes and a real
  // tab: the value is kept decoded, not in its escaped spelling.
  EXPECT_EQ(jobs[0].client_metadata->application, "Caf\xC3\xA9 \"Nord\"\t/x");
  EXPECT_EQ(jobs[0].client_metadata->application_verification, Trust::declared);
  EXPECT_EQ(jobs[0].status, JobStatus::completed);
  // The largest 64-bit value must survive exactly, which it would not if it passed through a
  // floating-point number.
  EXPECT_EQ(jobs[0].completed_at, 18446744073709551615u);
  EXPECT_TRUE((*jobs[0].qualification)["score"].is_number_float());
  // False is a value of its own and must not be confused with an absent qualification, as job 3
  // has it.
  EXPECT_EQ(jobs[2].qualification, json::JsonValue(false));
  EXPECT_EQ(jobs[2].client_metadata->application, std::nullopt);
  EXPECT_EQ(jobs[2].execution->model_fingerprint, std::nullopt);
  // An empty text is kept as a text; it does not turn into null.
  EXPECT_EQ(jobs[3].idempotency, "");
  EXPECT_EQ(jobs[3].qualification, std::nullopt);
  EXPECT_EQ(jobs[3].execution, std::nullopt);
  // The compact form (event stream) and the value form (job answers) agree with it.
  for (const Metadata& job : jobs) {
    const json::JsonValue value = job_record_to_value(job);
    // The record has two ways to be written, directly and by way of a value. Equal text shows that
    // they agree on members, order and omissions.
    EXPECT_EQ(json::write_json_compact(value), json::write_json_compact(job));
    EXPECT_EQ(json::read_json_value<Metadata>(value).value(), job);
  }
}

// The document must be one array and nothing after it but white space. A single bad element
// refuses the whole document; the good ones before it are not returned.
TEST(JobsFile, OuterShape) {
  const std::vector<Case> cases = {
      {"empty array", "[]", "[]"},
      {"empty array, white space after", " [ ]\r\n\t ", "[]"},
      {"object", "{}", S + "wrong type"},
      {"null", "null", S + "wrong type"},
      {"string", R"("jobs")", S + "wrong type"},
      {"trailing text", "[] x", Y + "trailing characters"},
      {"two documents", "[][]", Y + "trailing characters"},
      {"empty input", "", Y + "end of input"},
      {"byte order mark", "\xEF\xBB\xBF[]", Y + "unexpected character"},
      {"one bad element refuses all", "[" + element() + ",{}]", S + "missing field"},
  };
  // The text goes in unwrapped here, unlike in the element tests, because the outer array is what
  // is being tested.
  run_cases(cases, [](const std::string& text) { return outcome(parse_jobs_json(text)); });
  EXPECT_EQ(json::write_json_pretty(std::vector<Metadata>{}), "[]");
}

// Metadata is open: unknown keys are skipped, even when repeated, as long as their values are well
// formed. A known key may appear only once, even with an equal value or with null. Names are
// compared after escapes are resolved and with regard to case, so "Owner" is just another unknown
// key.
TEST(JobsFile, MetadataElements) {
  // Leaves out both optional fields, the model fingerprint and the device.
  const std::string execution_min =
      R"({"model":"m","engine":"e","profile_revision":1,"context":512,"backend":"cpu",)"
      R"("observed_at":5})";
  // The two absent fields are written differently: the device appears as null, the fingerprint
  // does not appear at all.
  const std::string execution_min_written =
      R"({"model":"m","engine":"e","profile_revision":1,"context":512,"backend":"cpu",)"
      R"("device":null,"observed_at":5})";
  // The number cases mark the edges. For `created_at`, 2^64 - 1 is kept, -1 is out of range, and
  // 2^64, 1.5 and 1e3 have the wrong type. The 32-bit `admission_context` accepts 4294967295 and
  // refuses 4294967296 as out of range. In the case of the escaped key, the replace call swaps the
  // four characters of "id" with their quotes, right behind the brace, for a spelling with an
  // escape.
  const std::vector<Case> cases = {
      {"required only", element(), kWritten},
      {"empty object", "{}", S + "missing field"},
      {"owner and kind missing", without(without(element(), "owner"), "kind"), S + "missing field"},
      {"kind missing", without(element(), "kind"), S + "missing field"},
      {"owner null", replace_value(element(), "owner", "null"), S + "wrong type"},
      {"idempotency null", element(R"(,"idempotency":null)"), kWritten},
      {"idempotency empty", element(R"(,"idempotency":"")"),
       replace_value(kWritten, "idempotency", R"("")")},
      {"created_at 2^64-1", replace_value(element(), "created_at", "18446744073709551615"),
       replace_value(kWritten, "created_at", "18446744073709551615")},
      {"created_at 2^64", replace_value(element(), "created_at", "18446744073709551616"),
       S + "wrong type"},
      {"created_at -1", replace_value(element(), "created_at", "-1"), S + "value out of range"},
      {"created_at 1.5", replace_value(element(), "created_at", "1.5"), S + "wrong type"},
      {"created_at 1e3", replace_value(element(), "created_at", "1e3"), S + "wrong type"},
      {"created_at string", replace_value(element(), "created_at", R"("1")"), S + "wrong type"},
      {"admission_context 2^32-1", element(R"(,"admission_context":4294967295)"),
       written_lead(R"("admission_context":4294967295)")},
      {"admission_context 2^32", element(R"(,"admission_context":4294967296)"),
       S + "value out of range"},
      {"admission_context null", element(R"(,"admission_context":null)"), kWritten},
      {"qualification false", element(R"(,"qualification":false)"),
       written_lead(R"("qualification":false)")},
      {"qualification object", element(R"(,"qualification":{"a":[1,2]})"),
       written_lead(R"("qualification":{"a":[1,2]})")},
      {"qualification null", element(R"(,"qualification":null)"), kWritten},
      {"status completed", replace_value(element(), "status", R"("completed")"),
       replace_value(kWritten, "status", R"("completed")")},
      {"status cancelled, object form", replace_value(element(), "status", R"({"cancelled":null})"),
       replace_value(kWritten, "status", R"("cancelled")")},
      {"status Completed", replace_value(element(), "status", R"("Completed")"),
       S + "unknown variant"},
      {"status done", replace_value(element(), "status", R"("done")"), S + "unknown variant"},
      {"status canceled", replace_value(element(), "status", R"("canceled")"),
       S + "unknown variant"},
      {"status object with 1", replace_value(element(), "status", R"({"cancelled":1})"),
       S + "wrong type"},
      {"status null", replace_value(element(), "status", "null"), S + "wrong type"},
      {"priority and kind empty",
       replace_value(replace_value(element(), "priority", R"("")"), "kind", R"("")"),
       replace_value(replace_value(kWritten, "priority", R"("")"), "kind", R"("")")},
      {"extra key skipped", element(R"(,"comment":{"x":[1,null]})"), kWritten},
      {"extra key twice", element(R"(,"comment":1,"comment":[])"), kWritten},
      {"another case is another key", element(R"(,"Owner":5,"ID":null)"), kWritten},
      {"extra key, malformed value", element(R"(,"comment":[1,)"), Y + "unexpected character"},
      {"escaped key name", replace_value(element(), "id", R"("x")").replace(1, 4, R"("\u0069d")"),
       replace_value(kWritten, "id", R"("x")")},
      {"error null twice", element(R"(,"error":null,"error":null)"), S + "duplicate field"},
      {"id twice, equal", element(R"(,"id":"j")"), S + "duplicate field"},
      {"provenance without application",
       element(
           R"(,"client_metadata":{"application_verification":"declared","category":"analysis"})"),
       written_lead(
           R"("client_metadata":{"application":null,"application_verification":"declared","category":"analysis"})")},
      {"provenance without verification",
       element(R"(,"client_metadata":{"application":"x","category":"analysis"})"),
       S + "missing field"},
      {"provenance unknown key skipped",
       element(
           R"(,"client_metadata":{"x":[{}],"application":"a","application_verification":"unknown","category":"unspecified"})"),
       written_lead(
           R"("client_metadata":{"application":"a","application_verification":"unknown","category":"unspecified"})")},
      {"provenance trust spelled in capitals",
       element(
           R"(,"client_metadata":{"application_verification":"Verified","category":"summary"})"),
       S + "unknown variant"},
      {"provenance as an array", element(R"(,"client_metadata":[null,"verified","summary"])"),
       written_lead(
           R"("client_metadata":{"application":null,"application_verification":"verified","category":"summary"})")},
      {"provenance array of two", element(R"(,"client_metadata":[null,"verified"])"),
       S + "too few elements"},
      {"execution empty", element(R"(,"execution":{})"), S + "missing field"},
      {"execution without fingerprint and device", element(R"(,"execution":)" + execution_min),
       written_lead(R"("execution":)" + execution_min_written)},
      {"execution context 2^32",
       element(R"(,"execution":)" + replace_value(execution_min, "context", "4294967296")),
       S + "value out of range"},
      {"execution unknown key skipped",
       element(R"(,"execution":{"gpu":{"n":1},)" + execution_min.substr(1)),
       written_lead(R"("execution":)" + execution_min_written)},
      {"execution as an array of eight",
       element(R"(,"execution":[null,"m","e",1,512,"cpu",null,5])"),
       written_lead(R"("execution":)" + execution_min_written)},
      {"execution as an array of seven", element(R"(,"execution":["m","e",1,512,"cpu",null,5])"),
       S + "wrong type"},
      {"execution as an array of six", element(R"(,"execution":[null,"m","e",1,512,"cpu"])"),
       S + "too few elements"},
      {"execution as an array of nine",
       element(R"(,"execution":[null,"m","e",1,512,"cpu",null,5,0])"), Y + "too many elements"},
  };
  // The array cases go by position, and an optional value may be null but not left out. With seven
  // values for an execution, "m" lands in the fingerprint, "e" in the model and the number 1 in
  // the engine, hence a wrong type and not a missing element.
  run_cases(cases, element_outcome);
}

// A record may also be given as an array of its 22 values in field order. The object form allows
// omissions; this form does not, not even for optional fields at the front.
TEST(JobsFile, MetadataArrayForm) {
  // Stands for the six optional fields that come before `id`. The comma at the end joins it to the
  // rest, so the case with six values cuts it off.
  const std::string leading = R"(null,null,null,null,null,null,)";
  // The sixteen values from `id` to `kind`, the same ones that kWritten shows.
  const std::string fixed =
      R"("j","o","f",null,"r",1,null,null,"queued",null,null,"m","e",1,"interactive","inference")";
  // Without the six leading nulls the values slide to the front and meet fields of another type.
  // Cutting at the last comma takes away `kind` and leaves 21 values, too few. One value beyond
  // the 22 is refused as well.
  const std::vector<Case> cases = {
      {"22 values", "[" + leading + fixed + "]", kWritten},
      {"six values", "[" + leading.substr(0, leading.size() - 1) + "]", S + "too few elements"},
      {"leading six left out", "[" + fixed + "]", S + "wrong type"},
      {"21 values", "[" + leading + fixed.substr(0, fixed.rfind(',')) + "]",
       S + "too few elements"},
      {"23 values", "[" + leading + fixed + ",null]", Y + "too many elements"},
      {"empty array", "[]", S + "too few elements"},
  };
  // The helper adds the outer array, so the "[]" of the last case is an element without values and
  // not an empty table.
  run_cases(cases, element_outcome);
}

// This record is closed: a key it does not know is refused, where Metadata would skip it. Only
// `request` is required, and any JSON value will do for it, null included.
TEST(SubmissionBody, Reading) {
  // The written form when only the request is given, with the value that each other field takes
  // when it is absent.
  const std::string defaults =
      R"({"api":"chat_completions","client_metadata":null,"request":{},"priority":"interactive","kind":"inference"})";
  // The order of the checks shows in two cut-off cases. A repeated key is refused as soon as its
  // name is read, before the missing value is noticed. A missing field is only looked for when the
  // object ends, so a text cut off earlier reports the end of input. As an array, three values
  // suffice because `request` is the third; the two after it take their defaults.
  const std::vector<Case> cases = {
      {"request only", R"({"request":{}})", defaults},
      {"client_metadata null", R"({"request":{},"client_metadata":null})", defaults},
      {"client_metadata kept as given",
       R"({"client_metadata":{"application":"x","extra":1},"request":{"model":"m"}})",
       R"({"api":"chat_completions","client_metadata":{"application":"x","extra":1},"request":{"model":"m"},"priority":"interactive","kind":"inference"})"},
      {"texts kept as given", R"({"request":[],"api":"","priority":"later","kind":"count"})",
       R"({"api":"","client_metadata":null,"request":[],"priority":"later","kind":"count"})"},
      {"request null is a value", R"({"request":null})",
       R"({"api":"chat_completions","client_metadata":null,"request":null,"priority":"interactive","kind":"inference"})"},
      {"api only", R"({"api":"responses"})", S + "missing field"},
      {"unknown key", R"({"request":{},"stream":true})", S + "unknown field"},
      {"request twice", R"({"request":{},"request":{}})", S + "duplicate field"},
      {"repeated key then cut off", R"({"request":{},"request":)", S + "duplicate field"},
      {"cut off, request missing", R"({"api":"x")", Y + "end of input"},
      {"priority null", R"({"request":{},"priority":null})", S + "wrong type"},
      {"three values", R"(["responses",null,{"input":"hi"}])",
       R"({"api":"responses","client_metadata":null,"request":{"input":"hi"},"priority":"interactive","kind":"inference"})"},
      {"five values", R"(["a",{"category":"summary"},1,"background","test"])",
       R"({"api":"a","client_metadata":{"category":"summary"},"request":1,"priority":"background","kind":"test"})"},
      {"two values", R"(["a",null])", S + "too few elements"},
      {"one value", R"(["a"])", S + "too few elements"},
      {"six values", R"(["a",null,{},"p","k",0])", Y + "too many elements"},
  };
  // Words such as "later" pass here because the body keeps its texts as given. They are matched
  // with known values only in submission_from_body.
  run_cases<SubmissionBody>(cases);
}

// Closed like the submission body, but stricter about its contents: the category must be a known
// word. The body itself keeps `client_metadata` unread, so an extra member accepted there would be
// refused by this record.
TEST(RequestMetadata, ReadingAndWriting) {
  // Null and absent mean the same and neither is written, so two nulls come back as an empty
  // object. A category may also be given as an object with the word as its key and null as its
  // value, but it is written as the plain word.
  const std::vector<Case> cases = {
      {"empty object", "{}", "{}"},
      {"nulls are absent", R"({"application":null,"category":null})", "{}"},
      {"both", R"({"category":"conversation","application":"chat"})",
       R"({"application":"chat","category":"conversation"})"},
      {"category only", R"({"category":{"unspecified":null}})", R"({"category":"unspecified"})"},
      {"unknown key", R"({"application":"x","user":"y"})", S + "unknown field"},
      {"application twice", R"({"application":"x","application":"x"})", S + "duplicate field"},
      {"unknown category", R"({"category":"chat"})", S + "unknown variant"},
      {"application number", R"({"application":1})", S + "wrong type"},
      {"array of two", R"(["x","summary"])", R"({"application":"x","category":"summary"})"},
      {"not an object", R"("x")", S + "wrong type"},
  };
  run_cases<RequestMetadata>(cases);
}

TEST(JobPriority, Spellings) {
  EXPECT_EQ(json::read_json_bytes<JobPriority>(R"("interactive")").value(),
            JobPriority::interactive);
  EXPECT_EQ(json::read_json_bytes<JobPriority>(R"("background")").value(), JobPriority::background);
  // The spelling is exact; a capital letter makes it an unknown word.
  EXPECT_FALSE(json::read_json_bytes<JobPriority>(R"("Background")").has_value());
  // The body holds its priority as text while the submission uses the enum, so this keeps the
  // default text in step with the enum's spelling.
  EXPECT_EQ(SubmissionBody{}.priority, json::spelling(JobPriority::interactive));
  // The body's words become the submission's values; a word the server does not know, none.
  SubmissionBody body;
  body.priority = "background";
  // Replaces the default kind with an unknown word, to see that it does not fall back to the
  // default.
  body.kind = "later";
  body.api = "responses";
  const Submission submission = submission_from_body(body);
  EXPECT_EQ(submission.priority, JobPriority::background);
  // An unknown word gives an empty value and the conversion itself does not fail, so whoever uses
  // the submission has to check for it. The other two fields are converted regardless.
  EXPECT_EQ(submission.kind, std::nullopt);
  EXPECT_EQ(submission.api, JobApi::responses);
}

}  // namespace
}  // namespace korvel::server::jobs
