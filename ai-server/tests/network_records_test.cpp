// The firewall-plan road: the diagnostic and plan request bodies, the stored plan document
// with its file form and byte limit, and the text its authentication code is keyed over.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/server/network/plan_document.hpp"
#include "korvel/server/network/requests.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::network {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::failure_text;
using korvel::testing::golden;
using korvel::testing::read_outcome;
using korvel::testing::run_cases;

// An expected outcome is a single string: either the record written back, or one of these two
// prefixes joined to a message. Written records begin with a brace, so a success cannot be
// mistaken for a failure.
const std::string structure = "structure failure/";
// Syntax failures cover text that ends too early or goes on after the value. A surplus array
// element is reported here too ("array of three" below), while a missing one is a structure
// failure.
const std::string syntax = "syntax failure/";

using Members = std::vector<std::pair<std::string, std::string>>;

// An object of the given members, in order, with `changes` applied: a member named there
// takes the new value text (an empty text removes it); other names are appended.
std::string object_text(Members members, const Members& changes) {
  // Changes are applied one after the other, so a later one sees the result of those before it.
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first != key) continue;
      found = true;
      if (value.empty()) {
        members.erase(it);
      } else {
        it->second = value;
      }
      // The erase above leaves `it` invalid, so the loop has to end here. It also means that one
      // change touches one member.
      break;
    }
    // An empty text for a name that is not there changes nothing. The lookup by name also means
    // this helper cannot add a second member of the same name, which is why the "target twice"
    // case inserts its text by hand.
    if (!found && !value.empty()) members.emplace_back(key, value);
  }
  std::string text = "{";
  for (const auto& [key, value] : members) {
    // Past the opening brace the text is longer than one character, so the comma goes before each
    // member but the first. No members at all gives "{}".
    if (text.size() > 1) text += ",";
    // Values are raw JSON text: a string has to bring its own quotes, as in R"("b")". Keys are not
    // escaped.
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

// The order here is the order in which the record is written back. Expected texts are compared as
// whole strings, so moving a member breaks the cases.
Members plan_members(const std::string& target) {
  return {{"id", R"("0f3c9a7e2b6d4158a9c0e1f2d3b4a596")"},
          {"expires_at", "1767225900"},
          {"baseline", R"("b")"},
          {"target", target},
          {"profiles", R"(["Public"])"},
          {"observed_profiles", "null"},
          {"mac", R"("m")"}};
}

// A plan as given in a file: its target without https_port.
std::string plan(const Members& changes = {}) {
  return object_text(plan_members(R"({"http_port":32180,"http_required":true,"network":true})"),
                     changes);
}

// The same plan as written back.
std::string written(const Members& changes = {}) {
  // The target differs from the one in plan() by "https_port":null: the reader accepts the field's
  // absence, and the writer puts the null in.
  return object_text(
      plan_members(R"({"http_port":32180,"http_required":true,"https_port":null,"network":true})"),
      changes);
}

// Leaving a field out and giving it as null are different things here: the target may lack
// https_port, but a plan without observed_profiles is refused even though null is a valid value
// for it. The content of observed_profiles is free JSON and comes back in its own key order; for
// {"x":1,"y":2,"x":3} the last x wins but keeps the first one's place, giving {"x":3,"y":2}.
TEST(PlanDocumentRead, Cases) {
  // Records may also be given as arrays, with fields taken by position: [32180,true,null,true] is
  // http_port, http_required, https_port, network. That form needs its full length, nulls
  // included. In "target twice" the insertion at index 1 lands just after the opening brace, so
  // the plan's own target becomes the second one.
  run_cases<PlanDocument>({
      {"target without https_port", plan(), written()},
      {"https_port null",
       plan({{"target", R"({"http_port":32180,"http_required":true,"https_port":null,)"
                        R"("network":true})"}}),
       written()},
      {"https_port given",
       plan({{"target", R"({"http_port":32180,"http_required":true,"https_port":32181,)"
                        R"("network":true})"}}),
       written({{"target", R"({"http_port":32180,"http_required":true,"https_port":32181,)"
                           R"("network":true})"}})},
      {"http_port 65536",
       plan({{"target", R"({"http_port":65536,"http_required":true,"network":true})"}}),
       structure + "value out of range"},
      {"target extra key",
       plan({{"target", R"({"http_port":1,"http_required":true,"network":true,"x":1})"}}),
       structure + "unknown field"},
      {"target as array", plan({{"target", "[32180,true,null,true]"}}), written()},
      {"without mac", plan({{"mac", ""}}), structure + "missing field"},
      {"without id", plan({{"id", ""}}), structure + "missing field"},
      {"without observed_profiles", plan({{"observed_profiles", ""}}), structure + "missing field"},
      {"observed empty object", plan({{"observed_profiles", "{}"}}),
       written({{"observed_profiles", "{}"}})},
      {"observed empty array", plan({{"observed_profiles", "[]"}}),
       written({{"observed_profiles", "[]"}})},
      {"observed string", plan({{"observed_profiles", R"("Public")"}}),
       written({{"observed_profiles", R"("Public")"}})},
      {"observed numbers and a list",
       plan({{"observed_profiles", R"({"b":1,"a":[2.5,-3,{"c":null}]})"}}),
       written({{"observed_profiles", R"({"b":1,"a":[2.5,-3,{"c":null}]})"}})},
      {"observed x, y and x again", plan({{"observed_profiles", R"({"x":1,"y":2,"x":3})"}}),
       written({{"observed_profiles", R"({"x":3,"y":2})"}})},
      {"profiles empty", plan({{"profiles", "[]"}}), written({{"profiles", "[]"}})},
      {"profiles twice the same", plan({{"profiles", R"(["Public","Public"])"}}),
       written({{"profiles", R"(["Public","Public"])"}})},
      {"profiles holding a number", plan({{"profiles", R"(["Public",1])"}}),
       structure + "wrong type"},
      {"any id and mac text", plan({{"id", R"("")"}, {"mac", R"("not hex")"}}),
       written({{"id", R"("")"}, {"mac", R"("not hex")"}})},
      {"expires_at -1", plan({{"expires_at", "-1"}}), structure + "value out of range"},
      {"expires_at 1.5", plan({{"expires_at", "1.5"}}), structure + "wrong type"},
      {"extra key", plan({{"signature", R"("s")"}}), structure + "unknown field"},
      {"target twice", plan().insert(1, R"("target":[1,true,null,true],)"),
       structure + "duplicate field"},
      {"array of seven", R"(["i",1,"b",[80,false,null,false],[],null,"m"])",
       R"({"id":"i","expires_at":1,"baseline":"b","target":{"http_port":80,)"
       R"("http_required":false,"https_port":null,"network":false},"profiles":[],)"
       R"("observed_profiles":null,"mac":"m"})"},
      {"array of six", R"(["i",1,"b",[80,false,null,false],[],null])",
       structure + "too few elements"},
      {"trailing text", plan() + " x", syntax + "trailing characters"},
  });
}

// Compact text of a plan without its mac member. "zeta" stands before "alpha" because the observed
// object keeps the order it was read in.
const std::string kGoldenMacText =
    R"({"id":"0f3c9a7e2b6d4158a9c0e1f2d3b4a596","expires_at":1767225900,)"
    R"("baseline":"8d3f6c1a0b9e7d5c4a3b2f1e0d9c8b7a6f5e4d3c2b1a09f8e7d6c5b4a3f2e1d0",)"
    R"("target":{"http_port":32180,"http_required":true,"https_port":null,"network":true},)"
    R"("profiles":["Public","Private"],)"
    R"("observed_profiles":{"zeta":[1,-2,0.5,"on"],"alpha":{"enabled":false,"rules":[]},)"
    R"("empty":{}}})";

// White space in the file must not reach the authenticated text, or a plan that was only
// reindented would no longer match its code. Writing either file back also has to give the first
// one byte for byte.
TEST(PlanDocumentWrite, GoldenFileAndTheReindentedFileGiveTheSameMacText) {
  const std::string pretty = golden("plan_document.pretty.json");
  ASSERT_FALSE(pretty.empty());
  for (const std::string name : {"plan_document.pretty.json", "plan_document.reindented.json"}) {
    const auto read = json::read_json_bytes<PlanDocument>(golden(name));
    // The checks below dereference the result, so a failed read has to stop the test here.
    ASSERT_TRUE(read.has_value()) << name << ": " << json::describe(read.error());
    EXPECT_EQ(json::write_json_pretty(*read), pretty) << name;
    EXPECT_EQ(plan_mac_text(*read), kGoldenMacText) << name;
  }
}

// Each block starts again from the unchanged plan, so exactly one value differs when the texts are
// compared.
TEST(PlanDocumentWrite, MacTextFollowsEveryValueButTheMac) {
  const PlanDocument plan =
      json::read_json_bytes<PlanDocument>(golden("plan_document.pretty.json")).value();
  const std::string text = plan_mac_text(plan);

  PlanDocument other = plan;
  // The code cannot cover itself, so changing it must leave the text as it was.
  other.mac = "0";
  EXPECT_EQ(plan_mac_text(other), text);

  other = plan;
  other.expires_at += 1;
  EXPECT_NE(plan_mac_text(other), text);

  other = plan;
  // This needs at least two profiles, and different ones; the golden plan has Public and Private.
  std::swap(other.profiles[0], other.profiles[1]);
  EXPECT_NE(plan_mac_text(other), text);

  other = plan;
  // The golden plan has null here, so this goes from no port to a port.
  other.target.https_port = 32181;
  EXPECT_NE(plan_mac_text(other), text);

  // The observed object's key order is part of the text.
  other = plan;
  // The keys are deliberately out of alphabetical order: a writer that sorted them would give
  // {"a":2,"b":1} and the search would find nothing.
  other.observed_profiles = json::read_json_bytes<json::JsonValue>(R"({"b":1,"a":2})").value();
  EXPECT_NE(plan_mac_text(other).find(R"("observed_profiles":{"b":1,"a":2})"), std::string::npos);
}

// The file form reads at most 32768 bytes: a plan that does not end within them is refused,
// and the file offset shows that nothing after them was read.
TEST(PlanDocumentRead, FileFormLimit) {
  const std::string document = plan();
  // The document grown to exactly `size` bytes by white space before its closing brace.
  auto sized = [&](std::size_t size) {
    // The brace is cut off, the padding added and the brace put back: (n - 1) + (size - n) + 1 =
    // size. `size` must not be below the document's own length, as the unsigned subtraction would
    // wrap.
    return document.substr(0, document.size() - 1) + std::string(size - document.size(), ' ') + "}";
  };
  struct LimitCase {
    std::string name;
    std::string content;
    std::string expected;
    off_t offset_after;
  };
  // With 32768 bytes the closing brace is the last byte read and the plan is accepted, whatever
  // follows. With 32769 the brace falls outside, so the reader sees an unfinished object. Stray
  // text is noticed only within the limit: " x" right after the plan fails, an "x" after the limit
  // does not.
  const std::vector<LimitCase> cases = {
      {"short", document, written(), static_cast<off_t>(document.size())},
      {"ends on the last byte", sized(32768), written(), 32768},
      {"ends on the last byte, more after it", sized(32768) + "garbage" + document, written(),
       32768},
      {"white space to the limit, more after it",
       document + std::string(32768 - document.size(), '\n') + "x", written(), 32768},
      {"ends one byte after the limit", sized(32769), syntax + "end of input", 32768},
      {"far longer", sized(100000), syntax + "end of input", 32768},
      {"text after it within the limit", document + " x", syntax + "trailing characters",
       static_cast<off_t>(document.size() + 2)},
      {"empty file", "", syntax + "end of input", 0},
  };
  for (const auto& c : cases) {
    // mkstemp writes the chosen name into this array, so each round needs a fresh template.
    char pattern[] = "/tmp/korvel-plan-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.content.data(), c.content.size()),
              static_cast<ssize_t>(c.content.size()));
    // Writing left the offset at the end of the file, where the reader would find nothing.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // A second descriptor on the same open file: it sees the reader's offset.
    const base::UniqueFd watch(::dup(fd));
    // The reader takes ownership of the descriptor. From here on `fd` is only a number, kept for
    // the check that it was closed.
    const auto read = read_plan_document_json(base::UniqueFd(fd));
    const std::string got = read ? json::write_json_compact(*read) : failure_text(read.error());
    EXPECT_EQ(got, c.expected) << c.name;
    // Moving by 0 from the current position reports the offset without changing it.
    EXPECT_EQ(::lseek(watch.get(), 0, SEEK_CUR), c.offset_after) << c.name;
    // This relies on no other descriptor being opened since the read, as the freed number could be
    // handed out again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.name << ": the reader closes its file";
    std::remove(pattern);
  }
}

