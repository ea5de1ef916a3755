// The resumable component download against a scripted peer on loopback that writes raw
// answers: what each answer does to the partial file (resumed, restarted, kept, refused),
// the codes of both variants, entries at the partial file's path that are not followed, and
// cancellation and shutdown between two chunks. Chunk boundaries that matter are made by the
// peer, which waits until the download has written what it sent before sending more.
#include "korvel/server/installation/download.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "korvel/base/unique_fd.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::installation {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint64_t expected_size = 1000;
constexpr std::uint64_t offer_base = 5000;
const char* const operation_id = "op-1";

// The complete file: bytes that differ from one position to the next.
std::string whole_file(std::size_t size = expected_size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Blocks until `file` holds at least `size` bytes, woken by the folder's change events.
void wait_for_size(const fs::path& file, std::uintmax_t size) {
  base::UniqueFd events(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(events);
  ASSERT_GE(::inotify_add_watch(events.get(), file.parent_path().c_str(),
                                IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE),
            0);
  for (;;) {
    std::error_code error;
    if (const auto held = fs::file_size(file, error); !error && held >= size) return;
    pollfd wait{events.get(), POLLIN, 0};
    // The limit only ends a test that would hang.
    ASSERT_EQ(::poll(&wait, 1, 60'000), 1) << "the download never wrote " << size << " bytes";
    char buffer[4096];
    ASSERT_GT(::read(events.get(), buffer, sizeof buffer), 0);
  }
}

// One scripted answer: `head` (status line and headers, with the blank line), then `body`
// in two writes split at `pause_at`, `between` running in between; with `hold` the
// connection then stays open, writing nothing, until the client closes it.
struct Answer {
  std::string head;
  std::string body;
  std::size_t pause_at = std::string::npos;
  std::function<void()> between;
  bool hold = false;
  // Runs once the request's head has arrived, before anything is sent.
  std::function<void()> on_request;
};

std::string head(unsigned status, std::uint64_t length, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

// An answer in one go, or paused once the download has written `pause_at` bytes.
Answer sends(std::string head, std::string body = "", std::size_t pause_at = std::string::npos) {
  Answer answer;
  answer.head = std::move(head);
  answer.body = std::move(body);
  answer.pause_at = pause_at;
  return answer;
}

// Accepts at most one connection, reads the request's head and plays the answer.
class Peer {
 public:
  explicit Peer(Answer answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this, answer = std::move(answer)] { serve(answer); }) {}
  ~Peer() {
    // Ends an accept that no request came to.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  base::Url url() const {
    return *base::parse_url(
        "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
        "/downloads/ai-server/model/file.bin");
  }
  int connections() const { return connections_; }
  // The request's head as it arrived.
  std::string request() const { return request_; }

 private:
  void serve(const Answer& answer) {
    tcp::socket socket(io_);
    boost::system::error_code error;
    acceptor_.accept(socket, error);
    if (error) return;
    ++connections_;
    asio::streambuf received;
    const std::size_t length = asio::read_until(socket, received, "\r\n\r\n", error);
    request_ = std::string(asio::buffers_begin(received.data()),
                           asio::buffers_begin(received.data()) + length);
    if (answer.on_request) answer.on_request();
    const std::string_view body = answer.body;
    const std::size_t split = std::min(answer.pause_at, body.size());
    asio::write(socket, asio::buffer(answer.head + std::string(body.substr(0, split))), error);
    if (split < body.size()) {
      if (answer.between) answer.between();
      asio::write(socket, asio::buffer(body.substr(split)), error);
    }
    if (answer.hold) {
      char sink[256];
      while (!error)
        socket.read_some(asio::buffer(sink), error);
    }
    socket.shutdown(tcp::socket::shutdown_both, error);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::string request_;
  std::thread thread_;
};

class Download : public ::testing::Test {
 protected:
  Download() : records_(folder_.path(), base::SystemClock::instance(), {}) {
    fs::create_directory(downloads());
    start_operation();
  }

  // The running installation the download reports to, and a server that is not stopping.
  void start_operation() {
    shutdown_ = base::CancellationSource();
    core_state::Operation operation;
    operation.id = operation_id;
    operation.kind = core_state::OperationKind::install;
    operation.status = core_state::OperationStatus::running;
    operation.phase = "preparing";
    operation.total = 1'000'000;
    records_.lock()->operations.insert_or_assign(operation.id, operation);
  }

  fs::path downloads() const { return folder_ / "downloads"; }
  fs::path part() const { return downloads() / "model-abc.part"; }

  std::optional<std::uintmax_t> part_size() const {
    std::error_code error;
    const auto size = fs::file_size(part(), error);
    if (error) return std::nullopt;
    return size;
  }

  core_state::Operation operation() { return records_.lock()->operations.at(operation_id); }

  base::Result<std::uint64_t> run(const base::Url& url, DownloadVariant variant,
                                  std::uint64_t expected = expected_size) {
    auto client = base::http::Client::create().value();
    core_state::OperationSink sink(records_, operation_id);
    const DownloadHandles handles{.client = *client,
                                  .operation = sink,
                                  .shutdown = shutdown_.token(),
                                  .clock = base::SystemClock::instance(),
                                  .durations = durations_};
    asio::io_context io;
    auto done = asio::co_spawn(io,
                               download_component_file(handles, {.url = url,
                                                                 .part_path = part(),
                                                                 .expected = expected,
                                                                 .base = offer_base,
                                                                 .variant = variant}),
                               asio::use_future);
    io.run();
    return done.get();
  }

  korvel::testing::TempFolder folder_;
  core_state::CoreLock records_;
  base::CancellationSource shutdown_;
  DownloadDurations durations_;
};

std::string outcome(const base::Result<std::uint64_t>& result) {
  if (!result) return result.error().code + " " + std::to_string(result.error().status);
  return "ok " + std::to_string(*result);
}

TEST_F(Download, EachAnswerLeavesThePartialFileAsItShould) {
  const std::string file = whole_file();
  const std::string tail = file.substr(400);
  const std::string range = "Content-Range: bytes 400-999/1000\r\n";
  struct Case {
    const char* name;
    std::optional<std::size_t> held;  // partial file before, none for no file
    Answer answer;
    const char* package;  // outcome for each variant
    const char* artifact;
    std::optional<std::uintmax_t> size_after;
    const char* range_sent;  // the request's Range header, or none
  } cases[] = {
      {"resumed", 400, sends(head(206, 600, range), tail), "ok 1000", "ok 1000", 1000,
       "bytes=400-"},
      {"resume answered with the whole file", 400, sends(head(200, 1000), file), "ok 1000",
       "ok 1000", 1000, "bytes=400-"},
      {"resume answered from the start", 400,
       sends(head(206, 1000, "Content-Range: bytes 0-999/1000\r\n"), file),
       "INVALID_DOWNLOAD_RANGE 503", "INVALID_DOWNLOAD_RANGE 400", 400, "bytes=400-"},
      {"resume answered with an unknown total", 400,
       sends(head(206, 600, "Content-Range: bytes 400-999/*\r\n"), tail),
       "INVALID_DOWNLOAD_RANGE 503", "INVALID_DOWNLOAD_RANGE 400", 400, "bytes=400-"},
      {"resume answered without a range", 400, sends(head(206, 600), tail),
       "INVALID_DOWNLOAD_RANGE 503", "INVALID_DOWNLOAD_RANGE 400", 400, "bytes=400-"},
      {"resume answered with a range of other spacing", 400,
       sends(head(206, 600, "Content-Range: bytes 400-999 /1000\r\n"), tail),
       "INVALID_DOWNLOAD_RANGE 503", "INVALID_DOWNLOAD_RANGE 400", 400, "bytes=400-"},
      {"resume answered 416", 400, sends(head(416, 0, "Content-Range: bytes */1000\r\n")),
       "INVALID_DOWNLOAD_RANGE 503", "INVALID_DOWNLOAD_RANGE 400", 400, "bytes=400-"},
      {"resume answered 302", 400, sends(head(302, 0, "Location: /downloads/ai-server/other\r\n")),
       "INVALID_DOWNLOAD_RANGE 503", "INVALID_DOWNLOAD_RANGE 400", 400, "bytes=400-"},
      {"fresh", std::nullopt, sends(head(200, 1000), file), "ok 1000", "ok 1000", 1000, nullptr},
      {"fresh over an empty file", 0, sends(head(200, 1000), file), "ok 1000", "ok 1000", 1000,
       nullptr},
      {"fresh answered with an unasked range", std::nullopt,
       sends(head(206, 1000, "Content-Range: bytes 0-999/1000\r\n"), file), "ok 1000", "ok 1000",
       1000, nullptr},
      {"fresh answered 416", std::nullopt, sends(head(416, 0)), "DOWNLOAD_FAILED 503",
       "DOWNLOAD_FAILED 503", std::nullopt, nullptr},
      {"fresh answered 302", std::nullopt,
       sends(head(302, 0, "Location: /downloads/ai-server/x\r\n")), "DOWNLOAD_FAILED 503",
       "DOWNLOAD_FAILED 503", std::nullopt, nullptr},
      {"fresh answered 500", std::nullopt, sends(head(500, 0)), "DOWNLOAD_FAILED 503",
       "DOWNLOAD_FAILED 503", std::nullopt, nullptr},
      {"larger than expected: removed, fetched again", 1200, sends(head(200, 1000), file),
       "ok 1000", "ok 1000", 1000, nullptr},
      {"short body: not this step's business", std::nullopt,
       sends(head(200, 900), file.substr(0, 900)), "ok 900", "ok 900", 900, nullptr},
      {"more bytes than expected: the crossing chunk is not written", std::nullopt,
       sends(head(200, 1100), file + std::string(100, 'x'), 900), "DOWNLOAD_TOO_LARGE 400",
       "INTEGRITY_FAILED 400", 900, nullptr},
      {"cut short", std::nullopt, sends(head(200, 1000), file.substr(0, 300)),
       "DOWNLOAD_FAILED 503", "DOWNLOAD_FAILED 503", 300, nullptr},
  };
  for (const DownloadVariant variant : {DownloadVariant::package, DownloadVariant::artifact}) {
    for (Case& c : cases) {
      const std::string name = std::string(c.name) +
                               (variant == DownloadVariant::package ? " (package)" : " (artifact)");
      fs::remove(part());
      if (c.held) korvel::testing::write_file(part(), whole_file(*c.held));
      Answer answer = c.answer;
      if (answer.pause_at != std::string::npos)
        answer.between = [this, size = answer.pause_at] { wait_for_size(part(), size); };
      const auto result = [&] {
        Peer peer(answer);
        const auto got = run(peer.url(), variant);
        const std::string request = peer.request();
        const auto at = request.find("\r\nRange: ");
        if (c.range_sent == nullptr) {
          EXPECT_EQ(at, std::string::npos) << name;
        } else {
          EXPECT_NE(request.find(std::string("\r\nRange: ") + c.range_sent + "\r\n"),
                    std::string::npos)
              << name;
        }
        // The download is anonymous.
        EXPECT_EQ(request.find("X-Server-AI"), std::string::npos) << name;
        return got;
      }();
      EXPECT_EQ(outcome(result), variant == DownloadVariant::package ? c.package : c.artifact)
          << name;
      EXPECT_EQ(part_size(), c.size_after) << name;
      if (result && c.size_after == expected_size) {
        EXPECT_EQ(korvel::testing::read_file(part()), file) << name;
        const core_state::Operation reported = operation();
        EXPECT_EQ(reported.phase, "downloading") << name;
        EXPECT_EQ(reported.bytes, offer_base + expected_size) << name;
      }
    }
  }
}

TEST_F(Download, AFileOfTheExpectedSizeIsTakenWithoutARequest) {
  for (const DownloadVariant variant : {DownloadVariant::package, DownloadVariant::artifact}) {
    // Even with the wrong content: the caller's verification deals with that.
    korvel::testing::write_file(part(), std::string(expected_size, '#'));
    Peer peer(sends(head(200, 1000), whole_file()));
    EXPECT_EQ(outcome(run(peer.url(), variant)), "ok 1000");
    EXPECT_EQ(korvel::testing::read_file(part()), std::string(expected_size, '#'));
    // An empty expected file: no request either, and a leftover is removed.
    EXPECT_EQ(outcome(run(peer.url(), variant, 0)), "ok 0");
    EXPECT_EQ(part_size(), std::nullopt);
    EXPECT_EQ(peer.connections(), 0);
  }
}

TEST_F(Download, WaitsAreBoundedByTheIdleAndTheWholeRequestLimits) {
  const std::string file = whole_file();
  struct Case {
    const char* name;
    DownloadDurations durations;
    const char* outcome;
  } cases[] = {
      {"no chunk within the idle limit",
       {.request_limit = 7200s, .idle_limit = 100ms},
       "DOWNLOAD_TIMEOUT 503"},
      {"the whole request's limit passes in the body",
       {.request_limit = 300ms, .idle_limit = 30s},
       "DOWNLOAD_FAILED 503"},
  };
  for (const Case& c : cases) {
    fs::remove(part());
    durations_ = c.durations;
    // The first 300 bytes, then nothing while the connection stays open.
    Answer stalls = sends(head(200, 1000), file.substr(0, 300));
    stalls.hold = true;
    Peer peer(stalls);
    EXPECT_EQ(outcome(run(peer.url(), DownloadVariant::package)), c.outcome) << c.name;
    // What arrived before stays for the next attempt.
    EXPECT_EQ(part_size(), 300u) << c.name;
  }
}

TEST_F(Download, EndsAtTheChunkAfterACancellationAndKeepsWhatWasWritten) {
  const std::string file = whole_file();
  struct Case {
    const char* name;
    DownloadVariant variant;
    std::function<void()> stop;
    const char* outcome;
    std::uintmax_t size_after;
  } cases[] = {
      {"operation cancelled", DownloadVariant::package,
       [this] { records_.lock()->operations.at(operation_id).cancelled = true; },
       "OPERATION_CANCELLED 409", 900},
      {"operation gone", DownloadVariant::artifact,
       [this] { records_.lock()->operations.erase(operation_id); }, "UNKNOWN_OPERATION 400", 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part());
    start_operation();
    // The second chunk is small enough to arrive as one piece.
    Answer paused = sends(head(200, 1000), file, 900);
    paused.between = [&] {
      wait_for_size(part(), 900);
      c.stop();
    };
    Peer peer(paused);
    EXPECT_EQ(outcome(run(peer.url(), c.variant)), c.outcome);
    EXPECT_EQ(part_size(), c.size_after);
    EXPECT_EQ(korvel::testing::read_file(part()), file.substr(0, c.size_after));
  }
}

// A stop does not wait for the idle limit of a peer that sends nothing more, before the head
// or in the body: what arrived before it is written and kept for the next attempt.
TEST_F(Download, AStopEndsAStalledDownloadAtOnce) {
  const std::string file = whole_file();
  for (const DownloadVariant variant : {DownloadVariant::package, DownloadVariant::artifact}) {
    for (const bool in_body : {false, true}) {
      SCOPED_TRACE(std::string(in_body ? "in the body" : "before the head") +
                   (variant == DownloadVariant::package ? " (package)" : " (artifact)"));
      fs::remove(part());
      start_operation();
      // 900 of 1000 bytes, or not even the head; then nothing while the connection stays open.
      Answer stalls = in_body ? sends(head(200, 1000), file.substr(0, 900)) : sends("");
      stalls.hold = true;
      std::thread stopper;
      if (in_body) {
        stopper = std::thread([this] {
          wait_for_size(part(), 900);
          shutdown_.cancel();
        });
      } else {
        stalls.on_request = [this] { shutdown_.cancel(); };
      }
      Peer peer(stalls);
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(outcome(run(peer.url(), variant)), "SERVER_STOPPING 503");
      // Far below the idle limit (30 s) that a stalled download would otherwise wait for.
      EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
      if (stopper.joinable()) stopper.join();
      EXPECT_EQ(part_size(), in_body ? std::optional<std::uintmax_t>(900) : std::nullopt);
    }
  }
  // Stopped before it begins, it asks for nothing.
  fs::remove(part());
  start_operation();
  shutdown_.cancel();
  Peer unasked(sends(head(200, 1000), file));
  EXPECT_EQ(outcome(run(unasked.url(), DownloadVariant::package)), "SERVER_STOPPING 503");
  EXPECT_EQ(unasked.connections(), 0);
}

TEST_F(Download, EntriesAtThePartialFilesPathAreNotFollowed) {
  const fs::path elsewhere = folder_ / "elsewhere";
  korvel::testing::write_file(elsewhere, "keep");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* package;
    const char* artifact;
  } cases[] = {
      {"a link to a file", [&] { fs::create_symlink(elsewhere, part()); }, "INVALID_PATH 400",
       "INVALID_PATH 400"},
      {"a link to nothing", [&] { fs::create_symlink(folder_ / "missing", part()); },
       "INVALID_PATH 400", "INVALID_PATH 400"},
      {"a link to a folder", [&] { fs::create_directory_symlink(folder_.path(), part()); },
       "INVALID_PATH 400", "INVALID_PATH 400"},
      // A package's folder is no link, but cannot be written either.
      {"a folder", [&] { fs::create_directory(part()); }, "STORAGE_UNAVAILABLE 500",
       "INVALID_PATH 400"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0); }, "STORAGE_UNAVAILABLE 500",
       "INVALID_PATH 400"},
  };
  for (const DownloadVariant variant : {DownloadVariant::package, DownloadVariant::artifact}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (variant == DownloadVariant::package ? " (package)" : " (artifact)"));
      c.make();
      Peer peer(sends(head(200, 1000), whole_file()));
      EXPECT_EQ(outcome(run(peer.url(), variant)),
                variant == DownloadVariant::package ? c.package : c.artifact);
      EXPECT_EQ(peer.connections(), 0);
      EXPECT_EQ(korvel::testing::read_file(elsewhere), "keep");
      fs::remove(part());
    }
  }
}

TEST_F(Download, AMissingDownloadsFolderIsAStorageErrorBeforeAnyRequest) {
  fs::remove(downloads());
  Peer peer(sends(head(200, 1000), whole_file()));
  EXPECT_EQ(outcome(run(peer.url(), DownloadVariant::package)), "STORAGE_UNAVAILABLE 500");
  EXPECT_EQ(peer.connections(), 0);
}

}  // namespace
}  // namespace korvel::server::installation
