// What a running operation's task reports and reads: its phases, its progress, a result shown
// while it runs, and whether its cancellation was asked for. The operation launcher
// (operations/launcher.hpp) makes one for each operation it runs and hands it to the task, as
// the engine exchange is handed its sink; the task's outcome is what it returns, and the
// launcher finishes the operation with it. Every report changes the registry through its
// owner (operations.hpp) in memory; only `record` writes the file as well.
//
// Threads: any; each call holds the main lock only for its in-memory change, so never call one
// with the main lock held. `record` blocks on the disk: call it from the blocking pool. The sink
// lives in the launcher's frame for the whole run of the task; it is not copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/core_state.hpp"

namespace korvel::server::core_state {

// What a task that follows another program's work (an update) copies from it.
struct OperationReport {
  std::string phase;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  base::json::JsonValue result;
};

class OperationSink {
 public:
  OperationSink(CoreLock& main, std::string id) : main_(main), id_(std::move(id)) {}
  OperationSink(const OperationSink&) = delete;
  OperationSink& operator=(const OperationSink&) = delete;

  const std::string& id() const { return id_; }

  // A new phase of preparation whose progress starts at `base` bytes.
  // "UNKNOWN_OPERATION" 400; "OPERATION_CANCELLED" 409 once a cancellation was asked for.
  base::Result<void> preparing(std::uint64_t base);
  // The phase, and the progress: the phase's base plus `done`, at most the total. Errors as
  // `preparing`.
  base::Result<void> progress(std::string_view phase, std::uint64_t done);
  // The phase alone, shown also once a cancellation was asked for; the phase it replaced,
  // none when the operation left the registry.
  std::optional<std::string> show_phase(std::string phase);
  // A result shown while the operation runs (the candidate a calibration tries).
  void show_result(base::json::JsonValue result);
  // Phase, progress, total and result as reported, and the registry written.
  // "UNKNOWN_OPERATION" 400, or the write's storage error. Blocks.
  base::Result<void> record(OperationReport report);
  // True once a cancellation was asked for or the operation left the registry.
  bool cancel_requested() const;

 private:
  CoreLock& main_;
  const std::string id_;
};

}  // namespace korvel::server::core_state
