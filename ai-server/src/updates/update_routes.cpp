/*
 * Answers the requests to show update status, list releases, start an update and cancel one.
 * Starting is the long path: under the update lock it has the updater stage the offered version,
 * records an operation, writes the pending record that ties the operation to the updater's
 * transaction, and only then starts the apply pass. A failure between staging and that record
 * withdraws what was already set up. Cancelling takes no lock; it reads the record to find the
 * transaction and passes the request to the updater.
 */
#include "korvel/server/updates/update_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/platform/crash_point.hpp"
#include "korvel/server/operations/launcher.hpp"
#include "korvel/server/updates/apply_task.hpp"
#include "korvel/server/updates/pending_file.hpp"
#include "korvel/server/updates/release_check.hpp"
#include "korvel/server/updates/updater_client.hpp"
#include "updater_call.hpp"

namespace korvel::server::updates {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;

// Moves file access off the coroutine's threads. The callers' lambdas capture by reference, which
// holds only because each call is awaited at once in the frame that owns the captured values.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F function) {
  co_return co_await base::run_blocking(base::blocking_pool(), std::move(function));
}

// A reply without a transaction is still a reply, so its reason is null; only a failed call gives
// a code.
JsonValue reason_value(const UpdaterAnswer& answer) {
  return answer ? JsonValue() : JsonValue(answer.error());
}

bool offers(const JsonValue& core, const std::string& version) {
  const JsonValue* data = base::json::find_member(core, "data");
  if (data == nullptr || !data->is_array()) return false;
  return std::ranges::any_of(*data, [&](const JsonValue& release) {
    const JsonValue* offered =
        release.is_object() ? base::json::find_member(release, "version") : nullptr;
    return offered && offered->is_string() && offered->get_ref<const std::string&>() == version;
  });
}

}  // namespace

asio::awaitable<base::Result<JsonValue>> update_status(std::shared_ptr<UpdateParts> parts) {
  KORVEL_CO_TRY_AWAIT(const auto pending, co_await blocking([&] {
                        return read_pending_update(parts->data_directory);
                      }));
  const updater::Command status = updater::Status{};
  // A failed call does not fail the request: the pending record is still reported and the code
  // goes into "unavailable_reason". That member also tells the two causes of a null transaction
  // apart.
  const auto answer = co_await updater_call(status);
  JsonValue body = JsonValue::object();
  body["platform"] = "linux";
  body["pending"] = pending ? pending_update_to_value(*pending) : JsonValue();
  body["transaction"] = answer && *answer ? base::json::to_json_value(**answer) : JsonValue();
  body["unavailable_reason"] = reason_value(answer);
  co_return body;
}

asio::awaitable<base::Result<JsonValue>> release_list(std::shared_ptr<UpdateParts> parts) {
  KORVEL_CO_TRY_AWAIT(JsonValue body, co_await check_releases(*parts, false));
  const updater::Command probe = updater::Probe{parts->data_directory.string()};
  const auto answer = co_await updater_call(probe);
  body["can_apply"] = answer.has_value();
  body["platform"] = "linux";
  body["unavailable_reason"] = reason_value(answer);
  co_return body;
}

