/*
 * Starts, probes and stops the engine process held in an EngineSlot, and checks the installed
 * files it needs. start_engine turns the target into a configuration key, keeps a running process
 * whose key still matches, and otherwise stops the old one, prepares files on the blocking pool,
 * spawns the program and polls its health route. stop_engine is the way back to an empty slot,
 * used before a new start and by failures after the spawn. The slot carries process, key file, log
 * and readers between calls, while engines.resident holds the record of a ready engine, or null.
 */
#include "korvel/server/engine/processes.hpp"

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/clean_env_spawn.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/engine/orphans.hpp"
#include "korvel/server/security/tokens.hpp"
#include "korvel/server/storage/installed_artifacts.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"
#include "korvel/server/targets/identity.hpp"

namespace korvel::server::engine {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;

// Only a system-category code holds an errno value; the number of another category means something
// else, so it is reported as EIO.
base::Error io_failure(const boost::system::error_code& error) {
  return storage::storage_error(platform::IoError::from_errno(
      error.category() == boost::system::system_category() ? error.value() : EIO));
}

// A port of the loopback address that was free a moment ago; the engine binds it next.
base::Result<std::uint16_t> free_port(const asio::any_io_executor& executor) {
  // Port 0 asks the kernel to choose an unused port, and local_endpoint reads back which one. Each
  // step runs only if the one before succeeded, so error keeps the first failure. The acceptor
  // closes on return, which releases the port for the engine.
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(asio::ip::tcp::v4(), error);
  if (!error) acceptor.bind({asio::ip::address_v4::loopback(), 0}, error);
  asio::ip::tcp::endpoint bound;
  if (!error) bound = acceptor.local_endpoint(error);
  if (error) return std::unexpected(io_failure(error));
  return bound.port();
}

// The files of a start, found and written on the blocking pool.
struct PreparedFiles {
  std::filesystem::path program;
  EngineLaunch launch;
  std::unique_ptr<EngineKeyFile> key_file;
};

// Resolves every path of the start before anything is written, so a bad offer leaves no key file
// behind. Executable and weights are required, projector and chat template optional.
base::Result<PreparedFiles> prepare_files(Engines& engines, const targets::ExecutionTarget& target,
                                          const std::string& api_key) {
  const catalog::Offer& model = target.model;
  const catalog::Offer& engine = target.engine;
  PreparedFiles files;
  const auto engine_folder = KORVEL_TRY(component_storage::component_dir(*engines.storage, engine));
  const auto model_folder = KORVEL_TRY(component_storage::component_dir(*engines.storage, model));
  if (!engine.executable) return base::fail("INVALID_ENGINE", 400);
  files.program = KORVEL_TRY(storage::resolve_inside(engine_folder, *engine.executable));
  if (!model.weights) return base::fail("INVALID_MODEL", 400);
  files.launch.model_file = KORVEL_TRY(storage::resolve_inside(model_folder, *model.weights));
  if (model.projector)
    files.launch.projector = KORVEL_TRY(storage::resolve_inside(model_folder, *model.projector));
  if (model.chat_template)
    files.launch.chat_template =
        KORVEL_TRY(storage::resolve_inside(model_folder, *model.chat_template));

  // Written before the start and removed with the owner, whatever happens next.
  const auto key_path = engine_key_file(engines.data_directory());
  KORVEL_TRY_MAP(platform::write_file_atomic(key_path, api_key + "\n"), storage::storage_error);
  // PreparedFiles carries the owner to start_engine, which moves it into the slot so that the file
  // lasts as long as the engine.
  files.key_file = std::make_unique<EngineKeyFile>(key_path);
  files.launch.key_file = key_path;
  return files;
}

// A GET of the health route: true for a 2xx status. The body is not read.
asio::awaitable<bool> answers_health(Engines& engines, const EngineSlot& slot) {
  if (!engines.client) co_return false;
  base::http::ClientRequest request;
  request.method = boost::beast::http::verb::get;
  request.url = slot.base_url + "/health";
  request.headers.set(boost::beast::http::field::authorization, "Bearer " + slot.api_key);
  // Bounds a single probe, so an engine that accepts the connection but stays silent cannot hold
  // up the start loop's checks for exit, stopping and the deadline.
  request.timeout = readiness_probe_limit;
  auto answer = co_await engines.client->stream(std::move(request));
  // A failed request counts as not ready yet, the same as a status outside the range, such as 503.
  co_return answer && answer->status() >= 200 && answer->status() <= 299;
}

// The failure of a start after the process was started: the engine is stopped first, and an
// error of that stop wins.
asio::awaitable<base::Result<void>> stop_and_fail(EngineSlot& slot, Engines& engines,
                                                  std::string_view code) {
  KORVEL_CO_CHECK(co_await stop_engine(slot, engines));
  co_return base::fail(code, 503);
}

// Puts the values in effect beside the configured ones, so a reader can see where they differ.
// slot.model and slot.backend must be set before the call; absent values become null.
JsonValue resident_record(const EngineSlot& slot, const targets::ExecutionTarget& target,
                          const std::optional<std::string>& device) {
  JsonValue resident = JsonValue::object();
  resident["model"] = base::json::value_or_null(slot.model);
  resident["engine"] = target.engine.id;
  resident["profile_revision"] = target.profile.revision;
  resident["context"] = target.profile.context;
  resident["backend"] = base::json::value_or_null(slot.backend);
  resident["configured_backend"] = target.profile.backend;
  resident["device"] = base::json::value_or_null(device);
  resident["configured_device"] = base::json::value_or_null(target.profile.device);
  return resident;
}

}  // namespace

