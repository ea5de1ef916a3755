/*
 * Changes the security record through the general record change, with write_security as the step
 * that stores it.
 */
#include "korvel/server/security/security_change.hpp"

#include <utility>

#include "korvel/server/security/security_file.hpp"
#include "korvel/server/state/record_change.hpp"

namespace korvel::server::security {

boost::asio::awaitable<base::Result<Security>> change_security(
    const state::AppState& state, std::function<base::Result<void>(Security& copy)> change,
    std::function<void(const Security& stored)> after) {
  // Drops the records argument, which `change` does not take. The reference to `change` stays
  // valid because the coroutine frame holds it until the await ends.
  state::RecordChange<Security> each = [&change](Security& copy, const state::StateRecords&) {
    return change(copy);
  };
  co_return co_await state::change_record(state, &state::StateRecords::security, &write_security,
                                          std::move(each), std::move(after));
}

}  // namespace korvel::server::security
