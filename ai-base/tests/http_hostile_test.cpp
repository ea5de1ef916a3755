// The server core against peers that break the rules: malformed and oversized requests,
// slow or stalled ones, and more body bytes than memory allows.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_test_support.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/http/server.hpp"

namespace korvel::base::http {
namespace {

using namespace testing;
using beast_http::status;
using beast_http::verb;

// The exact body of an answer with status 400. The oversized header, answered with 431, is checked
// by its status and fields only.
constexpr std::string_view kInvalidRequest =
    R"({"error":{"code":"INVALID_REQUEST","message":"INVALID_REQUEST","type":"invalid_request_error"}})";

// Reads the body and answers with its size, or with the read's error code; GET /ignore
// answers without reading.
asio::awaitable<Response> body_size(Request& request) {
  // Leaves the body unread on purpose, so that tests can see what the server does with bytes no
  // handler asked for.
  if (request.path() == "/ignore") co_return Response(status::ok, "ignored");
  auto read = co_await request.read_body();
  if (!read) co_return Response(static_cast<status>(read.error().status), read.error().code);
  co_return Response(status::ok, std::to_string(request.body().size()));
}

// Builds the head alone. The caller adds the body, and may send fewer bytes than announced to
// leave the server waiting.
std::string post_head(std::uint64_t length, const std::string& target = "/") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// The caller writes the chunk lines itself, which lets a test send faulty sizes, line ends and
// trailers.
std::string chunked_head(const std::string& target = "/") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// Elapsed time since `start`.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A field of /proc/self/status in kB.
std::uint64_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that starts the same way. stoull skips
    // the blanks before the number and stops at the unit after it. A field that is not found gives
    // 0.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST(HttpHostileTest, MalformedRequestsAreAnsweredAndClosed) {
  TestServer server(body_size);
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two hosts, one empty", "GET / HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n", 400},
      {"request line", "GET /\r\nHost: x\r\n\r\n", 400},
      {"method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"field name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
      {"field value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", 400},
      {"content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"transfer coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       431},
      // Lines that can never end as they must: refused at once, not at the header deadline.
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"one bare line feed", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection for each case, because the server closes it after refusing the request.
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    // Waiting for the close first means that raw() holds the whole answer before it is parsed.
    ASSERT_TRUE(client.closed_within());
    beast_http::response_parser<beast_http::string_body> parser;
    // Without eager the parser would stop after the header, and is_done() would be false for an
    // answer with a body.
    parser.eager(true);
    boost::system::error_code error;
    parser.put(asio::buffer(client.raw()), error);
    ASSERT_FALSE(error) << client.raw();
    // The answer must be complete by its own framing; the parser is not told that the connection
    // ended.
    ASSERT_TRUE(parser.is_done()) << client.raw();
    const auto& response = parser.get();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response[beast_http::field::content_type], "application/json");
    EXPECT_FALSE(response.keep_alive());
    if (c.status == 400) {
      EXPECT_EQ(response.body(), kInvalidRequest);
    }
  }
  // The server goes on.
  Client after(server.port);
  // The request has no body, so the handler reports a size of 0.
  auto response = after.exchange(verb::get, "/");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body(), "0");
  // One host, and HTTP/1.0 without a transfer coding, are fine.
  Client old(server.port);
  // HTTP/1.0 without a keep-alive request: the server answers in the same version and closes, so
  // the raw bytes end with the body, the size 3.
  ASSERT_TRUE(old.send("POST / HTTP/1.0\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(old.closed_within());
  EXPECT_TRUE(old.raw().starts_with("HTTP/1.0 200 OK\r\n")) << old.raw();
  EXPECT_TRUE(old.raw().ends_with("\r\n\r\n3")) << old.raw();
}

// A chunked body whose trailer or chunk line passes what the parser keeps, whose chunk size
// is past any body, or whose lines end in a bare line feed fails the body read at once (well
// before the body deadline), ends that connection alone, and the server goes on.
TEST(HttpHostileTest, FaultyChunksFailTheirBodyAloneAtOnce) {
  TestServer server(body_size);
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
  };
  // Chunk sizes are hexadecimal. 2000001 is 33,554,433, one byte past the default limit of
  // 33,554,432, and a chunk of 1 followed by one of 2000000 passes it by one as well. 2^63-1 still
  // counts as a size and is merely too large (413), while 2^63 is refused as malformed (400).
  const std::vector<Case> cases = {
      {"small trailer", chunked_head() + "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", 200, "3"},
      {"trailer of 70 KiB",
       chunked_head() + "3\r\nabc\r\n0\r\nX-Sum: " + std::string(70000, 'a') + "\r\n\r\n", 413,
       "BODY_TOO_LARGE"},
      {"many trailer fields",
       chunked_head() + "3\r\nabc\r\n0\r\n" +
           [] {
             // No field here is long; it is their sum that is too much. The 2000 lines come to
             // 28,890 bytes.
             std::string fields;
             for (int i = 0; i < 2000; ++i)
               fields += "X-" + std::to_string(i) + ": value\r\n";
             return fields;
           }() +
           "\r\n",
       413, "BODY_TOO_LARGE"},
      {"chunk extension of 20 KiB",
       chunked_head() + "3;x=" + std::string(20000, 'a') + "\r\nabc\r\n0\r\n\r\n", 413,
       "BODY_TOO_LARGE"},
      {"chunk size not hex", chunked_head() + "zz\r\nabc\r\n0\r\n\r\n", 400, "INVALID_REQUEST"},
      {"chunk size too large", chunked_head() + "fffffffffffffffffff\r\nabc\r\n", 400,
       "INVALID_REQUEST"},
      {"chunk without its end", chunked_head() + "3\r\nabcX\r\n0\r\n\r\n", 400, "INVALID_REQUEST"},
      // Sizes announced on the chunk line are judged there, before any of the chunk comes.
      {"chunk size 2^64-1", chunked_head() + "ffffffffffffffff\r\nabc", 400, "INVALID_REQUEST"},
      {"chunk size 2^63", chunked_head() + "8000000000000000\r\n", 400, "INVALID_REQUEST"},
      {"chunk size 2^63-1", chunked_head() + "7fffffffffffffff\r\n", 413, "BODY_TOO_LARGE"},
      {"chunk one past the limit", chunked_head() + "2000001\r\n", 413, "BODY_TOO_LARGE"},
      {"chunks past the limit together", chunked_head() + "1\r\na\r\n2000000\r\n", 413,
       "BODY_TOO_LARGE"},
      {"chunk line ending in a bare line feed", chunked_head() + "3\nabc\n0\n\n", 400,
       "INVALID_REQUEST"},
      {"second chunk line ending in a bare line feed", chunked_head() + "3\r\nabc\r\n1\nd", 400,
       "INVALID_REQUEST"},
      {"trailer ending in a bare line feed", chunked_head() + "3\r\nabc\r\n0\r\nX: y\n\n", 400,
       "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port);
    ASSERT_TRUE(client.send(c.request));
    // Reads one answer instead of waiting for the close, because the accepted case leaves its
    // connection open.
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    if (c.status != 200) {
      EXPECT_TRUE(client.closed_within());
    }
  }
  Client after(server.port);
  auto response = after.exchange(verb::post, "/", "abcd");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body(), "4");
}

