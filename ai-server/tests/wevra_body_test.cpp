// The bounded read of a service answer: a body at its cap passes and one byte more fails as
// it arrives (the declared length is not believed), statuses outside 200..299 fail unread,
// and a body cut short fails as unavailable. The answers come from a scripted peer on
// loopback that writes raw bytes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "korvel/server/wevra/client.hpp"

namespace korvel::server::wevra {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts one connection, reads the request head, writes `answer` and closes.
class ScriptedPeer {
 public:
  // The acceptor listens from its construction on port 0, a free port the system picks, so a
  // client may connect before the thread reaches accept.
  explicit ScriptedPeer(std::string answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this, answer = std::move(answer)] {
          tcp::socket socket(io_);
          acceptor_.accept(socket);
          asio::streambuf head;
          // The calls below report into `error`, which is not looked at: the client may stop
          // reading early, and an exception leaving the thread would end the program.
          boost::system::error_code error;
          asio::read_until(socket, head, "\r\n\r\n", error);
          asio::write(socket, asio::buffer(answer), error);
          socket.shutdown(tcp::socket::shutdown_both, error);
        }) {}
  // The join waits for a thread that itself waits in accept, so a peer must be contacted once
  // before it goes out of scope.
  ~ScriptedPeer() { thread_.join(); }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/x";
  }

 private:
  // Members are initialised in this order, so io_ and acceptor_ exist before the thread that uses
  // them starts.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

base::Result<std::string> read_from(const std::string& answer, std::uint64_t cap) {
  ScriptedPeer peer(answer);
  auto client = base::http::Client::create().value();
  asio::io_context io;
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that lives until the run is over.
  auto read = [&]() -> asio::awaitable<base::Result<std::string>> {
    base::http::ClientRequest request;
    request.url = peer.url();
    auto stream = co_await client->stream(std::move(request));
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await read_limited_body(*stream, cap);
  };
  auto result = asio::co_spawn(io, read(), asio::use_future);
  io.run();
  return result.get();
}

// Chunk sizes are hexadecimal. 1000 bytes in pieces of 7 make 142 full chunks and one of 6; 1001
// bytes in pieces of 333 make three chunks of size 14d and one of 2, and a cap of 1000 is crossed
// inside that last one. `piece` must be above zero or the loop would not advance.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// `declared` is separate from the body so that the two can disagree: 10 declared for 1001 bytes
// ends the body after ten, and 100 declared for 3 leaves 97 bytes missing when the peer closes.
std::string sized(unsigned status, const std::string& body, std::size_t declared) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" + body;
}

TEST(WevraBody, ReadsWithinTheCapOnly) {
  const base::Error too_large{"WEVRA_RESPONSE_TOO_LARGE", 400};
  const base::Error unavailable{"WEVRA_UNAVAILABLE", 503};
  const std::string at_cap(1000, 'x');
  const std::string over = at_cap + "y";
  struct Case {
    const char* name;
    std::string answer;
    base::Result<std::string> expected;
  } cases[] = {
      {"at the cap", sized(200, at_cap, at_cap.size()), at_cap},
      {"at the cap in pieces", chunked(at_cap, 7), at_cap},
      {"empty", sized(204, "", 0), std::string()},
      {"a byte over", sized(200, over, over.size()), std::unexpected(too_large)},
      {"a byte over in pieces", chunked(over, 333), std::unexpected(too_large)},
      {"a byte over, declared short", sized(200, over, 10), std::string(over.substr(0, 10))},
      {"over, with no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over,
       std::unexpected(too_large)},
      {"cut short", sized(200, "abc", 100), std::unexpected(unavailable)},
      {"299 is a success", sized(299, "ok", 2), std::string("ok")},
      {"300", sized(300, "ok", 2), std::unexpected(unavailable)},
      {"302", sized(302, "", 0), std::unexpected(unavailable)},
      {"404", sized(404, "", 0), std::unexpected(unavailable)},
      {"500 with a body over the cap", sized(500, over, over.size()), std::unexpected(unavailable)},
      {"199", sized(199, "", 0), std::unexpected(unavailable)},
  };
  // The cap is 1000 in each row. The 500 row carries a body over it and still expects the
  // unavailable error, so the status decides before the size.
  for (const Case& c : cases)
    EXPECT_EQ(read_from(c.answer, at_cap.size()), c.expected) << c.name;
}

}  // namespace
}  // namespace korvel::server::wevra
