/*
 * Gives the connection a response even when its handler throws, and turns a response header into
 * plain bytes, with a serializer failure returned as an empty optional.
 */
#include "response_write.hpp"

#include <exception>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

namespace korvel::base::http::detail::http1 {

asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
  // Carried out of the catch block because co_await is not allowed inside one, and the shutdown
  // check has to be awaited.
  std::exception_ptr failure;
  try {
    co_return co_await handler(request);
  } catch (...) {
    failure = std::current_exception();
  }
  // A shutdown cancelling the handler ends the connection, not with an answer.
  if (co_await cancelled()) std::rethrow_exception(failure);
  Response response(beast_http::status::internal_server_error);
  response.headers.set(beast_http::field::connection, "close");
  co_return response;
}

std::optional<std::string> header_bytes(beast_http::response<beast_http::empty_body>& header) {
  beast_http::response_serializer<beast_http::empty_body> serializer(header);
  // Has the serializer produce the header apart from the body, so the loop can stop at the
  // header's end.
  serializer.split(true);
  std::string bytes;
  try {
    while (!serializer.is_header_done()) {
      boost::system::error_code error;
      std::size_t size = 0;
      serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
        for (const asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
          bytes.append(static_cast<const char*>(piece.data()), piece.size());
          size += piece.size();
        }
      });
      if (error) return std::nullopt;
      // The serializer moves on only by what is consumed; without this the same bytes would be
      // appended again.
      serializer.consume(size);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace korvel::base::http::detail::http1
