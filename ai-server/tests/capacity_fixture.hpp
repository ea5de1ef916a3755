// What the capacity tests and their helper program share: offers built from a few numbers,
// the cache file name of a download, and a text summary of an assessment that leaves out
// what differs between machines (free space, device numbers).
// Header-only; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/installation.hpp"

namespace korvel::testing::capacity {

namespace cs = server::component_storage;
using server::catalog::Offer;

inline constexpr std::uint64_t mib = 1048576;
inline constexpr std::uint64_t reserve_per_artifact = 8192;

// What installing a component of `artifacts` files keeps aside.
inline std::uint64_t reserve_for(std::uint64_t artifacts) {
  return mib + reserve_per_artifact * artifacts;
}

// A digest that names a cache file whose content does not matter.
inline std::string digest_of_name(const std::string& name) {
  return base::crypto::sha256_hex(name);
}

struct ArtifactSpec {
  std::uint64_t bytes = 0;
  std::string sha256;
};

inline Offer base_offer(std::string id, server::catalog::OfferKind kind) {
  Offer offer;
  offer.id = std::move(id);
  offer.kind = kind;
  return offer;
}

// A package (one archive download) holding artifacts of the given sizes.
inline Offer package_offer(std::string id, std::uint64_t download_bytes,
                           const std::vector<std::uint64_t>& artifact_bytes = {},
                           server::catalog::OfferKind kind = server::catalog::OfferKind::model) {
  Offer offer = base_offer(std::move(id), kind);
  offer.download_bytes = download_bytes;
  offer.sha256 = digest_of_name(offer.id + " archive");
  for (std::size_t k = 0; k < artifact_bytes.size(); ++k)
    offer.artifacts.push_back({"file-" + std::to_string(k), artifact_bytes[k],
                               digest_of_name(offer.id + std::to_string(k)), std::nullopt});
  return offer;
}

// A "wevra-files" offer: one download per artifact.
inline Offer files_offer(std::string id, const std::vector<ArtifactSpec>& artifacts) {
  Offer offer = base_offer(std::move(id), server::catalog::OfferKind::model);
  offer.distribution = "wevra-files";
  for (std::size_t k = 0; k < artifacts.size(); ++k)
    offer.artifacts.push_back(
        {"file-" + std::to_string(k), artifacts[k].bytes, artifacts[k].sha256, std::nullopt});
  return offer;
}

inline std::string cache_name(const Offer& offer, const std::string& digest) {
  return offer.id + "-" + digest + ".part";
}

inline std::string number_or_null(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

inline std::string text_or_null(const std::optional<std::string>& value) {
  return value ? *value : "null";
}

inline std::string spelled(cs::CapacityStatus status) {
  return std::string(base::json::spelling(status));
}

inline std::string spelled(cs::CapacityRole role) {
  return std::string(base::json::spelling(role));
}

// One line for the whole, one per volume and one per location. Free space shows only as
// "known" or "null"; mount points as they are.
inline std::string describe(const cs::InstallationCapacity& capacity) {
  std::string text = spelled(capacity.status) + " " + text_or_null(capacity.reason) +
                     " peak=" + number_or_null(capacity.required_peak_additional_bytes) +
                     " missing=" + number_or_null(capacity.missing_download_bytes) +
                     " resume=" + std::to_string(capacity.resume_bytes) +
                     " reusable=" + std::to_string(capacity.reusable_download_bytes) +
                     " installed=" + std::to_string(capacity.installed_bytes) +
                     " temporary=" + std::to_string(capacity.temporary_bytes) +
                     " reserve=" + std::to_string(capacity.reserve_bytes) + "\n";
  for (const cs::CapacityVolume& volume : capacity.volumes) {
    text += volume.id + " " + spelled(volume.status) + " " + text_or_null(volume.reason) +
            " peak=" + number_or_null(volume.required_peak_additional_bytes) +
            " available=" + (volume.available_bytes ? "known" : "null") +
            " mount=" + text_or_null(volume.mount_path) + " roles=";
    for (std::size_t k = 0; k < volume.roles.size(); ++k)
      text += (k ? "," : "") + spelled(volume.roles[k]);
    text += " installed=" + std::to_string(volume.installed_bytes) +
            " temporary=" + std::to_string(volume.temporary_bytes) +
            " reserve=" + std::to_string(volume.reserve_bytes) + "\n";
    for (const cs::CapacityLocation& location : volume.locations)
      text += "  " + spelled(location.role) + " " + text_or_null(location.path) +
              " exists=" + (location.exists ? (*location.exists ? "true" : "false") : "null") +
              " mount=" + text_or_null(location.mount_path) + "\n";
  }
  return text;
}

}  // namespace korvel::testing::capacity
