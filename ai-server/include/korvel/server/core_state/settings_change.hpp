// How the running server changes its settings: `change_record` over the settings and
// `settings.json` (check, copy, write, swap; the write outside the main lock). Callable from any
// coroutine, or at start-up through the blocking form; the caller must not hold the main lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/core_state/record_change.hpp"

namespace korvel::server::core_state {

// The settings as stored, the refusal of `change`, or the storage error of the write.
boost::asio::awaitable<base::Result<core::Settings>> change_settings(
    CoreLock& main, RecordChange<core::Settings> change);
base::Result<core::Settings> change_settings_now(CoreLock& main,
                                                 const RecordChange<core::Settings>& change);

// With no default model named and exactly one installed model, that model becomes the
// default; the settings are written only then. Blocks on the disk. The storage error of the
// write, the settings then as they were.
base::Result<void> adopt_only_installed_model(CoreLock& main);

}  // namespace korvel::server::core_state
