#include "korvel/server/updates/updater_client.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/async/run_on.hpp"
#include "korvel/updater/frames.hpp"
#include "korvel/updater/service_settings.hpp"
#include "updater_call.hpp"

namespace korvel::server::updates {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;

std::unexpected<std::string> failed(std::string_view code) {
  return std::unexpected(std::string(code));
}

// True when the peer's credentials say root. Only the user id is looked at.
bool peer_is_root(Socket& socket) {
  const auto peer = updater::read_peer_credentials(socket);
  return peer && peer->uid == 0;
}

// One exchange, without the deadline; the socket closes when the frame ends.
asio::awaitable<UpdaterAnswer> exchange(const updater::Command& command) {
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  const std::string path(updater::control_socket_path());
  socket.open(asio::local::stream_protocol(), error);
  if (!error)
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                  asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return failed("UPDATER_NOT_INSTALLED");
  if (!peer_is_root(socket)) co_return failed("UPDATER_IDENTITY_INVALID");

  auto body =
      updater::serialize_updater_request(updater::Request{updater::protocol_number, command});
  if (!body) co_return failed("UPDATER_PROTOCOL_INVALID");
  if (auto sent = co_await updater::write_frame(socket, *body); !sent)
    co_return failed(sent.error().code);
  auto bytes = co_await updater::read_frame(socket);
  if (!bytes) co_return failed(bytes.error().code);

  auto reply = updater::parse_updater_reply_json(*bytes);
  if (!reply || reply->protocol != updater::protocol_number)
    co_return failed("UPDATER_PROTOCOL_INVALID");
  if (reply->error) co_return failed(updater::updater_error_code(*reply->error));
  co_return std::move(reply->transaction);
}

// The exchange raced against the deadline; on a strand, so the loser's cancellation is
// delivered in order whatever runs the caller's executor.
asio::awaitable<UpdaterAnswer> deadline_race(const updater::Command& command) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, updater_call_deadline);
  auto exchanged = exchange(command);
  auto expired = deadline.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(exchanged) || std::move(expired));
  if (first.index() == 1) co_return failed("UPDATER_CONNECTION_TIMEOUT");
  co_return std::move(std::get<0>(first));
}

}  // namespace

asio::awaitable<UpdaterAnswer> updater_call(const updater::Command& command) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto raced = deadline_race(command);
  // Not co_spawn with the caller's slot: its cancellation would reach the strand after the
  // call may have ended and freed what it signals (a stop during a call showed it).
  co_return co_await base::run_on(strand, std::move(raced));
}

base::Error update_error(std::string code) {
  constexpr std::array refusals{"UPDATE_NOT_READY", "UPDATE_IN_PROGRESS", "UPDATE_CANNOT_CANCEL",
                                "UPDATE_OFFER_CHANGED", "UPDATE_DOWNGRADE_REFUSED"};
  const bool refused = std::ranges::find(refusals, code) != refusals.end();
  return base::Error{std::move(code), static_cast<std::uint16_t>(refused ? 409 : 503)};
}

}  // namespace korvel::server::updates
