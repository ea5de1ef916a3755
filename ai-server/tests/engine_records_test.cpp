// The engine's records: `profiles.json` (golden round trip), the closed `Profile`,
// `GpuSettings` and `GpuLayers`, the calibration request body, and the two query forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel/server/engine/calibration_request.hpp"
#include "korvel/server/engine/model_queries.hpp"
#include "korvel/server/targets/profile.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::engine {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::golden;
using korvel::testing::outcome;
using korvel::testing::read_outcome;
using korvel::testing::replace_value;
using korvel::testing::run_cases;

// Prefixes of the expected failure texts. In the tables below, a wrong type, a missing or unknown
// field and too few array elements are structure failures; a cut-off document, text after the
// document and too many array elements are syntax failures.
const std::string S = "structure failure/";
const std::string Y = "syntax failure/";

// The seven required fields, in a different order than they are written.
const std::string kRequired =
    R"({"batch":512,"threads":0,"context":4096,"gpu_layers":0,"backend":"auto","engine":"e",)"
    R"("revision":1})";
// What `kRequired` becomes once read and written again: the members take a fixed order, and the
// missing `device` appears as null. An absent `gpu_settings` is left out instead, which is why
// there are eight members here and not nine.
const std::string kWritten =
    R"({"revision":1,"engine":"e","backend":"auto","device":null,"gpu_layers":0,)"
    R"("context":4096,"threads":0,"batch":512})";
const std::string kLayers =
    R"({"cuda":{"mode":"custom","layers":20},"vulkan":{"mode":"maximum","layers":0}})";

// `text` with one member added after its opening brace.
std::string with(const std::string& text, const std::string& member) {
  // The comma is added whatever follows, so `text` must be an object with at least one member;
  // `{}` would end in a stray comma. In nested calls the outer member lands in front. A member
  // that `text` already has is not replaced, which is how the case with `revision` twice is made.
  return "{" + member + "," + text.substr(1);
}

// Reading the canonical file and writing it again must give the same bytes, so a file written once
// no longer changes. The input file, with its repeated entry, must arrive at those bytes too.
TEST(ProfilesFile, FixtureReadsToTheGoldenPrettyBytes) {
  const std::string canonical = golden("profiles.json");
  ASSERT_FALSE(canonical.empty());
  for (const std::string name : {"profiles.input.json", "profiles.json"}) {
    const auto profiles = targets::parse_profiles_json(golden(name));
    ASSERT_TRUE(profiles.has_value()) << name << ": " << json::describe(profiles.error());
    EXPECT_EQ(json::write_json_pretty(*profiles), canonical) << name;
  }
  const targets::Profiles profiles =
      targets::parse_profiles_json(golden("profiles.input.json")).value();
  std::vector<std::string> keys;
  for (const auto& [key, profile] : profiles)
    keys.push_back(key);
  // Byte order: the empty key first, capitals before small letters, a prefix before its
  // extensions, multi-byte UTF-8 last.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "zeta", "\xC3\xA9-model"}));
  EXPECT_EQ(profiles.at("a").revision, 3u);  // the later of two entries
  // An empty device name is a value in its own right and is not turned into an absent one.
  EXPECT_EQ(profiles.at("B").device, "");
  EXPECT_EQ(profiles.at("B").gpu_settings, std::nullopt);
  EXPECT_EQ(profiles.at("zeta").gpu_settings->cuda, (targets::GpuLayers{"custom", 20}));
}

TEST(ProfilesFile, OuterShape) {
  // Each case is a name, the input and the expected outcome: the compact written bytes on success,
  // the failure text otherwise. For a repeated key the second profile wins, so revision 2 comes
  // out; a repeated field inside one profile is refused, as the next test shows.
  const std::vector<Case> cases = {
      {"empty object", "{}", "{}"},
      {"array", "[]", S + "wrong type"},
      {"null", "null", S + "wrong type"},
      {"white space after", "{}\n\n", "{}"},
      {"text after", "{} {}", Y + "trailing characters"},
      {"keys b, a, ab",
       R"({"b":)" + kRequired + R"(,"a":)" + kRequired + R"(,"ab":)" + kRequired + "}",
       R"({"a":)" + kWritten + R"(,"ab":)" + kWritten + R"(,"b":)" + kWritten + "}"},
      {"same key twice keeps the second",
       R"({"m":)" + kRequired + R"(,"m":)" + replace_value(kRequired, "revision", "2") + "}",
       R"({"m":)" + replace_value(kWritten, "revision", "2") + "}"},
      {"one bad profile refuses all", R"({"a":)" + kRequired + R"(,"b":{}})", S + "missing field"},
  };
  run_cases(cases,
            [](const std::string& text) { return outcome(targets::parse_profiles_json(text)); });
  EXPECT_EQ(json::write_json_pretty(targets::Profiles{}), "{}");
}

