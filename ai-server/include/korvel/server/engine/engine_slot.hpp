// The server's single engine slot: the one `llama-server` process that may run at any time,
// with what the server knows of it (`EngineSlot`), behind an asynchronous lock
// (`EngineSlotLock`) that the job runner holds for a whole job and every other user for as
// long as it works with the engine. Whoever holds the lock may read and change every member;
// the slot's log has its own short lock, and the engine's runtime information lives in the
// application state (`resident_engine`) behind its own.
//
// Releasing the slot with an engine in it kills the engine's process group, reaps the engine
// and removes its key file, so even a server that ends without stopping its engine leaves no
// process behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/async/task_set.hpp"
#include "korvel/platform/child_process.hpp"
#include "korvel/server/engine/engine_log.hpp"

namespace korvel::server::engine {

// The names of a running engine's files in the key folder: its API key, and its process id
// for a later server to find it by should this one end without stopping it.
inline constexpr std::string_view engine_key_file_name = "engine.key";
inline constexpr std::string_view engine_pid_file_name = "engine.pid";

// The file holding a running engine's API key (mode 0600, in a folder of mode 0700), so that
// the key never appears on a command line. Removed when the owner is released, together with
// the engine's pid file beside it.
class EngineKeyFile {
 public:
  explicit EngineKeyFile(std::filesystem::path path) : path_(std::move(path)) {}
  EngineKeyFile(const EngineKeyFile&) = delete;
  EngineKeyFile& operator=(const EngineKeyFile&) = delete;
  ~EngineKeyFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct EngineSlot {
  EngineSlot();
  EngineSlot(EngineSlot&&) = delete;

  std::unique_ptr<EngineKeyFile> key_file;
  std::unique_ptr<base::TaskSet> readers;  // the two output readers
  std::string configuration_key;           // compact JSON of model, engine and profile; empty: none
  std::string base_url;                    // "http://127.0.0.1:{port}"
  std::string api_key;
  std::optional<std::string> model;    // set once the engine is ready
  std::optional<std::string> backend;  // "cpu", "cuda", "vulkan" or "unknown"
  std::optional<std::chrono::steady_clock::time_point> last_use;
  std::shared_ptr<SharedEngineLog> log;  // replaced at every start; kept after a stop
  bool calibrating = false;
  // Last, so that a released slot kills the engine before anything else goes.
  std::optional<platform::ChildProcess> process;  // leads its own process group
};

class EngineSlotLock {
 public:
  // The slot while the lock is held; releases it when destroyed.
  class Held {
   public:
    Held(base::AsyncMutex::Guard guard, EngineSlot& slot)
        : guard_(std::move(guard)), slot_(&slot) {}
    EngineSlot& operator*() const { return *slot_; }
    EngineSlot* operator->() const { return slot_; }

   private:
    base::AsyncMutex::Guard guard_;
    EngineSlot* slot_;
  };

  // Honours asio per-operation cancellation (throws operation_aborted, holding nothing).
  boost::asio::awaitable<Held> lock();
  std::optional<Held> try_lock();

 private:
  base::AsyncMutex mutex_;
  EngineSlot slot_;
};

}  // namespace korvel::server::engine
