// Reading cost of the strict JSON reader against input size: a chat-style request body of
// 32 MiB read as a JsonValue, and a job list of 10,000 records read into typed records,
// each at 1x and 4x size. Prints 4x time / 1x time per pair (linear growth gives ~4).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/json.hpp"

namespace bench {

enum class Status : std::uint8_t { queued, loading, running, completed, failed, cancelled };

// Nested in every second Job that job_list makes, so the reader also has to build a record inside
// an optional of another record.
struct Execution {
  std::string model_fingerprint;
  std::string backend;
  std::uint32_t context = 0;
  std::optional<std::string> device;
  std::uint64_t observed_at = 0;
};

// Shaped like a stored job record: texts, integers, optionals, a nested object, a map.
struct Job {
  std::string id;
  std::string owner;
  std::string fingerprint;
  // An optional member is empty when the record has no such value; job_list leaves some of these
  // empty in a fixed pattern, so both cases are read.
  std::optional<std::string> idempotency;
  std::string receipt_hash;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> completed_at;
  Status status = Status::queued;
  std::optional<std::string> error;
  bool result_unavailable = false;
  std::string model;
  std::string engine;
  std::uint64_t profile_revision = 0;
  std::int64_t priority = 0;
  std::string kind;
  std::optional<Execution> execution;
  std::map<std::string, std::string> client_metadata;
  std::vector<std::string> tags;
  double score = 0.0;
};

}  // namespace bench

template <>
struct korvel::base::json::Enum<bench::Status> {
  // Spellings stand in the same order as the enumerators of Status, from queued to cancelled. A
  // status added to one list needs its place in the other, and in the modulus of job_list.
  static constexpr std::array spellings{"queued",    "loading", "running",
                                        "completed", "failed",  "cancelled"};
};

template <>
struct korvel::base::json::Record<bench::Execution> {
  using E = bench::Execution;
  static constexpr Unknown unknown = Unknown::skip;
  // Each entry ties a JSON name to a member pointer. The same table serves job_list when it writes
  // and read_job_list when it reads, so a renamed field stays consistent between the two.
  static constexpr auto fields =
      std::make_tuple(required("model_fingerprint", &E::model_fingerprint),
                      required("backend", &E::backend), required("context", &E::context),
                      optional("device", &E::device), required("observed_at", &E::observed_at));
};

template <>
struct korvel::base::json::Record<bench::Job> {
  using J = bench::Job;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("id", &J::id), required("owner", &J::owner),
      required("fingerprint", &J::fingerprint), optional("idempotency", &J::idempotency),
      required("receipt_hash", &J::receipt_hash), required("created_at", &J::created_at),
      optional("started_at", &J::started_at), optional("completed_at", &J::completed_at),
      required("status", &J::status), optional("error", &J::error),
      defaulted("result_unavailable", &J::result_unavailable), required("model", &J::model),
      required("engine", &J::engine), required("profile_revision", &J::profile_revision),
      defaulted("priority", &J::priority), required("kind", &J::kind),
      optional("execution", &J::execution, omit_when_absent),
      defaulted("client_metadata", &J::client_metadata), defaulted("tags", &J::tags),
      defaulted("score", &J::score));
};

namespace {

namespace json = korvel::base::json;

// A chat request body of at least `bytes` bytes: many messages with prose, escapes and
// non-ASCII text, plus the usual scalar options.
std::string chat_body(std::size_t bytes) {
  const std::string prose =
      "The quick brown fox jumps over the lazy dog; \\\"quoted\\\" words, a tab\\t, a line\\n, "
      "caf\\u00e9, \xE4\xB8\xAD\xE6\x96\x87 and an emoji \\ud83d\\ude00. ";
  // Leaves the messages array and the outer object open; the "]}" after the loop closes them.
  std::string body = R"({"model":"assistant-8b","temperature":0.7,"top_p":0.95,"stream":true,)"
                     R"("max_tokens":1024,"tools":[{"type":"function","function":{"name":"lookup",)"
                     R"("parameters":{"type":"object","properties":{"q":{"type":"string"}}}}}],)"
                     R"("messages":[)";
  // The size is checked before each message and no message is cut, so the body may exceed `bytes`
  // by up to one message and the closing brackets.
  for (std::size_t k = 0; body.size() < bytes; ++k) {
    if (k != 0) body += ',';
    body += R"({"role":")";
    body += k % 2 == 0 ? "user" : "assistant";
    body += R"(","content":")";
    // Message lengths cycle from one to seven copies of the prose: k = 6 gives seven, k = 7 gives
    // one again.
    for (int r = 0; r < 1 + static_cast<int>(k % 7); ++r)
      body += prose;
    body += R"(","index":)" + std::to_string(k) + "}";
  }
  body += "]}";
  return body;
}

