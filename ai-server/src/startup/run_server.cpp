#include "korvel/server/startup/run_server.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/async/task_set.hpp"
#include "korvel/base/blocking.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/base/http/signals.hpp"
#include "korvel/server/files/cleanup.hpp"
#include "korvel/server/https/activation.hpp"
#include "korvel/server/https/renewal.hpp"
#include "korvel/server/jobs/runner.hpp"
#include "korvel/server/knowledge_refresh/cache_load.hpp"
#include "korvel/server/knowledge_refresh/refresh_task.hpp"
#include "korvel/server/network/installed_service.hpp"
#include "korvel/server/network/listen_addresses.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/server/startup/served_listener.hpp"
#include "korvel/server/state/resource_sampler.hpp"
#include "korvel/server/tls/state_watch.hpp"
#include "korvel/server/updates/apply_task.hpp"
#include "korvel/server/updates/network_reconcile.hpp"

namespace korvel::server::startup {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Every wait below is on the application's clock, so tests move time instead of sleeping.
constexpr auto settings_poll = std::chrono::milliseconds(500);
constexpr auto rebind_grace = std::chrono::seconds(1);
constexpr auto stop_grace = std::chrono::seconds(2);
// How long a rebinding on the same port waits for the old sockets to let go of it.
constexpr auto release_wait = std::chrono::seconds(2);
constexpr auto release_retry = std::chrono::milliseconds(10);

struct Configuration {
  core::Access access = core::Access::local;
  std::uint16_t port = 0;

  std::string key() const {
    return std::string(access == core::Access::local ? "Local" : "Network") + ":" +
           std::to_string(port);
  }
};

// The listener tasks of one configuration: how many still run, and a source cancelled once
// none does.
struct SetTasks {
  std::atomic<std::size_t> running{0};
  base::CancellationSource finished;
};

// The serving listeners of one configuration; the tasks report their end through `ended`.
struct ListenerSet {
  std::string key;
  std::vector<std::shared_ptr<base::http::ListenerHandle>> handles;
  std::shared_ptr<SetTasks> tasks = std::make_shared<SetTasks>();

  std::size_t running() const { return tasks->running.load(); }
};

struct Shared {
  base::Notifier ended;             // a listener task ended
  std::atomic<bool> failed{false};  // ...with an error
};

// The bound sockets of a configuration, or the code of why they cannot be had.
asio::awaitable<base::Result<std::vector<asio::ip::tcp::acceptor>>> bind_configuration(
    const Configuration& configuration, const base::Clock& clock, TimePoint retry_until) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::acceptor> bound;
  const auto addresses = network::listen_addresses(configuration.access);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool v4 = i == 0;
    while (true) {
      auto acceptor = base::http::bind_listener(executor, addresses[i], configuration.port);
      if (acceptor) {
        bound.push_back(std::move(*acceptor));
        break;
      }
      if (acceptor.error().step != base::http::ListenerStep::bind) {
        co_return base::fail("LISTENER_UNAVAILABLE");
      }
      // Old sockets of the same port close a moment after they were asked to.
      if (acceptor.error().error == boost::system::errc::address_in_use &&
          clock.monotonic_now() < retry_until) {
        co_await clock.sleep_for(release_retry);
        continue;
      }
      if (v4) co_return base::fail("PORT_UNAVAILABLE");
      std::cerr << "IPV6_UNAVAILABLE\n" << std::flush;
      break;
    }
  }
  if (bound.empty()) co_return base::fail("LISTENER_UNAVAILABLE");
  co_return bound;
}

// Closes the connections still open once `deadline` has passed on the clock, unless the
// set's tasks have all ended before.
asio::awaitable<void> force_after(const base::Clock& clock, TimePoint deadline,
                                  std::vector<std::shared_ptr<base::http::ListenerHandle>> handles,
                                  std::shared_ptr<SetTasks> tasks) {
  const auto finished = tasks->finished.token();
  auto all_ended = finished.wait();
  auto expiry = clock.sleep_until(deadline);
  const auto first = co_await (std::move(all_ended) || std::move(expiry));
  if (first.index() == 1) {
    for (auto& handle : handles)
      handle->request_forced_shutdown();
  }
}

// Graceful shutdown with `grace` on the application's clock: the handles wait without bound
// and a task in `graces` forces them when the grace is over.
void stop_listeners(const ListenerSet& set, const base::Clock& clock, Duration grace,
                    base::TaskSet& graces) {
  if (set.handles.empty()) return;
  for (auto& handle : set.handles)
    handle->request_graceful_shutdown();
  graces.spawn(force_after(clock, clock.monotonic_now() + grace, set.handles, set.tasks));
}

