// The records of installing and updating: the request bodies `OfferReference` (installation
// preview and installation) and `UpdateReference` (update request), both closed, and the
// disk-space assessment of an installation preview, `InstallationCapacity` with its
// `CapacityVolume` and `CapacityLocation` records, which are only written. The space
// planning fills the assessment; these types only give it its JSON form. Plain values;
// every function is pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::server::component_storage {

// Body of POST /api/v1/installations/preview and POST /api/v1/installations.
struct OfferReference {
  std::string offer;
  std::optional<std::string> engine;
  std::optional<std::string> plan_token;

  friend bool operator==(const OfferReference&, const OfferReference&) = default;
};

// Body of POST /api/v1/updates.
struct UpdateReference {
  std::string offer;

  friend bool operator==(const UpdateReference&, const UpdateReference&) = default;
};

enum class CapacityStatus : std::uint8_t { sufficient, insufficient, unknown, not_required };

enum class CapacityRole : std::uint8_t {
  model_installation,
  engine_installation,
  download_cache,
  reused_engine,
};

// The one basis every assessment states.
enum class AssessmentBasis : std::uint8_t { copy_fallback_and_full_restart_budget };

// One place an installation touches. `exists` absent: not known.
struct CapacityLocation {
  CapacityRole role = CapacityRole::model_installation;
  std::optional<std::string> path;
  std::optional<bool> exists;
  std::optional<std::string> mount_path;

  friend bool operator==(const CapacityLocation&, const CapacityLocation&) = default;
};

// One volume with the places on it. A byte count without a value is unknown; 0 is a
// measurement.
struct CapacityVolume {
  std::string id;
  std::vector<CapacityRole> roles;
  std::optional<std::string> display_name;
  std::optional<std::string> label;
  std::optional<std::string> mount_path;
  std::vector<CapacityLocation> locations;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> required_peak_additional_bytes;
  std::uint64_t installed_bytes = 0;
  std::uint64_t temporary_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  CapacityStatus status = CapacityStatus::unknown;
  std::optional<std::string> reason;

  friend bool operator==(const CapacityVolume&, const CapacityVolume&) = default;
};

// The assessment. `measured_at` in seconds since 1970-01-01 UTC (0 before that); `reason`
// an error code such as "INSTALLATION_SPACE_REQUIRED". No reservation is ever made.
struct InstallationCapacity {
  CapacityStatus status = CapacityStatus::unknown;
  std::optional<std::string> reason;
  std::uint64_t measured_at = 0;
  std::optional<std::uint64_t> missing_download_bytes;
  std::uint64_t reusable_download_bytes = 0;
  std::uint64_t resume_bytes = 0;
  std::uint64_t installed_bytes = 0;
  std::uint64_t temporary_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  std::optional<std::uint64_t> required_peak_additional_bytes;
  AssessmentBasis assessment_basis = AssessmentBasis::copy_fallback_and_full_restart_budget;
  bool reservation = false;
  std::vector<CapacityVolume> volumes;

  friend bool operator==(const InstallationCapacity&, const InstallationCapacity&) = default;
};

// The JSON objects of the assessment, every key present, absent values as null.
base::json::JsonValue install_assessment_to_value(const InstallationCapacity& capacity);
base::json::JsonValue capacity_volume_to_value(const CapacityVolume& volume);
base::json::JsonValue capacity_location_to_value(const CapacityLocation& location);

}  // namespace korvel::server::component_storage

template <>
struct korvel::base::json::Enum<korvel::server::component_storage::CapacityStatus> {
  static constexpr std::array spellings{"sufficient", "insufficient", "unknown", "not_required"};
};

template <>
struct korvel::base::json::Enum<korvel::server::component_storage::CapacityRole> {
  static constexpr std::array spellings{"model_installation", "engine_installation",
                                        "download_cache", "reused_engine"};
};

template <>
struct korvel::base::json::Enum<korvel::server::component_storage::AssessmentBasis> {
  static constexpr std::array spellings{"copy_fallback_and_full_restart_budget"};
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::OfferReference> {
  using R = korvel::server::component_storage::OfferReference;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("offer", &R::offer), optional_defaulted("engine", &R::engine),
                      optional_defaulted("plan_token", &R::plan_token));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::UpdateReference> {
  using R = korvel::server::component_storage::UpdateReference;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("offer", &R::offer));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::CapacityLocation> {
  using L = korvel::server::component_storage::CapacityLocation;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("role", &L::role), optional("path", &L::path),
                      optional("exists", &L::exists), optional("mount_path", &L::mount_path));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::CapacityVolume> {
  using V = korvel::server::component_storage::CapacityVolume;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("id", &V::id), required("roles", &V::roles),
      optional("display_name", &V::display_name), optional("label", &V::label),
      optional("mount_path", &V::mount_path), required("locations", &V::locations),
      optional("available_bytes", &V::available_bytes),
      optional("required_peak_additional_bytes", &V::required_peak_additional_bytes),
      required("installed_bytes", &V::installed_bytes),
      required("temporary_bytes", &V::temporary_bytes),
      required("reserve_bytes", &V::reserve_bytes), required("status", &V::status),
      optional("reason", &V::reason));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::InstallationCapacity> {
  using C = korvel::server::component_storage::InstallationCapacity;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("status", &C::status), optional("reason", &C::reason),
      required("measured_at", &C::measured_at),
      optional("missing_download_bytes", &C::missing_download_bytes),
      required("reusable_download_bytes", &C::reusable_download_bytes),
      required("resume_bytes", &C::resume_bytes), required("installed_bytes", &C::installed_bytes),
      required("temporary_bytes", &C::temporary_bytes),
      required("reserve_bytes", &C::reserve_bytes),
      optional("required_peak_additional_bytes", &C::required_peak_additional_bytes),
      required("assessment_basis", &C::assessment_basis), required("reservation", &C::reservation),
      required("volumes", &C::volumes));
};
