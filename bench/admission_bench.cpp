// Admission latency against the cost of the `jobs.json` write each admission waits for.
//
// Admission is called in process over a data directory loaded as at start-up: 32 callers,
// coroutines on a four-thread context, each submit 1000/32 chat requests one after another
// through `submit_inference`, as the routes do (checked and appended on the caller's thread,
// the answer waiting for the job queue's write of the table on the blocking pool; changes
// that arrive during a write share the next one). No runner is started, so every admitted job
// stays queued. The baseline is the same load on an empty table; the measured run starts from
// a `jobs.json` holding 10,000 finished jobs. Then one write of the table alone, as the
// queue's writer makes it (the records' texts kept between writes, so the steady cost: the
// array joined, written and fsynced), at 0, 10,000 and 20,000 records; and at 10,000 the
// first write after a start, which also makes every record's text (the part the queue's
// writer does under the main lock). Prints medians and p99, the ratios against the baseline,
// and the admission median over one write at 10,000: how many such writes' time an admission
// waits (the one under way and then its own make 2).
//
// Usage: admission_bench [folder]   (default: a fresh folder under the current one; use a
// folder on the disk the server's data directory lives on).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using server::catalog::Offer;
using server::catalog::OfferKind;
using Clock = std::chrono::steady_clock;

constexpr int kCallers = 32;
constexpr int kSubmissions = 1000;

Offer offer(const std::string& id, OfferKind kind) {
  Offer o;
  o.id = id;
  o.kind = kind;
  o.name = "Component " + id;
  o.version = "1.0.0";
  o.download_url = "https://catalog.example/" + id;
  o.download_bytes = 1'000'000'000;
  o.sha256 = std::string(64, 'a');
  o.context = 8192;
  o.license = "MIT";
  if (kind == OfferKind::model) {
    o.artifacts.push_back({"weights/model.gguf", 1'000'000'000, std::string(64, 'b'), 420});
    o.weights = "weights/model.gguf";
    o.compatible_engines = {"llama-cpu"};
    o.capabilities = {"tools"};
  } else {
    o.artifacts.push_back({"bin/llama-server", 10'000'000, std::string(64, 'c'), 493});
    o.executable = "bin/llama-server";
  }
  return o;
}

void install(const fs::path& data, const Offer& o) {
  const fs::path dir = data / (o.kind == OfferKind::model ? "models" : "engines") / o.id;
  fs::create_directories(dir);
  (void)platform::write_file_atomic(dir / "offer.json",
                                    server::catalog::offer_to_pretty_json(o).value());
}

// `count` finished jobs of the callers, created an hour ago (a start keeps them for a day).
server::jobs::JobTable finished_jobs(std::size_t count) {
  const std::uint64_t now = base::unix_now(base::SystemClock::instance());
  std::vector<server::jobs::Metadata> records(count);
  for (std::size_t k = 0; k < count; ++k) {
    auto& m = records[k];
    m.submission_fingerprint = base::crypto::sha256_hex("s" + std::to_string(k));
    m.admission_context = 8192;
    m.admission_model_fingerprint = std::string(64, 'd');
    m.id = base::new_uuid_text();
    m.owner = "key:caller-" + std::to_string(k % kCallers);
    m.fingerprint = base::crypto::sha256_hex("f" + std::to_string(k));
    m.receipt_hash = base::crypto::sha256_hex("r" + std::to_string(k));
    m.created_at = now - 3600;
    m.started_at = now - 3599;
    m.completed_at = now - 3590;
    m.status = server::jobs::JobStatus::completed;
    m.result_unavailable = "RESULT_EXPIRED";
    m.model = "bench-model";
    m.engine = "llama-cpu";
    m.profile_revision = 1;
    m.priority = "interactive";
    m.kind = "inference";
  }
  return server::jobs::jobs_from_records(std::move(records));
}

// A data directory with the engine, the model and `finished` jobs in `jobs.json`, loaded as at
// start-up, with limits that admit every submission of the run.
server::state::AppState prepare(const fs::path& data, std::size_t finished) {
  fs::remove_all(data);
  install(data, offer("llama-cpu", OfferKind::engine));
  install(data, offer("bench-model", OfferKind::model));
  fs::create_directories(data);
  if (finished > 0) {
    const server::jobs::JobTable table = finished_jobs(finished);
    (void)server::jobs::write_jobs(data, table);
  }
  auto storage = server::component_storage::prepare_storage_layout(data).value();
  auto state = server::state::build_app_state(std::move(storage)).value();
  {
    auto held = state->jobs.lock_for_change();
    auto& settings = held.records().settings;
    settings.max_queue = 4096;
    settings.max_per_client = 4096;
    settings.max_memory_bytes = std::size_t{2} << 30;
  }
  return state;
}

struct Figures {
  double median_ms = 0;
  double p99_ms = 0;
  std::map<std::string, int> refused;  // by error code
};

Figures summarise(std::vector<double> samples) {
  std::ranges::sort(samples);
  Figures f;
  if (samples.empty()) return f;
  f.median_ms = samples[samples.size() / 2];
  f.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return f;
}

std::string refusals(const Figures& f) {
  if (f.refused.empty()) return "none";
  std::string text;
  for (const auto& [code, n] : f.refused)
    text += (text.empty() ? "" : ", ") + code + " x" + std::to_string(n);
  return text;
}

Figures admit_concurrently(const server::state::AppState& state) {
  boost::asio::io_context io;
  std::vector<double> latencies;
  std::map<std::string, int> refused;
  std::mutex lock;
  const boost::beast::http::fields headers;
  for (int caller = 0; caller < kCallers; ++caller) {
    const int count = kSubmissions / kCallers + (caller < kSubmissions % kCallers ? 1 : 0);
    boost::asio::co_spawn(
        io,
        [&, caller, count]() -> boost::asio::awaitable<void> {
          const server::http::Auth auth{
              "key:caller-" + std::to_string(caller), {"inference"}, false, true};
          for (int k = 0; k < count; ++k) {
            server::jobs::Submission submission;
            submission.request = base::json::read_json_bytes<base::json::JsonValue>(
                                     R"({"model":"bench-model","messages":[{"role":"user",)"
                                     R"("content":"Summarise the quarterly report, part )" +
                                     std::to_string(caller) + "." + std::to_string(k) +
                                     R"("}],"max_tokens":512})")
                                     .value();
            const auto start = Clock::now();
            const auto answer = co_await server::jobs::submit_inference(
                state->jobs, auth, headers, std::move(submission));
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            const std::scoped_lock guard(lock);
            latencies.push_back(ms);
            if (!answer) ++refused[answer.error().code];
          }
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads)
    thread.join();
  Figures f = summarise(std::move(latencies));
  f.refused = std::move(refused);
  return f;
}

