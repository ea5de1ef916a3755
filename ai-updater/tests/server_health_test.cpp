// The health proof's parts: where an attempt sends its request (the server's settings and TLS
// state), which answers count as healthy (against a loopback server answering byte for byte
// what each case says), and the wait itself: its refusals before any attempt, the bundle
// check's place, and the deadline checked at the start of each attempt on a manual clock.
// The whole attempt against a running server is the end-to-end tests' (server stand-in).
#include "service/server_health.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/results.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::json::JsonValue;
using namespace std::chrono_literals;
using korvel::testing::code_of;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The plain port must be an integer from 1 to 65535, even when HTTPS will use another one. HTTPS
// needs `enabled` to be the boolean true; its port falls back to the plain one when missing or 0.
// With HTTPS on, a bad domain gives no target at all instead of a fall back to plain HTTP.
TEST(ServerHealthTest, TargetFromSettingsAndTlsState) {
  struct Case {
    std::string name;
    std::string settings;
    std::optional<std::string> tls;  // none: no readable state
    std::optional<HealthTarget> target;
  };
  const std::string enabled =
      R"({"enabled":true,"domain":"ai.example.org","config":{"https_port":8443}})";
  // The ports past the top catch a value cut to 16 bits before its range check: 65536 would turn
  // into 0, but 70000 into 4464, which looks like a valid port.
  const std::vector<Case> cases = {
      {"plain", R"({"port":32180})", std::nullopt, HealthTarget{false, 32180, ""}},
      {"lowest port", R"({"port":1})", std::nullopt, HealthTarget{false, 1, ""}},
      {"highest port", R"({"port":65535})", std::nullopt, HealthTarget{false, 65535, ""}},
      {"port 0", R"({"port":0})", std::nullopt, std::nullopt},
      {"port 65536", R"({"port":65536})", std::nullopt, std::nullopt},
      {"port 70000", R"({"port":70000})", std::nullopt, std::nullopt},
      {"port as text", R"({"port":"8080"})", std::nullopt, std::nullopt},
      {"port negative", R"({"port":-1})", std::nullopt, std::nullopt},
      {"port fraction", R"({"port":8080.5})", std::nullopt, std::nullopt},
      {"no port", R"({"host":"127.0.0.1"})", std::nullopt, std::nullopt},
      {"not an object", R"([8080])", std::nullopt, std::nullopt},
      {"https", R"({"port":80})", enabled, HealthTarget{true, 8443, "ai.example.org"}},
      {"https without its port", R"({"port":80})",
       R"({"enabled":true,"domain":"ai.example.org","config":{}})",
       HealthTarget{true, 80, "ai.example.org"}},
      {"https port 0", R"({"port":80})",
       R"({"enabled":true,"domain":"ai.example.org","config":{"https_port":0}})",
       HealthTarget{true, 80, "ai.example.org"}},
      {"enabled as text", R"({"port":80})",
       R"({"enabled":"true","domain":"ai.example.org","config":{"https_port":8443}})",
       HealthTarget{false, 80, ""}},
      {"enabled false", R"({"port":80})",
       R"({"enabled":false,"domain":"ai.example.org","config":{"https_port":8443}})",
       HealthTarget{false, 80, ""}},
      {"state not an object", R"({"port":80})", "[]", HealthTarget{false, 80, ""}},
      {"domain with an underscore", R"({"port":80})",
       R"({"enabled":true,"domain":"ai_x.example.org","config":{"https_port":8443}})",
       std::nullopt},
      {"domain of 253", R"({"port":80})",
       R"({"enabled":true,"domain":")" + std::string(253, 'a') + R"(","config":{}})",
       HealthTarget{true, 80, std::string(253, 'a')}},
      {"domain of 254", R"({"port":80})",
       R"({"enabled":true,"domain":")" + std::string(254, 'a') + R"(","config":{}})", std::nullopt},
      {"domain empty", R"({"port":80})", R"({"enabled":true,"domain":"","config":{}})",
       std::nullopt},
      {"no domain", R"({"port":80})", R"({"enabled":true,"config":{}})", std::nullopt},
      {"https with a bad plain port", R"({"port":0})", enabled, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonValue settings = JsonValue::parse(c.settings);
    // The parsed state is kept in a local because `health_target` takes a pointer to it; a null
    // pointer stands for no readable state.
    const std::optional<JsonValue> tls =
        c.tls ? std::optional<JsonValue>(JsonValue::parse(*c.tls)) : std::nullopt;
    const auto target = health_target(settings, tls ? &*tls : nullptr);
    // This must be an ASSERT: the lines below dereference both optionals, and the `continue`
    // covers only the case where both are empty.
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (!target) continue;
    EXPECT_EQ(target->https, c.target->https);
    EXPECT_EQ(target->port, c.target->port);
    EXPECT_EQ(target->domain, c.target->domain);
  }
}

// A loopback server that answers every connection with the given bytes once it has read a
// request head; with none it never answers and waits for the client to go.
class ScriptedServer {
 public:
  // The address leaves the port at 0, so the kernel picks a free one and `getsockname` reads it
  // back. The thread starts last, when the socket is already listening, so a client may connect as
  // soon as the constructor returns, even before the first `accept4`.
  explicit ScriptedServer(std::optional<std::string> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // On Linux the shutdown wakes a blocked `accept4` with an error, which ends the thread. The
    // socket is closed only after the join, so its number cannot be reused while the thread might
    // still accept on it.
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port = 0;
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> requests{0};

 private:
  // Connections are served one after another, so a silent server stays with its first client until
  // that client goes.
  void serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string head;
      char buffer[4096];
      ssize_t got = 0;
      // A request head may arrive in several pieces, so reading goes on until the blank line that
      // ends it, or until the client closes or the read fails.
      while (head.find("\r\n\r\n") == std::string::npos &&
             (got = ::read(connection, buffer, sizeof buffer)) > 0)
        head.append(buffer, static_cast<std::size_t>(got));
      // Counted before the answer is sent, so a client that has its answer finds its request
      // already in the count.
      ++requests;
      if (answer_) {
        (void)::write(connection, answer_->data(), answer_->size());
      } else {
        // Holding the connection open makes the client's own time limit end the exchange; closing
        // it would be a different failure.
        while (::read(connection, buffer, sizeof buffer) > 0) {
        }
      }
      ::close(connection);
    }
  }

  std::optional<std::string> answer_;
  int listener_ = -1;
  std::thread thread_;
};

