// Engine tests' common ground: a model and engine installed in a temporary data directory
// (the stand-in engine or the real one), the application state the server builds from it (on
// the system clock or a test's ManualClock), an io_context running on a thread of its own for
// the engine coroutines, and targets with CPU-friendly profiles. The fixture stops the engine
// before it goes, so no test leaves a process behind.
//
// Header-only. The slot may be looked at from the test thread only while no coroutine of the
// test runs.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "installed_fixture.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/engine/backend_selection.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/targets/execution_target.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::fixtures {

// A JSON text the test itself wrote.
inline base::json::JsonValue parse(const std::string& text) {
  return base::json::read_json_bytes<base::json::JsonValue>(text).value();
}

// A CPU profile that the real engine runs quickly on a shared machine.
inline targets::Profile cpu_profile(const std::string& engine_id, std::uint32_t context = 1024) {
  targets::Profile profile;
  profile.revision = 1;
  profile.engine = engine_id;
  profile.backend = "cpu";
  profile.context = context;
  profile.threads = 1;
  profile.batch = 512;
  return profile;
}

// The real engine with the tiny model, as engine "llama" and model "tiny".
inline InstalledOptions real_engine_options() {
  InstalledOptions options;
  options.program = EngineProgram::real;
  options.model_id = "tiny";
  options.engine_id = "llama";
  return options;
}

// True when `pid` is gone or a zombie.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Polls `condition` for up to `limit`: for what another process does on its own time.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class EngineFixture {
 public:
  explicit EngineFixture(InstalledOptions options = {},
                         const base::Clock& clock = base::SystemClock::instance())
      : installed(install_model(dir / "data", options)),
        state(load_state(dir / "data", clock).value()),
        work_(io_.get_executor()),
        thread_([this] { io_.run(); }) {}
  // On a hand-moved clock, which the fixture moves on at the end should a failed test leave
  // a start waiting on it.
  EngineFixture(InstalledOptions options, base::ManualClock& clock)
      : EngineFixture(std::move(options), static_cast<const base::Clock&>(clock)) {
    manual_clock_ = &clock;
  }

  ~EngineFixture() {
    if (manual_clock_ != nullptr) {
      state->shutdown.cancel();
      for (int round = 0; round < 100 && !state->engines.slot.try_lock(); ++round) {
        manual_clock_->advance(std::chrono::hours(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    (void)stop_engine();
    work_.reset();
    thread_.join();
  }

  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  // Starts `task` on the fixture's context.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

  targets::ExecutionTarget target(std::optional<targets::Profile> profile = std::nullopt) const {
    targets::ExecutionTarget out;
    out.model = installed.model;
    out.engine = installed.engine;
    out.profile = profile ? *profile : cpu_profile(installed.engine.id);
    return out;
  }

  std::future<base::Result<void>> spawn_start(targets::ExecutionTarget wanted) {
    return spawn(start_task(state, std::move(wanted)));
  }
  base::Result<void> start_engine(targets::ExecutionTarget wanted) {
    return spawn_start(std::move(wanted)).get();
  }
  base::Result<void> stop_engine() { return run(stop_task(state)); }

  std::future<base::Result<void>> spawn_resolve(targets::ExecutionTarget wanted) {
    return spawn(resolve_task(state, std::move(wanted)));
  }
  base::Result<void> resolve(targets::ExecutionTarget wanted) {
    return spawn_resolve(std::move(wanted)).get();
  }

  // Runs `call(slot)` (an awaitable) with the slot held, and waits for its result.
  template <class F>
  auto with_slot(F call) {
    return run(slot_task(state, std::move(call)));
  }
  template <class F>
  auto spawn_with_slot(F call) {
    return spawn(slot_task(state, std::move(call)));
  }

  // Only while no coroutine of the test runs.
  engine::EngineSlot& slot() {
    auto held = state->engines.slot.try_lock();
    if (!held) throw std::runtime_error("the engine slot is busy");
    return **held;
  }
  std::optional<pid_t> engine_pid() {
    auto& current = slot();
    return current.process ? std::optional<pid_t>(current.process->pid()) : std::nullopt;
  }

  // The stand-in's request log entries that have `member`.
  std::vector<base::json::JsonValue> logged(const std::string& member) const {
    std::vector<base::json::JsonValue> entries;
    for (auto& entry : installed.requests())
      if (entry.contains(member)) entries.push_back(std::move(entry));
    return entries;
  }

  korvel::testing::TempFolder dir;
  InstalledModel installed;
  state::AppState state;

 private:
  template <class F>
  static auto slot_task(state::AppState state, F call)
      -> decltype(call(std::declval<engine::EngineSlot&>())) {
    auto held = co_await state->engines.slot.lock();
    co_return co_await call(*held);
  }
  static boost::asio::awaitable<base::Result<void>> start_task(state::AppState state,
                                                               targets::ExecutionTarget wanted) {
    auto held = co_await state->engines.slot.lock();
    co_return co_await engine::start_engine(*held, state->engines, wanted);
  }
  static boost::asio::awaitable<base::Result<void>> resolve_task(state::AppState state,
                                                                 targets::ExecutionTarget wanted) {
    auto held = co_await state->engines.slot.lock();
    co_return co_await engine::resolve_backend_device(*held, state->engines, wanted);
  }
  static boost::asio::awaitable<base::Result<void>> stop_task(state::AppState state) {
    auto held = co_await state->engines.slot.lock();
    co_return co_await engine::stop_engine(*held, state->engines);
  }

  base::ManualClock* manual_clock_ = nullptr;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace korvel::server::fixtures
