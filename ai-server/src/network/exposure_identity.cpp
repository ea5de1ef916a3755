/*
 * Supplies the pieces by which an exposure, a firewall plan and the running program are
 * recognised: the firewall target, the baseline text, the observed firewall state, the checks on a
 * plan's form and the path of the executable. Most are pure functions of their arguments; the last
 * two read the process's own environment and /proc.
 */
#include "korvel/server/network/exposure_identity.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "korvel/base/json.hpp"

namespace korvel::server::network {
namespace {

using base::json::JsonValue;

// Paths compared component by component: repeated separators and "." steps do not count.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  // "/opt//a/./b/" gives "/", "opt", "a" and "b": the trailing separator yields an empty part,
  // which is dropped. A ".." step is kept and not resolved.
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    parts.push_back(name);
  }
  return parts;
}

}  // namespace

platform::FirewallTarget exposure_firewall_target(const core::Settings& settings,
                                                  const std::optional<tls::TlsConfig>& config) {
  platform::FirewallTarget target;
  target.http_port = settings.port;
  target.network = settings.access == core::Access::network;
  target.http_required = true;
  // A reverse proxy is handled like no TLS at all: no HTTPS port, and HTTP stays required.
  if (config && config->mode != tls::TlsMode::reverse_proxy) {
    target.https_port = config->https_port;
    // HTTP-01 challenges are answered on the HTTP port.
    target.http_required =
        config->mode == tls::TlsMode::letsencrypt && config->challenge_method == "http-01";
  }
  return target;
}

std::string baseline_text(const core::Settings& settings, const tls::TlsState& state) {
  JsonValue text = JsonValue::object();
  text["revision"] = settings.revision;
  text["port"] = settings.port;
  text["access"] = settings.access == core::Access::network ? "network" : "local";
  text["tls"] = state.config ? tls::tls_config_to_value(*state.config) : JsonValue(nullptr);
  return base::json::write_json_compact(text);
}

JsonValue firewall_manager_state(const JsonValue& inspection) {
  // A member the inspection lacks becomes null, so the result has the same three keys for each
  // firewall manager and can be compared as a whole.
  JsonValue state = JsonValue::object();
  state["manager"] = base::json::member_or_null(inspection, "manager");
  state["profiles"] = base::json::member_or_null(inspection, "active_profiles");
  state["zones"] = base::json::member_or_null(inspection, "active_zones");
  return state;
}

// Uppercase digits are refused, so an id has one spelling only.
bool is_lower_hex32(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Checks the form alone, not the MAC, expiry or baseline. An HTTPS port may be absent, but when
// present it must be nonzero and differ from the HTTP port: 8080 with 8443 passes, 8080 with 8080
// does not.
bool is_valid_plan_target(const PlanDocument& plan) {
  static constexpr std::array names{"Domain", "Private", "Public"};
  const auto& target = plan.target;
  if (!is_lower_hex32(plan.id) || target.http_port == 0) return false;
  if (target.https_port && (*target.https_port == 0 || *target.https_port == target.http_port))
    return false;
  if (plan.profiles.empty() || plan.profiles.size() > 3) return false;
  return std::ranges::all_of(plan.profiles, [](const std::string& profile) {
    return std::ranges::find(names, profile) != names.end();
  });
}

base::Result<std::filesystem::path> current_executable() {
  std::error_code error;
  // The kernel keeps this link to the running binary. Once that file is deleted, Linux adds "
  // (deleted)" to the text, and is_installed_service no longer matches.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return base::fail("STORAGE_UNAVAILABLE", 500);
  return path;
}

bool is_installed_service() {
  // systemd sets this variable for the services it starts. It is only the first test, as child
  // processes inherit it; the executable's path must match too.
  if (std::getenv("INVOCATION_ID") == nullptr) return false;
  auto executable = current_executable();
  return executable && path_components(*executable) ==
                           path_components(std::filesystem::path(installed_server_executable));
}

}  // namespace korvel::server::network