// Announcing a large body reserves nothing: a body is charged as its buffer grows with what
// arrives, never past twice that (or a first small buffer).
TEST(HttpHostileTest, AnnouncedLengthsHoldOnlyWhatArrives) {
  ServeOptions options;
  // 1 TiB is far above the 768 MiB that the 24 clients announce together, so no body is refused
  // and held() shows only what was charged.
  options.body_memory = std::make_shared<BodyMemory>(std::uint64_t{1} << 40);
  const auto memory = options.body_memory;
  TestServer server(body_size, options);
  constexpr std::uint64_t kClients = 24;
  const auto before = status_kb("VmSize");
  std::vector<std::unique_ptr<Client>> clients;
  for (std::uint64_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.port));
    // Each client announces a body of the default limit, 32 MiB, but sends three bytes of it.
    ASSERT_TRUE(clients.back()->send(post_head(kDefaultBodyLimit) + "abc"));
  }
  std::uint64_t arrived = 3;
  // Waits for the charge of 24 * 3 = 72 bytes, so the upper bound below is checked once each body
  // has begun to arrive.
  ASSERT_TRUE(eventually([&] { return memory->held() >= kClients * arrived; }));
  EXPECT_LE(memory->held(), kClients * 8192);
  // The steps bring each client to 100,000 and then 1,000,000 bytes. At the last one the charge
  // must lie between 24,000,000 and 48,000,000, which leaves room for a buffer that doubles.
  for (const std::uint64_t more : {99997, 900000}) {
    SCOPED_TRACE(more);
    for (auto& client : clients)
      ASSERT_TRUE(client->send(std::string(more, 'x')));
    arrived += more;
    EXPECT_TRUE(eventually([&] {
      const auto held = memory->held();
      return held >= kClients * arrived && held <= 2 * kClients * arrived;
    })) << memory->held();
  }
  // All clients connect from one address, so that peer's share must account for the whole charge.
  EXPECT_EQ(memory->held_by(asio::ip::make_address("127.0.0.1")), memory->held());
  const auto grown_mib = (status_kb("VmSize") - std::min(before, status_kb("VmSize"))) / 1024;
  // VmSize counts address space even where no page was touched, so it would show buffers reserved
  // at the announced size. The bound is a quarter of 768 MiB, that is 192 MiB.
  EXPECT_LT(grown_mib, kClients * kDefaultBodyLimit / 1048576 / 4);
  // Closes the connections in the middle of their bodies; what was charged for the unfinished ones
  // must be given back.
  clients.clear();
  EXPECT_TRUE(eventually([&] { return memory->held() == 0; }));
}

