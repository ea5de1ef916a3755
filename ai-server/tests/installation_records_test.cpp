// Installation and update request bodies, and the written form of the disk-space
// assessment.
#include "korvel/server/component_storage/installation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::server::component_storage {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::run_cases;

// An offer reference arrives either as an object or as an array whose positions stand for offer,
// engine and plan_token in that order. Each case pairs an input with the written form it should
// yield, or with the kind and detail of the failure.
TEST(InstallationBodies, OfferReference) {
  // Leaving out the optional members and sending null for them must come out the same: absent
  // values are written as null, so all three keys are present in the result.
  const std::string only = R"({"offer":"o","engine":null,"plan_token":null})";
  // The array may stop early, but its length is bounded on both sides: ["o"] is enough, [] lacks
  // the required offer, and a fourth element fails even when it is null. In the object form, a
  // repeated offer fails although both values agree.
  const std::vector<Case> cases = {
      {"offer only", R"({"offer":"o"})", only},
      {"array of the id", R"(["o"])", only},
      {"array with null engine and a token", R"(["o",null,"t"])",
       R"({"offer":"o","engine":null,"plan_token":"t"})"},
      {"engine null", R"({"offer":"o","engine":null})", only},
      {"engine given", R"({"engine":"e","offer":"o"})",
       R"({"offer":"o","engine":"e","plan_token":null})"},
      {"engine a number", R"({"offer":"o","engine":1})", "structure failure/wrong type"},
      {"further member", R"({"offer":"o","force":true})", "structure failure/unknown field"},
      {"no offer", R"({"engine":"e"})", "structure failure/missing field"},
      {"offer twice", R"({"offer":"o","offer":"o"})", "structure failure/duplicate field"},
      {"array of four", R"(["o",null,null,null])", "syntax failure/too many elements"},
      {"empty array", "[]", "structure failure/too few elements"},
  };
  run_cases<OfferReference>(cases);
}

// An update names the offer alone, so an engine is refused here as an unknown field rather than
// ignored. In the array form a trailing null still counts as a second element.
TEST(InstallationBodies, UpdateReference) {
  const std::vector<Case> cases = {
      {"offer", R"({"offer":"r"})", R"({"offer":"r"})"},
      {"array of one", R"(["r"])", R"({"offer":"r"})"},
      {"offer and engine", R"({"offer":"r","engine":"e"})", "structure failure/unknown field"},
      {"array of two", R"(["r",null])", "syntax failure/too many elements"},
  };
  run_cases<UpdateReference>(cases);
}

TEST(InstallationCapacityWrite, EveryKeyInOrderWithNullForUnknown) {
  CapacityLocation location{CapacityRole::download_cache, "/srv/downloads", std::nullopt,
                            std::nullopt};
  // The byte counts left unset here show two defaults: available_bytes and
  // required_peak_additional_bytes are written as null, temporary_bytes and reserve_bytes as 0.
  CapacityVolume volume;
  volume.id = "dev:2049";
  volume.roles = {CapacityRole::model_installation, CapacityRole::download_cache};
  volume.mount_path = "/srv";
  volume.locations = {location};
  volume.installed_bytes = 5;
  volume.status = CapacityStatus::not_required;
  // The overall status differs on purpose from that of its only volume, insufficient against
  // not_required: the writer must pass on the stored status and not derive one from the volumes.
  InstallationCapacity capacity;
  capacity.status = CapacityStatus::insufficient;
  capacity.reason = "INSTALLATION_SPACE_REQUIRED";
  capacity.measured_at = 1700000000;
  capacity.reusable_download_bytes = 0;
  capacity.volumes = {volume};

  EXPECT_EQ(json::write_json_compact(capacity_location_to_value(location)),
            R"({"role":"download_cache","path":"/srv/downloads","exists":null,"mount_path":null})");
  // Roles keep the order in which they were assigned, and each location is nested in the same form
  // as when written alone.
  EXPECT_EQ(json::write_json_compact(capacity_volume_to_value(volume)),
            R"({"id":"dev:2049","roles":["model_installation","download_cache"],)"
            R"("display_name":null,"label":null,"mount_path":"/srv","locations":[)"
            R"({"role":"download_cache","path":"/srv/downloads","exists":null,"mount_path":null}],)"
            R"("available_bytes":null,"required_peak_additional_bytes":null,"installed_bytes":5,)"
            R"("temporary_bytes":0,"reserve_bytes":0,"status":"not_required","reason":null})");
  const json::JsonValue value = install_assessment_to_value(capacity);
  // Collecting the keys in iteration order lets one comparison catch a missing, extra or moved
  // key.
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "reason", "measured_at",
                                            "missing_download_bytes", "reusable_download_bytes",
                                            "resume_bytes", "installed_bytes", "temporary_bytes",
                                            "reserve_bytes", "required_peak_additional_bytes",
                                            "assessment_basis", "reservation", "volumes"}));
  EXPECT_EQ(value["status"], "insufficient");
  // Null marks an amount that is not known, while 0 is a real amount, so the two must stay
  // distinct in the output.
  EXPECT_TRUE(value["missing_download_bytes"].is_null());
  EXPECT_EQ(value["reusable_download_bytes"], 0u);
  EXPECT_EQ(value["assessment_basis"], "copy_fallback_and_full_restart_budget");
  EXPECT_EQ(value["reservation"], false);
  EXPECT_EQ(value["volumes"][0], capacity_volume_to_value(volume));
  // A default assessment still writes each key: the status is unknown, and volumes is an empty
  // array, not null.
  EXPECT_EQ(json::write_json_compact(install_assessment_to_value(InstallationCapacity{})),
            R"({"status":"unknown","reason":null,"measured_at":0,"missing_download_bytes":null,)"
            R"("reusable_download_bytes":0,"resume_bytes":0,"installed_bytes":0,)"
            R"("temporary_bytes":0,"reserve_bytes":0,"required_peak_additional_bytes":null,)"
            R"("assessment_basis":"copy_fallback_and_full_restart_budget","reservation":false,)"
            R"("volumes":[]})");
}

}  // namespace
}  // namespace korvel::server::component_storage
