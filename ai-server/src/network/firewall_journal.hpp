// The firewall command's journal in the updater's state directory (`firewall/state.json`): one
// entry, "applying" before a firewall change and "completed" after it. Only written through
// this table; it is read back as plain JSON, member by member, so that an entry left by an
// interrupted or older run still gives what it can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/platform/firewall_target.hpp"

namespace korvel::server::network {

struct FirewallJournal {
  std::string phase;  // "applying" or "completed"
  platform::FirewallTarget target;
  std::vector<std::string> profiles;
  std::string program;
  // Applying: the program of the last completed change (or null).
  std::optional<base::json::JsonValue> previous_program;
  // Completed: the change's result.
  std::optional<base::json::JsonValue> result;
  std::uint64_t at = 0;
  // Completed: whether the rule is granted, the firewall manager's profiles before the
  // change, and until when an apply counts as freshly granted (0 for none).
  std::optional<bool> authorized;
  std::optional<base::json::JsonValue> observed_profiles;
  std::optional<std::uint64_t> pending_until;
};

}  // namespace korvel::server::network

template <>
struct korvel::base::json::Record<korvel::server::network::FirewallJournal> {
  using J = korvel::server::network::FirewallJournal;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("phase", &J::phase), required("target", &J::target),
                      required("profiles", &J::profiles), required("program", &J::program),
                      optional("previous_program", &J::previous_program, omit_when_absent),
                      optional("result", &J::result, omit_when_absent), required("at", &J::at),
                      optional("authorized", &J::authorized, omit_when_absent),
                      optional("observed_profiles", &J::observed_profiles, omit_when_absent),
                      optional("pending_until", &J::pending_until, omit_when_absent));
};