// A one-shot gate a handler waits on.
struct Gate {
  CancellationSource open;
};

// One peer holds at most its share of the body memory: past it that peer is refused while
// another peer's body is still admitted; only the bound of all refuses every peer.
TEST(HttpHostileTest, APeerPastItsShareIsRefusedAndOthersAreNot) {
  // Declared before the server, since the handler keeps a reference to it while requests are
  // waiting.
  Gate gate;
  ServeOptions options;
  options.body_limit = 1000;
  // A bound of 4000 gives each address a share of 1000, which is exactly one body of the limit.
  // One held request therefore fills a share, and four addresses fill the bound.
  options.body_memory = std::make_shared<BodyMemory>(4000);
  const auto memory = options.body_memory;
  ASSERT_EQ(memory->peer_share(), 1000u);
  TestServer server(
      [&gate](Request& request) -> asio::awaitable<Response> {
        if (request.path() == "/ignore") co_return Response(status::ok, "ignored");
        auto read = co_await request.read_body();
        if (!read) co_return Response(static_cast<status>(read.error().status), read.error().code);
        // Waits after the body was read, so that its bytes stay charged until the test opens the
        // gate.
        if (request.path() == "/hold") co_await gate.open.token().wait();
        co_return Response(status::ok, std::to_string(request.body().size()));
      },
      options);
  const auto local = asio::ip::make_address("127.0.0.1");

  // 127.0.0.1 takes its whole share.
  Client holder(server.port);
  ASSERT_TRUE(holder.send(post_head(1000, "/hold") + std::string(1000, 'a')));
  // The cases below depend on a full share, so they must not start until the charge is visible.
  ASSERT_TRUE(eventually([&] { return memory->held_by(local) == 1000; }));

  // A null `from` connects from the default address, the one whose share is full. Other loopback
  // addresses count as other peers on the same machine.
  struct Case {
    std::string name;
    const char* from;
    std::string request;
    std::string answer;  // status line and body
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"a small body of the peer at its share", nullptr, post_head(1) + "b", "503 SERVER_BUSY",
       false},
      {"its chunked body", nullptr, chunked_head() + "1\r\nb\r\n0\r\n\r\n", "503 SERVER_BUSY",
       false},
      // Refused before the peer is asked to send it.
      {"its body waiting to be asked for", nullptr,
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
       "503 SERVER_BUSY", false},
      // An unread body is drained, not kept: it is not charged.
      {"its unread body", nullptr, post_head(900, "/ignore") + std::string(900, 'd'), "200 ignored",
       true},
      {"another peer's body of the limit", "127.0.0.2", post_head(1000) + std::string(1000, 'e'),
       "200 1000", true},
      {"another peer's chunked body", "127.0.0.2",
       chunked_head() + "3e8\r\n" + std::string(1000, 'f') + "\r\n0\r\n\r\n", "200 1000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port, c.from);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send(c.request));
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(std::to_string(response->result_int()) + " " + response->body(), c.answer);
    if (c.stays_open) {
      // A second request proves that the connection is still usable. It has no body, so it works
      // for the peer at its share too.
      ASSERT_TRUE(client.exchange(verb::get, "/ignore").has_value());
    } else {
      EXPECT_TRUE(client.closed_within());
    }
    // Whatever the case charged must be gone before the next one starts, leaving only the 1000
    // bytes of the holder.
    EXPECT_TRUE(eventually([&] { return memory->held() == 1000; })) << memory->held();
  }

  // Three more peers at their shares fill the bound: then a fifth is refused too.
  std::vector<std::unique_ptr<Client>> holders;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    holders.push_back(std::make_unique<Client>(server.port, from));
    ASSERT_TRUE(holders.back()->send(post_head(1000, "/hold") + std::string(1000, 'g')));
  }
  // The first holder and these three make 4 * 1000 bytes, the whole bound.
  ASSERT_TRUE(eventually([&] { return memory->held() == 4000; }));
  {
    Client fifth(server.port, "127.0.0.5");
    // This peer holds nothing of its own, so a single byte can be refused only because of the
    // bound shared by all.
    auto response = fifth.exchange(verb::post, "/", "h");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body(), "SERVER_BUSY");
  }

  // Releases each waiting handler at once; their answers show that the held bodies were kept
  // whole.
  gate.open.cancel();
  std::vector<Client*> waiting = {&holder};
  for (auto& client : holders)
    waiting.push_back(client.get());
  for (auto* client : waiting) {
    auto held = client->receive();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->body(), "1000");
  }
  EXPECT_TRUE(eventually([&] { return memory->held() == 0; }));
  Client after(server.port);
  auto response = after.exchange(verb::post, "/", std::string(1000, 'i'));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body(), "1000");
}