// The form of the record is judged here, not its meaning: an empty `mode`, `Maximum` with a
// capital and a context of 0 all pass. Member names are matched exactly, so `Revision` is unknown.
// `gpu_settings` may be absent or null, but once given it needs both `cuda` and `vulkan`.
TEST(Profile, Reading) {
  // The integer limits are those of the unsigned types: 4294967295 fits `gpu_layers`, 4294967296
  // does not, and `revision` goes up to 2^64-1. A negative number is out of range, while 1.0 is a
  // wrong type although its value is whole. In array form the members stand in written order with
  // `gpu_settings` first, so its null cannot be dropped: in the eight-value case that starts with
  // 1, the 1 falls on `gpu_settings` and is a wrong type, whereas leaving out the last value gives
  // too few elements.
  const std::vector<Case> cases = {
      {"required only", kRequired, kWritten},
      {"empty object", "{}", S + "missing field"},
      {"gpu_settings and device null",
       with(with(kRequired, R"("gpu_settings":null)"), R"("device":null)"), kWritten},
      {"device empty", with(kRequired, R"("device":"")"),
       replace_value(kWritten, "device", R"("")")},
      {"gpu_settings written first", with(kRequired, R"("gpu_settings":)" + kLayers),
       with(kWritten, R"("gpu_settings":)" + kLayers)},
      {"gpu_layers 2^32-1", replace_value(kRequired, "gpu_layers", "4294967295"),
       replace_value(kWritten, "gpu_layers", "4294967295")},
      {"gpu_layers 2^32", replace_value(kRequired, "gpu_layers", "4294967296"),
       S + "value out of range"},
      {"gpu_layers -1", replace_value(kRequired, "gpu_layers", "-1"), S + "value out of range"},
      {"gpu_layers 1.0", replace_value(kRequired, "gpu_layers", "1.0"), S + "wrong type"},
      {"gpu_layers string", replace_value(kRequired, "gpu_layers", R"("12")"), S + "wrong type"},
      {"gpu_layers a record",
       replace_value(kRequired, "gpu_layers", R"({"mode":"maximum","layers":0})"),
       S + "wrong type"},
      {"context and threads 0", replace_value(kRequired, "context", "0"),
       replace_value(kWritten, "context", "0")},
      {"context -1", replace_value(kRequired, "context", "-1"), S + "value out of range"},
      {"revision 2^64-1", replace_value(kRequired, "revision", "18446744073709551615"),
       replace_value(kWritten, "revision", "18446744073709551615")},
      {"cuda only", with(kRequired, R"("gpu_settings":{"cuda":{"mode":"custom","layers":20}})"),
       S + "missing field"},
      {"third key in gpu_settings",
       with(
           kRequired,
           R"("gpu_settings":{"cuda":{"mode":"custom","layers":20},"rocm":1,"vulkan":{"mode":"custom","layers":1}})"),
       S + "unknown field"},
      {"third key in cuda",
       with(
           kRequired,
           R"("gpu_settings":{"cuda":{"mode":"custom","layers":20,"x":0},"vulkan":{"mode":"custom","layers":1}})"),
       S + "unknown field"},
      {"mode empty and Maximum",
       with(
           kRequired,
           R"("gpu_settings":{"cuda":{"mode":"","layers":0},"vulkan":{"mode":"Maximum","layers":0}})"),
       with(
           kWritten,
           R"("gpu_settings":{"cuda":{"mode":"","layers":0},"vulkan":{"mode":"Maximum","layers":0}})")},
      {"mode null",
       with(
           kRequired,
           R"("gpu_settings":{"cuda":{"mode":null,"layers":0},"vulkan":{"mode":"custom","layers":0}})"),
       S + "wrong type"},
      {"layers 2^32",
       with(
           kRequired,
           R"("gpu_settings":{"cuda":{"mode":"custom","layers":4294967296},"vulkan":{"mode":"custom","layers":0}})"),
       S + "value out of range"},
      {"extra key name", with(kRequired, R"("name":"x")"), S + "unknown field"},
      {"key Revision", with(kRequired, R"("Revision":1)"), S + "unknown field"},
      {"revision twice, equal", with(kRequired, R"("revision":1)"), S + "duplicate field"},
      {"nine values", R"([null,1,"e","auto",null,0,4096,0,512])", kWritten},
      {"nine values with layer arrays",
       R"([[["custom",20],["maximum",0]],1,"e","auto",null,0,4096,0,512])",
       with(kWritten, R"("gpu_settings":)" + kLayers)},
      {"eight values", R"([1,"e","auto",null,0,4096,0,512])", S + "wrong type"},
      {"eight values, batch left out", R"([null,1,"e","auto",null,0,4096,0])",
       S + "too few elements"},
      {"ten values", R"([null,1,"e","auto",null,0,4096,0,512,0])", Y + "too many elements"},
      {"layers array of one", with(kRequired, R"("gpu_settings":[["custom",1],["custom"]])"),
       S + "too few elements"},
  };
  run_cases<targets::Profile>(cases);
}