// Depends on the launch alone. The API key is passed as a file path, which keeps the key itself
// out of the process list, and the host must match the base_url that start_engine builds.
std::vector<std::string> engine_arguments(const EngineLaunch& launch) {
  const targets::Profile& profile = launch.profile;
  std::vector<std::string> arguments{"--model",
                                     launch.model_file.native(),
                                     "--alias",
                                     launch.alias,
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(launch.port),
                                     "--api-key-file",
                                     launch.key_file.native(),
                                     "--parallel",
                                     "1",
                                     "--ctx-size",
                                     std::to_string(profile.context),
                                     "--n-gpu-layers",
                                     launch.gpu_layers,
                                     "--batch-size",
                                     std::to_string(profile.batch),
                                     "--jinja",
                                     "--no-webui",
                                     "--no-context-shift",
                                     "--log-colors",
                                     "off",
                                     "--log-verbosity",
                                     "4"};
  const auto add = [&](std::initializer_list<std::string> more) {
    arguments.insert(arguments.end(), more);
  };
  // Zero means that the option is left out and the engine's own default applies.
  if (profile.threads != 0) add({"--threads", std::to_string(profile.threads)});
  if (profile.device) {
    add({"--device", *profile.device});
    // Split mode "none" keeps the model on one GPU instead of spreading it over several; with
    // device "none" there is nothing to split.
    if (*profile.device != "none") add({"--split-mode", "none"});
  }
  if (launch.projector) {
    add({"--mmproj", launch.projector->native()});
    // With "0" GPU layers the projector is kept off the GPU as well.
    if (launch.gpu_layers == "0") add({"--no-mmproj-offload"});
  }
  if (launch.chat_template) add({"--chat-template-file", launch.chat_template->native()});
  return arguments;
}

// Serialises both offers and the profile into one text, so a change to any serialised field gives
// a different key and makes start_engine restart the engine.
base::Result<std::string> configuration_key(const targets::ExecutionTarget& target) {
  JsonValue key = JsonValue::object();
  key["model"] = catalog::offer_to_value(target.model);
  key["engine"] = catalog::offer_to_value(target.engine);
  key["profile"] = targets::profile_to_value(target.profile);
  try {
    return base::json::write_json_compact(key);
  } catch (const std::exception&) {
    return base::fail("STORAGE_UNAVAILABLE", 500);
  }
}

// The key is stored only at readiness and cleared by stop_engine, so a half-started engine never
// matches. try_wait gives an empty optional while the process runs; an exit status or an error
// counts as not serving.
bool engine_serves(EngineSlot& slot, std::string_view key) {
  if (slot.configuration_key != key || !slot.process) return false;
  const auto exited = slot.process->try_wait();
  return exited && !exited->has_value();
}

