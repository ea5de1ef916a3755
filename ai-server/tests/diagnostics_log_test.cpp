// The diagnostics log: nothing while it is off, the exact entry, the modes of a new log,
// rotation at exactly 5 MiB with two older generations, failures kept from the caller and
// concurrent writers that never mix their lines.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/base/clock.hpp"
#include "korvel/server/storage/diagnostics_log.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seconds since 1970. A fixed time lets whole log lines be compared byte for byte.
constexpr std::uint64_t kNow = 1700000000;

using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The expected line for an entry written at kNow. `rest` starts right after "model": and so has to
// carry the model's value as well as the engine and code fields; a model name must bring its own
// quotes.
std::string entry(std::string_view event,
                  std::string_view rest = "null,\"engine\":null,\"code\":null") {
  return "{\"timestamp\":" + std::to_string(kNow) + ",\"event\":\"" + std::string(event) +
         "\",\"model\":" + std::string(rest) + "}\n";
}

// A log of `data` whose setting is `on`, on a clock standing at kNow.
struct Fixture {
  explicit Fixture(bool on = true)
      : clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))),
        log(data.path(), clock, [this] {
          ++flag_reads;
          return enabled.load();
        }) {
    // Set after the log is built, which works because the log asks the callback when it writes
    // instead of keeping an earlier answer.
    enabled = on;
  }

  fs::path file(std::string_view name) const { return data.path() / "diagnostics" / name; }

  TempFolder data;
  base::ManualClock clock;
  std::atomic<bool> enabled{true};
  std::atomic<int> flag_reads{0};
  // Declared last: its constructor takes the folder's path and the clock, and its callback uses
  // both atomics, so all of them must exist before it and outlive it.
  DiagnosticsLog log;
};

TEST(DiagnosticsLogTest, OffWritesNothing) {
  Fixture f(false);
  write_diagnostic_log(f.log, "settings_saved");
  // One read covers building the log and the skipped write together.
  EXPECT_EQ(f.flag_reads.load(), 1);
  // Not even the diagnostics folder is made.
  EXPECT_TRUE(fs::is_empty(f.data.path()));
}

TEST(DiagnosticsLogTest, FirstEntryCreatesPrivateFolderAndFile) {
  Fixture f;
  write_diagnostic_log(f.log, "settings_saved");
  EXPECT_EQ(mode_of(f.data.path() / "diagnostics"), 0700);
  EXPECT_EQ(mode_of(f.file("server.jsonl")), 0600);
  EXPECT_EQ(read_file(f.file("server.jsonl")),
            "{\"timestamp\":1700000000,\"event\":\"settings_saved\",\"model\":null,"
            "\"engine\":null,\"code\":null}\n");

  // The second entry is stamped 1700000005, so it is spelled out below; entry() writes kNow only.
  f.clock.advance(5s);
  write_diagnostic_log(f.log, "engine_start", "qwen \"small\"", "llama", "ENGINE_FAILED");
  EXPECT_EQ(read_file(f.file("server.jsonl")),
            entry("settings_saved") +
                "{\"timestamp\":1700000005,\"event\":\"engine_start\",\"model\":\"qwen "
                "\\\"small\\\"\",\"engine\":\"llama\",\"code\":\"ENGINE_FAILED\"}\n");
  EXPECT_FALSE(fs::exists(f.file("server.1.jsonl")));
}

TEST(DiagnosticsLogTest, ClockBefore1970WritesZero) {
  Fixture f;
  // Ten seconds before the epoch is clamped to 0, neither negative nor wrapped to a huge unsigned
  // number.
  f.clock.set_wall(std::chrono::system_clock::time_point(-10s));
  write_diagnostic_log(f.log, "request_finished");
  EXPECT_TRUE(read_file(f.file("server.jsonl")).starts_with("{\"timestamp\":0,"));
}

TEST(DiagnosticsLogTest, RotatesAtExactlyFiveMebibytes) {
  struct Case {
    std::uint64_t size;
    bool rotates;
  };
  // 5 MiB is 5 * 1,048,576 = 5,242,880 bytes. The size before the write decides: one byte less and
  // the entry is still appended, which takes the file past the limit without a rotation.
  for (const Case c : {Case{5'242'879, false}, Case{5'242'880, true}}) {
    SCOPED_TRACE(c.size);
    Fixture f;
    const std::string old(c.size, 'x');
    write_file(f.file("server.jsonl"), old);
    write_diagnostic_log(f.log, "engine_ready");
    if (c.rotates) {
      EXPECT_EQ(read_file(f.file("server.1.jsonl")), old);
      EXPECT_EQ(read_file(f.file("server.jsonl")), entry("engine_ready"));
    } else {
      EXPECT_FALSE(fs::exists(f.file("server.1.jsonl")));
      EXPECT_EQ(read_file(f.file("server.jsonl")), old + entry("engine_ready"));
    }
    EXPECT_FALSE(fs::exists(f.file("server.2.jsonl")));
  }
}

