// Requests over a kept connection to a peer that writes each answer's head and body apart,
// with Nagle's algorithm on (Python's http.server): the peer sends the body only once the
// head is ACKed, so a client that delays its ACK waits about 40 ms on every request after
// the first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http_client_test_support.hpp"

extern char** environ;

namespace korvel::base::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace client_testing;
using beast_http::verb;

// The two-write engine as a child process on a port of its choosing.
class TwoWritePeer {
 public:
  TwoWritePeer() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string python = KORVEL_PYTHON3;
    std::string script = KORVEL_TWO_WRITE_ENGINE;
    std::string port_option = "--port";
    std::string any_port = "0";
    char* argv[] = {python.data(), script.data(), port_option.data(), any_port.data(), nullptr};
    if (::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    if (pid_ == 0) return;
    // The first line says where it listens; the limit only ends a start that hangs.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return;
      char bytes[64];
      const ssize_t got = ::read(output_, bytes, sizeof bytes);
      if (got <= 0) return;
      line.append(bytes, static_cast<std::size_t>(got));
    }
    if (line.starts_with("port=")) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }

  ~TwoWritePeer() {
    if (pid_ != 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  TwoWritePeer(const TwoWritePeer&) = delete;
  TwoWritePeer& operator=(const TwoWritePeer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  std::uint16_t port = 0;

 private:
  pid_t pid_ = 0;
  int output_ = -1;
};

struct Timed {
  std::chrono::steady_clock::duration took{};
  std::string connection;  // the peer's number of the connection the answer came over
  std::string outcome;     // the body, or the error code
};

// Sends the request and reads its answer to the end, as the engine's callers do.
asio::awaitable<Timed> timed(std::shared_ptr<http::Client> client, ClientRequest request) {
  Timed out;
  const auto start = std::chrono::steady_clock::now();
  auto stream = co_await client->stream(std::move(request));
  if (!stream) {
    out.outcome = stream.error().code;
    co_return out;
  }
  out.connection = std::string(stream->headers()["x-connection"]);
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) {
      out.outcome = piece.error().code;
      co_return out;
    }
    if (!*piece) break;
    out.outcome += **piece;
  }
  out.took = std::chrono::steady_clock::now() - start;
  co_return out;
}

// A streamed chat whose answer is a chunk per word, 64 words.
std::string long_stream_body() {
  std::string words;
  for (int i = 0; i < 64; ++i)
    words += (i > 0 ? " w" : "w") + std::to_string(i);
  return "{\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"" + words + "\"}]}";
}

TEST(HttpClientAckTest, KeptConnectionsCarryRequestsWithoutWaitingForTheAckTimer) {
  TwoWritePeer peer;
  ASSERT_NE(peer.port, 0) << "the two-write engine did not start";
  struct Case {
    std::string name;
    verb method;
    std::string path;
    std::optional<std::string> body;
    std::string expected;  // what the answer starts with
  };
  const std::vector<Case> cases = {
      {"GET", verb::get, "/health", std::nullopt, "{\"status\": \"ok\"}"},
      {"POST", verb::post, "/tokenize", "{\"content\":\"hi\"}", "{\"tokens\": [114, 115]}"},
      {"streamed chunks", verb::post, "/v1/chat/completions",
       "{\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}", "data: "},
      // A chunk per word: every chunk of the body waits for the ACK of the one before.
      {"many streamed chunks", verb::post, "/v1/chat/completions", long_stream_body(), "data: "},
  };
  constexpr int kRequests = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = make_client();
    std::vector<Timed> answers;
    for (int i = 0; i < kRequests; ++i) {
      auto request = with_timeout(make_request(peer.url(c.path), c.method, c.body), 10s);
      request.headers.set(beast_http::field::content_type, "application/json");
      request.reuse_connection = true;
      answers.push_back(run_client(timed(client, std::move(request))));
      ASSERT_TRUE(answers.back().outcome.starts_with(c.expected)) << answers.back().outcome;
    }
    // All over the first connection: the timings below are of kept connections.
    for (const auto& answer : answers)
      EXPECT_EQ(answer.connection, answers.front().connection);
    // A held-back ACK costs at least 40 ms on each request after the first. Half of that on
    // average leaves room for a loaded machine and a sanitizer build.
    std::string times;
    std::chrono::steady_clock::duration kept{};
    for (std::size_t i = 0; i < answers.size(); ++i) {
      times += std::to_string(answers[i].took / 1.0ms) + " ";
      if (i > 0) kept += answers[i].took;
    }
    EXPECT_LT(kept, (kRequests - 1) * 20ms) << "milliseconds per request: " << times;
  }
}

}  // namespace
}  // namespace korvel::base::http
