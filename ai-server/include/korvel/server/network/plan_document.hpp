// A stored firewall plan (one file in `firewall-plans`): `PlanDocument`, a closed record of
// seven fields written in the pretty form, and the text its authentication code is keyed
// over. The text is built from the plan's values, not from the file's bytes, so a plan
// verifies whatever white space its file holds. Plain value; the functions are pure and
// may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/firewall_target.hpp"

namespace korvel::server::network {

struct PlanDocument {
  std::string id;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  std::string baseline;
  platform::FirewallTarget target;
  std::vector<std::string> profiles;
  base::json::JsonValue observed_profiles;  // kept as read, null included
  std::string mac;

  friend bool operator==(const PlanDocument&, const PlanDocument&) = default;
};

// Plan files are read through this many bytes at most: a document that does not end
// within them is refused, and no byte after them is read.
inline constexpr std::size_t plan_document_limit = 32768;

// A plan file from an open file; closes the file.
base::json::JsonResult<PlanDocument> read_plan_document_json(base::UniqueFd fd);

// The compact text of every field but `mac`, in the record's order, `target` with its four
// keys (`https_port` null when absent): the bytes the plan's authentication code is keyed
// over.
std::string plan_mac_text(const PlanDocument& plan);

}  // namespace korvel::server::network

template <>
struct korvel::base::json::Record<korvel::server::network::PlanDocument> {
  using C = korvel::server::network::PlanDocument;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("id", &C::id), required("expires_at", &C::expires_at),
      required("baseline", &C::baseline), required("target", &C::target),
      required("profiles", &C::profiles), required("observed_profiles", &C::observed_profiles),
      required("mac", &C::mac));
};
