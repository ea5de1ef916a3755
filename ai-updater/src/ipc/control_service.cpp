/*
 * Runs the control service on the caller's `io_context` and turns its end into one result.
 * `run_control_service` starts two tasks that share a cancellation source: the one waiting for a
 * shutdown signal, and `serve`, which checks for root, loads the configuration and serves the
 * socket. When `serve` ends, its completion handler stores the outcome and stops the runtime.
 */
#include "control_service.hpp"

#include <unistd.h>

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "control_socket.hpp"
#include "korvel/updater/service_settings.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> serve(base::CancellationToken shutdown, ControlActions& actions,
                                          ControlSystem system) {
  if (::geteuid() != 0) co_return base::fail("UPDATE_ADMIN_REQUIRED");
  const Config config = KORVEL_CO_TRY(load_updater_config(system.state_directory));
  ControlHandler handler(actions, system);
  co_return co_await run_control_socket(config, shutdown, handler,
                                        std::filesystem::path(control_socket_path()));
}

}  // namespace

base::Result<void> run_control_service(asio::io_context& runtime, ControlActions& actions,
                                       ControlSystem system) {
  base::CancellationSource shutdown;
  // Before any check, so a signal is never lost to the default action.
  asio::co_spawn(runtime, wait_for_shutdown_signal(shutdown), asio::detached);
  std::optional<base::Result<void>> outcome;
  asio::co_spawn(runtime, serve(shutdown.token(), actions, std::move(system)),
                 [&](std::exception_ptr failure, base::Result<void> result) {
                   outcome = failure ? base::fail("UPDATER_IPC_FAILED") : std::move(result);
                   // Without the stop, `run` would go on waiting for the signal task after a start
                   // that failed.
                   runtime.stop();
                 });
  runtime.run();
  // `outcome` is empty only if the runtime ended before `serve` did.
  return outcome.value_or(base::fail("UPDATER_IPC_FAILED"));
}

}  // namespace korvel::updater
