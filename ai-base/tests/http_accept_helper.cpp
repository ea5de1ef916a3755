// Serves HTTP on 127.0.0.1 with few descriptors: `http_accept_helper RESERVE SPARE` keeps
// RESERVE descriptors in reserve and lowers RLIMIT_NOFILE to leave SPARE free beyond those
// open at start. GET /hold prints "held" and waits until standard input gives an 'r';
// any other path answers "ok". Prints "port=N" once listening; ends when standard input
// closes, with status 0 when serve_loop ended cleanly.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/testing/helper_program.hpp"

namespace asio = boost::asio;
namespace http = korvel::base::http;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto reserve = static_cast<std::size_t>(std::stoul(argv[1]));
  const auto spare = std::stoi(argv[2]);
  asio::io_context io(1);
  auto acceptor = http::bind_listener(io.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
  if (!acceptor) return 2;
  const auto port = acceptor->local_endpoint().port();
  auto handle = std::make_shared<http::ListenerHandle>();
  korvel::base::CancellationSource release;
  auto handler = [&release](http::Request& request) -> asio::awaitable<http::Response> {
    if (request.path() == "/hold") {
      korvel::testing::say("held");
      co_await release.token().wait();
    }
    co_return http::Response(http::beast_http::status::ok, "ok");
  };
  http::ServeOptions options;
  options.descriptor_reserve = reserve;
  std::promise<bool> done;
  asio::co_spawn(io, http::serve_loop(std::move(*acceptor), handler, handle, options),
                 [&](std::exception_ptr error, korvel::base::Result<void> result) {
                   done.set_value(!error && result.has_value());
                 });

  int open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open;
  // The iterator's own descriptor is closed again; the highest number in use bounds the rest.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(open + spare);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return korvel::testing::kExitSkip;

  std::thread runner([&] { io.run(); });
  korvel::testing::say("port=" + std::to_string(port));
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
    if (byte == 'r') release.cancel();
  }
  handle->request_forced_shutdown();
  const bool clean = done.get_future().get();
  runner.join();
  return clean ? 0 : 1;
}
