/*
 * Starts an engine on the backend and device that a profile asks for. An engine already serving
 * the same configuration is kept; otherwise the old one is stopped and the installed files are
 * verified before a new start. For GPU choices the engine program is run to list its devices, and
 * the candidate backends are tried in order until one starts. The resident record then shows what
 * the profile asked for, beside what was really started.
 */
#include "korvel/server/engine/backend_selection.hpp"
#include "korvel/server/engine/device_names.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/async/task_set.hpp"
#include "korvel/base/blocking.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/platform/clean_env_spawn.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/engine/output_text.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"

namespace korvel::server::engine {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> collect_into(asio::posix::stream_descriptor pipe,
                                   std::shared_ptr<std::string> out) {
  *out = co_await collect_command_output(std::move(pipe));
}

// The program of an engine offer inside its folder.
base::Result<std::filesystem::path> engine_program(Engines& engines,
                                                   const catalog::Offer& engine) {
  const auto folder = KORVEL_TRY(component_storage::component_dir(*engines.storage, engine));
  if (!engine.executable) return base::fail("INVALID_ENGINE", 400);
  return storage::resolve_inside(folder, *engine.executable);
}

// What the profile asked for beside what the engine was started with.
void record_configured(Engines& engines, const std::optional<std::string>& backend,
                       const std::optional<std::string>& device) {
  auto resident = engines.resident.lock();
  // With no resident object there is nothing to annotate.
  if (!resident->is_object()) return;
  if (backend) (*resident)["configured_backend"] = *backend;
  (*resident)["configured_device"] = base::json::value_or_null(device);
}

std::vector<std::string> candidates(const std::string& backend) {
  // Order of preference: both GPU backends come before the CPU.
  if (backend == "auto") return {"cuda", "vulkan", "cpu"};
  return {backend};
}

}  // namespace

asio::awaitable<std::string> collect_command_output(asio::posix::stream_descriptor pipe) {
  std::string kept;
  std::array<char, 16384> chunk{};
  for (;;) {
    const auto [error, read] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    const std::size_t room = command_output_limit - kept.size();
    // Output past the limit is read and dropped, so the child does not block on a full pipe. With
    // room for 100 bytes, a read of 300 keeps 100.
    kept.append(chunk.data(), std::min(read, room));
    if (error) break;
  }
  co_return kept;
}

asio::awaitable<base::Result<std::vector<std::string>>> discover_devices(
    Engines& engines, const catalog::Offer& engine) {
  // This error stands if the blocking call throws before it can assign a result.
  base::Result<std::filesystem::path> program = base::fail("STORAGE_UNAVAILABLE", 500);
  try {
    program = co_await base::run_blocking(base::blocking_pool(),
                                          [&] { return engine_program(engines, engine); });
  } catch (const std::exception&) {
  }
  if (!program) co_return std::unexpected(program.error());

  const auto executor = co_await asio::this_coro::executor;
  auto spawned = platform::spawn_with_clean_env(executor, *program, {"--list-devices"}, true);
  if (!spawned) co_return std::unexpected(storage::storage_error(spawned.error()));
  platform::ChildProcess& process = spawned->process;
  // Nothing the listing started outlives it, however it ends.
  process.signal_group_at_reap(SIGKILL);
  if (process.stdout_pipe() == nullptr || process.stderr_pipe() == nullptr)
    co_return base::fail("STORAGE_UNAVAILABLE", 500);

  base::TaskSet collectors(executor);
  // Shared ownership keeps the strings alive for the collectors, whichever side finishes first.
  auto out = std::make_shared<std::string>();
  auto err = std::make_shared<std::string>();
  collectors.spawn(collect_into(std::move(*process.stdout_pipe()), out));
  collectors.spawn(collect_into(std::move(*process.stderr_pipe()), err));

  // Whichever ends first cancels the other; index 0 holds the exit status, so a null pointer below
  // means that the time limit passed.
  auto ended = co_await (process.async_wait() || engines.clock.sleep_for(device_listing_limit));
  const auto* status = std::get_if<0>(&ended);
  if (status == nullptr || !*status || !(*status)->success()) {
    (void)process.signal_group(SIGKILL);
    (void)process.signal(SIGKILL);
    (void)co_await process.async_wait();
    // The output is of no use after a failure, so the collectors are stopped instead of waiting
    // for the pipes to close.
    collectors.abort();
    co_await collectors.join();
    co_return base::fail("GPU_DISCOVERY_FAILED", 503);
  }
  // Both strings are complete only after this join.
  co_await collectors.join();
  if (collectors.failed() > 0) co_return base::fail("STORAGE_UNAVAILABLE", 500);
  // Standard output and standard error are joined, so device names are found on either.
  co_return device_names(base::decode_utf8_lossy(*out + *err));
}

