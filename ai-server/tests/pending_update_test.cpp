// The pending-update record of `updates/pending.json`, including the literal null that an
// ended update leaves behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel/server/updates/pending.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::updates {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::failure_text;
using korvel::testing::golden;
using korvel::testing::run_cases;

// The compact form of Pending{"op", "t", false, 0}, keys in the order the writer gives them. It
// serves both as the input that cases alter and as the expected output.
const std::string kStaged =
    R"({"operation":"op","transaction":"t","maintenance":false,"drain_started":0})";

// Folds three results into one text: the refusal, "none" for a literal null, or the compact form
// of the record. The outer level says whether the parse succeeded and the inner optional whether a
// record was there, hence the double dereference.
std::string outcome(const std::string& text) {
  const auto pending = parse_pending_update_json(text);
  if (!pending) return failure_text(pending.error());
  return *pending ? json::write_json_compact(**pending) : "none";
}

TEST(PendingRead, Cases) {
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // Replaces the first match of `from` in a copy of kStaged. `from` must occur in it, since
  // replace throws when find gives npos. A case that replaces "}" has to bring its own closing
  // brace.
  auto with = [](const std::string& from, const std::string& to) {
    std::string text = kStaged;
    return text.replace(text.find(from), from.size(), to);
  };
  // Unknown keys are dropped, yet their values must still be valid JSON, and a known key may not
  // repeat even with the same value. The array form takes the four fields by position: three
  // elements are a structure failure, five a syntax failure.
  const std::vector<Case> cases = {
      {"null", "null", "none"},
      {"null with white space", " \r\n\tnull\n\n", "none"},
      {"Null", "Null", syntax + "unexpected character"},
      {"null twice", "null null", syntax + "trailing characters"},
      {"empty", "", syntax + "end of input"},
      {"staged", kStaged, kStaged},
      {"extra key", with("}", R"(,"version":"1.0.5"})"), kStaged},
      {"malformed value under an extra key", with("}", R"(,"x":[,]})"),
       syntax + "unexpected character"},
      {"without drain_started", with(R"(,"drain_started":0)", ""), structure + "missing field"},
      {"drain_started -1", with(R"("drain_started":0)", R"("drain_started":-1)"),
       structure + "value out of range"},
      {"drain_started 1.5", with(R"("drain_started":0)", R"("drain_started":1.5)"),
       structure + "wrong type"},
      {"drain_started null", with(R"("drain_started":0)", R"("drain_started":null)"),
       structure + "wrong type"},
      {"maintenance twice", with("}", R"(,"maintenance":false})"), structure + "duplicate field"},
      {"array of four", R"(["op","t",false,0])", kStaged},
      {"array of three", R"(["op","t",false])", structure + "too few elements"},
      {"array of five", R"(["op","t",false,0,1])", syntax + "too many elements"},
      {"a text", R"("op")", structure + "wrong type"},
  };
  run_cases(cases, outcome);
}

TEST(PendingWrite, PrettyFormAndNull) {
  const std::string pretty = golden("pending.pretty.json");
  ASSERT_FALSE(pretty.empty());
  const auto pending = parse_pending_update_json(pretty);
  // Both levels are checked before the double dereference below, which needs a parsed result that
  // also holds a record.
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ(serialize_pending_update(*pending), pretty);
  EXPECT_EQ(**pending,
            (Pending{"0b7e-update", "0f8e2b7c-4b1a-4c2e-9d3f-5a6b7c8d9e0f", true, 1700000300}));
  // No record is written as the literal null, and that text reads back as a successful parse
  // holding nullopt, not as an error.
  EXPECT_EQ(serialize_pending_update(std::nullopt), "null");
  EXPECT_EQ(parse_pending_update_json(serialize_pending_update(std::nullopt)).value(),
            std::nullopt);
}

TEST(PendingWrite, ValueRightAfterStaging) {
  const json::JsonValue value = pending_update_to_value(Pending{"op", "t", false, 0});
  EXPECT_EQ(json::write_json_compact(value), kStaged);
}

}  // namespace
}  // namespace korvel::server::updates