// Success means that the engine has answered its health route. The slot changes across suspension
// points, so calls on one slot must not overlap.
asio::awaitable<base::Result<void>> start_engine(EngineSlot& slot, Engines& engines,
                                                 const targets::ExecutionTarget& target) {
  const std::string key = KORVEL_CO_TRY(configuration_key(target));
  if (engine_serves(slot, key)) co_return base::Result<void>{};
  // Stopping first means that the old and the new engine of this slot never hold their models in
  // memory side by side; if the stop fails, nothing new is started.
  KORVEL_CO_CHECK(co_await stop_engine(slot, engines));

  const auto executor = co_await asio::this_coro::executor;
  const base::Clock& clock = engines.clock;
  const std::string api_key = security::random_token();
  // This failure stands if run_blocking throws; otherwise the assignment replaces it.
  base::Result<PreparedFiles> prepared = base::fail("STORAGE_UNAVAILABLE", 500);
  try {
    prepared = co_await base::run_blocking(base::blocking_pool(),
                                           [&] { return prepare_files(engines, target, api_key); });
  } catch (const std::exception&) {
  }
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::uint16_t port = KORVEL_CO_TRY(free_port(executor));
  // Set before the spawn, because the health probe and the pid record read these values from the
  // slot.
  slot.api_key = api_key;
  slot.base_url = "http://127.0.0.1:" + std::to_string(port);
  slot.key_file = std::move(prepared->key_file);

  EngineLaunch& launch = prepared->launch;
  launch.alias = target.model.id;
  launch.port = port;
  launch.gpu_layers =
      targets::gpu_layers_argument(target.profile, catalog::engine_backend(target.engine));
  launch.profile = target.profile;
  const auto arguments = engine_arguments(launch);

  slot.log = new_engine_log();
  // The kernel ends the engine with this server, however the server ends.
  auto spawned =
      platform::spawn_with_clean_env(executor, prepared->program, arguments, true, SIGKILL);
  // Nothing was started, so there is no process to stop and releasing the key file undoes the
  // preparation.
  if (!spawned) {
    slot.key_file.reset();
    co_return std::unexpected(storage::storage_error(spawned.error()));
  }
  // From here on the slot owns the process, so later failures can end it through stop_engine.
  platform::ChildProcess& process = slot.process.emplace(std::move(spawned->process));
  // Whatever ends the engine, nothing it started survives its reap.
  process.signal_group_at_reap(SIGKILL);
  // The pipes must be drained while the engine runs, since a full pipe would block its writes. The
  // readers also feed slot.log, from which the backend is read below.
  slot.readers = std::make_unique<base::TaskSet>(executor);
  for (auto* pipe : {process.stdout_pipe(), process.stderr_pipe()}) {
    if (pipe != nullptr) slot.readers->spawn(engine_output_reader(std::move(*pipe), slot.log));
  }
  // For the next server to find the engine by, should this one end without stopping it.
  if (auto recorded = co_await record_engine_pid(slot.key_file->path(), process.pid()); !recorded) {
    // Without the record a later server could not find this engine, so it is stopped rather than
    // kept.
    KORVEL_CO_CHECK(co_await stop_engine(slot, engines));
    co_return std::unexpected(recorded.error());
  }
  storage::write_diagnostic_log(engines.diagnostics, "engine_start", target.model.id,
                                target.engine.id, target.profile.backend);

  const auto started = clock.monotonic_now();
  // Each round checks for a stop request, an exit, health and the deadline, in that order. As the
  // probe comes before the deadline, an engine that answers in the last round still counts as
  // started.
  for (;;) {
    if (engines.stopping.is_cancelled())
      co_return co_await stop_and_fail(slot, engines, "SERVER_STOPPING");
    const auto exited = slot.process->try_wait();
    if (!exited) co_return std::unexpected(storage::storage_error(exited.error()));
    // An engine that has already exited still goes through stop_engine, which joins the readers
    // and empties the slot.
    if (exited->has_value()) co_return co_await stop_and_fail(slot, engines, "ENGINE_START_FAILED");
    if (co_await answers_health(engines, slot)) break;
    if (clock.monotonic_now() - started > readiness_deadline)
      co_return co_await stop_and_fail(slot, engines, "ENGINE_START_TIMEOUT");
    co_await clock.sleep_for(readiness_pause);
  }

  // From now on engine_serves can match, and another start with the same target returns at once.
  slot.configuration_key = key;
  slot.model = target.model.id;
  const bool on_cpu = launch.gpu_layers == "0";
  if (!on_cpu) {
    // Log lines arrive through the readers and may lag behind the health answer, so the log is
    // looked at several times. No pause follows the last look: 3 looks would mean at most 2
    // pauses. Running out of looks is no error; backend_from_log then works with what is there.
    for (int look = 1; look <= offload_evidence_looks; ++look) {
      if (slot.log->with([](const EngineLog& log) { return log.offload_seen; })) break;
      if (look < offload_evidence_looks) co_await clock.sleep_for(offload_evidence_pause);
    }
  }
  // On the CPU the log is not consulted: the backend is "cpu" and the device stays empty.
  auto [backend, device] = slot.log->with([&](EngineLog& log) {
    log.ready = true;
    return on_cpu ? std::pair<std::string, std::optional<std::string>>("cpu", std::nullopt)
                  : backend_from_log(log);
  });
  slot.backend = backend;
  slot.last_use = clock.monotonic_now();
  *engines.resident.lock() = resident_record(slot, target, device);
  storage::write_diagnostic_log(engines.diagnostics, "engine_ready", target.model.id,
                                target.engine.id, slot.backend);
  co_return base::Result<void>{};
}

