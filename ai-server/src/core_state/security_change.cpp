/*
 * Changes the security record through change_record, fitting a change that needs only the security
 * copy to the wider signature.
 */
#include "korvel/server/core_state/security_change.hpp"

#include <utility>

#include "korvel/server/core_state/record_change.hpp"
#include "korvel/server/security/security_file.hpp"

namespace korvel::server::core_state {

boost::asio::awaitable<base::Result<security::Security>> change_security(
    CoreLock& main, std::function<base::Result<void>(security::Security& copy)> change,
    std::function<void(const security::Security& stored)> after) {
  // Capturing by reference is sound because change lives in this coroutine's frame until the
  // awaited call ends.
  RecordChange<security::Security> each = [&change](security::Security& copy, const CoreState&) {
    return change(copy);
  };
  co_return co_await change_record(main, &CoreState::security, &security::write_security,
                                   std::move(each), std::move(after));
}

}  // namespace korvel::server::core_state
