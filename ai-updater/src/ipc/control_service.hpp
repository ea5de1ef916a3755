// The service mode's body as far as the control socket goes: the signal task first, then the
// root check, the configuration and the socket served until a signal ends it (exit 0) or the
// socket fails (its code). The journal, staging and supervision join it through
// `ControlActions` and the broker's own start-up.
//
// Runs `runtime` on the calling thread until the socket has ended.
#pragma once

#include <filesystem>

#include <boost/asio/io_context.hpp>

#include "control_actions.hpp"
#include "control_request.hpp"
#include "korvel/base/error.hpp"

namespace korvel::updater {

base::Result<void> run_control_service(boost::asio::io_context& runtime, ControlActions& actions,
                                       ControlSystem system = {});

}  // namespace korvel::updater