// 400 ms for each limit, below the 500 ms pauses of the slow answers in AnswersHaveNoTimeLimit, so
// a limit wrongly applied to an answer would cut it there.
ServeOptions short_limits() {
  ServeOptions options;
  options.header_timeout = std::chrono::milliseconds(400);
  options.idle_timeout = std::chrono::milliseconds(400);
  options.body_timeout = std::chrono::milliseconds(400);
  return options;
}

TEST(HttpHostileTest, HeaderDeadlineCoversTheWholeHeader) {
  TestServer server(body_size, short_limits());
  {
    SCOPED_TRACE("silent");
    // Taken before connecting: the server cannot start its deadline earlier, so the lower bound
    // holds however slow the connect is.
    const auto start = std::chrono::steady_clock::now();
    Client client(server.port);
    EXPECT_TRUE(client.closed_within());
    EXPECT_GE(since(start), std::chrono::milliseconds(400));
  }
  {
    SCOPED_TRACE("one byte at a time");
    const auto start = std::chrono::steady_clock::now();
    Client client(server.port);
    // The header has no closing blank line. Its 4033 bytes at 20 ms each would take about 80 s, so
    // a deadline that restarted with each byte would show as a connection that stays open.
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(4000, 'a');
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; ++i) {
      if (!client.send(request.substr(i, 1))) break;
      // Serves as the pause between two bytes as well as the check for the close.
      closed = client.closed_within(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(closed || client.closed_within()) << "a trickling header was never cut";
    EXPECT_GE(since(start), std::chrono::milliseconds(400));
    // A header that runs out of time gets no answer, only the close.
    EXPECT_EQ(client.raw(), "");
  }
}

TEST(HttpHostileTest, IdleKeepAliveIsClosedAfterTheIdleTime) {
  ServeOptions options;
  options.header_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(1500);
  TestServer server(body_size, options);
  Client client(server.port);
  ASSERT_TRUE(client.exchange(verb::get, "/").has_value());
  // Waiting for the next request is not held to the header time.
  EXPECT_FALSE(client.closed_within(std::chrono::milliseconds(600)));
  const auto start = std::chrono::steady_clock::now();
  // The second request starts the idle time afresh: the 600 ms already spent waiting must not
  // shorten the 1500 ms measured from here.
  ASSERT_TRUE(client.exchange(verb::get, "/").has_value());
  EXPECT_TRUE(client.closed_within());
  EXPECT_GE(since(start), std::chrono::milliseconds(1500));
}

TEST(HttpHostileTest, StalledBodyIsCutAndAFlowingOneIsNot) {
  ServeOptions options;
  options.body_timeout = std::chrono::milliseconds(1000);
  TestServer server(body_size, options);
  {
    SCOPED_TRACE("stalled");
    Client client(server.port);
    const auto start = std::chrono::steady_clock::now();
    // Announces ten bytes and sends five, so the handler's read stays open until the body time
    // runs out.
    ASSERT_TRUE(client.send(post_head(10) + "abcde"));
    EXPECT_TRUE(client.closed_within());
    EXPECT_GE(since(start), std::chrono::milliseconds(1000));
  }
  {
    SCOPED_TRACE("flowing slower than the whole deadline");
    Client client(server.port);
    ASSERT_TRUE(client.send(post_head(12)));
    for (int i = 0; i < 12; ++i) {
      // Twelve pauses of 200 ms make 2.4 s, more than twice the body time, but no single gap comes
      // near 1000 ms. Only a limit that restarts with arriving bytes lets this body through.
      EXPECT_FALSE(client.closed_within(std::chrono::milliseconds(200)));
      ASSERT_TRUE(client.send("x"));
    }
    auto response = client.receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body(), "12");
  }
}

