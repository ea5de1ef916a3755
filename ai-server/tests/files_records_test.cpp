// The user-file record `record.json`: golden compact round trip, the open key rule and the
// edge cases of its reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/server/files/record.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::files {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::golden;
using korvel::testing::outcome;
using korvel::testing::replace_value;
using korvel::testing::run_cases;
using korvel::testing::without;

// Each expected failure below is one of these two prefixes followed by the reader's message. The
// split does not simply follow the JSON grammar: a ninth value in a well-formed array is still
// reported as a syntax failure.
const std::string S = "structure failure/";
const std::string Y = "syntax failure/";

// Holds every field but `deleted`, in the order the writer uses. It must end in its closing brace,
// because `with` cuts off the last character to append members.
const std::string kRequired =
    R"({"id":"i","owner":"o","filename":"f.txt","bytes":5,"sha256":"s","created_at":1,)"
    R"("expires_at":2})";
const std::string kWritten =
    R"({"id":"i","owner":"o","filename":"f.txt","bytes":5,"sha256":"s","created_at":1,)"
    R"("expires_at":2,"deleted":false})";

// The member text is pasted in raw, so it may hold several members or malformed JSON. For
// `"deleted":true` the result ends in `"expires_at":2,"deleted":true}`.
std::string with(const std::string& member) {
  return kRequired.substr(0, kRequired.size() - 1) + "," + member + "}";
}

// The canonical text is itself one of the inputs, so writing a record that was read from written
// bytes must give those same bytes again.
TEST(FileRecord, FixtureReadsToTheGoldenCompactBytes) {
  const std::string canonical = golden("file_record.json");
  ASSERT_FALSE(canonical.empty());
  for (const std::string name : {"file_record.input.json", "file_record.json"}) {
    const auto record = parse_file_record_json(golden(name));
    ASSERT_TRUE(record.has_value()) << name << ": " << json::describe(record.error());
    EXPECT_EQ(write_file_record_json(*record), canonical) << name;
  }
  const Record record = parse_file_record_json(canonical).value();
  EXPECT_EQ(record.filename, "notes \"v2\".txt");
  // This is 2^64-1, the largest 64-bit value. Read through a double it would round to 2^64, so the
  // match shows the digits are taken as an integer.
  EXPECT_EQ(record.bytes, 18446744073709551615u);
  EXPECT_FALSE(record.deleted);
}

TEST(FileRecord, Reading) {
  // Each row expects either the rewritten compact text or a failure. Unknown keys may repeat, but
  // their values must still parse, while a known key may not repeat even with an equal value. In
  // array form the values follow the field order and only the eighth, `deleted`, can be left out.
  // Numbers must be written as integers: 1.7e9 is refused although its value is whole.
  const std::vector<Case> cases = {
      {"empty object", "{}", S + "missing field"},
      {"sha256 and expires_at missing", without(without(kRequired, "sha256"), "expires_at"),
       S + "missing field"},
      {"seven fields: deleted false", kRequired, kWritten},
      {"deleted true", with(R"("deleted":true)"), replace_value(kWritten, "deleted", "true")},
      {"deleted null", with(R"("deleted":null)"), S + "wrong type"},
      {"deleted string", with(R"("deleted":"true")"), S + "wrong type"},
      {"filename empty", replace_value(kRequired, "filename", R"("")"),
       replace_value(kWritten, "filename", R"("")")},
      {"filename null", replace_value(kRequired, "filename", "null"), S + "wrong type"},
      {"bytes 0", replace_value(kRequired, "bytes", "0"), replace_value(kWritten, "bytes", "0")},
      {"bytes 2^64-1", replace_value(kRequired, "bytes", "18446744073709551615"),
       replace_value(kWritten, "bytes", "18446744073709551615")},
      {"bytes -1", replace_value(kRequired, "bytes", "-1"), S + "value out of range"},
      {"bytes 1.5", replace_value(kRequired, "bytes", "1.5"), S + "wrong type"},
      {"bytes string", replace_value(kRequired, "bytes", R"("5")"), S + "wrong type"},
      {"created_at 1.7e9", replace_value(kRequired, "created_at", "1.7e9"), S + "wrong type"},
      {"sha256 any text", replace_value(kRequired, "sha256", R"("NOT HEX")"),
       replace_value(kWritten, "sha256", R"("NOT HEX")")},
      {"extra key twice", with(R"("meta":{"tags":[1,2]},"meta":{"tags":[]})"), kWritten},
      {"extra key, malformed value", with(R"("meta":[1,2)"), Y + "unexpected character"},
      {"id twice, equal", with(R"("id":"i")"), S + "duplicate field"},
      {"seven values", R"(["i","o","f.txt",5,"s",1,2])", kWritten},
      {"eight values", R"(["i","o","f.txt",5,"s",1,2,true])",
       replace_value(kWritten, "deleted", "true")},
      {"six values", R"(["i","o","f.txt",5,"s",1])", S + "too few elements"},
      {"nine values", R"(["i","o","f.txt",5,"s",1,2,false,0])", Y + "too many elements"},
      {"null document", "null", S + "wrong type"},
  };
  run_cases(cases, [](const std::string& text) { return outcome(parse_file_record_json(text)); });
}

}  // namespace
}  // namespace korvel::server::files
