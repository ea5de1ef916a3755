#include "control_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/private_dir.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr std::string_view kIpcFailed = "UPDATER_IPC_FAILED";

// The folder made if missing, opened without a link on its way, root's, and 0755.
base::Result<platform::SafeDirectory> prepare_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail(kIpcFailed);
  auto opened = platform::open_directory_safely(folder);
  if (!opened) return base::fail(kIpcFailed);
  struct stat status {};
  // Set by descriptor, on the folder just checked: a folder of another owner could be
  // changed under us by that owner.
  if (::fstat(opened->fd.get(), &status) != 0 || status.st_uid != 0) return base::fail(kIpcFailed);
  if (platform::retry_interrupted([&] { return ::fchmod(opened->fd.get(), 0755); }) != 0) {
    return base::fail(kIpcFailed);
  }
  return std::move(*opened);
}

// An old socket or any other file of the socket's name goes; one that cannot be looked at
// stays (the bind then fails).
base::Result<void> remove_old_socket(const platform::SafeDirectory& folder,
                                     const std::string& name) {
  struct stat status {};
  if (::fstatat(folder.fd.get(), name.c_str(), &status, 0) != 0) return {};
  if (::unlinkat(folder.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::fail(kIpcFailed);
  }
  return {};
}

base::Result<void> bind_socket(Acceptor& acceptor, const std::filesystem::path& path,
                               const platform::SafeDirectory& folder, const std::string& name,
                               std::uint32_t group) {
  boost::system::error_code error;
  acceptor.open(asio::local::stream_protocol(), error);
  if (!error) acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return base::fail(kIpcFailed);
  if (::fchownat(folder.fd.get(), name.c_str(), 0, group, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::fail(kIpcFailed);
  }
  if (platform::retry_interrupted(
          [&] { return ::fchmodat(folder.fd.get(), name.c_str(), 0660, 0); }) != 0) {
    return base::fail(kIpcFailed);
  }
  return {};
}

// Failures of accept that pass: the queued connection, or the descriptors and memory it
// needs, are there again a moment later.
bool accept_error_passes(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// The handler under the connection's deadline; whichever ends first, the other is abandoned.
asio::awaitable<void> serve_connection(ControlHandler& handler, ControlSocket& connection,
                                       const Config& config, PeerCredentials peer) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kConnectionDeadline);
  try {
    co_await (handler.handle(connection, config, peer) || deadline.async_wait(asio::use_awaitable));
  } catch (const std::exception&) {
    // One connection's failure is not the service's: the next one is served.
  }
}

}  // namespace

asio::awaitable<void> wait_for_shutdown_signal(base::CancellationSource shutdown) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code error;
  signals.add(SIGTERM, error);
  if (error) {
    shutdown.cancel();
    co_return;
  }
  signals.add(SIGINT, error);
  if (!error) co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, error));
  shutdown.cancel();
}

asio::awaitable<base::Result<void>> run_control_socket(Config config,
                                                       base::CancellationToken shutdown,
                                                       ControlHandler& handler,
                                                       std::filesystem::path socket_path) {
  const std::string name = socket_path.filename().string();
  // Kept open while the socket is served.
  auto folder = prepare_folder(socket_path.parent_path());
  if (!folder) co_return std::unexpected(folder.error());
  if (auto removed = remove_old_socket(*folder, name); !removed) {
    co_return std::unexpected(removed.error());
  }
  const auto executor = co_await asio::this_coro::executor;
  Acceptor acceptor(executor);
  if (auto bound = bind_socket(acceptor, socket_path, *folder, name, config.server_gid); !bound) {
    co_return std::unexpected(bound.error());
  }

  for (;;) {
    boost::system::error_code error;
    auto first = co_await (
        acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error)) || shutdown.wait());
    if (first.index() == 1) co_return base::Result<void>{};
    ControlSocket connection = std::move(std::get<0>(first));
    if (error) {
      if (!accept_error_passes(error)) co_return base::fail(kIpcFailed);
      asio::steady_timer pause(executor, kAcceptRetryPause);
      co_await (pause.async_wait(asio::use_awaitable) || shutdown.wait());
      continue;
    }
    const auto peer = read_peer_credentials(connection);
    if (!peer) co_return base::fail("UPDATER_IDENTITY_INVALID");
    co_await serve_connection(handler, connection, config, *peer);
    connection.close(error);
  }
}

}  // namespace korvel::updater
