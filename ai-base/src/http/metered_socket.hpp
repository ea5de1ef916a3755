// The TCP socket under a TLS connection of the server, which also tells when a write hands the
// kernel less than it offers. A TLS write takes one record per step whatever its reader does,
// and a step waits inside until its record is out, so the steps cannot tell a reader that
// keeps up from one that falls behind; what the socket took can, as it does for a plain
// connection, at the moment it happens. Used on its connection's strand.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvel::base::http::detail::http1 {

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

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& offered) {
          socket_.async_write_some(
              offered, Metered<std::decay_t<decltype(handler)>>{std::move(handler), this,
                                                                boost::asio::buffer_size(offered)});
        },
        token, buffers);
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    const std::size_t n = socket_.write_some(buffers, error);
    if (n < boost::asio::buffer_size(buffers)) fell_behind();
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    return socket_.read_some(buffers, error);
  }

  // The completion of a write: notes a short one, then goes on to the caller's handler, whose
  // executor, allocator and cancellation slot it keeps (the associator below).
  template <class Handler>
  struct Metered {
    Handler handler;
    MeteredSocket* socket;
    std::size_t offered;

    void operator()(boost::system::error_code error, std::size_t n) {
      if (n < offered) socket->fell_behind();
      std::move(handler)(error, n);
    }
  };

 private:
  void fell_behind() {
    if (behind_) behind_();
  }

  next_layer_type socket_;
  std::function<void()> behind_;
};

}  // namespace korvel::base::http::detail::http1

namespace boost::asio {

template <template <class, class> class Associator, class Handler, class Default>
struct associator<Associator, korvel::base::http::detail::http1::MeteredSocket::Metered<Handler>,
                  Default> {
  using type = typename Associator<Handler, Default>::type;
  static type get(
      const korvel::base::http::detail::http1::MeteredSocket::Metered<Handler>& metered) noexcept {
    return Associator<Handler, Default>::get(metered.handler);
  }
  static auto get(const korvel::base::http::detail::http1::MeteredSocket::Metered<Handler>& metered,
                  const Default& fallback) noexcept {
    return Associator<Handler, Default>::get(metered.handler, fallback);
  }
};

}  // namespace boost::asio
