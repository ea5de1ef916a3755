#include "korvel/server/updates/updater_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "korvel/base/blocking.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/updater/messages.hpp"

namespace korvel::server::updates {
namespace {

using Steady = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next call reports the failure
  }
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes,
                                          Steady::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return std::unexpected("UPDATER_CONNECTION_TIMEOUT");
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return std::unexpected("UPDATER_CONNECTION_FAILED");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<void, std::string> receive_all(int fd, char* out, std::size_t size,
                                             Steady::time_point deadline) {
  while (size > 0) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::unexpected("UPDATER_CONNECTION_TIMEOUT");
    const ssize_t got = ::recv(fd, out, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::unexpected("UPDATER_CONNECTION_FAILED");
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

// The reply's transaction (none when the updater sent none), or the failure's code.
using UpdaterAnswer = std::expected<std::optional<updater::Transaction>, std::string>;

UpdaterAnswer updater_exchange(const std::string& path, updater::Command command,
                               std::chrono::milliseconds deadline_after) {
  const auto deadline = Steady::now() + deadline_after;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected("UPDATER_NOT_INSTALLED");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected("UPDATER_NOT_INSTALLED");

  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
      peer_size != sizeof peer || peer.uid != 0)
    return std::unexpected("UPDATER_IDENTITY_INVALID");

  auto body = updater::serialize_updater_request(
      updater::Request{updater::protocol_number, std::move(command)});
  if (!body) return std::unexpected("UPDATER_PROTOCOL_INVALID");
  if (body->size() > updater_message_limit) return std::unexpected("UPDATER_MESSAGE_TOO_LARGE");
  const auto length = static_cast<std::uint32_t>(body->size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  frame += *body;
  if (auto sent = send_all(fd.get(), frame, deadline); !sent) return std::unexpected(sent.error());

  std::array<unsigned char, 4> header{};
  if (auto got = receive_all(fd.get(), reinterpret_cast<char*>(header.data()), 4, deadline); !got)
    return std::unexpected(got.error());
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (size == 0 || size > updater_message_limit)
    return std::unexpected("UPDATER_MESSAGE_TOO_LARGE");
  std::string reply_bytes(size, '\0');
  if (auto got = receive_all(fd.get(), reply_bytes.data(), size, deadline); !got)
    return std::unexpected(got.error());

  auto reply = updater::parse_updater_reply_json(reply_bytes);
  if (!reply || reply->protocol != updater::protocol_number)
    return std::unexpected("UPDATER_PROTOCOL_INVALID");
  if (reply->error) return std::unexpected(updater::updater_error_code(*reply->error));
  return std::move(reply->transaction);
}

boost::asio::awaitable<UpdaterAnswer> updater_call(updater::Command& command) {
  co_return co_await base::run_blocking(base::blocking_pool(), [&] {
    return updater_exchange(std::string(updater_socket_path), std::move(command),
                            updater_call_deadline);
  });
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> updater_probe(
    const std::string& data_directory) {
  updater::Command command = updater::Probe{data_directory};
  auto answer = co_await updater_call(command);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (!*answer) co_return std::nullopt;
  co_return std::move((*answer)->id);
}

boost::asio::awaitable<std::expected<void, std::string>> updater_cancel(const std::string& id) {
  updater::Command command = updater::Cancel{id};
  auto answer = co_await updater_call(command);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return std::expected<void, std::string>{};
}

base::Error update_error(std::string code) {
  constexpr std::array refusals{"UPDATE_NOT_READY", "UPDATE_IN_PROGRESS", "UPDATE_CANNOT_CANCEL",
                                "UPDATE_OFFER_CHANGED", "UPDATE_DOWNGRADE_REFUSED"};
  const bool refused = std::ranges::find(refusals, code) != refusals.end();
  return base::Error{std::move(code), static_cast<std::uint16_t>(refused ? 409 : 503)};
}

}  // namespace korvel::server::updates