asio::awaitable<base::Result<JsonValue>> request_update(std::shared_ptr<UpdateParts> parts,
                                                        std::string offer) {
  // Tried, not awaited, so a second request gets its 409 at once. The lock is then held until this
  // coroutine returns.
  auto held = parts->update_lock.try_lock();
  if (!held) co_return base::fail("UPDATE_IN_PROGRESS", 409);
  KORVEL_CO_TRY_AWAIT(const auto pending, co_await blocking([&] {
                        return read_pending_update(parts->data_directory);
                      }));
  // A free lock does not mean that no update is under way: the record stays until end_update
  // writes null.
  if (pending) co_return base::fail("UPDATE_IN_PROGRESS", 409);

  const updater::Command probe = updater::Probe{parts->data_directory.string()};
  KORVEL_CO_CHECK_MAP(co_await updater_call(probe), update_error);
  // Refreshing skips the cache, so the offer is compared with what the service lists now and not
  // with an answer up to a minute old.
  KORVEL_CO_TRY_AWAIT(const JsonValue core, co_await check_releases(*parts, true));
  if (!offers(core, offer)) co_return base::fail("UPDATE_OFFER_CHANGED", 409);

  const core::Settings settings = parts->records.snapshot()->settings;
  const updater::Command stage =
      updater::Stage{offer, std::string(release_channel(settings.update_prereleases)),
                     settings.update_health_timeout_seconds};
  KORVEL_CO_TRY_AWAIT_MAP(auto staged, co_await updater_call(stage), update_error);
  // The updater reported success but named no transaction, so there is no id to cancel or record.
  if (!staged) co_return base::fail("STORAGE_UNAVAILABLE", 500);
  const updater::Transaction transaction = std::move(*staged);
  const updater::Command cancel = updater::Cancel{transaction.id};
  platform::crash_point("update_staged");

  // The update's operation; each pass of the apply task continues it (apply_task.hpp).
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  operations::OperationStart start{core_state::OperationKind::update, offer, transaction.total};
  auto operation = co_await operations::record_operation(parts->records, std::move(start));
  if (!operation) {
    // From here on the updater holds a staged transaction that no record names, so it is
    // cancelled. The result is ignored because the caller gets the first error either way.
    co_await updater_call(cancel);
    co_return std::unexpected(std::move(operation).error());
  }
  platform::crash_point("update_operation_started");
  // Written after the operation exists because it carries the operation's id; the apply pass and
  // cancel_update rely on this link.
  const Pending record{*operation, transaction.id, false, 0};
  auto written =
      co_await blocking([&] { return write_pending_update(parts->data_directory, record); });
  if (!written) {
    co_await updater_call(cancel);
    operations::Outcome unrecorded = base::fail("UPDATE_JOURNAL_FAILED", 503);
    std::string id = *operation;
    // The operation is already registered and would stay open without this. It ends with the
    // journal code, while the caller receives the write's own error.
    co_await operations::end_operation(parts->records, std::move(id), std::move(unrecorded));
    co_return std::unexpected(std::move(written).error());
  }
  platform::crash_point("update_recorded");
  // Set only once the record is on disk; end_update clears it after null has been written back.
  parts->update_pending = true;
  // The pass waits for the update lock, which this request holds until it has answered.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto pass = run_update(parts);
  asio::co_spawn(strand, std::move(pass), asio::detached);

  JsonValue body = JsonValue::object();
  body["operation"] = *operation;
  body["transaction"] = transaction.id;
  co_return body;
}

asio::awaitable<base::Result<JsonValue>> cancel_update(std::shared_ptr<UpdateParts> parts,
                                                       std::string id) {
  if (!base::is_uuid_text(id)) co_return base::fail("UNKNOWN_OPERATION", 400);
  KORVEL_CO_TRY_AWAIT(const auto pending, co_await blocking([&] {
                        return read_pending_update(parts->data_directory);
                      }));
  std::string transaction;
  // Either id is accepted, but the updater knows only its own. With operation A and transaction B
  // recorded, a request for A or for B sends Cancel with B.
  if (pending && (pending->operation == id || pending->transaction == id)) {
    transaction = pending->transaction;
  } else {
    // A transaction the updater still holds after the server lost its record.
    const updater::Command probe = updater::Probe{parts->data_directory.string()};
    KORVEL_CO_TRY_AWAIT_MAP(const auto probed, co_await updater_call(probe), update_error);
    if (!probed || probed->id != id) co_return base::fail("UNKNOWN_OPERATION", 400);
    transaction = probed->id;
  }
  const updater::Command cancel = updater::Cancel{transaction};
  KORVEL_CO_CHECK_MAP(co_await updater_call(cancel), update_error);
  JsonValue body = JsonValue::object();
  // Says only that the updater took the command without an error; the operation is not ended and
  // the pending record is not cleared here.
  body["accepted"] = true;
  co_return body;
}

}  // namespace korvel::server::updates