// The pace of a body read whole: its grace whatever its size, one second more per `rate` bytes
// arrived, never past what the clock can hold.
TEST(HttpHostileTest, BodyPaceGivesTheGraceAndASecondPerRate) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  // A fixed point instead of the current time, so the expected deadlines are exact.
  const auto start = steady_clock::time_point(std::chrono::hours(1));
  const BodyPace pace{.grace = seconds(10), .rate = 4096};
  struct Case {
    std::string name;
    BodyPace pace;
    steady_clock::time_point started;
    std::uint64_t received;
    steady_clock::time_point deadline;
  };
  // At 4096 bytes a second one byte earns 1,000,000,000 / 4096 = 244,140 ns, rounded down, and the
  // default limit of 33,554,432 bytes earns 8192 s. A rate of 0 means no deadline. Sums that the
  // clock cannot represent end at its maximum instead of wrapping into the past.
  const std::vector<Case> cases = {
      {"nothing yet", pace, start, 0, start + seconds(10)},
      {"one byte", pace, start, 1, start + seconds(10) + nanoseconds(244140)},
      {"one second's worth", pace, start, 4096, start + seconds(11)},
      {"a body of the limit", pace, start, kDefaultBodyLimit, start + seconds(10 + 8192)},
      {"no pace", {.grace = seconds(10), .rate = 0}, start, 5, steady_clock::time_point::max()},
      {"more than the clock holds",
       {.grace = seconds(10), .rate = 1},
       start,
       UINT64_MAX,
       steady_clock::time_point::max()},
      {"a start near the clock's end", pace, steady_clock::time_point::max() - seconds(5), 0,
       steady_clock::time_point::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pace.deadline(c.started, c.received), c.deadline);
  }
}

