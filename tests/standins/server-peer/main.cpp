// Stands in for the installed server where the updater's peer is needed: installed as the
// server executable and started as the server's unit, it is the process the updater accepts
// on its control socket. What it reports comes from its knob file (lines NAME=value, read
// afresh for every answer): `version` (for --version and /health), `status` (/health's,
// "ok" by default) and `port` (its loopback HTTP port, 0 for a free one). The lies a health
// check must see through: `health_version` and `cli_version` (the version of /health or of
// --version alone), `health_size` (the /health body padded to that many bytes with an extra
// member), `unlisten_after_health=1` (the listening sockets stop listening as /health
// answers). With `https_port`, `tls_cert` and `tls_key` (PEM files) it also serves HTTPS on
// 127.0.0.1:<https_port>.
//
//   korvel-ai-server --version      prints the version and a line feed
//   korvel-ai-server                serves 127.0.0.1:<port> and prints
//                                   "SERVER_PEER_READY port=<port>"; SIGTERM ends it (exit 0)
//
// Routes: GET /health {"status","version"}; POST /relay: the body's bytes, as they are, go
// to the control socket over one new connection (the query "close=1" then ends the sending
// side); the answer is every byte the updater sent back until it closed (at most 20 s), with
// the milliseconds this took in "x-relay-ms".
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korvel/base/http/server.hpp"
#include "korvel/base/http/tls_server.hpp"
#include "korvel/base/json.hpp"
#include "korvel/updater/service_settings.hpp"

namespace {

namespace asio = boost::asio;
namespace http = korvel::base::http;
using namespace asio::experimental::awaitable_operators;

std::map<std::string, std::string> read_knobs() {
  std::map<std::string, std::string> knobs{{"version", "1.0.4"}, {"status", "ok"}, {"port", "0"}};
  std::ifstream in(KORVEL_SERVER_PEER_KNOBS);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) knobs[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return knobs;
}

// The listening sockets, for `unlisten_after_health`.
std::vector<int> listening;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string knob(const std::map<std::string, std::string>& knobs, const std::string& name,
                 const std::string& fallback) {
  const auto found = knobs.find(name);
  return found == knobs.end() ? fallback : found->second;
}

asio::awaitable<std::string> relay(std::string bytes, bool close) {
  const auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  boost::system::error_code error;
  co_await socket.async_connect(
      asio::local::stream_protocol::endpoint(std::string(korvel::updater::control_socket_path())),
      asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::string();
  if (!bytes.empty())
    co_await asio::async_write(socket, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, error));
  if (close) socket.shutdown(asio::socket_base::shutdown_send, error);
  std::string received;
  const auto read_all = [&]() -> asio::awaitable<void> {
    char buffer[65536];
    for (;;) {
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      received.append(buffer, n);
    }
  };
  asio::steady_timer limit(executor, std::chrono::seconds(20));
  co_await (read_all() || limit.async_wait(asio::use_awaitable));
  co_return received;
}

asio::awaitable<http::Response> handle(http::Request& request) {
  const auto knobs = read_knobs();
  if (request.path() == "/health") {
    korvel::base::json::JsonValue body = korvel::base::json::JsonValue::object();
    body["status"] = knobs.at("status");
    body["version"] = knob(knobs, "health_version", knobs.at("version"));
    std::string text = korvel::base::json::write_json_compact(body);
    if (const auto size = knobs.find("health_size"); size != knobs.end()) {
      body["pad"] = "";
      const std::size_t bare = korvel::base::json::write_json_compact(body).size();
      body["pad"] = std::string(std::stoul(size->second) - bare, 'x');
      text = korvel::base::json::write_json_compact(body);
    }
    // Stops listening at once, before the answer leaves: the socket table shows it right away.
    if (knob(knobs, "unlisten_after_health", "0") == "1") {
      for (const int fd : listening)
        ::shutdown(fd, SHUT_RDWR);
    }
    co_return http::Response(http::beast_http::status::ok, std::move(text), "application/json");
  }
  if (request.path() == "/relay" && request.method() == http::beast_http::verb::post) {
    request.set_body_limit(1 << 20);
    if (!co_await request.read_body())
      co_return http::Response(http::beast_http::status::bad_request);
    const auto started = std::chrono::steady_clock::now();
    std::string received = co_await relay(request.body(), request.query() == "close=1");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    http::Response response(http::beast_http::status::ok, std::move(received),
                            "application/octet-stream");
    response.headers.set("x-relay-ms", std::to_string(took.count()));
    co_return response;
  }
  co_return http::Response(http::beast_http::status::not_found);
}

}  // namespace

int main(int argc, char** argv) {
  const auto knobs = read_knobs();
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", knob(knobs, "cli_version", knobs.at("version")).c_str());
    return 0;
  }
  asio::io_context io(1);
  auto acceptor = http::bind_listener(io.get_executor(), asio::ip::make_address("127.0.0.1"),
                                      static_cast<std::uint16_t>(std::stoul(knobs.at("port"))));
  if (!acceptor) {
    std::fprintf(stderr, "server-peer: cannot listen\n");
    return 1;
  }
  std::printf("SERVER_PEER_READY port=%u\n", acceptor->local_endpoint().port());
  std::fflush(stdout);
  listening.push_back(acceptor->native_handle());
  auto handle_listener = std::make_shared<http::ListenerHandle>();
  asio::co_spawn(
      io, http::serve_loop(std::move(*acceptor), handle, handle_listener, http::ServeOptions{}),
      asio::detached);
  if (const auto https_port = knobs.find("https_port"); https_port != knobs.end()) {
    auto context = http::make_tls_server_context(read_text(knob(knobs, "tls_cert", "")),
                                                 read_text(knob(knobs, "tls_key", "")));
    auto secure = http::bind_listener(io.get_executor(), asio::ip::make_address("127.0.0.1"),
                                      static_cast<std::uint16_t>(std::stoul(https_port->second)));
    if (!context || !secure) {
      std::fprintf(stderr, "server-peer: cannot serve HTTPS\n");
      return 1;
    }
    listening.push_back(secure->native_handle());
    asio::co_spawn(io,
                   http::serve_tls_loop(
                       std::move(*secure), handle, std::make_shared<http::ListenerHandle>(),
                       std::make_shared<http::TlsContextHolder>(*context), http::ServeOptions{}),
                   asio::detached);
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
