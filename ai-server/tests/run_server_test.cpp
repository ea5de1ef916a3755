// The server body in this process on a ManualClock: the settings poll, a refused listener
// move and the stop grace all wait on the clock, so the tests move time instead of sleeping
// and watch `sleepers()` to know the server has gone back to waiting.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/startup/run_server.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::startup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The server's own timings, as the tests expect them.
constexpr auto settings_poll = 500ms;
constexpr auto stop_grace = 2s;

// Waits for a state of the server that needs no more time on the clock to come, where that
// state is more than a number of sleepers (those are waited for on the clock itself) or the
// server's end (waited for on its outcome). The limit only ends a run that hangs.
bool eventually(const std::function<bool()>& reached) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sends `request` to 127.0.0.1:`port` and reads until the server closes: the answer's
// status line, or "refused" when nothing listens.
std::string exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return "refused";
  asio::write(socket, asio::buffer(request), error);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), error);
  return answer.substr(0, answer.find("\r\n"));
}

std::string health(std::uint16_t port) {
  return exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// A port below the range the system hands out for outgoing connections; it may be taken,
// which the start finds out and then tries another.
std::uint16_t candidate_port() {
  static std::mt19937 random{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32767)(random));
}

// What the server writes to standard error, kept while the test runs. Read it only while
// the server waits on the clock: `sleepers()` orders its writes before the read.
class ErrorCapture {
 public:
  ErrorCapture() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~ErrorCapture() { std::cerr.rdbuf(previous_); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::size_t count(const std::string& line) const {
    const std::string all = text_.str();
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
      ++n;
    return n;
  }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

class RunServer : public ::testing::Test {
 protected:
  // The background tasks (the resource sampler, the file cleanup, the idle job runner, the
  // TLS rounds, the update task and the capability refresh between their passes) wait on the
  // clock beside the server's poll until the stop.
  static constexpr std::size_t background = 6;

  // After a failure the server may still run: stop it, moving the clock past every grace.
  ~RunServer() override {
    if (threads.empty()) return;
    (*state)->shutdown.cancel();
    EXPECT_TRUE(eventually([&] {
      clock.advance(stop_grace);
      return ended_now();
    }));
    finish();
  }

  // Starts the server body on a port of its own and waits until it serves and polls.
  void start() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      temp = std::make_unique<korvel::testing::TempFolder>();
      auto storage = component_storage::prepare_storage_layout(data());
      ASSERT_TRUE(storage) << storage.error().code;
      auto built = state::build_app_state(std::move(*storage), clock);
      ASSERT_TRUE(built) << built.error().code;
      state.emplace(std::move(*built));
      port = candidate_port();
      (*state)->records.lock()->settings.port = port;

      io.emplace(4);
      std::promise<base::Result<void>> ended;
      outcome = ended.get_future();
      asio::co_spawn(asio::make_strand(*io), run_server(*state),
                     [this, ended = std::move(ended)](std::exception_ptr error,
                                                      base::Result<void> result) mutable {
                       if (error) result = base::fail("THREW");
                       ended.set_value(std::move(result));
                       io->stop();
                     });
      for (int i = 0; i < 4; ++i)
        threads.emplace_back([this] { io->run(); });
      ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 + background || ended_now(); }));
      if (!ended_now()) return;
      const auto result = finish();
      ASSERT_FALSE(result) << "ended at once";
      ASSERT_EQ(result.error().code, "PORT_UNAVAILABLE");
    }
    FAIL() << "no free port found";
  }

  bool ended_now() const { return outcome.wait_for(0s) == std::future_status::ready; }

  // Waits for the server body to end, joins its threads and runs what was already due (a
  // task whose wait was over): nothing may be left sleeping on the clock.
  base::Result<void> finish() {
    if (threads.empty()) return {};
    EXPECT_EQ(outcome.wait_for(60s), std::future_status::ready) << "the server does not end";
    for (auto& thread : threads)
      thread.join();
    threads.clear();
    // What blocking jobs still under way hand back, as the program's end waits for it.
    io->restart();
    do {
      EXPECT_TRUE(base::wait_for_blocking_jobs(10s)) << "a blocking job does not end";
    } while (io->poll() > 0);
    EXPECT_EQ(clock.sleepers(), 0u) << "a task still sleeps on the clock";
    state.reset();
    return outcome.get();
  }

  // Moves the clock by `step`, which wakes the poll, and waits until the server sleeps on
  // the clock `sleepers` times again.
  void advance(std::chrono::steady_clock::duration step, std::size_t sleepers = 1 + background) {
    clock.advance(step);
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers)) << clock.sleepers() << " sleepers";
  }

  fs::path data() const { return temp->path() / "data"; }

  ErrorCapture errors;  // restored only after the server's threads are gone
  std::unique_ptr<korvel::testing::TempFolder> temp;
  // Before the clock: a clock that goes with sleepers left hands them to the context.
  std::optional<asio::io_context> io;
  base::ManualClock clock{std::chrono::system_clock::time_point(1'800'000'000s)};
  std::optional<state::AppState> state;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  std::future<base::Result<void>> outcome;
};

// A port change is tried at the next poll and not before; once refused it is not tried
// again at every later poll, and the server stays where it was.
TEST_F(RunServer, RefusedPortChangeIsTriedOnceAtThePoll) {
  ASSERT_NO_FATAL_FAILURE(start());
  asio::io_context holder_io;
  tcp::acceptor holder(holder_io, {asio::ip::make_address("127.0.0.1"), 0});
  (*state)->records.lock()->settings.port = holder.local_endpoint().port();

  clock.advance(settings_poll - 1ms);
  EXPECT_EQ(clock.sleepers(), 1 + background);
  EXPECT_EQ(errors.count("PORT_UNAVAILABLE\n"), 0u);
  ASSERT_NO_FATAL_FAILURE(advance(1ms));
  EXPECT_EQ(errors.count("PORT_UNAVAILABLE\n"), 1u);
  EXPECT_EQ(health(port), "HTTP/1.1 200 OK");

  for (int poll = 0; poll < 4; ++poll)
    ASSERT_NO_FATAL_FAILURE(advance(settings_poll));
  EXPECT_EQ(errors.count("PORT_UNAVAILABLE\n"), 1u);
  EXPECT_EQ(health(port), "HTTP/1.1 200 OK");

  // Idle, the server stops without waiting for its grace.
  (*state)->shutdown.cancel();
  const auto result = finish();
  EXPECT_TRUE(result) << result.error().code;
}

// A request still being handled when the stop comes keeps the server for the grace on the
// clock, and not a moment longer: then its connection is closed.
TEST_F(RunServer, StopWaitsForTheGraceOnTheClockThenClosesWhatIsLeft) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string settings_body = [&] {
    const std::string request =
        "GET /api/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::io_context probe;
    tcp::socket socket(probe);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ignored;
    asio::read(socket, asio::dynamic_buffer(answer), ignored);
    return answer.substr(answer.find("\r\n\r\n") + 4);
  }();
  ASSERT_TRUE(settings_body.starts_with("{")) << settings_body;

  // The save waits on the clock for the network configuration lock that this test holds.
  fs::create_directories((data() / network::configuration_lock_file).parent_path());
  korvel::testing::write_file(data() / network::configuration_lock_file, "");
  auto lock = network::lock_network_configuration(data());
  ASSERT_TRUE(lock && lock->has_value());
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(client,
              asio::buffer("PUT /api/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(settings_body.size()) + "\r\n\r\n" + settings_body));
  ASSERT_TRUE(clock.wait_for_sleepers(2 + background)) << "the save does not wait";

  // The poll gives way to the grace and the background tasks end: two sleepers once nothing accepts
  // any more.
  (*state)->shutdown.cancel();
  ASSERT_TRUE(eventually([&] { return health(port) == "refused" && clock.sleepers() == 2; }));
  ASSERT_NO_FATAL_FAILURE(advance(stop_grace - 1ms, 2));
  EXPECT_FALSE(ended_now());
  client.non_blocking(true);
  char byte;
  boost::system::error_code open;
  client.read_some(asio::buffer(&byte, 1), open);
  EXPECT_EQ(open, asio::error::would_block) << "the connection ended within the grace";

  clock.advance(1ms);
  const auto result = finish();
  EXPECT_TRUE(result) << result.error().code;
  client.non_blocking(false);
  boost::system::error_code closed;
  std::string rest;
  asio::read(client, asio::dynamic_buffer(rest), closed);
  EXPECT_TRUE(closed == asio::error::eof || closed == asio::error::connection_reset) << closed;
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace korvel::server::startup