// Also works on an empty slot. A failed wait does not end the cleanup: the slot is emptied either
// way and the error is returned last.
asio::awaitable<base::Result<void>> stop_engine(EngineSlot& slot, Engines& engines) {
  base::Result<void> result;
  if (slot.process) {
    // Moved out before the wait suspends, so the slot no longer offers a process that is being
    // killed.
    platform::ChildProcess process = std::move(*slot.process);
    slot.process.reset();
    // The group signal reaches what the engine started, the direct one the engine itself. Their
    // results are ignored because the wait below decides the outcome.
    process.signal_group_at_reap(SIGKILL);
    (void)process.signal_group(SIGKILL);  // ESRCH once the engine was reaped
    (void)process.signal(SIGKILL);
    const auto waited = co_await process.async_wait();
    if (!waited) result = std::unexpected(storage::storage_error(waited.error()));
  }
  slot.configuration_key.clear();
  // Joined only after the kill: the readers finish when the writers have closed the pipes, so an
  // earlier join would wait on a running engine.
  if (slot.readers) {
    co_await slot.readers->join();
    slot.readers.reset();
  }
  slot.key_file.reset();
  slot.model.reset();
  slot.last_use.reset();
  slot.backend.reset();
  *engines.resident.lock() = nullptr;
  co_return result;
}

// The coroutine stays suspended until the pool is done, so the lambda may hold references to
// folder and offer. A failed check is returned unchanged, while an exception falls through to the
// storage error at the end.
asio::awaitable<base::Result<void>> verify_installed_files(Engines& engines,
                                                           const catalog::Offer& offer) {
  const auto folder = KORVEL_CO_TRY(component_storage::component_dir(*engines.storage, offer));
  try {
    co_return co_await base::run_blocking(base::blocking_pool(), [&] {
      return storage::check_installed_artifacts(folder, offer.artifacts);
    });
  } catch (const std::exception&) {
  }
  co_return base::fail("STORAGE_UNAVAILABLE", 500);
}

// Works as far as it can: a missing folder ends the loop at once, and a file that cannot be
// removed is skipped. Removal has its own error code because a failure in error would end the
// loop.
void clear_engine_key_files(const std::filesystem::path& data_directory) {
  std::error_code error;
  std::filesystem::directory_iterator entry(data_directory / engine_keys_folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::error_code ignored;
    if (entry->is_regular_file(ignored)) std::filesystem::remove(entry->path(), ignored);
  }
}

}  // namespace korvel::server::engine
