#include "korvel/server/startup/server_main.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/async/context_pool.hpp"
#include "korvel/base/blocking.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/platform/child_process.hpp"
#include "korvel/platform/instance_lock.hpp"
#include "korvel/server/core_state/settings_change.hpp"
#include "korvel/server/engine/orphans.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/network/firewall_command.hpp"
#include "korvel/server/startup/command_line.hpp"
#include "korvel/server/startup/run_server.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/tls/tls_record.hpp"
#include "korvel/server/version.hpp"

namespace korvel::server::startup {
namespace {

namespace asio = boost::asio;

// How long the end waits for blocking jobs still under way.
constexpr auto blocking_jobs_limit = std::chrono::seconds(1);

int report(std::string_view code) {
  std::cerr << code << '\n' << std::flush;
  return 1;
}

int print(std::string_view text) {
  std::cout << text << std::flush;
  return 0;
}

// Switches HTTPS off in the stored TLS state; the certificate and its dates stay.
int disable_https(const component_storage::StorageRecord& storage) {
  tls::TlsRecord record(storage.data_directory());
  if (auto changed = tls::change_tls_state_now(record, &tls::switch_https_off); !changed) {
    return report(changed.error().code);
  }
  return print("HTTPS_DISABLED_EXPLICITLY\n");
}

// Folds the access and port options into the stored settings and writes them (on every
// start, so the options are lasting changes).
base::Result<void> apply_start_options(const state::AppState& state, const StartOptions& options) {
  auto apply = [&](core::Settings& settings, const core_state::CoreState&) -> base::Result<void> {
    if (options.port) settings.port = *options.port;
    if (options.local && options.network) return base::fail("CONFLICTING_ACCESS_OPTIONS");
    if (options.network) settings.access = core::Access::network;
    if (options.local) settings.access = core::Access::local;
    return core::as_api_result(core::validate_settings(settings));
  };
  KORVEL_TRY(core_state::change_settings_now(state->records, apply));
  return {};
}

// Runs the server body until it returns: the body, its listeners and its tasks on one
// runtime thread, each connection on one context of a pool with a thread per core.
int serve(state::AppState state) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One heap arena per event loop, not the allocator's eight per core, each keeping what a
  // peak freed; fewer would make the loops wait on each other's allocations. Blocks of 1 MiB
  // and more (large bodies and answers) are mapped on their own and given back once freed:
  // left alone, the allocator raises that threshold to 32 MiB after the first large block,
  // and what such blocks leave at the top of an arena stays. The HTTP core trims the rest
  // once its pools drain. An arena keeps up to as much free at its top before it shrinks:
  // at the default 128 KiB a relayed stream's pieces made the arenas of the event loops grow
  // and shrink again for every piece, a system call and fresh pages each time. MALLOC_*
  // variables still rule when set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, static_cast<int>(cores));
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // Declared first so it outlives the runtime: accepted sockets belong to its contexts.
  auto connections = base::ContextPool::start(cores);
  if (!connections) return report(connections.error().code);
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    return report("RUNTIME_UNAVAILABLE");
  }
  base::http::ServeOptions options = base::http::serve_options_from_environment();
  options.connection_executor = [pool = connections->get()] { return pool->next(); };
  std::optional<base::Result<void>> outcome;
  std::exception_ptr failure;
  auto body = run_server(std::move(state), std::move(options));
  asio::co_spawn(*runtime, std::move(body),
                 [&](std::exception_ptr error, base::Result<void> result) {
                   failure = error;
                   outcome = std::move(result);
                   runtime->stop();
                 });
  runtime->run();
  const auto ended = [&] {
    return !outcome || !*outcome ? report(outcome ? outcome->error().code : "RUNTIME_UNAVAILABLE")
                                 : 0;
  };
  // Jobs still on the blocking pool hand their callers back to these contexts when they end,
  // which must happen before the contexts are destroyed. Should one not end in time (a stuck
  // file system), the process ends without destroying them.
  if (!base::wait_for_blocking_jobs(blocking_jobs_limit)) {
    const int code = failure ? 1 : ended();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  // The body has joined every listener, so no connection is left on the pool.
  (*connections)->stop();
  // An exception out of the body is a fault of ours: let it end the process loudly.
  if (failure) std::rethrow_exception(failure);
  return ended();
}

int start(const StartOptions& options) {
  auto lock = platform::acquire_instance_lock(options.data_directory);
  if (!lock) return report("DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE");

  auto storage = component_storage::prepare_storage_layout(options.data_directory);
  if (!storage) return report(storage.error().code);
  if (options.disable_https) return disable_https(**storage);

  auto state = state::build_app_state(std::move(*storage));
  if (!state) return report(state.error().code);
  // An engine that outlived the last server holds a port and memory; its pid file goes with
  // the key files.
  engine::stop_orphaned_engine((*state)->records.read()->installed, *(*state)->storage);
  engine::clear_engine_key_files(options.data_directory);
  if (auto applied = apply_start_options(*state, options); !applied) {
    return report(applied.error().code);
  }
  return serve(std::move(*state));
}

}  // namespace

int server_main(std::span<const std::string> arguments) {
  platform::ignore_sigpipe();
  auto invocation = parse_command_line(arguments);
  if (!invocation) return report(invocation.error().code);
  if (std::holds_alternative<PrintVersion>(*invocation)) {
    return print(std::string(program_version()) + "\n");
  }
  if (std::holds_alternative<PrintUsage>(*invocation)) return print(usage_text);
  if (const auto* firewall = std::get_if<FirewallCommand>(&*invocation)) {
    return network::run_firewall_command_program(firewall->plan, firewall->remove);
  }
  return start(std::get<StartOptions>(*invocation));
}

}  // namespace korvel::server::startup
