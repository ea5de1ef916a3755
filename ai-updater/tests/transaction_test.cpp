// The transaction record: its presence rules, widths, closed key set, array form and the
// compact bytes that round-trip every text.
#include "korvel/updater/transaction.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::updater {
namespace {

using korvel::testing::Case;
using korvel::testing::read_outcome;
using korvel::testing::replace_value;
using korvel::testing::run_cases;

// Every key, in declaration order, as the updater writes it.
const std::string kFull =
    R"({"id":"t-1","previous_version":"1.0.4","version":"1.0.5","channel":"stable",)"
    R"("phase":"ready","error":null,"bytes":10,"total":20,"created_at":100,)"
    R"("updated_at":200,"health_timeout_seconds":120,"install_started":false,)"
    R"("rollback_attempted":false,"rollback_installed":false,"rollback_restored":false,)"
    R"("worker_pid":null})";

// kFull with one key's value replaced.
std::string with(const std::string& key, const std::string& value) {
  // The value goes in as raw JSON, so a text brings its own quotes, and a value such as
  // null,"extra":{"a":[1]} adds a further member behind the replaced one. The unknown-key and
  // repeated-key cases are built that way.
  return replace_value(kFull, key, value);
}

// kFull without the given keys.
std::string without(std::initializer_list<const char*> keys) {
  std::string text = kFull;
  // Each pass cuts one key from the result of the pass before, so several keys can be missing at
  // once while kFull itself stays whole for the other cases.
  for (const char* key : keys)
    text = korvel::testing::without(text, key);
  return text;
}

// Each case holds a name, the input and the expected outcome. The outcome is the record written
// back as compact JSON when the read succeeds, or the kind of failure and its message when it does
// not. Optional keys left out therefore come back as null or false, which is why those cases
// expect kFull.
TEST(TransactionRead, Cases) {
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // The number cases sit on the edges of the widths: worker_pid takes 4294967295 (2^32-1) and
  // refuses one more as out of range. For bytes, 2^64 reads as a wrong type while -1 is out of
  // range. A rollback flag may be absent but not null.
  std::vector<Case> cases = {
      {"every key", kFull, kFull},
      {"rollback flags absent read false", without({"rollback_installed", "rollback_restored"}),
       kFull},
      {"error given", with("error", R"("UPDATE_DOWNLOAD_INTERRUPTED")"),
       with("error", R"("UPDATE_DOWNLOAD_INTERRUPTED")")},
      {"error absent", without({"error"}), kFull},
      {"worker_pid absent", without({"worker_pid"}), kFull},
      {"worker_pid 4294967295", with("worker_pid", "4294967295"), with("worker_pid", "4294967295")},
      {"worker_pid 4294967296", with("worker_pid", "4294967296"), structure + "value out of range"},
      {"bytes 2^64-1", with("bytes", "18446744073709551615"),
       with("bytes", "18446744073709551615")},
      {"bytes 2^64", with("bytes", "18446744073709551616"), structure + "wrong type"},
      {"bytes 1.0", with("bytes", "1.0"), structure + "wrong type"},
      {"bytes 1e3", with("bytes", "1e3"), structure + "wrong type"},
      {"bytes -1", with("bytes", "-1"), structure + "value out of range"},
      {"bytes as text", with("bytes", R"("10")"), structure + "wrong type"},
      {"bytes null", with("bytes", "null"), structure + "wrong type"},
      {"phase null", with("phase", "null"), structure + "wrong type"},
      {"install_started null", with("install_started", "null"), structure + "wrong type"},
      {"rollback_installed null", with("rollback_installed", "null"), structure + "wrong type"},
      {"phase of another case", with("phase", R"("Ready")"), with("phase", R"("Ready")")},
      {"unknown key", with("worker_pid", R"(null,"extra":{"a":[1]})"), structure + "unknown field"},
      {"unknown key null", with("worker_pid", R"(null,"Phase":null)"), structure + "unknown field"},
      {"repeated key", with("worker_pid", R"(null,"worker_pid":null)"),
       structure + "duplicate field"},
      {"followed by white space", kFull + "\n \t\r\n", kFull},
      {"second document", kFull + kFull, syntax + "trailing characters"},
      {"empty", "", syntax + "end of input"},
      {"white space only", "  \n", syntax + "end of input"},
      {"byte order mark", "\xEF\xBB\xBF" + kFull, syntax + "unexpected character"},
      {"raw tab in a text", with("id", "\"a\tb\""), syntax + "control character in string"},
      {"lone surrogate", with("id", R"("\ud800")"), syntax + "lone surrogate"},
      {"not UTF-8", with("id", "\"\xC3\x28\""), syntax + "invalid UTF-8"},
  };
  // These twelve of the sixteen keys must be present. The other four, error, rollback_installed,
  // rollback_restored and worker_pid, may be left out and are covered by the cases above.
  for (const auto* key :
       {"id", "previous_version", "version", "channel", "phase", "bytes", "total", "created_at",
        "updated_at", "health_timeout_seconds", "install_started", "rollback_attempted"}) {
    cases.push_back({std::string("without ") + key, without({key}), structure + "missing field"});
  }
  run_cases<Transaction>(cases);
}

// In the array form a value is known by its position alone, so the order must match the
// declaration order of the keys in kFull.
TEST(TransactionRead, ArrayFormHoldsSixteenValues) {
  const std::string sixteen =
      R"(["t-1","1.0.4","1.0.5","stable","ready",null,10,20,100,200,120,false,false,false,)"
      R"(false,null])";
  EXPECT_EQ(read_outcome<Transaction>(sixteen), kFull);
  // Cutting at the last comma drops the final null, which is worker_pid. The object form may omit
  // that key, but the array form needs all sixteen places.
  const std::string fifteen = sixteen.substr(0, sixteen.rfind(',')) + "]";
  EXPECT_EQ(read_outcome<Transaction>(fifteen), "structure failure/too few elements");
  // Taking off the closing bracket and adding ",1]" makes seventeen values. The surplus is
  // reported as a syntax failure, unlike the shortage above, which is a structure failure.
  EXPECT_EQ(read_outcome<Transaction>(sixteen.substr(0, sixteen.size() - 1) + ",1]"),
            "syntax failure/too many elements");
}

TEST(TransactionWrite, RoundTripsEveryPhaseAndAwkwardTexts) {
  // The text with the NUL is built with its length, 25 bytes, because a std::string made from the
  // bare literal would end at the NUL. "Ready" is no slip: phase is kept as text, so its case must
  // survive.
  const std::vector<std::string> texts = {"downloading",
                                          "ready",
                                          "applying",
                                          "restarting",
                                          "recovering",
                                          "failed",
                                          "completed",
                                          "cancelled",
                                          "recovered",
                                          "reboot_required",
                                          "recovery_required",
                                          "Ready",
                                          "quote \" backslash \\ slash /",
                                          std::string("nul \0 bell \x07 tab \t line \n", 25),
                                          "B\xC3\xBCro \xF0\x9F\x98\x80"};
  for (const auto& text : texts) {
    Transaction t;
    t.id = text;
    t.previous_version = text;
    t.version = "1.0.5";
    t.channel = "development";
    t.phase = text;
    t.error = text;
    // Both numbers are the largest their fields accept. A detour through a double would turn
    // 2^64-1 into 2^64 and break the comparison below.
    t.bytes = 18446744073709551615u;
    t.worker_pid = 4294967295u;
    t.rollback_restored = true;
    const std::string bytes = serialize_transaction(t);
    const auto back = parse_transaction_json(bytes);
    ASSERT_TRUE(back.has_value()) << bytes;
    EXPECT_EQ(*back, t);
  }
  Transaction t;
  t.id = "a\x01";
  EXPECT_EQ(serialize_transaction(t),
            R"({"id":"a\u0001","previous_version":"","version":"","channel":"","phase":"",)"
            R"("error":null,"bytes":0,"total":0,"created_at":0,"updated_at":0,)"
            R"("health_timeout_seconds":0,"install_started":false,"rollback_attempted":false,)"
            R"("rollback_installed":false,"rollback_restored":false,"worker_pid":null})");
}

}  // namespace
}  // namespace korvel::updater
