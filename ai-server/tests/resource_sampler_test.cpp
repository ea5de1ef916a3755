// The resource sampler on a hand-moved clock with a synthetic hardware sample: a 25-hour run
// (minutes aggregated from their twelve samples, the file within its limits, read back
// exactly after a restart), the first save at the first tick of the next minute, a failed
// save reported and then cleared, skipped ticks, and the stop.
#include "korvel/server/state/resource_sampler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::state {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::json::JsonValue;
using namespace std::chrono_literals;

constexpr std::uint64_t t0 = 1'800'000'000;  // a minute's start

// A data directory in memory where the machine has one (/dev/shm): the run saves its history
// every minute, and flushing a disk that often only costs time here.
class MemoryFolder {
 public:
  MemoryFolder() {
    const fs::path shm = "/dev/shm";
    std::string pattern =
        ((fs::is_directory(shm) ? shm : fs::temp_directory_path()) / "korvel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~MemoryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Sampler : public ::testing::Test {
 protected:
  ~Sampler() override {
    if (!state) return;
    (*state)->shutdown.cancel();
    settle();
    EXPECT_TRUE(ended);
  }

  // The sample of the machine at the clock's time: processor use cycling through the
  // seconds of the minute, memory growing with the minutes, one GPU.
  JsonValue sample() const {
    const std::uint64_t now = base::unix_now(clock);
    ++samples_taken;
    JsonValue gpu = JsonValue::object();
    gpu["id"] = "GPU-1";
    gpu["utilization_percent"] = 50.0;
    gpu["used_memory_bytes"] = 1024u;
    gpu["used_shared_memory_bytes"] = nullptr;
    JsonValue out = JsonValue::object();
    out["sampled_at"] = now;
    out["cpu_usage_percent"] = static_cast<double>(now % 60);
    out["used_memory_bytes"] = (now / 60) % 1000;
    out["accelerators"] = JsonValue::array({gpu});
    return out;
  }

  void start() {
    state.emplace(fixtures::make_state(dir.path(), {}, clock));
    (*state)->hardware_snapshot = [this] { return sample(); };
    asio::co_spawn(io, resource_sampler_task(*state), [this](std::exception_ptr) { ended = true; });
    settle();
  }

  // Runs the context until the sampler sleeps on the clock again (or has ended): samples
  // and saves come back from the blocking pool through it.
  void settle() {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    io.poll();
    while (clock.sleepers() == 0 && !ended && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      io.poll();
    }
    ASSERT_TRUE(clock.sleepers() == 1 || ended) << "the sampler does not go back to sleep";
  }

  void tick(std::chrono::steady_clock::duration step = 5s) {
    clock.advance(step);
    settle();
  }

  telemetry::Telemetry telemetry() const { return *(*state)->telemetry.lock(); }
  fs::path history_file() const {
    return dir.path() / std::string(telemetry::resource_history_file);
  }

  MemoryFolder dir;
  base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(t0))};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<AppState> state;
  bool ended = false;
  mutable std::atomic<int> samples_taken{0};
};

