// The TCP socket under a TLS connection of the server, which also tells when a write hands the
// kernel less than it offers. A TLS write takes one record per step whatever its reader does,
// and a step waits inside until its record is out, so the steps cannot tell a reader that
// keeps up from one that falls behind; what the socket took can, as it does for a plain
// connection, at the moment it happens. Used on its connection's strand.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace korvel::base::http::detail::http1 {

// Writes what the kernel takes of `buffers` now, without waiting: would_block when it takes
// nothing. The socket is in non-blocking mode (Connection sets it).
template <class Buffers>
std::size_t write_now(boost::asio::ip::tcp::socket& socket, const Buffers& buffers,
                      boost::system::error_code& error) {
  return socket.write_some(buffers, error);
}

class MeteredSocket {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;

  explicit MeteredSocket(next_layer_type socket) : socket_(std::move(socket)) {}

  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  executor_type get_executor() { return socket_.get_executor(); }

  // Called, on the strand, whenever a write takes less than it offered: the kernel's buffer
  // for the connection is full, so its reader has fallen behind. None: nothing is called.
  void when_behind(std::function<void()> hook) { behind_ = std::move(hook); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // A write step. The bytes go to the kernel at once when it takes them; when it cannot take
  // all, the reader has fallen behind: the hook is told, and what is left waits.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& offered) {
          boost::system::error_code error;
          const std::size_t n = write_now(socket_, offered, error);
          if (!error && n < boost::asio::buffer_size(offered)) fell_behind();
          if (error || n == 0) {
            if (error != boost::asio::error::would_block) {
              complete(std::move(handler), error, n);
              return;
            }
            fell_behind();
            socket_.async_write_some(offered, std::move(handler));
            return;
          }
          complete(std::move(handler), error, n);
        },
        token, buffers);
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    return socket_.write_some(buffers, error);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    return socket_.read_some(buffers, error);
  }

 private:
  void fell_behind() {
    if (behind_) behind_();
  }

  // Completes a step that needed no wait as any step completes: later, on the handler's
  // executor, never inside the call that started it.
  template <class Handler>
  void complete(Handler handler, boost::system::error_code error, std::size_t n) {
    const auto executor = boost::asio::get_associated_executor(handler, socket_.get_executor());
    boost::asio::post(executor, [handler = std::move(handler), error, n]() mutable {
      std::move(handler)(error, n);
    });
  }

  next_layer_type socket_;
  std::function<void()> behind_;
};

}  // namespace korvel::base::http::detail::http1