// A body read whole must keep its pace: a trickle is cut once it falls behind, though it never
// stalls for the body time, also when nobody reads it and it is drained; a body that keeps
// the pace is read, and one read piece by piece (its handler bounds its time) is not cut.
TEST(HttpHostileTest, ATrickleIsCutWhenItFallsBehindItsPace) {
  ServeOptions options;
  // Each byte earns 1 ms on top of the 600 ms. At one byte every 100 ms about six bytes have
  // arrived by then, so the trickle is due at roughly 606 ms, while its twelve bytes need 1.2 s.
  options.body_pace = {.grace = std::chrono::milliseconds(600), .rate = 1000};
  // Long enough that the stall limit plays no part, which leaves the pace as the only reason for a
  // cut.
  options.body_timeout = std::chrono::seconds(30);
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> {
        if (request.path() != "/pieces") co_return co_await body_size(request);
        std::uint64_t total = 0;
        for (;;) {
          auto piece = co_await request.read_body_piece();
          // A failed read and the end of the body both leave the loop. After a failure the total
          // would be too small, which the check of the answer would notice.
          if (!piece || !*piece) break;
          total += (*piece)->size();
        }
        co_return Response(status::ok, std::to_string(total));
      },
      options);
  struct Case {
    std::string name;
    std::string target;
    std::size_t length;
    std::size_t step;  // bytes sent every 100 ms
    bool cut;
  };
  const std::vector<Case> cases = {
      {"trickled, read whole", "/", 12, 1, true},
      {"trickled, unread", "/ignore", 12, 1, true},
      {"trickled, read piece by piece", "/pieces", 12, 1, false},
      {"at twelve times the pace", "/", 14400, 1200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(post_head(c.length, c.target)));
    std::size_t sent = 0;
    bool closed = false;
    while (sent < c.length && !closed) {
      // Waits up to 100 ms, and so sets the sending rate while it watches for the close.
      closed = client.closed_within(std::chrono::milliseconds(100));
      if (!closed && client.send(std::string(c.step, 'x'))) sent += c.step;
    }
    // Only the close is checked for a cut body, not the answer, because /ignore can answer before
    // its unread body has been drained.
    if (c.cut) {
      EXPECT_TRUE(closed || client.closed_within());
      EXPECT_LT(sent, c.length) << "the trickle was read to its end";
      EXPECT_GE(since(start), std::chrono::milliseconds(600));
    } else {
      EXPECT_FALSE(closed);
      // The answer must end with the full length, which shows that the handler received every
      // byte.
      EXPECT_TRUE(client.read_until("\r\n\r\n" + std::to_string(c.length))) << client.raw();
    }
  }
}

// What bytes earn moves the deadline on, but never more than the credit's cap past the
// latest bytes: a body that arrived at once banks a minute, not the hours of its size.
TEST(HttpHostileTest, BodyPaceCreditIsCappedPastTheLatestBytes) {
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  const auto start = steady_clock::time_point(std::chrono::hours(1));
  const auto never = steady_clock::time_point::max();
  const BodyPace pace{.grace = seconds(10), .rate = 4096, .most_credit = seconds(60)};
  struct Case {
    std::string name;
    BodyPace pace;
    steady_clock::time_point due;
    steady_clock::time_point now;
    std::uint64_t got;
    steady_clock::time_point credited;
  };
  // Credit is added to the due time, but the cap counts from now. 50 * 4096 bytes turn 10 s into
  // exactly 60 s, and 49 * 4096 give 59 s; 32 MiB would earn 8192 s and is held to 60 s. The case
  // with rate 1 names no cap and still expects 60 s, so it also fixes the default.
  const std::vector<Case> cases = {
      {"32 MiB at once", pace, start + seconds(10), start, 32 << 20, start + seconds(60)},
      {"a second's worth a second later", pace, start + seconds(10), start + seconds(1), 4096,
       start + seconds(11)},
      {"the cap exactly", pace, start + seconds(10), start, 50 * 4096, start + seconds(60)},
      {"below the cap", pace, start + seconds(10), start, 49 * 4096, start + seconds(59)},
      {"nothing new", pace, start + seconds(10), start + seconds(5), 0, start + seconds(10)},
      {"no pace", {.grace = seconds(10), .rate = 0}, never, start, 5, never},
      {"more than the clock holds",
       {.grace = seconds(10), .rate = 1},
       start,
       start,
       UINT64_MAX,
       start + seconds(60)},
      {"near the clock's end", pace, never - seconds(1), never - seconds(2), 4096, never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pace.credited(c.due, c.now, c.got), c.credited);
  }
}