TEST_F(Sampler, TwentyFiveHours) {
  start();
  EXPECT_EQ(samples_taken, 1);  // the first sample is taken at once
  std::uintmax_t largest = 0;
  for (int i = 1; i <= 25 * 720; ++i) {
    ASSERT_NO_FATAL_FAILURE(tick());
    if (i % 720 == 0) largest = std::max(largest, fs::file_size(history_file()));
  }
  EXPECT_EQ(samples_taken, 25 * 720 + 1);
  const std::uint64_t now = t0 + 25 * 3600;
  const telemetry::Telemetry running = telemetry();
  EXPECT_FALSE(running.error);
  EXPECT_EQ(running.points.size(), 1439u);
  EXPECT_EQ(running.points.back().at, now - 60);
  EXPECT_EQ(running.current->at, now);
  EXPECT_LE(largest, telemetry::resource_history_limit_bytes);

  // Every completed minute holds its twelve samples, 5 s apart.
  const telemetry::Minute& minute = running.points.back();
  const telemetry::Aggregate& cpu = minute.metrics.at("cpu_percent");
  EXPECT_EQ(cpu, (telemetry::Aggregate{0 + 5 + 10 + 15 + 20 + 25 + 30 + 35 + 40 + 45 + 50 + 55,
                                       55.0, 12, minute.at, minute.at + 55}));
  EXPECT_EQ(minute.metrics.at("device.GPU-1.percent"),
            (telemetry::Aggregate{600.0, 50.0, 12, minute.at, minute.at + 55}));
  EXPECT_FALSE(minute.metrics.contains("device.GPU-1.shared_memory_bytes"));
  EXPECT_EQ(minute.metrics.size(), 4u);

  // The save at this minute's first tick holds every completed minute; a restart reads it
  // back as it was.
  const telemetry::Telemetry loaded = telemetry::load_resource_history(dir.path(), now);
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.points, running.points);
  EXPECT_EQ(fs::file_size(history_file()),
            base::json::write_json_compact(telemetry::stored_history(running)).size());
}

TEST_F(Sampler, SavesAtTheFirstTickOfTheNextMinute) {
  clock.advance(30s);  // start in the middle of a minute
  start();
  for (int i = 0; i < 5; ++i)
    ASSERT_NO_FATAL_FAILURE(tick());  // t0 + 55
  EXPECT_FALSE(fs::exists(history_file()));
  ASSERT_NO_FATAL_FAILURE(tick());  // t0 + 60: the minute of the start is complete
  ASSERT_TRUE(fs::exists(history_file()));
  const telemetry::Telemetry loaded = telemetry::load_resource_history(dir.path(), t0 + 60);
  ASSERT_EQ(loaded.points.size(), 1u);
  EXPECT_EQ(loaded.points[0].metrics.at("cpu_percent").samples, 6u);
}

TEST_F(Sampler, FailedSaveSetsTheErrorUntilASaveSucceeds) {
  fs::create_directory(history_file());  // the rename over it fails
  start();
  for (int i = 0; i < 12; ++i)
    ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(telemetry().error, "RESOURCE_HISTORY_UNAVAILABLE");
  fs::remove(history_file());
  for (int i = 0; i < 11; ++i)
    ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(telemetry().error, "RESOURCE_HISTORY_UNAVAILABLE") << "saved before the next minute";
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_FALSE(telemetry().error);
  EXPECT_TRUE(fs::is_regular_file(history_file()));
}

TEST_F(Sampler, MissedTicksAreSkipped) {
  start();
  // The machine slept for 12 s: one sample at the wake-up, then the 5-second grid again.
  ASSERT_NO_FATAL_FAILURE(tick(12s));
  EXPECT_EQ(samples_taken, 2);
  ASSERT_NO_FATAL_FAILURE(tick(2s));  // 14 s: before the grid's next tick at 15 s
  EXPECT_EQ(samples_taken, 2);
  ASSERT_NO_FATAL_FAILURE(tick(1s));
  EXPECT_EQ(samples_taken, 3);
}

TEST_F(Sampler, LostSampleLeavesAGapAndTheStopEndsTheTask) {
  start();
  (*state)->hardware_snapshot = []() -> JsonValue { throw std::runtime_error("lost"); };
  for (int i = 0; i < 12; ++i)
    ASSERT_NO_FATAL_FAILURE(tick());
  // The minute of the start was saved, with its one sample.
  EXPECT_EQ(telemetry::load_resource_history(dir.path(), t0 + 60).points.size(), 1u);
  const telemetry::Telemetry now = telemetry();
  EXPECT_EQ(now.current->at, t0 + 60);
  EXPECT_TRUE(now.current->metrics.empty());

  (*state)->shutdown.cancel();
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace korvel::server::state
