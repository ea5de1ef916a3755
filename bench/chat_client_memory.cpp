// The chat program's server client against replies without end: its peak resident memory
// while it reads a 64 MiB reply (refused past 8 MiB), an endless event stream without a
// separator (refused past 8 MiB) and an endless stream of small events (refused past 32 MiB),
// each in a process of its own against a loopback server thread that writes until the client
// hangs up. The first case, a reply of 1 KiB, gives the process's own size to subtract.
//
//   chat_client_memory          (runs every case and prints the table; exit 1 when a case
//                                grew by more than its bound)
//   chat_client_memory CASE     (one case: prints its code and its peak RSS in KiB)
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/chat/transport/event_stream.hpp"
#include "korvel/chat/transport/http_errors.hpp"
#include "korvel/chat/transport/live_connection.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace korvel::chat;

struct Case {
  const char* name;
  const char* what;
  // Growth over the small reply allowed: the client's 8 MiB limit where it holds a reply or
  // an event, and some room for the buffers around it.
  long bound_kib;
};

constexpr Case kCases[] = {
    {"small", "a 1 KiB reply (the process's own size)", 0},
    {"reply64", "a 64 MiB reply, whole", 12 * 1024},
    {"endless_plain", "an endless stream without a separator", 12 * 1024},
    {"endless_events", "an endless stream of 1 KiB events", 2 * 1024},
};

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Answers one request, then writes `head` and `piece` over and over until `total` bytes of
// body are out or the client has gone.
void serve(int listener, std::string head, std::string piece, std::uint64_t total) {
  const int peer = ::accept(listener, nullptr, nullptr);
  if (peer < 0) return;
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  bool open = ::send(peer, head.data(), head.size(), MSG_NOSIGNAL) >= 0;
  for (std::uint64_t sent = 0; open && sent < total; sent += piece.size())
    open = ::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(piece.size());
  ::close(peer);
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.run();
  return std::move(*result);
}

// Reads the streamed reply through the event framing until it fails or ends.
asio::awaitable<Result<std::uint64_t>> read_stream(
    std::shared_ptr<transport::LiveConnection> live) {
  auto outgoing = transport::with_csrf_header(*live, bhttp::verb::post, "/v1/responses", false, 0);
  outgoing.request.body = "{}";
  auto stream = co_await outgoing.client->stream(std::move(outgoing.request));
  if (!stream) co_return std::unexpected(transport::map_http_error(stream.error()));
  transport::ResponseEventReader reader;
  std::uint64_t events = 0;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected(transport::map_http_error(piece.error()));
    if (!*piece) co_return events;
    KORVEL_CO_TRY(reader.feed(**piece));
    while (KORVEL_CO_TRY(reader.next()))
      ++events;
  }
}

int run_case(std::string_view name) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 2;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;
  const std::string json_piece = "[" + std::string(64 * 1024 - 2, ' ') + "]";
  std::thread server;
  if (name == "small") {
    server = std::thread(serve, listener,
                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         "1024\r\n\r\n",
                         "[" + std::string(1022, ' ') + "]", 1024);
  } else if (name == "reply64") {
    server = std::thread(serve, listener,
                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(64 * 1024 * 1024) + "\r\n\r\n",
                         json_piece, 64 * 1024 * 1024);
  } else if (name == "endless_plain" || name == "endless_events") {
    const std::string piece = name == "endless_plain" ? "data: " + std::string(64 * 1024, 'x')
                                                      : "data: " + std::string(1016, 'x') + "\n\n";
    server = std::thread(serve, listener,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: "
                         "close\r\n\r\n",
                         piece, kEndless);
  } else {
    std::fprintf(stderr, "unknown case %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
  }

  auto live = transport::build_http_client(store::Connection{"bench", url, false, false}, "",
                                           korvel::base::http::ClientOptions{});
  if (!live) return 2;
  std::string outcome;
  if (name == "small" || name == "reply64") {
    auto reply = run(transport::send_bounded_request(*live, bhttp::verb::get, "/api/v1/big", false,
                                                     std::nullopt));
    outcome = reply ? "ok" : reply.error().code;
  } else {
    auto read = run(read_stream(*live));
    outcome = read ? "ended after " + std::to_string(*read) + " events" : read.error().code;
  }
  live->reset();
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  std::printf("%s %ld\n", outcome.c_str(), peak_rss_kib());
  return 0;
}

// Runs one case in a child process; its printed line.
std::string child(const char* self, const char* name) {
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(name), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return run_case(argv[1]);
  bool within = true;
  long own = 0;
  for (const Case& c : kCases) {
    const std::string line = child("/proc/self/exe", c.name);
    const auto blank = line.rfind(' ');
    if (blank == std::string::npos) {
      std::printf("%-15s failed to run\n", c.name);
      return 1;
    }
    const long peak = std::stol(line.substr(blank + 1));
    if (c.bound_kib == 0) own = peak;
    const long growth = peak - own;
    const bool ok = c.bound_kib == 0 || growth <= c.bound_kib;
    within = within && ok;
    std::printf("%-15s %-40s peak %7ld KiB  growth %7ld KiB  (bound %ld KiB)  %s%s\n", c.name,
                c.what, peak, growth, c.bound_kib, line.substr(0, blank).c_str(),
                ok ? "" : "  OVER");
  }
  return within ? 0 : 1;
}