// Writes of a table of `records` finished jobs by themselves, after one that makes the
// records' texts (its time in `first_ms`).
Figures time_writes(const fs::path& data, std::size_t records, double* first_ms = nullptr) {
  fs::remove_all(data);
  fs::create_directories(data);
  server::jobs::JobTable table = finished_jobs(records);
  const auto first = Clock::now();
  (void)server::jobs::write_jobs(data, table);
  if (first_ms != nullptr)
    *first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
  std::vector<double> samples;
  for (int k = 0; k < 20; ++k) {
    const auto start = Clock::now();
    const auto written = server::jobs::write_jobs(data, table);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!written) std::fprintf(stderr, "write failed: %s\n", written.error().code.c_str());
  }
  return summarise(std::move(samples));
}

double file_mb(const fs::path& data) {
  return static_cast<double>(fs::file_size(data / server::jobs::jobs_file)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root =
      argc > 1 ? fs::path(argv[1])
               : fs::current_path() / ("admission-bench-" + std::to_string(::getpid()));
  const fs::path data = root / "data";

  const Figures empty = admit_concurrently(prepare(data, 0));
  const Figures full = admit_concurrently(prepare(data, 10'000));
  std::printf("admission, %d callers, %d submissions (in process)\n", kCallers, kSubmissions);
  std::printf("  empty table (baseline): median %.2f ms  p99 %.2f ms  refused %s\n",
              empty.median_ms, empty.p99_ms, refusals(empty).c_str());
  std::printf("  10,000 finished jobs:   median %.2f ms  p99 %.2f ms  refused %s\n",
              full.median_ms, full.p99_ms, refusals(full).c_str());
  std::printf("  ratio to baseline:      median %.1fx  p99 %.1fx\n",
              full.median_ms / empty.median_ms, full.p99_ms / empty.p99_ms);

  const Figures w0 = time_writes(data, 0);
  double first10 = 0;
  const Figures w10 = time_writes(data, 10'000, &first10);
  const double mb10 = file_mb(data);
  const Figures w20 = time_writes(data, 20'000);
  const double mb20 = file_mb(data);
  std::printf("one jobs.json write, fsync included (median / p99 of 20)\n");
  std::printf("  0 records:      %.2f / %.2f ms\n", w0.median_ms, w0.p99_ms);
  std::printf("  10,000 records: %.2f / %.2f ms  (%.1f MB)  %.1fx of empty\n", w10.median_ms,
              w10.p99_ms, mb10, w10.median_ms / w0.median_ms);
  std::printf("  20,000 records: %.2f / %.2f ms  (%.1f MB)  %.1fx of 10,000\n", w20.median_ms,
              w20.p99_ms, mb20, w20.median_ms / w10.median_ms);
  std::printf("  10,000 records, the first after a start (every record's text made): %.2f ms\n",
              first10);
  std::printf("admission median at 10,000 over one write of 10,000: %.2f\n",
              full.median_ms / w10.median_ms);
  fs::remove_all(root);
  return 0;
}