// Runs one plain HTTP exchange to its end on a private `io_context` and returns its verdict.
bool fetch(std::uint16_t port, const std::string& expected, std::chrono::milliseconds limit) {
  asio::io_context io;
  HealthOptions options;
  options.exchange_limit = limit;
  std::optional<bool> healthy;
  // If the coroutine throws, Asio hands the handler a default `bool`, so an exception reads as not
  // healthy, the same as a refusal.
  asio::co_spawn(io, fetch_health(HealthTarget{false, port, ""}, expected, options),
                 [&](std::exception_ptr, bool result) { healthy = result; });
  // `run` returns once the coroutine and its handler are finished, so the local variables they
  // refer to are still alive.
  io.run();
  return healthy.value_or(false);
}

// Each line in `extra` must bring its own CRLF, since the blank line that ends the head follows it
// directly.
std::string answer(const std::string& status, const std::string& body,
                   const std::string& extra = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

std::string chunked(const std::string& body, const std::string& trailer = "") {
  char size[32];
  // Chunk sizes are hexadecimal: a body of 4097 bytes is announced as "1001".
  std::snprintf(size, sizeof size, "%zx", body.size());
  // No Content-Length is sent, so the client learns the body's size only while reading it. Trailer
  // lines go between the zero chunk and the final blank line, each with its own CRLF.
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         std::string(size) + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
}

// A health body padded to exactly `size` bytes with an extra member.
std::string padded(std::size_t size) {
  const std::string start = R"({"status":"ok","version":"1.0.5","pad":")";
  const std::string end = R"("})";
  // The fixed parts take 40 and 2 bytes, so a size of 4096 gets 4054 "x". A size below 42 would
  // wrap the unsigned subtraction.
  return start + std::string(size - start.size() - end.size(), 'x') + end;
}

