// How a streamed body's bytes are handed out: the chunks that arrived together come as one
// piece, a chunk still on its way holds back none of those before it, and a fault past good
// chunks is reported after them; a reader that held its wake-ups between reads still gets
// each piece as it comes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http_client_test_support.hpp"
#include "http_test_support.hpp"
#include "korvel/base/async/context_pool.hpp"
#include "korvel/base/http/client.hpp"

namespace korvel::base::http {
namespace {

using testing::tcp;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace client_testing;

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A peer for one request that writes its steps in turn, each after the client has taken one
// more piece (the first at once), and closes after the last.
class StepPeer {
 public:
  explicit StepPeer(std::vector<std::string> steps)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    serving_ = std::thread([this, steps = std::move(steps)] {
      boost::system::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error) return;
      std::string request(4096, '\0');
      socket.read_some(asio::buffer(request), error);
      for (std::size_t k = 0; k < steps.size(); ++k) {
        // The limit only ends a client that never takes its piece.
        std::unique_lock lock(mutex_);
        if (!taken_changed_.wait_for(lock, 10s, [&] { return taken_ >= k; })) break;
        lock.unlock();
        asio::write(socket, asio::buffer(steps[k]), error);
      }
      socket.shutdown(tcp::socket::shutdown_both, error);
    });
  }

  ~StepPeer() {
    {
      std::lock_guard lock(mutex_);
      taken_ = static_cast<std::size_t>(-1) / 2;
    }
    taken_changed_.notify_all();
    serving_.join();
  }

  void took_piece() {
    {
      std::lock_guard lock(mutex_);
      ++taken_;
    }
    taken_changed_.notify_all();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable taken_changed_;
  std::size_t taken_ = 0;
  std::thread serving_;
};

// The pieces of the body in order, then "end" or the error code; with `hold`, each read after
// the first is preceded by hold_wakeups, as a reader that pauses between reads does.
asio::awaitable<std::vector<std::string>> pieces(std::shared_ptr<http::Client> client,
                                                 StepPeer& peer, bool hold = false) {
  std::vector<std::string> seen;
  auto stream = co_await client->stream(with_timeout(make_request(peer.url()), 5s));
  if (!stream) co_return std::vector<std::string>{stream.error().code};
  for (;;) {
    if (hold && !seen.empty()) stream->hold_wakeups();
    auto piece = co_await stream->next();
    peer.took_piece();
    if (!piece) {
      seen.push_back(piece.error().code);
      break;
    }
    if (!*piece) {
      seen.push_back("end");
      break;
    }
    seen.push_back(**piece);
  }
  co_return seen;
}

TEST(HttpClientPiecesTest, ChunksThatArriveTogetherComeTogether) {
  struct Case {
    std::string name;
    std::string first;  // after the head
    std::string rest;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"whole chunks",
       "3\r\none\r\n3\r\ntwo\r\n",
       "5\r\nthree\r\n0\r\n\r\n",
       {"onetwo", "three", "end"}},
      // The end of a chunk, or the head of the next, still on its way.
      {"without the closing line break",
       "3\r\none\r\n3\r\ntwo",
       "\r\n5\r\nthree\r\n0\r\n\r\n",
       {"onetwo", "three", "end"}},
      {"with half a chunk head",
       "3\r\none\r\n3\r\ntwo\r\n5",
       "\r\nthree\r\n0\r\n\r\n",
       {"onetwo", "three", "end"}},
      {"with half a chunk", "3\r\none\r\n5\r\nthr", "ee\r\n0\r\n\r\n", {"onethr", "ee", "end"}},
      {"a fault after good chunks",
       "3\r\none\r\n3\r\ntwo\r\nzz\r\n",
       "",
       {"onetwo", "INVALID_RESPONSE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepPeer peer({std::string(kHead) + c.first, c.rest});
    EXPECT_EQ(run_client(pieces(make_client(), peer)), c.expected);
  }
}

// A reader that held its wake-ups still gets each small piece as it comes: the hold is lifted
// before the read that then waits for it, and the peer keeps the connection open meanwhile.
TEST(HttpClientPiecesTest, AHeldReadStillTakesASmallPieceAtOnce) {
  StepPeer peer({std::string(kHead) + "3\r\none\r\n", "3\r\ntwo\r\n", "1\r\n!\r\n", "0\r\n\r\n"});
  EXPECT_EQ(run_client(pieces(make_client(), peer, true)),
            (std::vector<std::string>{"one", "two", "!", "end"}));
}

// A reader on a context of a pool, as the server reads an engine's stream: the steps then run
// in place on its thread, with the same pieces, faults and holds as anywhere; and a read that
// loses a race is cancelled at once, not when the peer sends more or the deadline passes.
TEST(HttpClientPiecesTest, AReaderOnAPoolContextReadsInPlace) {
  using namespace asio::experimental::awaitable_operators;
  auto pool = ContextPool::start(1);
  ASSERT_TRUE(pool.has_value());
  const auto executor = (*pool)->next();
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    bool hold;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"pieces",
       {std::string(kHead) + "3\r\none\r\n", "3\r\ntwo\r\n0\r\n\r\n"},
       false,
       {"one", "two", "end"}},
      {"held",
       {std::string(kHead) + "3\r\none\r\n", "1\r\n!\r\n", "0\r\n\r\n"},
       true,
       {"one", "!", "end"}},
      {"a fault", {std::string(kHead) + "3\r\none\r\nzz\r\n"}, false, {"one", "INVALID_RESPONSE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepPeer peer(c.steps);
    auto got = asio::co_spawn(executor, pieces(make_client(), peer, c.hold), asio::use_future);
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.expected);
  }

  StepPeer silent({std::string(kHead) + "3\r\none\r\n", "0\r\n\r\n"});
  auto client = make_client();
  auto racing = [&]() -> asio::awaitable<std::size_t> {
    auto stream = co_await client->stream(with_timeout(make_request(silent.url()), 5s));
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return 9;
    auto first = co_await stream->next();
    EXPECT_EQ(first.value_or(std::nullopt), "one");
    // The peer sends nothing more until this piece is taken.
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto won = co_await (stream->next() || timer.async_wait(asio::use_awaitable));
    co_return won.index();
  };
  const auto started = std::chrono::steady_clock::now();
  auto raced = asio::co_spawn(executor, racing(), asio::use_future);
  ASSERT_EQ(raced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1u) << "the timer wins the race";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the read was not cancelled";
  silent.took_piece();
  (*pool)->stop();
}

}  // namespace
}  // namespace korvel::base::http
