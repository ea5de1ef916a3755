// Keeping the settings true to the listeners: when the listeners could not move to the
// configuration the settings ask for, the access and port still served are written back.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::startup {

struct ListenerConfiguration {
  core::Access access = core::Access::local;
  std::uint16_t port = 0;
};

// Logs the event "listener_change_failed" with `code` in the diagnostics log and, while the
// settings still ask for `refused`, stores `served` in them under a new revision (other fields
// as they are). Answers the storage error of a failed write, after which the settings still
// name the refused configuration; a newer change of the settings is left alone.
boost::asio::awaitable<base::Result<void>> write_back_served_listener(const state::AppState& state,
                                                                      ListenerConfiguration served,
                                                                      ListenerConfiguration refused,
                                                                      std::string_view code);

}  // namespace korvel::server::startup
