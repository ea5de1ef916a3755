// What the firewall command needs of the exposure rules: the firewall target of an exposure,
// the baseline text a plan is bound to, the manager state of an inspection, the plan checks,
// and whether this process is the installed service. Pure functions (the last two read the
// process's own executable link); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/platform/firewall_target.hpp"
#include "korvel/server/network/plan_document.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::network {

inline constexpr std::string_view installed_server_executable =
    "/usr/lib/korvel-ai-server/korvel-ai-server";

platform::FirewallTarget exposure_firewall_target(const core::Settings& settings,
                                                  const std::optional<tls::TlsConfig>& config);

// {"revision","port","access","tls"} compact; "tls" is the stored configuration or null.
std::string baseline_text(const core::Settings& settings, const tls::TlsState& state);

// {"manager","profiles","zones"} from an inspection's "manager", "active_profiles" and
// "active_zones"; null for what is missing.
base::json::JsonValue firewall_manager_state(const base::json::JsonValue& inspection);

// 32 bytes of 0-9 and a-f.
bool is_lower_hex32(std::string_view text);

// The id, the target's ports and the profiles of a plan.
bool is_valid_plan_target(const PlanDocument& plan);

// The running program as the kernel names it; STORAGE_UNAVAILABLE 500 when unreadable.
base::Result<std::filesystem::path> current_executable();

// INVOCATION_ID present and the program is the installed server's path.
bool is_installed_service();

}  // namespace korvel::server::network