TEST(DiagnosticsLogTest, RotationKeepsTwoOlderGenerations) {
  Fixture f;
  const std::string full(diagnostics_rotation_bytes, 'c');
  write_file(f.file("server.jsonl"), full);
  write_file(f.file("server.1.jsonl"), "one\n");
  write_file(f.file("server.2.jsonl"), "two\n");
  write_diagnostic_log(f.log, "engine_idle_unload");
  // Every generation moves up by one: "one" goes from .1 to .2, the full log becomes .1, and the
  // former "two" is gone.
  EXPECT_EQ(read_file(f.file("server.2.jsonl")), "one\n");
  EXPECT_EQ(read_file(f.file("server.1.jsonl")), full);
  EXPECT_EQ(read_file(f.file("server.jsonl")), entry("engine_idle_unload"));
}

// Failures go to standard error only; a rotation that stops part-way writes no entry and the
// next call tries again.
TEST(DiagnosticsLogTest, FailuresReachOnlyStandardError) {
  {
    Fixture f;
    // With a regular file at the folder's path, the folder can be neither made nor opened.
    write_file(f.data.path() / "diagnostics", "a file where the folder belongs");
    ::testing::internal::CaptureStderr();
    write_diagnostic_log(f.log, "settings_saved");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DIAGNOSTIC_WRITE_FAILED\n");
  }
  Fixture f;
  const std::string full(diagnostics_rotation_bytes, 'c');
  write_file(f.file("server.jsonl"), full);
  write_file(f.file("server.1.jsonl"), "one\n");
  write_file(f.file("server.2.jsonl/blocker"), "");  // a folder that cannot be unlinked
  ::testing::internal::CaptureStderr();
  write_diagnostic_log(f.log, "capability_refresh_failed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DIAGNOSTIC_WRITE_FAILED\n");
  // The blocked step concerns the oldest generation, and nothing newer has moved when it fails.
  // The entry is dropped rather than appended to the full log.
  EXPECT_EQ(read_file(f.file("server.jsonl")), full);
  EXPECT_EQ(read_file(f.file("server.1.jsonl")), "one\n");

  // With the blocker gone the log is still at the rotation size, so the next call rotates from the
  // start and succeeds.
  fs::remove_all(f.file("server.2.jsonl"));
  ::testing::internal::CaptureStderr();
  write_diagnostic_log(f.log, "capability_refresh_failed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(f.file("server.jsonl")), entry("capability_refresh_failed"));
  EXPECT_EQ(read_file(f.file("server.2.jsonl")), "one\n");
}

// Writers on several threads, through two handles of one log, starting just under the
// rotation size: every entry lands whole on its own line, exactly once, in one of the two
// generations.
TEST(DiagnosticsLogTest, ConcurrentWritersNeverMixLines) {
  Fixture f;
  // A separate object on the same folder, so the writers cannot rely on a lock that lives inside
  // one DiagnosticsLog.
  const DiagnosticsLog second(f.data.path(), f.clock, [] { return true; });
  // With its newline the filler leaves 1,999 bytes of room. Entries here take 88 to 90 bytes, so
  // 23 of them reach the limit and the next one rotates. All 1,600 come to at most 144,000 bytes,
  // far too few for a second rotation.
  const std::string filler(diagnostics_rotation_bytes - 2000, 'f');
  write_file(f.file("server.jsonl"), filler + "\n");

  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const DiagnosticsLog& log = t % 2 == 0 ? f.log : second;
      for (int i = 0; i < kEntries; ++i)
        write_diagnostic_log(log, "step_" + std::to_string(t) + "_" + std::to_string(i),
                             "model-" + std::to_string(t));
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  std::map<std::string, int> seen;
  int filler_lines = 0;
  for (const char* name : {"server.1.jsonl", "server.jsonl"}) {
    std::istringstream lines(read_file(f.file(name)));
    for (std::string line; std::getline(lines, line);) {
      // getline drops the newline; it is put back for entries because entry() ends with one.
      if (line == filler)
        ++filler_lines;
      else
        ++seen[line + "\n"];
    }
  }
  EXPECT_EQ(filler_lines, 1);
  EXPECT_TRUE(fs::exists(f.file("server.1.jsonl")));
  EXPECT_FALSE(fs::exists(f.file("server.2.jsonl")));
  // 8 * 200 = 1,600 distinct lines. A torn or merged line would change this count. It is checked
  // before the lookups below, since operator[] adds a key for a line that is missing.
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kEntries});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      const std::string expected =
          entry("step_" + std::to_string(t) + "_" + std::to_string(i),
                "\"model-" + std::to_string(t) + "\",\"engine\":null,\"code\":null");
      // A lost entry reads as 0 here and one written twice as 2.
      EXPECT_EQ(seen[expected], 1) << expected;
    }
  }
}

}  // namespace
}  // namespace korvel::server::storage
