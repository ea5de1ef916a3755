// Answers waiting for their readers: shared pieces sent without a copy per connection and
// counted once, and the bound that cuts the readers idle longest first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http_test_support.hpp"
#include "korvel/base/http/memory_pools.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/base/http/tls_server.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::base::http {
namespace {

using namespace testing;
using beast_http::status;
using beast_http::verb;

BodyPiece piece_of(std::size_t size, char fill) {
  return std::make_shared<const std::string>(size, fill);
}

// The writers that were cut, in the order they were.
struct Cuts {
  std::string order;
  std::function<void()> of(char name) {
    return [this, name] { order.push_back(name); };
  }
};

TEST(HttpAnswerMemoryTest, TheReaderIdleLongestIsCutFirstAndSharedPiecesCountOnce) {
  auto memory = std::make_shared<AnswerMemory>(100);
  Cuts cuts;
  AnswerMemory::Writer a(memory, cuts.of('a'));
  AnswerMemory::Writer b(memory, cuts.of('b'));
  AnswerMemory::Writer c(memory, cuts.of('c'));
  AnswerMemory::Writer d(memory, cuts.of('d'));

  EXPECT_TRUE(a.hold(40));
  EXPECT_TRUE(b.hold(40));
  EXPECT_EQ(memory->held(), 80u);
  // a's reader takes something: b's has now taken nothing for longest.
  a.taken();
  EXPECT_TRUE(c.hold(40));
  EXPECT_EQ(cuts.order, "b");
  EXPECT_EQ(memory->held(), 80u);
  EXPECT_TRUE(b.was_cut());
  EXPECT_FALSE(b.hold(1)) << "a writer once cut stays cut";
  // At the bound exactly is within it.
  EXPECT_TRUE(d.hold(20));
  EXPECT_EQ(memory->held(), 100u);
  EXPECT_EQ(cuts.order, "b");

  a.release();
  c.release();
  d.release();
  EXPECT_EQ(memory->held(), 0u);
  // One piece held by two writers counts once; it leaves the count with its last holder.
  const auto shared = piece_of(50, 's');
  const std::vector<BodyPiece> pieces{shared};
  EXPECT_TRUE(a.hold(5, pieces));
  EXPECT_TRUE(c.hold(5, pieces));
  EXPECT_EQ(memory->held(), 60u);
  a.release();
  EXPECT_EQ(memory->held(), 55u);
  EXPECT_TRUE(a.hold(0, pieces));
  EXPECT_EQ(memory->held(), 55u);
  // Making room for 60 more: c (idle longest) goes, but the piece stays with a; then a goes.
  EXPECT_TRUE(d.hold(60));
  EXPECT_EQ(cuts.order, "bca");
  EXPECT_EQ(memory->held(), 60u);
  EXPECT_EQ(shared.use_count(), 2) << "the cut writers let the piece go";

  // A newcomer too large for the bound alone is cut last, after every other.
  AnswerMemory::Writer e(memory, cuts.of('e'));
  EXPECT_FALSE(e.hold(101));
  EXPECT_EQ(cuts.order, "bcade");
  EXPECT_EQ(memory->held(), 0u);
}

// The resident memory of this process in KiB.
std::uint64_t resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A client that reads nothing until told to: an answer larger than what the system buffers
// for a connection (a few MiB) waits for it.
std::unique_ptr<Client> slow_client(std::uint16_t port) {
  return std::make_unique<Client>(port);
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// An answer of shared pieces carries the exact length and bytes; many connections sending it
// each hold the one piece, counted once, not a copy.
TEST(HttpAnswerMemoryTest, SharedPiecesAreSentWithoutACopyPerConnection) {
  ServeOptions options;
  options.answer_memory = std::make_shared<AnswerMemory>(std::uint64_t{1} << 30);
  const auto memory = options.answer_memory;
  const auto large = piece_of(8 << 20, 'L');
  const auto small = piece_of(3, 's');
  TestServer server(
      [&](Request& request) -> asio::awaitable<Response> {
        if (request.path() == "/empty")
          co_return Response::of_pieces(status::ok, {piece_of(0, 'x')}, "text/plain");
        co_return Response::of_pieces(status::ok, {small, large, small}, "text/plain");
      },
      options);
  const std::size_t length = large->size() + 2 * small->size();

  constexpr std::size_t kReaders = 4;
  const auto before = resident_kb();
  std::vector<std::unique_ptr<Client>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers.push_back(slow_client(server.port));
    ASSERT_TRUE(readers.back()->send(get("/")));
  }
  // All four wait on their readers with the one large piece between them: counted once, and
  // no copy of it made the process grow.
  ASSERT_TRUE(eventually([&] { return memory->held() >= large->size(); }));
  // Besides the piece, each connection counts what it keeps of its own (well under 64 KiB).
  EXPECT_LT(memory->held(), large->size() + kReaders * 65536) << "counted more than once";
  EXPECT_LT(resident_kb() - std::min(before, resident_kb()), large->size() / 1024)
      << "a connection made a copy";
  for (auto& reader : readers) {
    auto response = reader->receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ((*response)[beast_http::field::content_length], std::to_string(length));
    ASSERT_EQ(response->body().size(), length);
    EXPECT_EQ(response->body(), "sss" + *large + "sss");
  }
  EXPECT_TRUE(eventually([&] { return memory->held() == 0; }));
  EXPECT_TRUE(eventually([&] { return large.use_count() == 1; }));

  Client client(server.port);
  auto head = client.exchange(verb::head, "/");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ((*head)[beast_http::field::content_length], std::to_string(length));
  EXPECT_TRUE(head->body().empty());
  auto empty = client.exchange(verb::get, "/empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)[beast_http::field::content_length], "0");
  EXPECT_TRUE(empty->body().empty());
  // The connection goes on after both.
  EXPECT_TRUE(client.exchange(verb::get, "/").has_value());
}

// Past the bound on answers waiting for readers, the connection whose reader has taken
// nothing for longest is cut; a reader that takes, and the newcomer, are answered whole.
TEST(HttpAnswerMemoryTest, TheSlowestReaderIsCutFirst) {
  constexpr std::size_t kAnswer = 8 << 20;
  // The newcomer's answer is larger, so that its hold can be told from the others'.
  constexpr std::size_t kLarger = kAnswer + (1 << 20);
  ServeOptions options;
  options.answer_memory = std::make_shared<AnswerMemory>(2 * kAnswer + kAnswer / 2);
  const auto memory = options.answer_memory;
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> {
        const auto size = request.path() == "/larger" ? kLarger : kAnswer;
        co_return Response(status::ok, std::string(size, 'a'), "text/plain");
      },
      options);

  auto idle = slow_client(server.port);
  ASSERT_TRUE(idle->send(get("/")));
  ASSERT_TRUE(eventually([&] { return memory->held() > kAnswer; }));
  auto taking = slow_client(server.port);
  ASSERT_TRUE(taking->send(get("/")));
  ASSERT_TRUE(eventually([&] { return memory->held() > 2 * kAnswer; }));
  // The second reader takes a part; the first never does.
  ASSERT_TRUE(taking->read_at_least(1 << 20));

  auto newcomer = slow_client(server.port);
  ASSERT_TRUE(newcomer->send(get("/larger")));
  // The newcomer holds its answer: room has been made.
  ASSERT_TRUE(eventually([&] { return memory->held() > kAnswer + kLarger; }));
  EXPECT_LT(memory->held(), 2 * kAnswer + kLarger);
  // The idle reader gets what the system had buffered, then the end.
  EXPECT_TRUE(idle->closed_within());
  EXPECT_LT(idle->raw().size(), kAnswer) << "the idle reader got its whole answer";
  for (const auto& [reader, size] : {std::pair{taking.get(), kAnswer}, {newcomer.get(), kLarger}}) {
    ASSERT_TRUE(reader->read_until("\r\n\r\n")) << reader->raw().size();
    const auto start = reader->raw().find("\r\n\r\n") + 4;
    EXPECT_TRUE(reader->read_at_least(start + size)) << reader->raw().size();
    EXPECT_EQ(reader->raw().find_first_not_of('a', start), std::string::npos);
    EXPECT_EQ(reader->raw().size() - start, size);
  }
  EXPECT_TRUE(eventually([&] { return memory->held() == 0; }));
}

// A self-signed certificate for "localhost", made by openssl in `folder`; none when it fails.
std::shared_ptr<const TlsContextHolder> tls_contexts(const korvel::testing::TempFolder& folder) {
  const auto key = folder / "key.pem";
  const auto cert = folder / "cert.pem";
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -keyout '" +
      key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return nullptr;
  auto context =
      make_tls_server_context(korvel::testing::read_file(cert), korvel::testing::read_file(key));
  if (!context) return nullptr;
  return std::make_shared<TlsContextHolder>(std::move(*context));
}

// A TLS client that checks nothing of the server; each call gives up after its deadline.
class TlsClient {
 public:
  explicit TlsClient(std::uint16_t port)
      : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
    boost::system::error_code error;
    stream_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) return;
    stream_.async_handshake(asio::ssl::stream_base::client,
                            [&](boost::system::error_code e) { error = e; });
    connected = run(10s) && !error;
  }

  bool send(const std::string& bytes) {
    bool ok = false;
    asio::async_write(stream_, asio::buffer(bytes),
                      [&](boost::system::error_code error, std::size_t) { ok = !error; });
    return run(10s) && ok;
  }

  // Reads as fast as the bytes come until `size` have arrived in all, or the connection ends.
  std::size_t read_up_to(std::size_t size) {
    while (raw.size() < size) {
      char chunk[65536];
      boost::system::error_code result;
      std::size_t got = 0;
      stream_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, std::size_t n) {
        result = e;
        got = n;
      });
      const bool in_time = run(10s);
      raw.append(chunk, got);
      if (!in_time || result) break;
    }
    return raw.size();
  }

  bool connected = false;
  std::string raw;

 private:
  bool run(std::chrono::milliseconds limit) {
    io_.restart();
    io_.run_for(limit);
    if (io_.stopped()) return true;
    boost::system::error_code ignored;
    stream_.next_layer().cancel(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ssl::stream<tcp::socket> stream_;
};

// A TLS answer is written a record per step whatever its reader does: what the socket under
// it takes tells a reader that keeps up from one that falls behind, as for a plain answer. A
// reader taking its answers as they come holds nothing of the bound and so pushes nobody out;
// one that reads nothing is counted.
TEST(HttpAnswerMemoryTest, ATlsReaderIsCountedByWhatItTakes) {
  korvel::testing::TempFolder folder;
  const auto contexts = tls_contexts(folder);
  ASSERT_NE(contexts, nullptr);
  constexpr std::size_t kAnswer = 1 << 20;
  constexpr std::size_t kUnread = 16 << 20;
  ServeOptions options;
  // Room for the unread answer, not for another answer beside it.
  options.answer_memory = std::make_shared<AnswerMemory>(kUnread + kAnswer / 2);
  const auto memory = options.answer_memory;
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> {
        const auto size = request.path() == "/unread" ? kUnread : kAnswer;
        co_return Response(status::ok, std::string(size, 'a'), "text/plain");
      },
      options, contexts);

  TlsClient idle(server.port);
  ASSERT_TRUE(idle.connected);
  ASSERT_TRUE(idle.send(get("/unread")));
  ASSERT_TRUE(eventually([&] { return memory->held() >= kUnread; })) << "not counted";

  TlsClient reader(server.port);
  ASSERT_TRUE(reader.connected);
  std::size_t end = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(reader.send(get("/")));
    const std::size_t begun = end;
    // The head's length is not known before it arrives: read past it, then to the body's end.
    reader.read_up_to(begun + kAnswer);
    const auto head_end = reader.raw.find("\r\n\r\n", begun);
    ASSERT_NE(head_end, std::string::npos) << "no answer";
    end = head_end + 4 + kAnswer;
    ASSERT_EQ(reader.read_up_to(end), end) << "the answer was cut";
    EXPECT_EQ(reader.raw.find_first_not_of('a', head_end + 4), std::string::npos);
  }
  EXPECT_GE(memory->held(), kUnread) << "the idle reader was cut to make room";

  idle.read_up_to(kUnread);
  const auto body = idle.raw.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(idle.read_up_to(body + 4 + kUnread), body + 4 + kUnread)
      << "the idle reader got only a part";
  EXPECT_TRUE(eventually([&] { return memory->held() == 0; }));
}

