// The firewall target record: both forms, the port widths, the closed key set, and the
// written form with `https_port` null when absent.
#include "korvel/platform/firewall_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::platform {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::read_outcome;
using korvel::testing::run_cases;

// Each row pairs an input with one expected text: the record written back as compact JSON when the
// input is accepted, or a failure class and reason when it is refused. Accepted rows therefore
// also pin the key order of the output, whatever order the input used.
TEST(FirewallTargetRead, Cases) {
  // Of the refusals below, only the array with a fifth element is a syntax failure; a short array
  // is a structure failure like the wrong keys, types and ranges.
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // A missing key and an explicit null must be indistinguishable after reading, so both rows
  // expect this text.
  const std::string no_https =
      R"({"http_port":32180,"http_required":true,"https_port":null,"network":true})";
  // The array form is positional: http_port, http_required, https_port, network. Null has to hold
  // the third place, so in [32180,false,true] the true lands on https_port and gives a wrong type
  // before the missing fourth element is noticed. The row with http_port twice also has network as
  // 1, yet expects the duplicate, which comes first in the text.
  const std::vector<Case> cases = {
      {"without https_port", R"({"http_port":32180,"http_required":true,"network":true})",
       no_https},
      {"https_port null",
       R"({"http_port":32180,"http_required":true,"https_port":null,"network":true})", no_https},
      {"https_port given",
       R"({"network":false,"https_port":32181,"http_required":false,"http_port":80})",
       R"({"http_port":80,"http_required":false,"https_port":32181,"network":false})"},
      {"http_port 65535", R"({"http_port":65535,"http_required":true,"network":true})",
       R"({"http_port":65535,"http_required":true,"https_port":null,"network":true})"},
      {"http_port 65536", R"({"http_port":65536,"http_required":true,"network":true})",
       structure + "value out of range"},
      {"http_port -1", R"({"http_port":-1,"http_required":true,"network":true})",
       structure + "value out of range"},
      {"http_port 80.5", R"({"http_port":80.5,"http_required":true,"network":true})",
       structure + "wrong type"},
      {"http_port as text", R"({"http_port":"80","http_required":true,"network":true})",
       structure + "wrong type"},
      {"https_port 65536",
       R"({"http_port":80,"http_required":true,"https_port":65536,"network":true})",
       structure + "value out of range"},
      {"http_required 1", R"({"http_port":80,"http_required":1,"network":true})",
       structure + "wrong type"},
      {"network as text true", R"({"http_port":80,"http_required":true,"network":"true"})",
       structure + "wrong type"},
      {"without network", R"({"http_port":80,"http_required":true})", structure + "missing field"},
      {"extra key", R"({"http_port":80,"http_required":true,"network":true,"udp":false})",
       structure + "unknown field"},
      {"http_port twice", R"({"http_port":80,"http_port":80,"http_required":true,"network":1})",
       structure + "duplicate field"},
      {"array with null https_port", "[32180,false,null,true]",
       R"({"http_port":32180,"http_required":false,"https_port":null,"network":true})"},
      {"array without its last element", "[32180,false,null]", structure + "too few elements"},
      {"array of port, false, true", "[32180,false,true]", structure + "wrong type"},
      {"array of five", "[32180,false,null,true,1]", syntax + "too many elements"},
  };
  run_cases<FirewallTarget>(cases);
}

TEST(FirewallTargetWrite, PrettyFormKeepsAllFourKeys) {
  const FirewallTarget target{
      .http_port = 32180, .http_required = true, .https_port = std::nullopt, .network = true};
  // The whole text is compared, so two-space indentation, key order and the lack of a final
  // newline are all fixed here.
  EXPECT_EQ(json::write_json_pretty(target),
            "{\n  \"http_port\": 32180,\n  \"http_required\": true,\n  \"https_port\": null,\n"
            "  \"network\": true\n}");
  // Reading the pretty text back must give an equal record, with the null returning to an empty
  // https_port.
  EXPECT_EQ(json::read_json_bytes<FirewallTarget>(json::write_json_pretty(target)).value(), target);
}

}  // namespace
}  // namespace korvel::platform