// A body whose first part arrived at once is cut once the trickle after it has used up the
// capped credit, long before what its size would have earned.
TEST(HttpHostileTest, ATrickleAfterALargePartIsCutWithinTheCreditCap) {
  ServeOptions options;
  // The 100,000 bytes sent at once would earn 100 s but bank at most 1 s. Each later byte earns 1
  // ms while 200 ms pass, so the credit is used up after about five steps.
  options.body_pace = {.grace = std::chrono::milliseconds(600),
                       .rate = 1000,
                       .most_credit = std::chrono::seconds(1)};
  options.body_timeout = std::chrono::seconds(30);
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> { co_return co_await body_size(request); },
      options);
  constexpr std::size_t kAtOnce = 100000;  // 100 s of credit uncapped
  Client client(server.port);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send(post_head(kAtOnce + 100, "/")));
  ASSERT_TRUE(client.send(std::string(kAtOnce, 'x')));
  bool closed = false;
  // The 100 missing bytes need 100 steps, about 20 s, so the body cannot complete before the 10 s
  // allowed below.
  for (int step = 0; step < 100 && !closed; ++step) {
    closed = client.closed_within(std::chrono::milliseconds(200));
    if (!closed) client.send("x");
  }
  EXPECT_TRUE(closed) << "the trickle lived on its banked credit";
  EXPECT_LT(since(start), std::chrono::seconds(10));
}

// Answers take as long as they take: a slow handler and a slow stream pass every limit.
TEST(HttpHostileTest, AnswersHaveNoTimeLimit) {
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> {
        struct Slow final : StreamBody {
          int left = 3;
          asio::awaitable<std::optional<std::string>> next() override {
            // Three pieces, each after its pause, then the end: the stream takes 1.5 s in addition
            // to the 500 ms the handler itself waits.
            if (left-- == 0) co_return std::nullopt;
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(500));
            co_await timer.async_wait(asio::use_awaitable);
            co_return std::string("data: x\n\n");
          }
        };
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(500));
        co_await timer.async_wait(asio::use_awaitable);
        Response response(status::ok, "slow");
        // With a stream set, its pieces are the body of the answer and the text "slow" is not
        // sent.
        if (request.path() == "/stream") response.stream = std::make_unique<Slow>();
        co_return response;
      },
      short_limits());
  Client client(server.port);
  auto plain = client.exchange(verb::get, "/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->body(), "slow");
  // Uses the same connection, so it also shows that the slow answer before it left the connection
  // open.
  auto streamed = client.exchange(verb::get, "/stream");
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->body(), "data: x\n\ndata: x\n\ndata: x\n\n");
}

// The test variables of the real binary can lower a time limit, never raise it.
TEST(HttpHostileTest, EnvironmentOnlyLowersTheTimeLimits) {
  struct Case {
    const char* value;
    std::chrono::milliseconds header;
  };
  // The default is 30 s. Only a whole positive number below it takes effect: 2500 does, 30001 is
  // ignored, and so are zero, a negative number, trailing letters and a value too large to hold.
  const std::vector<Case> cases = {
      {nullptr, std::chrono::seconds(30)}, {"2500", std::chrono::milliseconds(2500)},
      {"30000", std::chrono::seconds(30)}, {"30001", std::chrono::seconds(30)},
      {"0", std::chrono::seconds(30)},     {"-5", std::chrono::seconds(30)},
      {"12abc", std::chrono::seconds(30)}, {"99999999999999999999999", std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("KORVEL_TEST_HEADER_TIMEOUT_MS", c.value, 1);
    } else {
      ::unsetenv("KORVEL_TEST_HEADER_TIMEOUT_MS");
    }
    // Called again for each case, since the variable has to be set before the options are built.
    const auto options = serve_options_from_environment();
    EXPECT_EQ(options.header_timeout, c.header);
    // The other limits keep their defaults, so the header variable touches nothing but the header
    // time.
    EXPECT_EQ(options.idle_timeout, std::chrono::seconds(60));
    EXPECT_EQ(options.body_timeout, std::chrono::seconds(30));
    EXPECT_EQ(options.body_pace.grace, std::chrono::seconds(10));
  }
  ::unsetenv("KORVEL_TEST_HEADER_TIMEOUT_MS");
  ::setenv("KORVEL_TEST_BODY_GRACE_MS", "2500", 1);
  // 2500 ms is below the default grace of 10 s and is taken; the 20,000 ms set next is above it
  // and leaves the 10 s in place.
  EXPECT_EQ(serve_options_from_environment().body_pace.grace, std::chrono::milliseconds(2500));
  ::setenv("KORVEL_TEST_BODY_GRACE_MS", "20000", 1);
  EXPECT_EQ(serve_options_from_environment().body_pace.grace, std::chrono::seconds(10));
  ::unsetenv("KORVEL_TEST_BODY_GRACE_MS");
}

}  // namespace
}  // namespace korvel::base::http