// A stream waiting for its reader holds more than the text of its chunk: the chunk's whole
// buffer, what the stream keeps ready behind it, the connection's own. All of it is counted,
// so that the bound bounds what the process really holds for readers that take nothing.
TEST(HttpAnswerMemoryTest, AWaitingStreamCountsAllItHolds) {
  constexpr std::size_t kText = 65536;
  constexpr std::size_t kBuffer = 2 * kText;  // what a chunk's string may have room for
  constexpr std::size_t kReady = kText;       // what the stream keeps for its next chunk
  constexpr std::size_t kStreams = 16;
  ServeOptions options;
  options.answer_memory = std::make_shared<AnswerMemory>(2 << 20);
  const auto memory = options.answer_memory;
  std::atomic<int> live{0};
  struct Endless final : StreamBody {
    explicit Endless(std::atomic<int>& count) : live(count) { ++live; }
    ~Endless() override { --live; }
    asio::awaitable<std::optional<std::string>> next() override {
      std::string chunk;
      chunk.reserve(kBuffer);
      chunk.assign(kText, 'e');
      co_return chunk;
    }
    std::uint64_t waiting_bytes() const override { return kReady; }
    std::atomic<int>& live;
  };
  TestServer server(
      [&](Request&) -> asio::awaitable<Response> {
        Response response(status::ok);
        response.stream = std::make_unique<Endless>(live);
        co_return response;
      },
      options);

  std::vector<std::unique_ptr<Client>> readers;
  for (std::size_t i = 0; i < kStreams; ++i) {
    readers.push_back(slow_client(server.port));
    ASSERT_TRUE(readers.back()->send(get("/")));
  }
  ASSERT_TRUE(eventually([&] { return live.load() == 0 || memory->held() > 0; }));
  // Every stream still open holds at least its buffer and what it keeps ready; those past
  // the bound are cut.
  EXPECT_TRUE(eventually([&] {
    return static_cast<std::uint64_t>(live.load()) * (kBuffer + kReady) <= memory->bound();
  })) << live.load()
      << " streams wait, holding more than the bound";
  EXPECT_LE(memory->held(), memory->bound());
  readers.clear();
  EXPECT_TRUE(eventually([&] { return live.load() == 0 && memory->held() == 0; }));
}