TEST(ServerHealthTest, OnlyAWellFormedHealthyAnswerPasses) {
  const std::string good = R"({"status":"ok","version":"1.0.5"})";
  struct Case {
    std::string name;
    std::optional<std::string> bytes;
    bool healthy;
  };
  // The body limit is tried from both sides, 4096 passing and 4097 failing, and the larger one
  // also in chunks, where no length announces it. Most failing rows differ from the healthy answer
  // in one point, so each shows a single rule: a 2xx status, one JSON object with nothing but
  // white space after it, and exact `status` and `version` texts.
  const std::vector<Case> cases = {
      {"healthy", answer("200 OK", good), true},
      {"another 2xx", answer("203 Non-Authoritative Information", good), true},
      {"extra members", answer("200 OK", R"({"version":"1.0.5","uptime":3,"status":"ok"})"), true},
      {"white space after", answer("200 OK", good + " \t\r\n"), true},
      {"exactly 4096 bytes", answer("200 OK", padded(4096)), true},
      {"4097 bytes announced", answer("200 OK", padded(4097)), false},
      {"4097 bytes in chunks", chunked(padded(4097)), false},
      {"chunks with a trailer", chunked(good, "X-Checked: yes\r\n"), true},
      {"a redirect", answer("302 Found", good, "Location: http://127.0.0.1:1/health\r\n"), false},
      {"an error status", answer("500 Internal Server Error", good), false},
      {"upper-case OK", answer("200 OK", R"({"status":"OK","version":"1.0.5"})"), false},
      {"a leading v", answer("200 OK", R"({"status":"ok","version":"v1.0.5"})"), false},
      {"another version", answer("200 OK", R"({"status":"ok","version":"1.0.4"})"), false},
      {"version as a number", answer("200 OK", R"({"status":"ok","version":105})"), false},
      {"no status", answer("200 OK", R"({"version":"1.0.5"})"), false},
      {"not JSON", answer("200 OK", "ok 1.0.5"), false},
      {"text after the value", answer("200 OK", good + "x"), false},
      {"two values", answer("200 OK", good + good), false},
      {"an array", answer("200 OK", "[" + good + "]"), false},
      {"no answer at all", std::nullopt, false},
      {"not HTTP", std::string("SSH-2.0-OpenSSH\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count at 0.
    ScriptedServer server(c.bytes);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(server.port, "1.0.5", 1000ms), c.healthy);
    // Exactly one request: a failed answer is not asked for again within the same exchange.
    EXPECT_EQ(server.requests.load(), 1);
    // A slow server costs the exchange's limit, not more.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

// Counts its runs in a file and says the server is stopped (MainPID 0).
struct StoppedServer {
  // Declared first because the two paths below are built from it, and members are initialised in
  // the order of declaration.
  TempFolder temp;
  fs::path systemctl = temp / "systemctl";
  fs::path log = temp / "runs";
  StoppedServer() {
    // Each run appends one line to the log and then prints 0, the answer of a service without a
    // main process, so an attempt gets no process to examine.
    write_file(systemctl, "#!/bin/sh\necho run >>'" + log.string() + "'\necho 0\n");
    fs::permissions(systemctl, static_cast<fs::perms>(0755));
  }
  std::size_t runs() const {
    // The log appears with the first run, so a missing file means none.
    if (!fs::exists(log)) return 0;
    const std::string text = korvel::testing::read_file(log);
    // One line per run, so the newlines are the count.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// Blocks the calling thread until the wait has its outcome, so a test that moves a manual clock
// must call it from another thread.
base::Result<void> wait(const Config& config, const std::string& version, std::uint64_t seconds,
                        HealthOptions options) {
  asio::io_context io;
  std::optional<base::Result<void>> outcome;
  asio::co_spawn(io, wait_for_server_health(config, version, seconds, std::move(options)),
                 [&](std::exception_ptr, base::Result<void> result) { outcome = result; });
  io.run();
  // "NO_OUTCOME" is a code of this test alone. It shows up in a failed comparison if the handler
  // never ran.
  return outcome.value_or(base::fail("NO_OUTCOME"));
}

// Before any attempt: the version, the installation folder and, from 1.0.3 on, the bundle;
// a limit of 0 then times out without asking anything.
TEST(ServerHealthTest, RefusalsAndTheBundleCheckComeBeforeAnyAttempt) {
  struct Case {
    std::string version;
    std::string executable;
    bool bundle_fails;
    std::string code;
    bool bundle_checked;
  };
  // The pre-release 1.0.3-rc.1 sorts before 1.0.3, so it skips the bundle check like 1.0.2. Those
  // two rows have a failing bundle on purpose: a check made by mistake would change their code.
  // The relative program path is refused only for 1.0.4, as the folder matters just where the
  // bundle is checked.
  const std::vector<Case> cases = {
      {"1.0", "/usr/lib/korvel-ai-server/korvel-ai-server", false, "UPDATE_VERSION_INVALID", false},
      {"1.0.2", "/usr/lib/korvel-ai-server/korvel-ai-server", true, "UPDATE_HEALTH_TIMEOUT", false},
      {"1.0.3-rc.1", "/usr/lib/korvel-ai-server/korvel-ai-server", true, "UPDATE_HEALTH_TIMEOUT",
       false},
      {"1.0.3", "/usr/lib/korvel-ai-server/korvel-ai-server", true, "UPDATE_BUNDLE_INCOMPATIBLE",
       true},
      {"1.0.4", "/usr/lib/korvel-ai-server/korvel-ai-server", true, "UPDATE_BUNDLE_INCOMPATIBLE",
       true},
      {"1.0.4", "/usr/lib/korvel-ai-server/korvel-ai-server", false, "UPDATE_HEALTH_TIMEOUT", true},
      {"1.0.4", "korvel-ai-server", false, "UPDATE_INSTALLATION_UNSAFE", false},
      {"1.0.2", "korvel-ai-server", false, "UPDATE_HEALTH_TIMEOUT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.executable);
    StoppedServer server;
    std::vector<std::string> checked;
    HealthOptions options;
    options.systemctl = server.systemctl;
    // Records every call and captures by reference; both `checked` and `c` outlive the wait, which
    // ends inside this loop pass.
    options.verify_bundle = [&](const fs::path& folder, std::string_view version) {
      checked.push_back(folder.string() + " " + std::string(version));
      return c.bundle_fails ? base::Result<void>(base::fail("UPDATE_BUNDLE_INCOMPATIBLE"))
                            : base::Result<void>{};
    };
    const Config config{c.executable, "/var/lib/korvel-ai-server", 0, 0};
    EXPECT_EQ(code_of(wait(config, c.version, 0, options)), c.code);
    if (c.bundle_checked) {
      // The folder passed on is the program's parent, and the single entry shows that the check
      // ran once.
      EXPECT_EQ(checked, std::vector<std::string>{"/usr/lib/korvel-ai-server " + c.version});
    } else {
      EXPECT_TRUE(checked.empty());
    }
    // With a limit of 0 the deadline has passed before the first attempt, so systemctl is not run
    // even where the outcome is a timeout.
    EXPECT_EQ(server.runs(), 0u);
  }
}

// Failed attempts repeat 500 ms apart, each one after the pause that follows the last; the
// deadline is looked at when an attempt would start.
TEST(ServerHealthTest, AttemptsRepeatUntilTheDeadline) {
  StoppedServer server;
  base::ManualClock clock;
  HealthOptions options;
  options.systemctl = server.systemctl;
  options.clock = &clock;
  // Version 1.0.2 is below the bundle check's start, so no `verify_bundle` has to be supplied.
  const Config config{"/usr/lib/korvel-ai-server/korvel-ai-server", "/var/lib/korvel-ai-server", 0,
                      0};
  std::optional<base::Result<void>> outcome;
  // The wait needs a thread of its own, because this one has to advance the clock while it sleeps.
  std::thread waiter([&] { outcome = wait(config, "1.0.2", 2, options); });
  // Attempts start at 0, 500, 1000 and 1500 ms. The fourth advance brings the clock to 2000 ms,
  // the limit of 2 seconds, so a fifth attempt does not start.
  for (std::size_t pause = 1; pause <= 4; ++pause) {
    // A sleeper on the clock means that the attempt is over and its pause has begun. Only then is
    // the run count settled, and only then does the advance end this pause.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(server.runs(), pause);
    clock.advance(500ms);
  }
  // The join comes before `outcome` is read, since the other thread writes it without a lock.
  waiter.join();
  EXPECT_EQ(code_of(*outcome), "UPDATE_HEALTH_TIMEOUT");
  EXPECT_EQ(server.runs(), 4u);
}

}  // namespace
}  // namespace korvel::updater
