#include "korvel/server/startup/run_server.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/async/notifier.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/base/http/signals.hpp"
#include "korvel/server/startup/routes.hpp"

namespace korvel::server::startup {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto settings_poll = std::chrono::milliseconds(500);
constexpr auto rebind_grace = std::chrono::seconds(1);
constexpr auto stop_grace = std::chrono::seconds(2);
// How long a rebinding on the same port waits for the old sockets to let go of it.
constexpr auto release_wait = std::chrono::seconds(2);

struct Configuration {
  core::Access access = core::Access::local;
  std::uint16_t port = 0;

  std::string key() const {
    return std::string(access == core::Access::local ? "Local" : "Network") + ":" +
           std::to_string(port);
  }
};

// The serving listeners of one configuration; the tasks report their end through `ended`.
struct ListenerSet {
  std::string key;
  std::vector<std::shared_ptr<base::http::ListenerHandle>> handles;
  std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
};

struct Shared {
  base::Notifier ended;             // a listener task ended
  std::atomic<bool> failed{false};  // ...with an error
};

std::vector<asio::ip::address> addresses_for(core::Access access) {
  if (access == core::Access::local) {
    return {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
  }
  return {asio::ip::make_address("0.0.0.0"), asio::ip::make_address("::")};
}

// The bound sockets of a configuration, or the code of why they cannot be had.
asio::awaitable<base::Result<std::vector<asio::ip::tcp::acceptor>>> bind_configuration(
    const Configuration& configuration, Clock::time_point retry_until) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  std::vector<asio::ip::tcp::acceptor> bound;
  const auto addresses = addresses_for(configuration.access);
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
          Clock::now() < retry_until) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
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

void stop_listeners(ListenerSet& set, Clock::duration grace) {
  for (auto& handle : set.handles)
    handle->request_graceful_shutdown(grace);
}

ListenerSet serve(const state::AppState& state, std::vector<asio::ip::tcp::acceptor> sockets,
                  const Configuration& configuration, const std::shared_ptr<Shared>& shared) {
  ListenerSet set;
  set.key = configuration.key();
  for (auto& socket : sockets) {
    auto handle = std::make_shared<base::http::ListenerHandle>();
    set.handles.push_back(handle);
    const auto executor = socket.get_executor();
    auto task = base::http::serve_loop(std::move(socket), build_router(state), handle);
    set.running->fetch_add(1);
    asio::co_spawn(
        executor, std::move(task),
        [shared, running = set.running](std::exception_ptr error, base::Result<void> result) {
          if (error || !result) shared->failed = true;
          running->fetch_sub(1);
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
  asio::steady_timer timer(co_await asio::this_coro::executor, settings_poll);
  const auto token = state->shutdown.token();
  auto stop = token.wait();
  auto poll = timer.async_wait(asio::use_awaitable);
  auto ended = shared.ended.wait();
  co_await (std::move(stop) || std::move(poll) || std::move(ended));
}

// Waits until every listener task of the sets has ended.
asio::awaitable<void> join(const std::vector<ListenerSet>& sets, Shared& shared) {
  const auto running = [&] {
    std::size_t count = 0;
    for (const auto& set : sets)
      count += set.running->load();
    return count;
  };
  while (running() > 0)
    co_await shared.ended.wait();
}

}  // namespace

asio::awaitable<base::Result<void>> run_server(state::AppState state) {
  const auto executor = co_await asio::this_coro::executor;

  // An unreadable HTTPS state ends the server before it serves anything.
  KORVEL_CO_TRY(state->tls_state.current());

  asio::co_spawn(executor, base::http::shutdown_signal_task(state->shutdown), asio::detached);

  auto shared = std::make_shared<Shared>();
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
        stop_listeners(current, rebind_grace);
        retired.push_back(std::move(current));
        current = {};
        auto bound = co_await bind_configuration(wanted, Clock::now() + release_wait);
        if (bound) {
          current = serve(state, std::move(*bound), wanted, shared);
          serving = wanted;
        } else {
          std::cerr << bound.error().code << '\n' << std::flush;
          refused_key = key;
          auto old = co_await bind_configuration(serving, Clock::now() + release_wait);
          if (!old) {
            state->shutdown.cancel();
            co_await join(retired, *shared);
            co_return std::unexpected(old.error());
          }
          current = serve(state, std::move(*old), serving, shared);
        }
      } else {
        auto bound = co_await bind_configuration(wanted, Clock::now());
        if (!bound) {
          if (first) co_return std::unexpected(bound.error());
          std::cerr << bound.error().code << '\n' << std::flush;
          refused_key = key;
        } else {
          if (!first) {
            stop_listeners(current, rebind_grace);
            retired.push_back(std::move(current));
          }
          current = serve(state, std::move(*bound), wanted, shared);
          serving = wanted;
        }
      }
    }
    if (key == current.key) refused_key.clear();

    co_await wait_for_change(state, *shared);
    if (shared->failed.exchange(false)) state->shutdown.cancel();
    std::erase_if(retired, [](const ListenerSet& set) { return set.running->load() == 0; });
  }

  stop_listeners(current, stop_grace);
  retired.push_back(std::move(current));
  co_await join(retired, *shared);
  co_return base::Result<void>();
}

}  // namespace korvel::server::startup
