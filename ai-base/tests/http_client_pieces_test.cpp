// How a streamed body's bytes are handed out: the chunks that arrived together come as one
// piece, a chunk still on its way holds back none of those before it, and a fault past good
// chunks is reported after them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "http_client_test_support.hpp"
#include "http_test_support.hpp"
#include "korvel/base/http/client.hpp"

namespace korvel::base::http {
namespace {

using testing::tcp;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace client_testing;

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A peer for one request that writes `first`, then, once the client has taken its first
// piece, `rest`, and closes.
class TwoStepPeer {
 public:
  TwoStepPeer(std::string first, std::string rest)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    serving_ = std::thread([this, first = std::move(first), rest = std::move(rest)] {
      boost::system::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error) return;
      std::string request(4096, '\0');
      socket.read_some(asio::buffer(request), error);
      asio::write(socket, asio::buffer(first), error);
      // The limit only ends a client that never takes its piece.
      if (took_first_.get_future().wait_for(10s) == std::future_status::ready)
        asio::write(socket, asio::buffer(rest), error);
      socket.shutdown(tcp::socket::shutdown_both, error);
    });
  }

  ~TwoStepPeer() {
    took_first();
    serving_.join();
  }

  void took_first() {
    std::call_once(once_, [this] { took_first_.set_value(); });
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<void> took_first_;
  std::once_flag once_;
  std::thread serving_;
};

// The pieces of the body in order, then "end" or the error code.
asio::awaitable<std::vector<std::string>> pieces(std::shared_ptr<http::Client> client,
                                                 TwoStepPeer& peer) {
  std::vector<std::string> seen;
  auto stream = co_await client->stream(with_timeout(make_request(peer.url()), 20s));
  if (!stream) co_return std::vector<std::string>{stream.error().code};
  for (;;) {
    auto piece = co_await stream->next();
    peer.took_first();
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
    TwoStepPeer peer(std::string(kHead) + c.first, c.rest);
    EXPECT_EQ(run_client(pieces(make_client(), peer)), c.expected);
  }
}

}  // namespace
}  // namespace korvel::base::http
