/*
 * Moves messages over the control socket as frames: a four-byte big-endian length, then that many
 * bytes of body. Reader and writer apply the same bounds, 1 to kMessageLimit, so a frame that one
 * accepts for sending the other accepts for reading. Both are coroutines holding the socket by
 * reference, so it must outlive them, and two reads or two writes must not overlap on one socket,
 * or their bytes would mix.
 */
#include "korvel/updater/frames.hpp"

#include <sys/socket.h>

#include <array>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace korvel::updater {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kConnectionFailed = "UPDATER_CONNECTION_FAILED";
constexpr std::string_view kTooLarge = "UPDATER_MESSAGE_TOO_LARGE";

}  // namespace

asio::awaitable<base::Result<std::string>> read_frame(ControlSocket& socket) {
  boost::system::error_code error;
  std::array<unsigned char, 4> head{};
  co_await asio::async_read(socket, asio::buffer(head),
                            asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return base::fail(kConnectionFailed);
  // Header bytes 0, 0, 1, 2 give 256 + 2 = 258. Each byte is widened before its shift, because it
  // would otherwise promote to a signed int, which cannot hold 0x80 << 24.
  const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                             (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Checked before the buffer exists, so a peer cannot make us hold more than the limit.
  if (size == 0 || size > kMessageLimit) co_return base::fail(kTooLarge);
  std::string body(size, '\0');
  // Completes without error only when the whole body has arrived, so a peer that closes early
  // yields a failure and not a shortened message.
  co_await asio::async_read(socket, asio::buffer(body),
                            asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return base::fail(kConnectionFailed);
  co_return body;
}

asio::awaitable<base::Result<void>> write_frame(ControlSocket& socket, std::string_view body) {
  // Refused before a byte is sent, so the stream stays in step for the next frame.
  if (body.empty() || body.size() > kMessageLimit) co_return base::fail(kTooLarge);
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<unsigned char, 4> head{
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  // Sends header and body as one sequence without copying; body is a view, so its bytes must stay
  // alive until the coroutine finishes.
  const std::array<asio::const_buffer, 2> frame{asio::buffer(head), asio::buffer(body)};
  boost::system::error_code error;
  co_await asio::async_write(socket, frame, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return base::fail(kConnectionFailed);
  co_return base::Result<void>{};
}

std::optional<PeerCredentials> read_peer_credentials(ControlSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // These ids come from the kernel, not from anything the peer writes into the stream.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      size != sizeof peer)
    return std::nullopt;
  return PeerCredentials{peer.pid, peer.uid, peer.gid};
}

}  // namespace korvel::updater