// The fourteen required settings fields.
const std::string kSettings =
    R"({"revision":1,"name":"n","access":"network","port":8080,)"
    R"("result_retention_seconds":3600,"metadata_retention_seconds":86400,)"
    R"("max_queue":64,"max_per_client":8,"max_memory_bytes":1048576,)"
    R"("request_timeout_seconds":600,"queue_timeout_seconds":300,)"
    R"("idle_timeout_seconds":900,"require_client_keys":false,"allowed_hosts":[]})";

// Both members may be left out of the object form and are written back as null. The array form
// still needs both places filled.
TEST(DiagnosticRequestRead, Cases) {
  const std::string none = R"({"settings":null,"tls":null})";
  // Only mode and domain are given in the "tls only" case; the other values are what the reader
  // fills in.
  const std::string tls_written =
      R"({"mode":"reverse_proxy","domain":"ai.example","https_port":32181,)"
      R"("challenge_method":"dns-01","certificate_file":null,"chain_file":null,"key_file":null,)"
      R"("dns":null,"email":null,"terms_accepted":false,"hsts_enabled":false,)"
      R"("hsts_max_age_seconds":86400})";
  // For "settings extra key", kSettings loses its closing brace so that one more member can be
  // added; the two braces after it close the settings and then the request.
  run_cases<DiagnosticRequest>({
      {"empty object", "{}", none},
      {"both null", none, none},
      {"extra key", R"({"settings":null,"force":true})", structure + "unknown field"},
      {"tls only", R"({"tls":{"mode":"reverse_proxy","domain":"ai.example"}})",
       R"({"settings":null,"tls":)" + tls_written + "}"},
      {"tls extra key", R"({"tls":{"mode":"x","domain":"d","x":1}})", structure + "unknown field"},
      {"settings breaking its table", R"({"settings":{"revision":1}})",
       structure + "missing field"},
      {"settings extra key",
       R"({"settings":)" + kSettings.substr(0, kSettings.size() - 1) + R"(,"theme":1}})",
       structure + "unknown field"},
      {"array of two nulls", "[null,null]", none},
      {"array of one null", "[null]", structure + "too few elements"},
      {"array of three", "[null,null,null]", syntax + "too many elements"},
  });
  const auto with_settings =
      json::read_json_bytes<DiagnosticRequest>(R"({"settings":)" + kSettings + "}");
  ASSERT_TRUE(with_settings.has_value());
  // The optional is dereferenced below, so it has to hold a value before the test goes on.
  ASSERT_TRUE(with_settings->settings.has_value());
  EXPECT_EQ(with_settings->settings->access, core::Access::network);
  // kSettings does not name this field, so the reader has to supply the value.
  EXPECT_EQ(with_settings->settings->update_drain_timeout_seconds, 900u);
}

