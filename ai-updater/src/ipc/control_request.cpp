/*
 * Serves one control-socket connection from the identity check to the reply and turns each command
 * into calls on `ControlActions`. `handle` checks the peer, reads and parses one frame, passes the
 * command to `run_command` and writes the resulting `CommandAnswer` back as one reply. `stage`
 * records a transaction and leaves the long work to a spawned task, so its answer does not wait
 * for that work. `stage` and `cancel` share `staging_`, the signal through which a running staging
 * task is aborted.
 */
#include "control_request.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/uuid.hpp"
#include "korvel/updater/release.hpp"
#include "korvel/updater/server_process.hpp"
#include "service/journal.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kServiceRequired = "UPDATER_SERVICE_REQUIRED";
constexpr std::string_view kProtocolInvalid = "UPDATER_PROTOCOL_INVALID";
// Both bounds are accepted: `stage` takes 30 and 600 and refuses 29 and 601.
constexpr std::uint64_t kHealthTimeoutMin = 30;
constexpr std::uint64_t kHealthTimeoutMax = 600;

// Carries a `Checked` outcome over into `base::Result`, so that `stage` can hand it to
// `KORVEL_TRY`. The void case has no value to move, hence the branch at compile time.
template <class T>
base::Result<T> checked(Checked<T> value) {
  if (!value) return base::fail(value.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*value);
  }
}

// Whole seconds since the epoch; 0 for a clock set before it.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A success without a transaction, as after `ReconcileNetwork`, copies an empty optional and sets
// no error.
Reply reply_of(const CommandAnswer& answer) {
  Reply reply;
  if (answer) {
    reply.transaction = *answer;
  } else {
    reply.error = answer.error().code;
  }
  return reply;
}

}  // namespace

base::Result<void> check_peer_identity(pid_t pid, uid_t uid, const Config& config,
                                       const std::filesystem::path& systemctl) {
  const std::uint32_t main_pid = KORVEL_TRY(read_server_main_pid(systemctl));
  // The sign is tested before the cast: -1 would become 4294967295, and 0 could equal the main pid
  // systemd gives for a unit that is not running.
  if (pid <= 0 || static_cast<std::uint32_t>(pid) != main_pid) return base::fail(kServiceRequired);
  if (!process_executable_matches(pid, config.server_executable)) {
    return base::fail(kServiceRequired);
  }
  if (uid != config.server_uid) return base::fail(kServiceRequired);
  return {};
}

// Keeps a reference to `actions`, so that object must outlive the handler; `system` is taken over
// by value.
ControlHandler::ControlHandler(ControlActions& actions, ControlSystem system)
    : actions_(actions), system_(std::move(system)) {}

asio::awaitable<void> ControlHandler::handle(ControlSocket& connection, const Config& config,
                                             PeerCredentials peer) {
  // Starts as a success without a transaction. The `if (answer)` below therefore asks whether a
  // refusal was recorded, not whether there is a transaction.
  CommandAnswer answer = std::optional<Transaction>();
  if (auto identity = check_peer_identity(peer.pid, peer.uid, config, system_.systemctl);
      !identity) {
    answer = std::unexpected(identity.error());
  }
  // A refused peer is answered without a byte of its request being read.
  if (answer) {
    auto body = co_await read_frame(connection);
    if (!body) {
      answer = std::unexpected(body.error());
    } else if (auto request = parse_updater_request(*body);
               !request || request->protocol != protocol_number) {
      // A body that does not parse and a wrong protocol number get the same code; the number is
      // looked at only after a successful parse.
      answer = base::fail(kProtocolInvalid);
    } else {
      answer = co_await run_command(request->request, config);
    }
  }
  // Past the deadline nothing more is sent.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  co_await write_frame(connection, serialize_updater_reply(reply_of(answer)));
}

// Tries the alternatives one by one and takes whatever is left for `Apply`. `std::get` throws for
// anything else, so a new command needs its own branch before the last line.
asio::awaitable<CommandAnswer> ControlHandler::run_command(const Command& command,
                                                           const Config& config) {
  if (const auto* probe_command = std::get_if<Probe>(&command)) {
    co_return probe(*probe_command, config);
  }
  if (const auto* stage_command = std::get_if<Stage>(&command)) {
    // `stage` is a plain function and cannot await, so the executor for its task is fetched here.
    co_return stage(*stage_command, config, co_await asio::this_coro::executor);
  }
  if (std::holds_alternative<Status>(command)) co_return actions_.read_active_transaction();
  if (std::holds_alternative<ReconcileNetwork>(command)) {
    auto reconciled = co_await actions_.reconcile_network(config);
    if (!reconciled) co_return std::unexpected(reconciled.error());
    co_return std::nullopt;
  }
  if (const auto* cancel_command = std::get_if<Cancel>(&command)) {
    co_return cancel(*cancel_command);
  }
  co_return apply(std::get<Apply>(command));
}

