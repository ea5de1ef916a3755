// The operation record, `operations.json` and the restart rule for interrupted operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/server/core_state/operation.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::state {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::golden;
using korvel::testing::read_outcome;
using korvel::testing::run_cases;

// The nine members before `cancelled`, as the object form's start.
const std::string kHead =
    R"({"id":"op","kind":"install","target":"m","status":"running","phase":"preparing",)"
    R"("bytes":0,"total":5,"error":null,"created_at":9)";
// The nine-member input written back out: `cancelled` and `result` are added with their defaults,
// false and null, so many rows below read different texts and expect this one.
const std::string kWritten = kHead + R"(,"cancelled":false,"result":null})";

// `tail` has to start with a comma and carry both `cancelled` and `result`, because nothing but
// the closing brace is added here.
std::string written_with(const std::string& tail) {
  return kHead + tail + "}";
}

// kHead with one member's text replaced, closed with `tail`.
std::string head_with(const std::string& from, const std::string& to,
                      const std::string& tail = "}") {
  // Replaces the first match only. If `from` does not occur, `find` returns npos and `replace`
  // throws std::out_of_range, so a mistyped fragment stops the test instead of quietly testing the
  // unchanged head.
  std::string text = kHead;
  return text.replace(text.find(from), from.size(), to) + tail;
}

TEST(OperationRead, Cases) {
  // Failures are expected as "<class> failure/<message>". Valid JSON of the wrong shape is a
  // structure failure and malformed text a syntax failure, but an array that is too long counts as
  // syntax while one that is too short counts as structure.
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // Null is refused for `cancelled` and `status`, yet accepted for `result` and `error`. A
  // repeated known key is an error, a repeated unknown key is skipped, and inside `result` the
  // later value takes the earlier position: {"b":1,"a":[true,{}],"b":2} is written as
  // {"b":2,"a":[true,{}]}. Array input follows the written member order, with nine to eleven
  // elements; the tenth is `cancelled` and the eleventh `result`.
  const std::vector<Case> cases = {
      {"without cancelled and result", kHead + "}", kWritten},
      {"cancelled null", kHead + R"(,"cancelled":null})", structure + "wrong type"},
      {"cancelled true", kHead + R"(,"cancelled":true})",
       written_with(R"(,"cancelled":true,"result":null)")},
      {"result null", kHead + R"(,"result":null})", kWritten},
      {"result an object", kHead + R"(,"result":{"b":1,"a":[true,{}],"b":2}})",
       written_with(R"(,"cancelled":false,"result":{"b":2,"a":[true,{}]})")},
      {"result false", kHead + R"(,"result":false})",
       written_with(R"(,"cancelled":false,"result":false)")},
      {"result -1.5", kHead + R"(,"result":-1.5})",
       written_with(R"(,"cancelled":false,"result":-1.5)")},
      {"without created_at", head_with(R"(,"created_at":9)", ""), structure + "missing field"},
      {"without error", head_with(R"("error":null,)", ""), kWritten},
      {"error given", head_with(R"("error":null)", R"("error":"X")"),
       head_with(R"("error":null)", R"("error":"X")", R"(,"cancelled":false,"result":null})")},
      {"bytes above total", head_with(R"("bytes":0)", R"("bytes":7)"),
       head_with(R"("bytes":0)", R"("bytes":7)", R"(,"cancelled":false,"result":null})")},
      {"any kind and status text", head_with(R"("kind":"install")", R"("kind":"Other")"),
       head_with(R"("kind":"install")", R"("kind":"Other")",
                 R"(,"cancelled":false,"result":null})")},
      {"unknown keys", kHead + R"(,"bytes_base":3,"note":[{"a":null}],"note":1})", kWritten},
      {"malformed value under an unknown key", kHead + R"(,"note":[1,]})",
       syntax + "unexpected character"},
      {"id twice", kHead + R"(,"id":"op"})", structure + "duplicate field"},
      {"status null", head_with(R"("status":"running")", R"("status":null)"),
       structure + "wrong type"},
      {"array of nine", R"(["op","install","m","running","preparing",0,5,null,9])", kWritten},
      {"array of ten", R"(["op","install","m","running","preparing",0,5,null,9,true])",
       written_with(R"(,"cancelled":true,"result":null)")},
      {"array of eleven", R"(["op","install","m","running","preparing",0,5,null,9,false,[1]])",
       written_with(R"(,"cancelled":false,"result":[1])")},
      {"array of eight", R"(["op","install","m","running","preparing",0,5,null])",
       structure + "too few elements"},
      {"array of twelve", R"(["op","install","m","running","preparing",0,5,null,9,false,1,2])",
       syntax + "too many elements"},
  };
  run_cases<core_state::Operation>(cases);
}