// All four members are required, but the nested diagnostic keeps its own rules: {} is enough for
// it and is written back with both nulls, while an unknown key inside it fails the whole request.
TEST(PlanRequestRead, Cases) {
  const std::string full = R"({"diagnostic":{},"configuration_id":"c","checked_at":1767225600,)"
                           R"("profiles":["Public","Private"]})";
  const std::string full_written =
      R"({"diagnostic":{"settings":null,"tls":null},"configuration_id":"c",)"
      R"("checked_at":1767225600,"profiles":["Public","Private"]})";
  run_cases<PlanRequest>({
      {"all four", full, full_written},
      {"without profiles", R"({"diagnostic":{},"configuration_id":"c","checked_at":1})",
       structure + "missing field"},
      {"checked_at fractional",
       R"({"diagnostic":{},"configuration_id":"c","checked_at":1.5,"profiles":[]})",
       structure + "wrong type"},
      {"extra key",
       R"({"diagnostic":{},"configuration_id":"c","checked_at":1,"profiles":[],"x":0})",
       structure + "unknown field"},
      {"diagnostic extra key",
       R"({"diagnostic":{"y":0},"configuration_id":"c","checked_at":1,"profiles":[]})",
       structure + "unknown field"},
      {"array of four", R"([[null,null],"c",1767225600,["Public","Private"]])", full_written},
      {"array of three", R"([{},"c",1])", structure + "too few elements"},
  });
}

}  // namespace
}  // namespace korvel::server::network