ListenerSet serve(const state::AppState& state, std::vector<asio::ip::tcp::acceptor> sockets,
                  const Configuration& configuration, const std::shared_ptr<Shared>& shared,
                  const base::http::ServeOptions& options) {
  ListenerSet set;
  set.key = configuration.key();
  // Counted up front, so that an early end of one cannot finish the set.
  set.tasks->running = sockets.size();
  for (auto& socket : sockets) {
    auto handle = std::make_shared<base::http::ListenerHandle>();
    set.handles.push_back(handle);
    const auto executor = socket.get_executor();
    auto task = base::http::serve_loop(std::move(socket), build_router(state), handle, options);
    asio::co_spawn(
        executor, std::move(task),
        [shared, tasks = set.tasks](std::exception_ptr error, base::Result<void> result) {
          if (error || !result) shared->failed = true;
          if (tasks->running.fetch_sub(1) == 1) tasks->finished.cancel();
          shared->ended.notify();
        });
  }
  std::cout << "SERVER_READY port=" << configuration.port << " transport=http\n" << std::flush;
  return set;
}

Configuration current_configuration(const state::AppState& state) {
  auto records = state->records.lock();
  return {records->settings.access, records->settings.port};
}

// Waits for the first of: the stop, the poll interval, a listener task ending.
asio::awaitable<void> wait_for_change(const state::AppState& state, Shared& shared) {
  const auto token = state->shutdown.token();
  auto stop = token.wait();
  auto poll = state->clock.sleep_for(settings_poll);
  auto ended = shared.ended.wait();
  co_await (std::move(stop) || std::move(poll) || std::move(ended));
}

// Waits until every listener task of the sets has ended.
asio::awaitable<void> join(const std::vector<ListenerSet>& sets, Shared& shared) {
  const auto running = [&] {
    std::size_t count = 0;
    for (const auto& set : sets)
      count += set.running();
    return count;
  };
  while (running() > 0)
    co_await shared.ended.wait();
}

// The settings go back to the configuration still served; a failed write is reported and
// leaves the refusal in place (the loop does not retry a refused configuration).
asio::awaitable<void> keep_settings_true(const state::AppState& state, const Configuration& served,
                                         const Configuration& refused, std::string_view code) {
  auto written = co_await write_back_served_listener(state, {served.access, served.port},
                                                     {refused.access, refused.port}, code);
  if (!written) std::cerr << written.error().code << '\n' << std::flush;
}

// What the HTTPS listeners serve: the same routes over a state handle that does not keep the
// state alive from inside it.
asio::awaitable<void> prepare_https(const state::AppState& state,
                                    const base::http::ServeOptions& connections) {
  const auto executor = co_await asio::this_coro::executor;
  auto guard = co_await state->tls_state.lock();
  auto& slot = state->https.listeners;
  slot.router = [weak = state.weak()]() -> base::http::Handler {
    auto parts = weak.lock();
    if (!parts) return {};
    return build_router(state::AppState(std::move(parts)));
  };
  slot.options = connections;
  slot.executor = executor;
}

// The HTTPS listeners stop by themselves at shutdown; their connections get the stop grace.
asio::awaitable<void> join_https(const state::AppState& state) {
  auto guard = co_await state->tls_state.lock();
  auto& slot = state->https.listeners;
  if (slot.set()) {
    const auto finished = slot.set()->life->finished.token();
    auto ended = finished.wait();
    auto expiry = state->clock.sleep_for(stop_grace + std::chrono::seconds(1));
    co_await (std::move(ended) || std::move(expiry));
  }
  slot.take();
  slot.router = nullptr;
}

// The installed models' capability knowledge comes back from its cache files, checked anew
// and without the network, while the listeners open: requests wait for it (routes.cpp), so
// none sees knowledge that is not verified yet. Then the refresh task asks the network.
asio::awaitable<void> restore_then_refresh(state::AppState state) {
  const knowledge_refresh::RefreshParts knowledge{
      state.job_queue(), &state->catalog_source.service(), &state->diagnostics};
  {
    // Set also when the stop comes meanwhile: the restore itself always runs to its end.
    struct Restored {
      base::CancellationSource& source;
      ~Restored() { source.cancel(); }
    } const restored{state->knowledge_restored};
    const auto restore = [&] {
      knowledge_refresh::load_capability_cache(knowledge);
      return true;
    };
    co_await base::run_blocking(base::blocking_pool(), restore);
  }
  co_await knowledge_refresh::capability_refresh_task(knowledge, state->shutdown.token(),
                                                      knowledge_refresh::refresh_durations());
}