// Builds `count` records from the index alone, so each run reads the same text. The different
// moduli mix present and absent fields in many combinations.
std::string job_list(std::size_t count) {
  std::vector<bench::Job> jobs;
  jobs.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    bench::Job job;
    // Adding k to a twelve-digit number keeps the last group twelve digits wide: k = 5 ends in
    // 100000000005.
    job.id = "0b7f3c1e-4d2a-4c8e-9f10-" + std::to_string(100000000000 + k);
    job.owner = "client-" + std::to_string(k % 97);
    job.fingerprint = std::string(64, 'a');
    if (k % 3 == 0) job.idempotency = "idem-" + std::to_string(k);
    job.receipt_hash = std::string(64, 'f');
    job.created_at = 1'760'000'000 + k;
    job.started_at = job.created_at + 2;
    if (k % 4 != 0) job.completed_at = job.created_at + 30;
    // The cast is valid because Status has six enumerators, numbered 0 to 5. k = 4 gives failed,
    // the one status that also gets an error text.
    job.status = static_cast<bench::Status>(k % 6);
    if (job.status == bench::Status::failed) job.error = "ENGINE_FAILED";
    job.model = "assistant-8b";
    job.engine = "engine-cpu";
    job.profile_revision = k % 11;
    // The cast comes before the subtraction because k is unsigned: k = 0 must give -2, not a huge
    // number. Priorities run from -2 to 2, so negative integers are read too.
    job.priority = static_cast<std::int64_t>(k % 5) - 2;
    job.kind = "chat";
    if (k % 2 == 0) {
      job.execution = bench::Execution{"sha256:" + std::string(64, 'c'), "cpu", 8192, std::nullopt,
                                       job.created_at + 1};
    }
    job.client_metadata = {{"app", "notes"}, {"session", std::to_string(k % 13)}};
    job.tags = {"batch", "night"};
    // Multiples of a quarter, from 0 to 1.75, are exact in a double.
    job.score = 0.25 * static_cast<double>(k % 8);
    jobs.push_back(std::move(job));
  }
  return json::write_json_pretty(jobs);
}

void read_chat_body(benchmark::State& state) {
  // An argument of 1 asks for 33,554,432 bytes and 4 for 134,217,728. The body is built before the
  // loop, so only reading it is timed.
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)) * 32 * 1024 * 1024);
  for (auto _ : state) {
    auto value = json::read_json_bytes<json::JsonValue>(body);
    if (!value) state.SkipWithError("chat body refused");
    // Keeps the compiler from dropping a result nobody uses. The value is also destroyed inside
    // the loop, so freeing the tree counts towards the time.
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void read_job_list(benchmark::State& state) {
  // 10,000 or 40,000 records, written once outside the timed loop.
  const std::string text = job_list(static_cast<std::size_t>(state.range(0)) * 10'000);
  for (auto _ : state) {
    auto jobs = json::read_json_bytes<std::vector<bench::Job>>(text);
    if (!jobs) state.SkipWithError("job list refused");
    benchmark::DoNotOptimize(jobs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Five repetitions each; the ratios use the medians, which other load on the machine
// disturbs least.
BENCHMARK(read_chat_body)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// The arguments 1 and 4 become part of the keys that print_ratio looks up; with other values it
// finds no pair and prints nothing.
BENCHMARK(read_job_list)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the median time per iteration of every benchmark, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregates also include the mean and the deviation; only the median is kept.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The key is put together from the function name and its argument, as in
        // "read_chat_body/1", because the full benchmark name also carries the minimum time and
        // the repetitions.
        medians_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
    // The base class still prints the usual table; without this call only the ratios would appear.
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const std::string& name) const {
    const auto one = medians_.find(name + "/1");
    const auto four = medians_.find(name + "/4");
    // A command-line filter can leave out one size or both; then there is no ratio to print.
    if (one == medians_.end() || four == medians_.end()) return;
    // Medians of 50 ms and 200 ms print 4.00; quadratic reading would come out near 16.
    std::printf("%s: 4x time / 1x time = %.2f (linear is 4)\n", name.c_str(),
                four->second / one->second);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

// Has its own main because the reporter must outlive the run: its medians are filled while the
// benchmarks run and read afterwards.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("read_chat_body");
  reporter.print_ratio("read_job_list");
  benchmark::Shutdown();
  return 0;
}