TEST(Profile, ValueFormLeavesOutAbsentGpuSettings) {
  targets::Profile profile = json::read_json_bytes<targets::Profile>(kRequired).value();
  json::JsonValue value = targets::profile_to_value(profile);
  // The seven required members and `device`, which is kept as null; `gpu_settings` has no member
  // while it is absent.
  ASSERT_EQ(value.size(), 8u);
  // With sorted keys the first would be `backend`; getting `revision` shows that the value keeps
  // the written order.
  EXPECT_EQ(value.begin().key(), "revision");
  EXPECT_TRUE(value["device"].is_null());
  EXPECT_EQ(json::read_json_value<targets::Profile>(value).value(), profile);

  profile.gpu_settings = targets::GpuSettings{{"custom", 20}, {"maximum", 0}};
  value = targets::profile_to_value(profile);
  ASSERT_EQ(value.size(), 9u);
  EXPECT_EQ(value.begin().key(), "gpu_settings");
  // The value form and the direct writer must lead to the same bytes. Comparing the compact texts
  // also catches a difference in member order.
  EXPECT_EQ(json::write_json_compact(value), json::write_json_compact(profile));
  EXPECT_EQ(json::read_json_value<targets::Profile>(value).value(), profile);
}

// The request refuses unknown members too, and so does the profile inside it, which may come as an
// object or an array. The result has `profile` before `backend` whichever came first. The backend
// is any text at this stage: `opencl` passes, while null or a missing one does not.
TEST(CalibrationRequest, Reading) {
  const std::string profile = kRequired;
  const std::vector<Case> cases = {
      {"profile and backend", R"({"backend":"cuda","profile":)" + profile + "}",
       R"({"profile":)" + kWritten + R"(,"backend":"cuda"})"},
      {"any backend text", R"({"profile":)" + profile + R"(,"backend":"opencl"})",
       R"({"profile":)" + kWritten + R"(,"backend":"opencl"})"},
      {"backend missing", R"({"profile":)" + profile + "}", S + "missing field"},
      {"profile missing", R"({"backend":"cuda"})", S + "missing field"},
      {"extra key", R"({"profile":)" + profile + R"(,"backend":"cuda","layers":1})",
       S + "unknown field"},
      {"unknown key inside the profile",
       R"({"profile":)" + with(profile, R"("name":"x")") + R"(,"backend":"cuda"})",
       S + "unknown field"},
      {"backend null", R"({"profile":)" + profile + R"(,"backend":null})", S + "wrong type"},
      {"two values, profile positional", R"([[null,1,"e","auto",null,0,4096,0,512],"vulkan"])",
       R"({"profile":)" + kWritten + R"(,"backend":"vulkan"})"},
      {"one value", R"([)" + profile + "]", S + "too few elements"},
      {"three values", R"([)" + profile + R"(,"cuda",1])", Y + "too many elements"},
      {"not JSON", R"({"profile":)", Y + "end of input"},
  };
  run_cases<Request>(cases);
}

