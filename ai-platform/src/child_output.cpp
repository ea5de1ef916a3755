/*
 * Drains a child's stdout before awaiting its exit, since a tool blocked on a full pipe would
 * never end.
 */
#include "child_output.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/utf8.hpp"

namespace korvel::platform::detail {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> read_output_to_end(ChildProcess& child,
                                                               std::size_t limit) {
  std::string output;
  std::array<char, 16384> buffer{};
  // The child must have been started with stdout as a pipe, otherwise this pointer is null.
  auto& pipe = *child.stdout_pipe();
  for (;;) {
    auto [error, got] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    output.append(buffer.data(), got);
    // With a limit of 65536, exactly 65536 bytes pass and one more gives none; the child is left
    // unreaped for the caller's handle.
    if (output.size() > limit) co_return std::nullopt;
    if (error == asio::error::eof) break;
    if (error) co_return std::nullopt;
  }
  auto status = co_await child.async_wait();
  if (!status || !status->success() || !base::is_valid_utf8(output)) co_return std::nullopt;
  co_return output;
}

}  // namespace korvel::platform::detail
