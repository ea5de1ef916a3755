// The life of the engine process in the server's single engine slot: the configuration key
// that decides whether a running engine may serve a target, `start_engine` (files, command
// line, key file, child process, output readers, readiness wait, runtime information),
// `stop_engine` (the whole process group killed, the engine reaped, the slot cleared) and
// `verify_installed_files`, the check of a component's files before a start.
//
// The engine's API key travels in a key file (mode 0600, folder "engine-keys" of the data
// directory, mode 0700) named by "--api-key-file", never on the command line, where every
// local user could read it. Component paths reach the engine as the bytes the file system
// gave them.
//
// Callers hold the slot's lock (`EngineSlotLock`) for every call that takes the slot; the
// coroutines run on the server's executor and take the log's and the runtime information's
// own locks only briefly. `engine_arguments` and `configuration_key` are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/engine/engines.hpp"
#include "korvel/server/targets/execution_target.hpp"
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::engine {

// The folder of the data directory that holds the running engine's key file.
inline constexpr std::string_view engine_keys_folder = "engine-keys";

inline constexpr auto readiness_probe_limit = std::chrono::seconds(2);
inline constexpr auto readiness_pause = std::chrono::milliseconds(100);
// A start fails once more than this has passed since the process was started.
inline constexpr auto readiness_deadline = std::chrono::seconds(180);
// After readiness, how often and how far apart the log is searched for the offload report.
inline constexpr int offload_evidence_looks = 50;
inline constexpr auto offload_evidence_pause = std::chrono::milliseconds(10);

// What one engine command line is made of.
struct EngineLaunch {
  std::filesystem::path model_file;
  std::string alias;  // the model offer's id
  std::uint16_t port = 0;
  std::filesystem::path key_file;
  std::string gpu_layers;  // the "--n-gpu-layers" text
  targets::Profile profile;
  std::optional<std::filesystem::path> projector;
  std::optional<std::filesystem::path> chat_template;
};

// The arguments after the program, in their fixed order.
std::vector<std::string> engine_arguments(const EngineLaunch& launch);

// {"model": ..., "engine": ..., "profile": ...} of the target as compact JSON.
base::Result<std::string> configuration_key(const targets::ExecutionTarget& target);

// The reuse rule: the slot runs an engine started for `key` that has not exited. Asking the
// process reaps it when it has.
bool engine_serves(EngineSlot& slot, std::string_view key);

// Keeps a running engine whose configuration key matches, else stops the slot's engine and
// starts one for `target`, returning once it answers its health route. Errors (with the slot
// left empty unless said): "INVALID_ENGINE" 400, "INVALID_MODEL" 400, "INVALID_PATH" 400,
// storage errors, "SERVER_STOPPING" 503, "ENGINE_START_FAILED" 503 (the engine exited),
// "ENGINE_START_TIMEOUT" 503 (no 2xx health answer within 180 s), or the error of a stop.
// A failure to ask the process whether it exited leaves it in the slot for the next stop.
boost::asio::awaitable<base::Result<void>> start_engine(EngineSlot& slot,
                                                        Engines& engines,
                                                        const targets::ExecutionTarget& target);

// Stops the slot's engine, if any: SIGKILL to its group and to itself, the reap (the group
// gets SIGKILL again right before it), the readers joined, the key file removed, and the
// slot's key, model, backend, last use and the runtime information cleared. Always runs to
// its end; a failed reap is returned as a storage error. The log stays.
boost::asio::awaitable<base::Result<void>> stop_engine(EngineSlot& slot,
                                                       Engines& engines);

// The files of an installed component match its offer (`check_installed_artifacts` on its
// folder), checked on the blocking pool.
boost::asio::awaitable<base::Result<void>> verify_installed_files(Engines& engines,
                                                                  const catalog::Offer& offer);

// Removes the key files a server that ended without stopping its engine left behind. Call
// at start, under the instance lock. Failures are ignored: the folder is private.
void clear_engine_key_files(const std::filesystem::path& data_directory);

}  // namespace korvel::server::engine