asio::awaitable<base::Result<void>> resolve_backend_device(EngineSlot& slot,
                                                           Engines& engines,
                                                           const targets::ExecutionTarget& target) {
  // The key comes from the target as asked, before a backend or device is chosen, so a repeated
  // request for the same profile can match it.
  const std::string key = KORVEL_CO_TRY(configuration_key(target));
  if (engine_serves(slot, key)) co_return base::Result<void>{};
  // Stopping comes first, so a failed verification below leaves no engine running in the slot.
  KORVEL_CO_CHECK(co_await stop_engine(slot, engines));
  KORVEL_CO_CHECK(co_await verify_installed_files(engines, target.engine));
  KORVEL_CO_CHECK(co_await verify_installed_files(engines, target.model));

  const targets::Profile& profile = target.profile;
  const std::string& asked = profile.backend;
  if (asked == "cpu") {
    targets::ExecutionTarget on_cpu = target;
    // The engine starts with device "none", while the profile's own device is still recorded below
    // as configured.
    on_cpu.profile.device = "none";
    KORVEL_CO_CHECK(co_await start_engine(slot, engines, on_cpu));
    record_configured(engines, std::nullopt, profile.device);
    slot.configuration_key = key;
    co_return base::Result<void>{};
  }

  std::vector<std::string> devices;
  if (asked == "cuda" || asked == "vulkan") {
    // An explicit GPU backend cannot go on without a listing, so its error ends the call.
    KORVEL_CO_TRY_AWAIT(devices, co_await discover_devices(engines, target.engine));
  } else {
    // Without GPU settings no device is chosen here, and the target is started as it stands.
    if (!profile.gpu_settings) co_return co_await start_engine(slot, engines, target);
    // Without a listing the GPU candidates find no device and the CPU is tried.
    auto listed = co_await discover_devices(engines, target.engine);
    if (listed) devices = std::move(*listed);
  }

  // Returned if every candidate is skipped; after failed starts it holds the last error instead.
  base::Result<void> pending = base::fail("BACKEND_UNAVAILABLE", 503);
  // With "auto" and only a Vulkan device listed, "cuda" is skipped, "vulkan" is tried, and "cpu"
  // follows only if that start fails.
  for (const std::string& backend : candidates(asked)) {
    if (!catalog::engine_supports_backend(target.engine, backend)) continue;
    std::optional<std::string> device;
    if (backend == "cpu") {
      device = "none";
    } else {
      // A copy for each candidate leaves the full list for the next one.
      std::vector<std::string> names = devices;
      device = next_name_with_prefix(names, backend == "cuda" ? "CUDA" : "Vulkan", profile.device);
      if (!device) continue;
    }
    targets::ExecutionTarget chosen = target;
    chosen.profile.backend = backend;
    chosen.profile.device = device;
    pending = co_await start_engine(slot, engines, chosen);
    if (!pending) {
      // Only "auto" falls back to the next backend; an explicit choice returns its own error.
      if (asked == "auto") continue;
      co_return pending;
    }
    // Records the asked backend, such as "auto", not the one that was picked.
    record_configured(engines, asked, profile.device);
    slot.configuration_key = key;
    co_return pending;
  }
  co_return pending;
}

}  // namespace korvel::server::engine