TEST(OperationsFile, Cases) {
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // The input has nine members while the expected texts use kWritten, so the file level is also
  // shown to fill in the two defaults.
  const std::string op = kHead + "}";
  // The map key is kept even where it differs from the `id` inside. Keys are written in byte
  // order, so "B" (0x42) comes before "a" (0x61). One unreadable operation refuses the whole file
  // instead of being skipped.
  const std::vector<Case> cases = {
      {"empty object", "{}", "{}"},
      {"key not compared with id", R"({"other":)" + op + "}", R"({"other":)" + kWritten + "}"},
      {"same key twice keeps the later",
       R"({"k":)" + head_with(R"("phase":"preparing")", R"("phase":"first")") + R"(,"k":)" + op +
           "}",
       R"({"k":)" + kWritten + "}"},
      {"one operation without created_at refuses all",
       R"({"a":)" + op + R"(,"b":)" + head_with(R"(,"created_at":9)", "") + "}",
       structure + "missing field"},
      {"keys in byte order", R"({"b":)" + op + R"(,"B":)" + op + R"(,"a":)" + op + "}",
       R"({"B":)" + kWritten + R"(,"a":)" + kWritten + R"(,"b":)" + kWritten + "}"},
      {"a value null", R"({"a":null})", structure + "wrong type"},
      {"an array", "[]", structure + "wrong type"},
      {"empty file", "", syntax + "end of input"},
      {"text after the object", "{} {}", syntax + "trailing characters"},
  };
  run_cases<core_state::Operations>(cases);
}

// The pretty text must survive a round trip unchanged, and the second input must arrive at exactly
// the same bytes.
TEST(OperationsFile, GoldenPrettyForm) {
  const std::string pretty = golden("operations.pretty.json");
  ASSERT_FALSE(pretty.empty());
  for (const std::string name : {"operations.pretty.json", "operations.input.json"}) {
    const auto operations = core_state::parse_operations_json(golden(name));
    ASSERT_TRUE(operations.has_value()) << name << ": " << json::describe(operations.error());
    EXPECT_EQ(json::write_json_pretty(*operations), pretty) << name;
  }
  // `value()` throws on an error, but the loop above has already stopped the test if this text
  // does not parse.
  const core_state::Operations operations = core_state::parse_operations_json(pretty).value();
  const core_state::Operation& calibration = operations.at("calibration");
  ASSERT_TRUE(calibration.result.has_value());
  // A result of false is a real value and must not be confused with no result, which is nullopt as
  // in the next check.
  EXPECT_EQ(*calibration.result, json::JsonValue(false));
  EXPECT_EQ(operations.at("0b7e-install").result, std::nullopt);
  // `bytes_base` is not part of the stored form: reading treats it as an unknown key, so it is 0
  // after a load.
  EXPECT_EQ(operations.at("0b7e-install").bytes_base, 0u);
}

// Turning an operation into a JsonValue has to agree with the text writer on both names and order
// of the members.
TEST(OperationValue, SameKeysAsTheFile) {
  const core_state::Operation operation =
      json::read_json_bytes<core_state::Operation>(kHead + "}").value();
  const json::JsonValue value = json::to_json_value(operation);
  // Collected into a vector rather than a set, so a changed member order fails as well as a
  // missing name.
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "kind", "target", "status", "phase", "bytes", "total",
                                      "error", "created_at", "cancelled", "result"}));
  EXPECT_EQ(json::write_json_compact(value), kWritten);
}

// An operation becomes failed with SERVER_RESTARTED unless its kind is exactly "update" or its
// status is exactly "completed", "failed" or "cancelled". Spelling counts: "Completed" and an
// empty status are taken as unfinished, and "Update" is not the exempt kind. An earlier error such
// as "EARLIER" is overwritten.
TEST(FailInterruptedOperations, Table) {
  struct Row {
    std::string kind;
    std::string status;
    std::optional<std::string> error;
    std::string status_after;
    std::optional<std::string> error_after;
  };
  const std::vector<Row> rows = {
      {"install", "running", std::nullopt, "failed", "SERVER_RESTARTED"},
      {"storage", "running", "EARLIER", "failed", "SERVER_RESTARTED"},
      {"tls", "queued", std::nullopt, "failed", "SERVER_RESTARTED"},
      {"calibration", "", std::nullopt, "failed", "SERVER_RESTARTED"},
      {"install", "Completed", std::nullopt, "failed", "SERVER_RESTARTED"},
      {"install", "completed", std::nullopt, "completed", std::nullopt},
      {"storage", "failed", "DISK", "failed", "DISK"},
      {"tls", "cancelled", "OPERATION_CANCELLED", "cancelled", "OPERATION_CANCELLED"},
      {"update", "running", std::nullopt, "running", std::nullopt},
      {"update", "queued", "X", "queued", "X"},
      {"Update", "running", std::nullopt, "failed", "SERVER_RESTARTED"},
  };
  for (const auto& row : rows) {
    core_state::Operation before;
    before.id = "op";
    // `from_text` accepts text outside the known names, which the rows with "Update", "Completed"
    // and "" depend on.
    before.kind = json::OpenEnum<core_state::OperationKind>::from_text(row.kind);
    before.status = json::OpenEnum<core_state::OperationStatus>::from_text(row.status);
    before.phase = "downloading";
    before.bytes = 3;
    before.total = 9;
    before.error = row.error;
    // The flag stays set although the status becomes failed and not cancelled: the restart rule
    // does not look at it.
    before.cancelled = true;
    before.result = json::JsonValue::array({1});
    // Starting from a full copy means that phase, bytes, total, flag and result must come through
    // untouched; status and error are the two members that may differ.
    core_state::Operation expected = before;
    expected.status = json::OpenEnum<core_state::OperationStatus>::from_text(row.status_after);
    expected.error = row.error_after;
    EXPECT_EQ(core_state::fail_interrupted_operations(before), expected)
        << row.kind << "/" << row.status;
  }
}

}  // namespace
}  // namespace korvel::server::state
