// The operations registry: long-running administration work (installations, storage
// changes, TLS work, updates, calibrations) registered in the `operations` map of the shared
// records and kept in "operations.json".
//
// The registry lives in the main records; these functions, and the operation sink built on
// them (operation_sink.hpp), are its only writers. Operations are started and finished by the
// operation launcher (operations/launcher.hpp), which alone calls `start_operation` and
// `finish_operation` outside this module. A change is made under the main lock, which also
// takes the file's new contents; the file is written after the lock is released, in the order
// the contents were taken (a later change's file is never replaced by an earlier one). The
// functions that write block on the disk: call them from the blocking pool or at start-up,
// never while holding the main lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/core_state/operation_sink.hpp"

namespace korvel::server::core_state {

// Registers a running operation and writes the registry; gives its new id.
// "OPERATION_IN_PROGRESS" 409 while one of the same kind and target is unfinished;
// "OPERATION_LIMIT" 429 when 1000 remain after dropping finished ones a day old; a storage
// error when the file cannot be written (the operation then stays in memory as failed).
base::Result<std::string> start_operation(CoreLock& main, OperationKind kind,
                                          std::string_view target, std::uint64_t total);

// Starts a new phase of preparation at `base` bytes (memory only).
// "UNKNOWN_OPERATION" 400; "OPERATION_CANCELLED" 409 once a cancellation was asked for.
base::Result<void> set_operation_preparing(CoreLock& main, std::string_view id, std::uint64_t base);

// Sets the phase and the progress to the phase's base plus `done`, at most the total
// (memory only). Errors as set_operation_preparing.
base::Result<void> update_operation_progress(CoreLock& main, std::string_view id,
                                             std::string_view phase, std::uint64_t done);

// Ends the operation with a result or an error and writes the registry; an unknown id
// changes nothing but the file is still written. An update that ends with
// "OPERATION_CANCELLED" reads as cancelled. A failed write is reported on standard error
// only.
void finish_operation(CoreLock& main, std::string_view id,
                      base::Result<base::json::JsonValue> outcome);

// Phase, progress, total and result of a report (operation_sink.hpp), and the registry written.
// "UNKNOWN_OPERATION" 400, or the write's storage error.
base::Result<void> record_operation_report(CoreLock& main, std::string_view id,
                                           OperationReport report);

// Flags the operation as cancelled (also a finished one: the flag is all that changes) and
// writes the registry. "UNKNOWN_OPERATION" 400, or the write's storage error (the flag then
// stays set in memory).
base::Result<void> cancel_operation(CoreLock& main, std::string_view id);

// The registry as stored, with the operations a restart interrupted failed
// (`fail_interrupted_operations`); empty when there is no file. Start-up.
base::Result<Operations> load_operations(const std::filesystem::path& data_directory);

}  // namespace korvel::server::core_state