// Stops the background tasks: the runner ends by itself after its shutdown sequence, the
// others are aborted.
asio::awaitable<void> end_tasks(const state::AppState& state, base::TaskSet& runner,
                                base::TaskSet& background) {
  state->shutdown.cancel();
  co_await runner.join();
  background.abort();
  co_await background.join();
}

}  // namespace

asio::awaitable<base::Result<void>> run_server(state::AppState state,
                                               base::http::ServeOptions connections) {
  const auto executor = co_await asio::this_coro::executor;
  const base::Clock& clock = state->clock;

  // An unreadable HTTPS state ends the server before it serves anything.
  KORVEL_CO_TRY(state->tls_state.current());

  asio::co_spawn(executor, base::http::shutdown_signal_task(state->shutdown), asio::detached);
  // The background tasks; stopped and joined on every way out. Requests wait for the
  // restore from here on: no router is built before.
  state->knowledge_restored = base::CancellationSource();
  base::TaskSet background(executor);
  background.spawn(restore_then_refresh(state));
  background.spawn(tls::follow_tls_state(state->tls_state));
  background.spawn(state::resource_sampler_task(state));
  background.spawn(files::file_cleanup_task(state.files(), state->shutdown.token()));
  background.spawn(updates::update_apply_task(state.update_parts()));
  background.spawn(updates::network_reconcile_task(state->clock, state->shutdown.token(),
                                                   network::is_installed_service()));
  // The job runner ends by itself once the stop fires, after its own shutdown sequence.
  base::TaskSet runner(executor);
  runner.spawn(jobs::job_runner_task(state.job_queue(), state.engines()));

  // HTTPS comes back from the stored state before the HTTP listeners open.
  co_await prepare_https(state, connections);
  co_await https::serve_stored_certificate(state.https_parts());
  background.spawn(https::tls_renewal_task(state.https_parts()));

  auto shared = std::make_shared<Shared>();
  // The grace tasks end soon after their sets do; joined before returning, so that none is
  // left behind when the runtime stops.
  base::TaskSet graces(executor);
  ListenerSet current;
  std::vector<ListenerSet> retired;
  std::string refused_key;  // a configuration that could not be bound; not retried
  Configuration serving{};

  while (!state->shutdown.is_cancelled()) {
    const Configuration wanted = current_configuration(state);
    const std::string key = wanted.key();
    if (key != current.key && key != refused_key) {
      const bool first = current.key.empty();
      const bool same_port = !first && wanted.port == serving.port;
      if (same_port) {
        // Linux refuses a wildcard bind while a specific address holds the port: let the
        // old sockets go first, and take them back if the new ones cannot be had.
        stop_listeners(current, clock, rebind_grace, graces);
        retired.push_back(std::move(current));
        current = {};
        auto bound =
            co_await bind_configuration(wanted, clock, clock.monotonic_now() + release_wait);
        if (bound) {
          current = serve(state, std::move(*bound), wanted, shared, connections);
          serving = wanted;
        } else {
          std::cerr << bound.error().code << '\n' << std::flush;
          refused_key = key;
          auto old =
              co_await bind_configuration(serving, clock, clock.monotonic_now() + release_wait);
          if (!old) {
            state->shutdown.cancel();
            co_await join(retired, *shared);
            co_await graces.join();
            co_await join_https(state);
            co_await end_tasks(state, runner, background);
            co_return std::unexpected(old.error());
          }
          current = serve(state, std::move(*old), serving, shared, connections);
          co_await keep_settings_true(state, serving, wanted, bound.error().code);
        }
      } else {
        auto bound = co_await bind_configuration(wanted, clock, clock.monotonic_now());
        if (!bound) {
          if (first) {
            state->shutdown.cancel();
            co_await join_https(state);
            co_await end_tasks(state, runner, background);
            co_return std::unexpected(bound.error());
          }
          std::cerr << bound.error().code << '\n' << std::flush;
          refused_key = key;
          co_await keep_settings_true(state, serving, wanted, bound.error().code);
        } else {
          if (!first) {
            stop_listeners(current, clock, rebind_grace, graces);
            retired.push_back(std::move(current));
          }
          current = serve(state, std::move(*bound), wanted, shared, connections);
          serving = wanted;
        }
      }
    }
    if (key == current.key) refused_key.clear();

    co_await wait_for_change(state, *shared);
    if (shared->failed.exchange(false)) state->shutdown.cancel();
    std::erase_if(retired, [](const ListenerSet& set) { return set.running() == 0; });
  }

  stop_listeners(current, clock, stop_grace, graces);
  retired.push_back(std::move(current));
  co_await join(retired, *shared);
  co_await graces.join();
  state->shutdown.cancel();
  co_await join_https(state);
  co_await end_tasks(state, runner, background);
  co_return base::Result<void>();
}

}  // namespace korvel::server::startup