// The bytes the heap of this process gives out now.
std::uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// What a connection keeps of its own while its reader takes nothing (its tasks, the request,
// the answer's head and stream) is what the bound counts for it: with small chunks that is
// most of what many such connections hold, and a bound that counted less would let the
// process hold more than it allows.
TEST(HttpAnswerMemoryTest, AWaitingConnectionIsCountedForAllItKeeps) {
  constexpr std::size_t kChunk = 1024;
  constexpr std::size_t kStreams = 128;
  ServeOptions options;
  options.answer_memory = std::make_shared<AnswerMemory>(std::uint64_t{1} << 30);
  const auto memory = options.answer_memory;
  struct Endless final : StreamBody {
    asio::awaitable<std::optional<std::string>> next() override {
      co_return std::string(kChunk, 'e');
    }
  };
  TestServer server(
      [&](Request&) -> asio::awaitable<Response> {
        Response response(status::ok);
        response.stream = std::make_unique<Endless>();
        co_return response;
      },
      options);
  // Once served, so that what the server's threads keep for good is there before counting.
  {
    Client first(server.port);
    ASSERT_TRUE(first.send(get("/")));
    ASSERT_TRUE(first.read_at_least(1 << 20));
  }
  ASSERT_TRUE(eventually([&] { return memory->held() == 0; }));

  const auto before = heap_in_use();
  std::vector<std::unique_ptr<Client>> readers;
  const auto connect = [&] {
    auto reader = std::make_unique<Client>(server.port, nullptr, 16384);
    ASSERT_TRUE(reader->connected);
    ASSERT_TRUE(reader->send(get("/")));
    readers.push_back(std::move(reader));
  };
  // What one waiting stream counts; the same for each, so all wait once the count is theirs.
  connect();
  std::uint64_t each = 0;
  ASSERT_TRUE(eventually([&] { return (each = memory->held()) > 0; }));
  for (std::size_t i = 1; i < kStreams; ++i)
    connect();
  ASSERT_TRUE(eventually([&] { return memory->held() == kStreams * each; }, 20000ms))
      << memory->held() << " held, " << kStreams * each << " awaited";
  const auto grown = heap_in_use() - std::min(before, heap_in_use());
  const auto counted = memory->held();
  // Room for what the test's own clients and the system's threads allocate meanwhile.
  constexpr std::uint64_t kNoise = 256 << 10;
  EXPECT_LE(grown, counted + kNoise)
      << "the heap grew by " << grown / kStreams << " bytes a waiting connection, the bound counts "
      << counted / kStreams;
  // Counting far more than there is would cut readers long before the memory is short.
  EXPECT_LE(counted, 2 * grown + kNoise)
      << "the bound counts " << counted / kStreams
      << " bytes a waiting connection, the heap grew by " << grown / kStreams;
  readers.clear();
  EXPECT_TRUE(eventually([&] { return memory->held() == 0; }));
}

// Before its answer begins, a connection keeps the buffer its header was read into while the
// handler runs: many requests arriving together each hold that much, counted nowhere.
TEST(HttpAnswerMemoryTest, AConnectionWaitingForItsHandlerHoldsAHeaderSizedBuffer) {
  constexpr std::size_t kRequests = 128;
  std::atomic<bool> answer{false};
  std::atomic<std::size_t> waiting{0};
  TestServer server([&](Request&) -> asio::awaitable<Response> {
    ++waiting;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!answer) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Response(status::ok, "done", "text/plain");
  });
  {
    Client first(server.port);
    answer = true;
    ASSERT_TRUE(first.exchange(verb::get, "/").has_value());
    answer = false;
  }
  waiting = 0;

  const auto before = heap_in_use();
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(clients.back()->send(get("/")));
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == kRequests; }));
  const auto each = (heap_in_use() - std::min(before, heap_in_use())) / kRequests;
  // The header's limit and the connection's own, not a 64 KiB read buffer besides.
  EXPECT_LT(each, 48u << 10) << "a connection waiting for its handler holds " << each << " bytes";
  answer = true;
  for (auto& client : clients) {
    const auto response = client->receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body(), "done");
  }
}

}  // namespace
}  // namespace korvel::base::http
