// Serves HTTP on 127.0.0.1 with room for only three more descriptors, so that further
// connections meet accept failures. Prints "port=N" once listening; ends when standard input
// closes, with status 0 when serve_loop ended cleanly.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/http/server.hpp"
#include "korvel/testing/helper_program.hpp"

namespace asio = boost::asio;
namespace http = korvel::base::http;

int main() {
  asio::io_context io(1);
  auto acceptor = http::bind_listener(io.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
  if (!acceptor) return 2;
  const auto port = acceptor->local_endpoint().port();
  auto handle = std::make_shared<http::ListenerHandle>();
  auto handler = [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response(http::beast_http::status::ok, "ok");
  };
  std::promise<bool> done;
  asio::co_spawn(io, http::serve_loop(std::move(*acceptor), handler, handle),
                 [&](std::exception_ptr error, korvel::base::Result<void> result) {
                   done.set_value(!error && result.has_value());
                 });

  int open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open;
  // The iterator's own descriptor is closed again; the highest number in use bounds the rest.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(open + 2);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return korvel::testing::kExitSkip;

  std::thread runner([&] { io.run(); });
  korvel::testing::say("port=" + std::to_string(port));
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  handle->request_forced_shutdown();
  const bool clean = done.get_future().get();
  runner.join();
  return clean ? 0 : 1;
}
