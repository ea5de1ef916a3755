/*
 * Runs tables of JSON text through the management rules for server replies, component ids, the
 * stored operation journal and the test generation request, with no store or server behind them.
 * The helpers build the JSON and reduce each outcome to one string, a value or an error code, so
 * acceptance and refusal share one expected column. Limits are tried at the last accepted size and
 * one past it. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "korvel/base/json.hpp"
#include "korvel/chat/management/operation_journal.hpp"
#include "korvel/chat/management/reply_checks.hpp"
#include "korvel/chat/management/test_generation.hpp"

namespace korvel::chat::management {
namespace {

using base::json::JsonValue;

// The result is dereferenced unchecked, so the text must be valid JSON; malformed input is tried
// only through the journal, which takes raw text.
JsonValue parsed(std::string_view text) {
  return *base::json::read_json_bytes<JsonValue>(text);
}

std::string checked(std::string_view action, std::string_view reply) {
  auto result = check_management_reply(action, parsed(reply));
  return result ? "ok" : result.error().code;
}

// The element is pasted in as raw JSON, so a string has to bring its own quotes: many(2, "7")
// gives [7,7], and a count of 0 gives [].
std::string many(std::size_t count, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ",";
    out += element;
  }
  return out + "]";
}

TEST(ManagementReplies, ShapeTable) {
  const std::string bad = "SERVER_INCOMPATIBLE";
  const std::string offer = R"({"id":"m","name":"M","kind":"model","version":"1"})";
  // Left open after "devices": so that each case supplies the list and the closing brace, as in
  // backend + "[]}".
  const std::string backend = R"({"backend":"cuda","availability":"available","devices":)";
  struct Case {
    std::string action;
    std::string reply;
    std::string expected;
  };
  // An action without a rule of its own must still be answered with an object. Whole numbers are
  // judged by how they are written, so revision 3 passes and 3.0 does not, while extra fields such
  // as "x" are let through. The list limits are 16 backends, 256 devices in a backend, and 10000
  // offers or installed entries. An offer's license may be missing, null or a string.
  const std::vector<Case> cases = {
      {"health", "{}", "ok"},
      {"health", R"({"version":null})", "ok"},
      {"health", R"({"version":"1.0"})", "ok"},
      {"health", R"({"version":3})", bad},
      {"health", "[]", bad},
      {"not_in_the_table", "[]", bad},
      {"not_in_the_table", "{}", "ok"},
      {"status", "7", bad},
      {"settings", R"({"revision":3,"idle_timeout_seconds":0,"diagnostic_logs":true,"x":[]})",
       "ok"},
      {"settings", R"({"revision":3.0,"idle_timeout_seconds":0,"diagnostic_logs":true})", bad},
      {"settings", R"({"revision":-1,"idle_timeout_seconds":0,"diagnostic_logs":true})", bad},
      {"settings", R"({"revision":3,"idle_timeout_seconds":0,"diagnostic_logs":"true"})", bad},
      {"settings", R"({"revision":3,"diagnostic_logs":true})", bad},
      {"profile",
       R"({"profile":{"revision":1,"context":4096,"threads":1,"batch":512,"gpu_layers":0,"backend":"cpu","engine":"e"}})",
       "ok"},
      {"profile",
       R"({"profile":{"revision":1,"context":4096,"threads":1,"batch":512,"gpu_layers":0,"backend":"cpu"}})",
       bad},
      {"profile",
       R"({"profile":{"revision":1,"context":4096.5,"threads":1,"batch":512,"gpu_layers":0,"backend":"cpu","engine":"e"}})",
       bad},
      {"profile", R"({"profile":null})", bad},
      {"backends", R"({"backends":)" + many(16, backend + "[]}") + "}", "ok"},
      {"backends", R"({"backends":)" + many(17, backend + "[]}") + "}", bad},
      {"backends", R"({"backends":[)" + backend + many(256, R"("GPU")") + "}]}", "ok"},
      {"backends", R"({"backends":[)" + backend + many(257, R"("GPU")") + "}]}", bad},
      {"backends", R"({"backends":[)" + backend + "[1]}]}", bad},
      {"backends", R"({"backends":[{"backend":"cuda","devices":[]}]})", bad},
      {"catalog", R"({"catalog":{"offers":)" + many(10000, offer) + "}}", "ok"},
      {"refresh_catalog", R"({"catalog":{"offers":)" + many(10001, offer) + "}}", bad},
      {"catalog",
       R"({"catalog":{"offers":[{"id":"m","name":"M","kind":"model","version":"1","license":null}]}})",
       "ok"},
      {"catalog",
       R"({"catalog":{"offers":[{"id":"m","name":"M","kind":"model","version":"1","license":"MIT"}]}})",
       "ok"},
      {"catalog",
       R"({"catalog":{"offers":[{"id":"m","name":"M","kind":"model","version":"1","license":{}}]}})",
       bad},
      {"catalog",
       R"({"catalog":{"offers":[{"id":"m","name":"M","kind":"model","version":"1","license":[]}]}})",
       bad},
      {"catalog", R"({"catalog":{"offers":[{"id":"m","name":"M","kind":"model","version":1}]}})",
       bad},
      {"catalog", R"({"offers":[]})", bad},
      {"installed", R"({"data":)" + many(10000, offer) + "}", "ok"},
      {"installed", R"({"data":)" + many(10001, offer) + "}", bad},
      {"installed", R"({"data":{}})", bad},
  };
  // The reply is cut in the message because the largest ones run to about 510,000 characters.
  for (const auto& c : cases)
    EXPECT_EQ(checked(c.action, c.reply), c.expected) << c.action << " " << c.reply.substr(0, 120);
}

TEST(ManagementArguments, ComponentIdTable) {
  // An expected error starts with "!", which no id may contain. Without it a code could pass for
  // an id, since INVALID_ACTION is itself made only of permitted characters.
  struct Case {
    JsonValue args;
    std::string expected;
  };
  const std::string longest(160, 'a');
  // A missing or non-string field, or arguments that are no object, give INVALID_ACTION; a string
  // that breaks the id rule gives INVALID_COMPONENT_ID. Dots are permitted, but "." and ".." are
  // refused because they name directories in a path, which "..." does not.
  const std::vector<Case> cases = {
      {base::json::object_from_entries({{"model", "a"}}), "a"},
      {base::json::object_from_entries({{"model", "Qwen-2.5_7b.Q4"}}), "Qwen-2.5_7b.Q4"},
      {base::json::object_from_entries({{"model", longest}}), longest},
      {base::json::object_from_entries({{"model", longest + "a"}}), "!INVALID_COMPONENT_ID"},
      {base::json::object_from_entries({{"model", ""}}), "!INVALID_COMPONENT_ID"},
      {base::json::object_from_entries({{"model", "."}}), "!INVALID_COMPONENT_ID"},
      {base::json::object_from_entries({{"model", ".."}}), "!INVALID_COMPONENT_ID"},
      {base::json::object_from_entries({{"model", "..."}}), "..."},
      {base::json::object_from_entries({{"model", "a/b"}}), "!INVALID_COMPONENT_ID"},
      {base::json::object_from_entries({{"model", "a b"}}), "!INVALID_COMPONENT_ID"},
      {base::json::object_from_entries({{"model", "mod\u00e8l"}}), "!INVALID_COMPONENT_ID"},
      {base::json::object_from_entries({{"model", 5}}), "!INVALID_ACTION"},
      {base::json::object_from_entries({{"other", "a"}}), "!INVALID_ACTION"},
      {JsonValue(nullptr), "!INVALID_ACTION"},
      {JsonValue::array({"model"}), "!INVALID_ACTION"},
  };
  for (const auto& c : cases) {
    const auto read = read_component_id(c.args, "model");
    EXPECT_EQ(read ? *read : "!" + read.error().code, c.expected)
        << base::json::write_json_compact(c.args).substr(0, 80);
  }
}

// The time is pasted unquoted so that cases can give numbers no integer field could hold. The
// extra text follows the last field and so must begin with a comma.
std::string entry(std::string_view created_at, std::string_view extra = "") {
  return std::string(R"({"reference":"r","connection_id":"c","origin":"http://127.0.0.1:1",)") +
         R"("kind":"install","target":"m","status":"tracking","created_at":)" +
         std::string(created_at) + R"(,"parameters":{"engine":null})" + std::string(extra) + "}";
}

std::string loaded(std::string_view text) {
  auto journal = journal_from_text(text);
  return journal ? std::to_string(journal->size()) : journal.error().code;
}

TEST(OperationJournal, StoredTextTable) {
  const std::string one = entry("1700000000000");
  // Trailing spaces are valid JSON whitespace, so this is still one entry but exactly
  // kMaxJournalBytes long; one more space exceeds the limit. The subtraction is unsigned and
  // relies on a single entry being shorter than the limit.
  std::string exactly = "[" + one + "]";
  exactly += std::string(kMaxJournalBytes - exactly.size(), ' ');
  struct Case {
    std::string text;
    std::string expected;
  };
  // Too many entries or bytes give INVALID_OPERATION_JOURNAL, anything malformed INVALID_DATA.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The second
  // "status" repeats a key entry() already wrote, and is refused even though the values agree.
  // "parameters" may be null but not missing, whereas "operation_id" and "error" may be either.
  const std::vector<Case> cases = {
      {"[]", "0"},
      {many(128, one), "128"},
      {many(129, one), "INVALID_OPERATION_JOURNAL"},
      {exactly, "1"},
      {exactly + " ", "INVALID_OPERATION_JOURNAL"},
      {"[" + entry("-1") + "]", "INVALID_DATA"},
      {"[" + entry("1.5") + "]", "INVALID_DATA"},
      {"[" + entry("18446744073709551616") + "]", "INVALID_DATA"},
      {"[" + entry("0", R"(,"unknown":[1])") + "]", "1"},
      {"[" + entry("0", R"(,"operation_id":null,"error":null)") + "]", "1"},
      {"[" + entry("0", R"(,"status":"tracking")") + "]", "INVALID_DATA"},
      {R"([{"reference":"r","connection_id":"c","origin":"o","kind":"k","target":"t","status":"s","created_at":0}])",
       "INVALID_DATA"},
      {R"([{"reference":"r","connection_id":"c","origin":"o","kind":"k","target":"t","status":"s","created_at":0,"parameters":null}])",
       "1"},
      {"[" + one + "] x", "INVALID_DATA"},
      {"{}", "INVALID_DATA"},
      {"[[]]", "INVALID_DATA"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loaded(c.text), c.expected) << c.text.substr(0, 200);
}

// Writing puts an entry's fields in a fixed order whatever order they were read in, drops unknown
// ones and spells out absent optional ones as null. Inside "parameters" the original order stays,
// here "z" before "a".
TEST(OperationJournal, StoredFormKeepsOrderAndNulls) {
  auto journal = journal_from_text(
      R"([{"parameters":{"z":1,"a":2},"status":"weird","unknown":1,"target":"m","kind":"install",)"
      R"("origin":"http://h","connection_id":"c","reference":"r","created_at":5}])");
  ASSERT_TRUE(journal);
  EXPECT_TRUE(is_active_status((*journal)[0].status));
  EXPECT_EQ(*journal_to_text(*journal),
            R"([{"reference":"r","connection_id":"c","origin":"http://h","kind":"install",)"
            R"("target":"m","operation_id":null,"status":"weird","created_at":5,"error":null,)"
            R"("parameters":{"z":1,"a":2}}])");
  EXPECT_EQ(*journal_to_text({}), "[]");
  // Only these exact spellings end an operation. Any other status counts as active, so "Completed"
  // with a capital does too, and an unfamiliar status is not mistaken for a finished one.
  for (const auto* status : {"failed", "rejected", "completed", "cancelled"})
    EXPECT_FALSE(is_active_status(status)) << status;
  for (const auto* status : {"admission_unknown", "tracking", "running", "unknown", "Completed"})
    EXPECT_TRUE(is_active_status(status)) << status;
}

TEST(TestGeneration, ReasoningOnlyWhenNoneIsListed) {
  struct Case {
    std::string record;
    bool reasoning;
  };
  // "none" must be an element of a list: the plain string "none" does not count, and a null or
  // absent "reasoning" leaves the field out of the request.
  const std::vector<Case> cases = {
      {R"({"id":"m","reasoning":{"efforts":["none","low"]}})", true},
      {R"({"id":"m","reasoning":{"efforts":["low","high"]}})", false},
      {R"({"id":"m","reasoning":{"efforts":"none"}})", false},
      {R"({"id":"m","reasoning":null})", false},
      {R"({"id":"m"})", false},
  };
  for (const auto& c : cases) {
    // Comparing the compact text also fixes the key order: model, input, then reasoning.
    const JsonValue body = test_generation_body(parsed(c.record), "m", "OK");
    EXPECT_EQ(base::json::write_json_compact(body),
              c.reasoning ? R"({"model":"m","input":"OK","reasoning":{"effort":"none"}})"
                          : R"({"model":"m","input":"OK"})")
        << c.record;
  }
}

}  // namespace
}  // namespace korvel::chat::management
