#include "broker.hpp"

#include <unistd.h>

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control_actions.hpp"
#include "control_socket.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/updater/service_settings.hpp"
#include "korvel/updater/system_commands.hpp"
#include "service/journal.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The worker of transaction `id` started again; its `worker_pid` (always 0 for a unit started
// without waiting) and `updated_at` recorded.
base::Result<void> restart_worker(const Journal& journal, const ControlSystem& system,
                                  const std::string& id) {
  const std::uint32_t pid =
      KORVEL_TRY(start_update_worker_unit(id, system.state_directory, system.systemctl));
  KORVEL_TRY(journal.record_worker_pid(id, pid));
  return {};
}

// What an earlier broker left, settled before the socket exists.
base::Result<void> settle_at_start(const Journal& journal, const ControlSystem& system) {
  const auto active = KORVEL_TRY(journal.read_active_transaction());
  if (!active) return {};
  if (active->phase == "downloading") {
    // Its download ran inside the broker that is gone.
    KORVEL_TRY(journal.mark_download_interrupted(active->id));
    return {};
  }
  if (phase_is_terminal(*active) || active->phase == "ready") return {};
  // At start a worker that is not running is started at once, however recent the record.
  if (update_worker_unit_is_active(active->id, system.systemctl)) return {};
  return restart_worker(journal, system, active->id);
}

}  // namespace

base::Result<void> supervise_transaction(const Journal& journal, const ControlSystem& system,
                                         std::uint64_t now) {
  const auto active = KORVEL_TRY(journal.read_active_transaction());
  if (!active) return {};
  // A "downloading" transaction is this broker's own staging; a "ready" one waits for apply.
  if (phase_is_terminal(*active) || active->phase == "ready" || active->phase == "downloading") {
    return {};
  }
  if (now == 0) return {};  // a clock before the epoch says nothing about idle time
  const std::uint64_t idle = now > active->updated_at ? now - active->updated_at : 0;
  if (idle < static_cast<std::uint64_t>(kSupervisionPeriod.count())) return {};
  // A live worker is never restarted, however long its transaction has been quiet.
  if (update_worker_unit_is_active(active->id, system.systemctl)) return {};
  return restart_worker(journal, system, active->id);
}

namespace {

asio::awaitable<base::Result<void>> broker(base::CancellationToken shutdown, ControlSystem system,
                                           StagingOptions staging) {
  if (::geteuid() != 0) co_return base::fail("UPDATE_ADMIN_REQUIRED");
  const Config config = KORVEL_CO_TRY(load_updater_config(system.state_directory));
  // Kept open for the broker's life, so the folder it locks is the one it checked.
  auto state_directory = platform::open_directory_safely(system.state_directory);
  if (!state_directory) co_return base::fail("UPDATE_STORAGE_UNSAFE");
  const Journal journal(system.state_directory);
  const StateLock broker_lock = KORVEL_CO_TRY(journal.lock(kBrokerLock));
  KORVEL_CO_TRY(settle_at_start(journal, system));

  JournalActions actions(journal, std::move(staging));
  ControlHandler handler(actions, system);
  const auto executor = co_await asio::this_coro::executor;
  // The socket is served by one task for the broker's whole life; the supervision timer only
  // races its end, so a connection under way when the timer runs out carries on.
  std::optional<base::Result<void>> served;
  asio::steady_timer socket_ended(executor, asio::steady_timer::time_point::max());
  asio::co_spawn(
      executor,
      run_control_socket(config, shutdown, handler, std::filesystem::path(control_socket_path())),
      [&](std::exception_ptr failure, base::Result<void> result) {
        served = failure ? base::fail("UPDATER_IPC_FAILED") : std::move(result);
        socket_ended.cancel();
      });
  while (!served) {
    asio::steady_timer period(executor, kSupervisionPeriod);
    co_await (socket_ended.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              period.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (served) break;
    KORVEL_CO_TRY(supervise_transaction(journal, system, unix_time_now()));
  }
  co_return std::move(*served);
}

}  // namespace

base::Result<void> run_broker(asio::io_context& runtime, ControlSystem system,
                              StagingOptions staging) {
  base::CancellationSource shutdown;
  // Before any check, so a signal is never lost to the default action.
  asio::co_spawn(runtime, wait_for_shutdown_signal(shutdown), asio::detached);
  std::optional<base::Result<void>> outcome;
  asio::co_spawn(runtime, broker(shutdown.token(), std::move(system), std::move(staging)),
                 [&](std::exception_ptr failure, base::Result<void> result) {
                   outcome = failure ? base::fail("UPDATER_IPC_FAILED") : std::move(result);
                   runtime.stop();
                 });
  runtime.run();
  return outcome.value_or(base::fail("UPDATER_IPC_FAILED"));
}

}  // namespace korvel::updater