// Makes sure the server and the updater mean the same data directory, then answers like `Status`.
CommandAnswer ControlHandler::probe(const Probe& probe, const Config& config) {
  if (!paths_same_file(probe.data_directory, config.data_directory)) {
    return base::fail("UPDATE_DATA_DIRECTORY_UNSUPPORTED");
  }
  return actions_.read_active_transaction();
}

CommandAnswer ControlHandler::stage(const Stage& stage, const Config& config,
                                    const asio::any_io_executor& executor) {
  const ReleaseVersion requested = KORVEL_TRY(checked(parse_release_version(stage.version)));
  KORVEL_TRY(checked(validate_channel(stage.channel)));
  if (stage.health_timeout_seconds < kHealthTimeoutMin ||
      stage.health_timeout_seconds > kHealthTimeoutMax) {
    return base::fail("UPDATE_TIMEOUT_INVALID");
  }
  const std::string installed_text = KORVEL_TRY(query_installed_version(config.server_executable));
  const ReleaseVersion installed = KORVEL_TRY(checked(parse_release_version(installed_text)));
  // Only a strictly newer version passes: asking for the installed version again gets the same
  // code as asking for an older one.
  if (compare_release_versions(requested, installed) != std::strong_ordering::greater) {
    return base::fail("UPDATE_DOWNGRADE_REFUSED");
  }

  // Held to the end of the command, so no other journal writer decides in between.
  const auto hold = KORVEL_TRY(actions_.lock_journal());
  const auto current = KORVEL_TRY(actions_.read_active_transaction());
  // An empty journal, or a transaction that is no longer active, does not stand in the way.
  if (current && transaction_is_active(*current)) return base::fail("UPDATE_IN_PROGRESS");

  Transaction transaction;
  transaction.id = base::new_uuid_text();
  transaction.previous_version = installed_text;
  transaction.version = stage.version;
  transaction.channel = stage.channel;
  transaction.phase = "downloading";
  transaction.created_at = now_seconds();
  transaction.updated_at = now_seconds();
  transaction.health_timeout_seconds = stage.health_timeout_seconds;
  // Recorded before any task is touched: if the write fails, the command ends here with no new
  // task started and `staging_` unchanged.
  KORVEL_TRY(actions_.write_active_transaction(transaction));

  // A task left from an earlier transaction is aborted before `staging_` is replaced, since
  // afterwards the handler could no longer reach it.
  abort_staging();
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The completion handler keeps the signal alive for as long as the task may use its slot.
  asio::co_spawn(executor, actions_.stage_release(transaction.id),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  staging_ = std::move(signal);
  return transaction;
}

// The journal decides first. If it refuses the id, the error returns before `abort_staging`, so a
// request for another transaction does not stop the running task.
CommandAnswer ControlHandler::cancel(const Cancel& cancel) {
  Transaction cancelled = KORVEL_TRY(actions_.cancel_transaction(cancel.id));
  abort_staging();
  return cancelled;
}

// The journal moves to the applying state before the worker unit is started, and a failed start is
// then written back as a failed transaction.
CommandAnswer ControlHandler::apply(const Apply& apply) {
  Transaction applying = KORVEL_TRY(actions_.begin_apply(apply.id));
  auto started = start_update_worker_unit(apply.id, system_.state_directory, system_.systemctl);
  if (started) {
    // The worker runs whether or not this is recorded; the answer stays the same.
    (void)actions_.record_worker_pid(apply.id, *started);
    return applying;
  }
  // If the failure itself cannot be recorded, that error is answered in place of the one from the
  // start.
  if (auto marked = actions_.mark_transaction_failed(apply.id, started.error().code); !marked) {
    return std::unexpected(marked.error());
  }
  return std::unexpected(started.error());
}

// Terminal is the cancellation type a coroutine from `co_spawn` reacts to by default. The reset
// gives up only this handler's share of the signal; the completion handler holds its own. Without
// a task this does nothing.
void ControlHandler::abort_staging() {
  if (staging_) staging_->emit(asio::cancellation_type::terminal);
  staging_.reset();
}

}  // namespace korvel::updater
