// Answer header fields that a request names as droppable: left out when their value holds a
// control byte, while every other fault of the head still refuses the answer whole.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "http_client_test_support.hpp"
#include "http_test_support.hpp"
#include "korvel/base/http/client.hpp"

namespace korvel::base::http {
namespace {

using testing::tcp;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace client_testing;

// A peer for one request that answers with `answer` as written and closes.
class RawPeer {
 public:
  explicit RawPeer(std::string answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    serving_ = std::thread([this, answer = std::move(answer)] {
      boost::system::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error) return;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", error);
      asio::write(socket, asio::buffer(answer), error);
      socket.shutdown(tcp::socket::shutdown_both, error);
    });
  }
  ~RawPeer() { serving_.join(); }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread serving_;
};

// "<status> <etag or -> <x-other or -> <body>", or the error code.
std::string answered(const std::string& head, bool droppable = true) {
  RawPeer peer(head + "Content-Length: 4\r\n\r\nbody");
  auto request = with_timeout(make_request(peer.url()), 5s);
  if (droppable) request.droppable_fields = {"ETag"};
  const auto response = send(*make_client(), std::move(request));
  if (!response) return response.error().code;
  const auto field = [&](const char* name) {
    const auto found = response->headers.find(name);
    return found == response->headers.end() ? std::string("-") : std::string(found->value());
  };
  return std::to_string(response->status) + " " + field("etag") + " " + field("x-other") + " " +
         response->body;
}

TEST(HttpClientFieldsTest, AnUnusableDroppableFieldCostsTheFieldNotTheAnswer) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string name;
    std::string fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a tag as it should be", "ETag: \"a\tb\"\r\nX-Other: o\r\n", "200 \"a\tb\" o body"},
      {"a DEL in the tag", "ETag: \"a\x7f\"\r\nX-Other: o\r\n", "200 - o body"},
      {"a DEL in another spelling", "etag: \"a\x7f\"\r\n", "200 - - body"},
      {"a control byte in the tag", std::string("ETag: \"a\x01\"\r\nX-Other: o\r\n"),
       "200 - o body"},
      {"a DEL on a continuation line", "ETag: \"a\r\n \x7f\"\r\nX-Other: o\r\n", "200 - o body"},
      {"a byte past ASCII is no control byte", "ETag: \"a\x80\"\r\n", "200 \"a\x80\" - body"},
      // Still refused whole: the same byte elsewhere, and what breaks the framing.
      {"a DEL in another field", "ETag: \"a\"\r\nX-Other: \x7f\r\n", "INVALID_RESPONSE"},
      {"a lone line feed in the tag", "ETag: \"a\nX-Other: o\"\r\n", "INVALID_RESPONSE"},
      {"a lone carriage return in the tag", "ETag: \"a\r\x7f\"\r\n", "INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answered(status + c.fields), c.expected);
  }
  // Without the request naming it, the tag's DEL refuses the answer as before.
  EXPECT_EQ(answered(status + "ETag: \"a\x7f\"\r\n", false), "INVALID_RESPONSE");
  // A head cut short is still a closed connection, not an answer.
  RawPeer cut("HTTP/1.1 200 OK\r\nETag: \"a\x7f\"\r\n");
  auto request = with_timeout(make_request(cut.url()), 5s);
  request.droppable_fields = {"etag"};
  const auto response = send(*make_client(), std::move(request));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code, "CONNECTION_FAILED");
}

}  // namespace
}  // namespace korvel::base::http
