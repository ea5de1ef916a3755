// The control-socket messages: the request bytes of every command against golden files,
// the strict request reading of the updater's side, the reply as the server reads it, and
// the mapping of an updater error text to a code.
#include "korvel/updater/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::updater {
namespace {

using korvel::testing::Case;
using korvel::testing::golden;
using korvel::testing::read_outcome;
using korvel::testing::run_cases;

// Fixed because the golden cancel and apply requests contain it. Another value here would break
// those comparisons.
const std::string kId = "0f8e2b7c-4b1a-4c2e-9d3f-5a6b7c8d9e0f";

// Checks both directions of one format: the bytes written must equal the golden file, and reading
// them must give back the same command.
TEST(RequestWrite, EveryCommandMatchesItsGoldenBytes) {
  // The first member doubles as the "command" word and as the start of the golden file's name, so
  // a new command needs a file called after it.
  const std::vector<std::pair<std::string, Command>> commands = {
      {"probe", Probe{"/var/lib/korvel-ai-server"}},
      {"stage", Stage{"1.0.5", "stable", 120}},
      {"status", Status{}},
      {"reconcile_network", ReconcileNetwork{}},
      {"cancel", Cancel{kId}},
      {"apply", Apply{kId}},
  };
  for (const auto& [name, command] : commands) {
    const std::string expected = golden(name + ".request.json");
    // Guards the comparison below: an empty expected text would make the mismatch look like an
    // error of the writer.
    ASSERT_FALSE(expected.empty()) << name;
    const auto bytes = serialize_updater_request(Request{protocol_number, command});
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_EQ(*bytes, expected) << name;
    // And the updater reads them back as the same request.
    const auto back = base::json::read_json_bytes<Request>(*bytes);
    ASSERT_TRUE(back.has_value()) << name;
    // Comparing the whole command covers its fields as well as its kind, so a value lost on the
    // way through JSON shows up here.
    EXPECT_EQ(back->request, command) << name;
    // Written as a plain 2 instead of `protocol_number`, so a change of the constant fails here
    // and is noticed.
    EXPECT_EQ(back->protocol, 2u);
  }
}

// A Linux path may hold nearly any bytes, but JSON text has to be UTF-8. Such a path must be
// refused as a whole, because a repaired one would name a different directory.
TEST(RequestWrite, DataDirectoryMustBeUtf8) {
  struct Path {
    std::string bytes;
    bool sent;
  };
  // The accepted rows reach the edges: U+10FFFF is the last code point, and the row with 0x90 in
  // its place is the first value beyond it. U+FFFD passes too, so a check must not take that
  // character for a sign of broken input.
  const std::vector<Path> paths = {
      {"/srv/B\xC3\xBCro", true},
      {"/srv/\xF0\x9F\x98\x80", true},
      {"/srv/\xEF\xBF\xBD", true},
      {"/srv/\xF4\x8F\xBF\xBF", true},
      {"/srv/\xFF", false},
      {"/srv/\x80", false},
      {"/srv/\xC3", false},              // cut off
      {"/srv/\xC0\xAF", false},          // overlong "/"
      {"/srv/\xE0\x80\xAF", false},      // overlong
      {"/srv/\xED\xA0\x80", false},      // surrogate
      {"/srv/\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"/srv/\xE2\x82", false},          // cut off
  };
  for (const auto& path : paths) {
    const auto bytes = serialize_updater_request(Request{protocol_number, Probe{path.bytes}});
    EXPECT_EQ(bytes.has_value(), path.sent) << path.bytes;
    // Only a failed result has an error to look at, so the accepted rows stop at the check above.
    if (!bytes) {
      EXPECT_EQ(bytes.error(), (base::Error{"UPDATER_PROTOCOL_INVALID", 0}));
    }
  }
}

// Each row gives a name, the input and the expected outcome, which is either the request written
// back in its usual form or the kind of failure with its reason. Writing it back shows what the
// reader understood, whatever form the input had.
TEST(RequestRead, StrictRules) {
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // Also the expected outcome for several other inputs, since extra keys vanish and the array form
  // comes back as an object.
  const std::string status = R"({"protocol":2,"request":{"command":"status"}})";
  const std::string cancel = R"({"protocol":2,"request":{"command":"cancel","id":"x"}})";
  // 5000 reads without complaint: the reader checks types and whether a number fits, and leaves
  // the limits of the command to whoever carries it out.
  const std::string stage =
      R"({"protocol":2,"request":{"command":"stage","version":"1.0.5","channel":"stable",)"
      R"("health_timeout_seconds":5000}})";
  // Two asymmetries matter when changing the reader. "status" ignores extra keys, provided that
  // their values are well-formed, while "reconcile_network" refuses them. In the array form, too
  // few elements is a structure failure but too many is a syntax failure. 4294967296 is 2^32, one
  // more than a 32-bit unsigned number can hold.
  const std::vector<Case> cases = {
      {"status", status, status},
      {"status with extra keys",
       R"({"protocol":2,"request":{"command":"status","x":[1,{}],"x":2}})", status},
      {"status with a malformed extra value",
       R"({"protocol":2,"request":{"command":"status","x":[1,]}})",
       syntax + "unexpected character"},
      {"reconcile_network with an extra key",
       R"({"protocol":2,"request":{"command":"reconcile_network","x":null}})",
       structure + "unknown field"},
      {"cancel", cancel, cancel},
      {"command after the fields", R"({"protocol":2,"request":{"id":"x","command":"cancel"}})",
       cancel},
      {"cancel without id", R"({"protocol":2,"request":{"command":"cancel"}})",
       structure + "missing field"},
      {"cancel with id null", R"({"protocol":2,"request":{"command":"cancel","id":null}})",
       structure + "wrong type"},
      {"cancel with a second key",
       R"({"protocol":2,"request":{"command":"cancel","id":"x","y":1}})",
       structure + "unknown field"},
      {"cancel with id twice", R"({"protocol":2,"request":{"command":"cancel","id":"x","id":"x"}})",
       structure + "duplicate field"},
      {"stage out of the command's range still reads", stage, stage},
      {"stage with 60.0",
       R"({"protocol":2,"request":{"command":"stage","version":"v","channel":"c",)"
       R"("health_timeout_seconds":60.0}})",
       structure + "wrong type"},
      {"stage with -60",
       R"({"protocol":2,"request":{"command":"stage","version":"v","channel":"c",)"
       R"("health_timeout_seconds":-60}})",
       structure + "value out of range"},
      {"stage with a text",
       R"({"protocol":2,"request":{"command":"stage","version":"v","channel":"c",)"
       R"("health_timeout_seconds":"60"}})",
       structure + "wrong type"},
      {"stage without channel",
       R"({"protocol":2,"request":{"command":"stage","version":"v","health_timeout_seconds":60}})",
       structure + "missing field"},
      {"command twice", R"({"protocol":2,"request":{"command":"status","command":"status"}})",
       structure + "duplicate field"},
      {"command missing", R"({"protocol":2,"request":{"id":"x"}})", structure + "missing field"},
      {"command not a text", R"({"protocol":2,"request":{"command":3}})", structure + "wrong type"},
      {"unknown word", R"({"protocol":2,"request":{"command":"reboot"}})",
       structure + "unknown variant"},
      {"word of another case", R"({"protocol":2,"request":{"command":"Status"}})",
       structure + "unknown variant"},
      {"request a text", R"({"protocol":2,"request":"status"})", structure + "wrong type"},
      {"extra envelope key", R"({"protocol":2,"request":{"command":"status"},"x":1})",
       structure + "unknown field"},
      {"protocol missing", R"({"request":{"command":"status"}})", structure + "missing field"},
      {"protocol 3 still reads", R"({"protocol":3,"request":{"command":"status"}})",
       R"({"protocol":3,"request":{"command":"status"}})"},
      {"protocol 2^32", R"({"protocol":4294967296,"request":{"command":"status"}})",
       structure + "value out of range"},
      {"two documents", status + status, syntax + "trailing characters"},
      {"array envelope", R"([2,["status"]])", status},
      {"array command", R"({"protocol":2,"request":["cancel","x"]})", cancel},
      {"array stage", R"([2,["stage","1.0.5","stable",5000]])", stage},
      {"array cancel without id", R"([2,["cancel"]])", structure + "too few elements"},
      {"array cancel with one more", R"([2,["cancel","x","y"]])", syntax + "too many elements"},
      {"array status with a value", R"([2,["status",1]])", syntax + "too many elements"},
      {"array command empty", R"([2,[]])", structure + "too few elements"},
      {"array unknown word", R"([2,["reboot"]])", structure + "unknown variant"},
      {"array envelope of three", R"([2,["status"],null])", syntax + "too many elements"},
  };
  run_cases<Request>(cases);
}

// The keys stand in the order in which they are written, because the "transaction" row expects
// this text back byte for byte. A new field of the record belongs here at its written position.
const std::string kTransaction =
    R"({"id":"t","previous_version":"1.0.4","version":"1.0.5","channel":"stable",)"
    R"("phase":"restarting","error":null,"bytes":0,"total":0,"created_at":1,"updated_at":2,)"
    R"("health_timeout_seconds":120,"install_started":true,"rollback_attempted":false,)"
    R"("rollback_installed":false,"rollback_restored":false,"worker_pid":0})";

// The server reads a reply more loosely than the updater reads a request: unknown keys beside the
// transaction are skipped. Inside the transaction they are still refused.
TEST(ReplyRead, ServerRules) {
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // The form in which an almost empty reply comes back. A missing key and an explicit null both
  // end up as null here.
  const std::string none = R"({"protocol":2,"transaction":null,"error":null})";
  const std::string with_transaction =
      R"({"protocol":2,"transaction":)" + kTransaction + R"(,"error":null})";
  // Replaces the first match in a copy. The text has a single closing brace, at its end, so
  // replacing "}" adds a key after the last one. A `from` that does not occur makes `replace`
  // throw.
  auto transaction_with = [](const std::string& from, const std::string& to) {
    std::string text = kTransaction;
    return text.replace(text.find(from), from.size(), to);
  };
  // The object form may leave out "transaction" and "error", but the array form may not: [2,null]
  // is too short, since elements are told apart only by position. Protocol 3 reads as well, so
  // comparing the version is up to the caller.
  const std::vector<Case> cases = {
      {"only protocol", R"({"protocol":2})", none},
      {"all three null", none, none},
      {"protocol 3 reads", R"({"protocol":3})",
       R"({"protocol":3,"transaction":null,"error":null})"},
      {"protocol 2^32", R"({"protocol":4294967296})", structure + "value out of range"},
      {"protocol -1", R"({"protocol":-1})", structure + "value out of range"},
      {"protocol missing", R"({"error":"X"})", structure + "missing field"},
      {"transaction", with_transaction, with_transaction},
      {"error and transaction both",
       R"({"protocol":2,"transaction":)" + kTransaction + R"(,"error":"UPDATE_IN_PROGRESS"})",
       R"({"protocol":2,"transaction":)" + kTransaction + R"(,"error":"UPDATE_IN_PROGRESS"})"},
      {"unknown key beside a transaction",
       R"({"protocol":2,"extra":{"a":[null]},"transaction":)" + kTransaction + "}",
       with_transaction},
      {"malformed value under an unknown key", R"({"protocol":2,"extra":[1,]})",
       syntax + "unexpected character"},
      {"unknown key in the transaction",
       R"({"protocol":2,"transaction":)" + transaction_with("}", R"(,"extra":1})") + "}",
       structure + "unknown field"},
      {"transaction bytes -1",
       R"({"protocol":2,"transaction":)" + transaction_with(R"("bytes":0)", R"("bytes":-1)") + "}",
       structure + "value out of range"},
      {"transaction worker_pid 2^32",
       R"({"protocol":2,"transaction":)" +
           transaction_with(R"("worker_pid":0)", R"("worker_pid":4294967296)") + "}",
       structure + "value out of range"},
      {"transaction without rollback_attempted",
       R"({"protocol":2,"transaction":)" + transaction_with(R"("rollback_attempted":false,)", "") +
           "}",
       structure + "missing field"},
      {"error not a text", R"({"protocol":2,"error":5})", structure + "wrong type"},
      {"protocol twice", R"({"protocol":2,"protocol":2})", structure + "duplicate field"},
      {"array of three", R"([2,null,"UPDATE_IN_PROGRESS"])",
       R"({"protocol":2,"transaction":null,"error":"UPDATE_IN_PROGRESS"})"},
      {"array of two", R"([2,null])", structure + "too few elements"},
      {"array of four", R"([2,null,null,null])", syntax + "too many elements"},
      {"trailing text", R"({"protocol":2} x)", syntax + "trailing characters"},
  };
  run_cases<Reply>(cases);

  // The table runs the general reader, so this takes the same text through the function for
  // replies and looks at the fields themselves.
  const auto reply = parse_updater_reply_json(with_transaction);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->transaction.has_value());
  EXPECT_EQ(reply->transaction->phase, "restarting");
  EXPECT_EQ(reply->transaction->worker_pid, 0u);
  // A null in the text becomes an empty optional, not an empty string, so a caller can test for an
  // error by presence alone.
  EXPECT_EQ(reply->error, std::nullopt);
}

TEST(ReplyWrite, EveryKeyWrittenNullWhereEmpty) {
  // The protocol is not set here, yet 2 is expected in the output, so it has to come from the
  // default of the type.
  Reply reply;
  reply.error = "UPDATE_IN_PROGRESS";
  EXPECT_EQ(base::json::write_json_compact(reply),
            R"({"protocol":2,"transaction":null,"error":"UPDATE_IN_PROGRESS"})");
}

// Anything that is not shaped like a code is replaced by one fixed code, so free text from the
// updater, such as a system error message, does not travel on as if it were a code.
TEST(UpdaterErrorCode, OnlyCodeShapedTextsPass) {
  const std::string invalid = "UPDATER_PROTOCOL_INVALID";
  // The accepted texts have 1 to 128 characters, made of capital letters, digits and underscores;
  // 128 passes and 129 does not. The row with a NUL gives its length of 8 explicitly, because
  // otherwise the string would end at the NUL and leave the valid code "UPDATE".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UPDATE_IN_PROGRESS", "UPDATE_IN_PROGRESS"},
      {"A", "A"},
      {"E2", "E2"},
      {"_", "_"},
      {std::string(128, 'X'), std::string(128, 'X')},
      {std::string(129, 'X'), invalid},
      {"", invalid},
      {"update_in_progress", invalid},
      {"UPDATE IN PROGRESS", invalid},
      {"UPDATE-IN-PROGRESS", invalid},
      {"UPDATE\n", invalid},
      {std::string("UPDATE\0X", 8), invalid},
      {"\xC3\x89TAT", invalid},
      {"Permission denied (os error 13)", invalid},
  };
  for (const auto& [text, code] : cases)
    EXPECT_EQ(updater_error_code(text), code) << text;
}

}  // namespace
}  // namespace korvel::updater
