// Pulls a streamed answer as a connection would: one chunk at a time, the next only once the
// last was taken, on the test's own context. Header-only; tests only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "korvel/base/http/message.hpp"

namespace korvel::server::fixtures {

struct StreamPull {
  StreamPull(boost::asio::io_context& context, base::http::Response answer)
      : io(context), response(std::move(answer)) {}

  boost::asio::io_context& io;
  base::http::Response response;
  bool waiting = false;
  bool ended = false;
  // Written and not taken yet, also while another stream on the same context was pulled.
  std::string received;
  int chunks = 0;

  // Everything written until the stream has to wait (the pending pull stays open) or ends.
  std::string take() {
    for (;;) {
      if (!waiting && !ended) start();
      io.restart();
      io.poll();
      if (waiting || ended) return std::exchange(received, {});
    }
  }

 private:
  void start() {
    waiting = true;
    boost::asio::co_spawn(io, response.stream->next(),
                          [this](std::exception_ptr e, std::optional<std::string> chunk) {
                            ASSERT_FALSE(e);
                            waiting = false;
                            ended = !chunk;
                            if (chunk) {
                              ++chunks;
                              received += *chunk;
                            }
                          });
  }
};

}  // namespace korvel::server::fixtures