std::string query_outcome(std::string_view query) {
  const auto form = parse_inference_models_query(query);
  if (!form) return std::string(to_string(form.error()));
  // The brackets tell an empty model from an absent one: `model=` gives `model=[]`, no such key
  // gives `model=none`.
  std::string text = "model=" + (form->model ? "[" + *form->model + "]" : std::string("none"));
  text += " context_window=" +
          (form->context_window ? std::to_string(*form->context_window) : std::string("none"));
  return text;
}

TEST(ModelQueries, InferenceModels) {
  // Keys and values are percent-decoded, and a raw plus becomes a space, before they are used. So
  // `%2B4096` arrives as `+4096` and is read as 4096, while a raw `+4096` arrives with a leading
  // space and is refused. `%65` is the letter e, which makes `mod%65l` the key `model`. A pair is
  // split at its first `=`, so `model=a=b` has the value `a=b`, and a pair without one has an
  // empty value. Empty pairs between separators are skipped, but `=a` has an empty key, which is
  // unknown.
  const std::vector<Case> cases = {
      {"empty", "", "model=none context_window=none"},
      {"only separators", "&&&", "model=none context_window=none"},
      {"context 4096", "context_window=4096", "model=none context_window=4096"},
      {"context with an encoded plus", "context_window=%2B4096", "model=none context_window=4096"},
      {"context with a raw plus (read as a space)", "context_window=+4096",
       "invalid unsigned 32-bit integer"},
      {"context leading zeros", "context_window=0004096", "model=none context_window=4096"},
      {"context 2^32-1", "context_window=4294967295", "model=none context_window=4294967295"},
      {"context 2^32", "context_window=4294967296", "invalid unsigned 32-bit integer"},
      {"context very long", "context_window=99999999999999999999999",
       "invalid unsigned 32-bit integer"},
      {"context -1", "context_window=-1", "invalid unsigned 32-bit integer"},
      {"context letter after digits", "context_window=4096k", "invalid unsigned 32-bit integer"},
      {"context empty", "context_window=", "invalid unsigned 32-bit integer"},
      {"context without =", "context_window", "invalid unsigned 32-bit integer"},
      {"context plus only", "context_window=%2B", "invalid unsigned 32-bit integer"},
      {"context twice", "context_window=1&context_window=1", "duplicate field"},
      {"model and context", "model=qwen&context_window=8192", "model=[qwen] context_window=8192"},
      {"model twice", "model=a&model=b", "duplicate field"},
      {"model twice, equal", "model=a&model=a", "duplicate field"},
      {"model empty", "model=", "model=[] context_window=none"},
      {"model without =", "model", "model=[] context_window=none"},
      {"model encoded slash", "model=org%2Fname", "model=[org/name] context_window=none"},
      {"model with = in value", "model=a=b", "model=[a=b] context_window=none"},
      {"model with plus", "model=a+b", "model=[a b] context_window=none"},
      {"encoded key", "mod%65l=x", "model=[x] context_window=none"},
      {"unknown key", "model=a&engine=b", "unknown field"},
      {"key in capitals", "Model=a", "unknown field"},
      {"empty key", "=a", "unknown field"},
  };
  run_cases(cases, query_outcome);
}

TEST(ModelQueries, BackendAvailability) {
  EXPECT_EQ(parse_backends_query("").value(), BackendAvailabilityQuery{});
  EXPECT_EQ(parse_backends_query("engine=llama%20cpp").value().engine, "llama cpp");
  // The empty pairs around the two separators are skipped, and `engine` is given with an empty
  // value.
  EXPECT_EQ(parse_backends_query("&engine=&").value().engine, "");
  EXPECT_EQ(parse_backends_query("engine=a&engine=b").error(), QueryFailure::duplicate_field);
  // A key that the other query accepts is still unknown to this one.
  EXPECT_EQ(parse_backends_query("engine=a&model=b").error(), QueryFailure::unknown_field);
}

}  // namespace
}  // namespace korvel::server::engine
