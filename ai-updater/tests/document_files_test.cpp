// The updater's file readers under tampering: each document read from a real file within its
// byte limit, against byte order marks, unknown and repeated keys, -0 and other bad numbers,
// nesting past 127 levels and documents cut off by the limit.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/record_cases.hpp"
#include "korvel/updater/config.hpp"
#include "korvel/updater/json_file.hpp"
#include "korvel/updater/program_files.hpp"
#include "korvel/updater/release.hpp"
#include "korvel/updater/settings_snapshot.hpp"
#include "korvel/updater/transaction.hpp"

namespace korvel::updater {
namespace {

using korvel::testing::outcome;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

using Reader = std::function<std::string(base::UniqueFd)>;

// The name appears in the failure message. Reader results are compared as plain text, so a case
// passes only when the whole document or the whole refusal matches.
struct Case {
  std::string name;
  std::string bytes;
  std::string expected;  // the compact form read, or the refusal
};

// Rewrites one path for each case, so cases run in order and share no state but the folder. It
// returns void because ASSERT_TRUE needs that, and a failed open ends this helper and skips the
// cases after it, while the calling test goes on.
void run_file_cases(const Reader& read, const std::vector<Case>& cases) {
  TempFolder dir;
  for (const Case& c : cases) {
    write_file(dir / "document.json", c.bytes);
    // Opened afresh for each case, so the reader starts at offset zero. The descriptor is then
    // moved into the reader, and this loop must not use it again.
    base::UniqueFd file(::open((dir / "document.json").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(read(std::move(file)), c.expected) << c.name;
  }
}

// The UTF-8 byte order mark. The tests put it before text that is valid by itself, so these three
// bytes alone cause the refusal.
const std::string bom = "\xEF\xBB\xBF";
// In these refusals the part before the slash tells text that is not acceptable JSON from
// well-formed JSON that does not fit the record. The part after it gives the reason.
const std::string unexpected = "syntax failure/unexpected character";
const std::string unknown = "structure failure/unknown field";
const std::string duplicate = "structure failure/duplicate field";
const std::string out_of_range = "structure failure/value out of range";
const std::string wrong_type = "structure failure/wrong type";
const std::string missing = "structure failure/missing field";
// A document longer than the read limit gives this same refusal, as does an empty file: the reader
// sees the text stop early and has no separate "too large" answer.
const std::string cut = "syntax failure/end of input";

// Gives a string as long as a SHA-256 in hex, 64 characters, but not the digest of any file here.
// A different letter in each test keeps the documents apart.
std::string sha(char c) {
  return std::string(64, c);
}

TEST(DocumentFiles, Bundle) {
  // The raw strings end and begin with a quote mark around the spliced value, so sha('a') lands
  // inside a JSON string. Adjacent literals join before the + applies.
  const std::string component = R"({"name":"korvel-ai-server","version":"1.0.4",)"
                                R"("filename":"korvel-ai-server","sha256":")" +
                                sha('a') + R"("})";
  // Written in the field order and spacing that the reader's result is printed in, so it serves
  // both as input and as the expected text for the reordered and array forms.
  const std::string full =
      R"({"schema_version":1,"version":"1.0.4","history_schema":1,"components":[)" + component +
      "]}";
  // The two limit cases sit on either side of the boundary. Padding by kBundleReadLimit -
  // full.size() makes the file exactly as long as the limit, which needs full to be no longer than
  // it. The other takes off the closing brace and puts it back after a whole limit of spaces, so
  // it lies beyond what is read.
  const std::vector<Case> cases = {
      {"whole", full, full},
      {"keys in another order, unknown keys skipped",
       R"({"components":[{"sha256":")" + sha('a') +
           R"(","filename":"korvel-ai-server","extra":[1],"version":"1.0.4",)"
           R"("name":"korvel-ai-server"}],"note":{},"history_schema":1,"version":"1.0.4",)"
           R"("schema_version":1})",
       full},
      {"as arrays",
       R"([1,"1.0.4",1,[["korvel-ai-server","1.0.4","korvel-ai-server",")" + sha('a') + R"("]]])",
       full},
      {"a byte order mark", bom + full, unexpected},
      {"a repeated key",
       R"({"schema_version":1,"schema_version":1,"version":"1.0.4",)"
       R"("history_schema":1,"components":[]})",
       duplicate},
      {"-0", R"({"schema_version":-0,"version":"1.0.4","history_schema":1,"components":[]})",
       out_of_range},
      {"1.0", R"({"schema_version":1.0,"version":"1.0.4","history_schema":1,"components":[]})",
       wrong_type},
      {"no history_schema", R"({"schema_version":1,"version":"1.0.4","components":[]})", missing},
      {"white space up to the limit", full + std::string(kBundleReadLimit - full.size(), ' '),
       full},
      {"ending past the limit",
       full.substr(0, full.size() - 1) + std::string(kBundleReadLimit, ' ') + "}", cut},
  };
  run_file_cases([](base::UniqueFd file) { return outcome(parse_bundle_file(std::move(file))); },
                 cases);
}

TEST(DocumentFiles, ProgramBackup) {
  // JSON has no octal numbers, so the mode is decimal: 493 is 7*64 + 5*8 + 5, or 0755.
  const std::string backup = R"({"sha256":")" + sha('b') + R"(","uid":0,"gid":998,"mode":493})";
  const std::string full = "[null," + backup + ",null,null]";
  // Several bad inputs hold one element where a whole document holds four. They still expect the
  // element's own refusal, so a bad field is reported before the short array. The uid 4294967296
  // is 2^32, one more than an unsigned 32-bit number can hold.
  const std::vector<Case> cases = {
      {"whole", full, full},
      {"array form and an unknown key",
       R"([null,{"mode":493,"gid":998,"x":true,"uid":0,"sha256":")" + sha('b') + R"("},null,null])",
       full},
      {"values as an array", R"([null,[")" + sha('b') + R"(",0,998,493],null,null])", full},
      {"-0", R"([{"sha256":"","uid":-0,"gid":0,"mode":0}])", out_of_range},
      {"uid 4294967296", R"([{"sha256":"","uid":4294967296,"gid":0,"mode":0}])", out_of_range},
      {"a byte order mark", bom + full, unexpected},
      {"a repeated key", R"([{"sha256":"","uid":0,"uid":0,"gid":0,"mode":0}])", duplicate},
      {"no mode", R"([{"sha256":"","uid":0,"gid":0}])", missing},
      {"ending past the limit", "[" + std::string(kProgramBackupReadLimit, ' ') + "null]", cut},
  };
  run_file_cases(
      [](base::UniqueFd file) { return outcome(parse_program_backup_file(std::move(file))); },
      cases);
}

TEST(DocumentFiles, SnapshotEntries) {
  // Mode 416 is octal 0640, and 384 in the next entry is 0600.
  const std::string entry = R"({"name":"tls/state.json","existed":true,"uid":0,"gid":998,)"
                            R"("mode":416,"sha256":")" +
                            sha('c') + R"("})";
  // An entry with existed false still carries every field, with an empty sha256. Leaving the key
  // out is refused, as the "no sha256" case shows.
  const std::string absent =
      R"({"name":"tls/key.pem","existed":false,"uid":0,"gid":0,"mode":384,"sha256":""})";
  const std::string full = "[" + entry + "," + absent + "]";
  // The same omission is reported differently in the two forms: an object without sha256 has a
  // missing field, while an array of five values has too few elements. The number 1 is not taken
  // for true.
  const std::vector<Case> cases = {
      {"whole", full, full},
      {"another order, an unknown key and the array form",
       R"([{"sha256":")" + sha('c') +
           R"(","mode":416,"later":1,"gid":998,"uid":0,"existed":true,"name":"tls/state.json"},)"
           R"(["tls/key.pem",false,0,0,384,""]])",
       full},
      {"a byte order mark", bom + full, unexpected},
      {"a repeated key",
       R"([{"name":"a","name":"a","existed":false,"uid":0,"gid":0,)"
       R"("mode":384,"sha256":""}])",
       duplicate},
      {"-0", R"([{"name":"a","existed":false,"uid":0,"gid":-0,"mode":384,"sha256":""}])",
       out_of_range},
      {"existed as 1", R"([{"name":"a","existed":1,"uid":0,"gid":0,"mode":384,"sha256":""}])",
       wrong_type},
      {"no sha256", R"([{"name":"a","existed":false,"uid":0,"gid":0,"mode":384}])", missing},
      {"five values", R"([["a",false,0,0,384]])", "structure failure/too few elements"},
  };
  run_file_cases([](base::UniqueFd file) { return outcome(parse_snapshot_file(std::move(file))); },
                 cases);
}

TEST(DocumentFiles, CachedSignedRelease) {
  const std::string full = R"({"manifest":"e30=","signature":"c2ln"})";
  // Unlike the bundle, backup and snapshot readers, this one refuses an unknown key instead of
  // skipping it. In the array form, a surplus value is a syntax failure. The limit case fills the
  // gap between the two keys with newlines, so the signature lies past the limit.
  const std::vector<Case> cases = {
      {"whole", full, full},
      {"as an array", R"(["e30=","c2ln"])", full},
      {"keys swapped", R"({"signature":"c2ln","manifest":"e30="})", full},
      {"an unknown key", R"({"manifest":"e30=","signature":"c2ln","at":1})", unknown},
      {"a repeated key", R"({"manifest":"e30=","manifest":"e30=","signature":"c2ln"})", duplicate},
      {"a null signature", R"({"manifest":"e30=","signature":null})", wrong_type},
      {"three values", R"(["e30=","c2ln","x"])", "syntax failure/too many elements"},
      {"a byte order mark", bom + full, unexpected},
      {"ending past the limit",
       R"({"manifest":"e30=",)" + std::string(signed_release_read_limit, '\n') +
           R"("signature":"c2ln"})",
       cut},
  };
  run_file_cases(
      [](base::UniqueFd file) { return outcome(parse_signed_release_file(std::move(file))); },
      cases);
}

TEST(DocumentFiles, AnyValue) {
  // Builds balanced empty arrays: nested(2) is "[[]]". Both sides of the depth limit then differ
  // by one level only.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const std::vector<Case> cases = {
      {"127 levels", nested(127), nested(127)},
      {"128 levels", nested(128), "syntax failure/nesting limit"},
      {"a repeated key keeps its last value", R"({"port":1,"tls":{},"port":2})",
       R"({"port":2,"tls":{}})"},
      {"-0 is the number zero here", R"({"a":-0})", R"({"a":0})"},
      {"a byte order mark", bom + "{}", unexpected},
      {"a second value", "{} {}", "syntax failure/trailing characters"},
      {"empty", "", cut},
      {"a raw tab in a string", "[\"a\tb\"]", "syntax failure/control character in string"},
      {"a lone surrogate", R"(["\ud800"])", "syntax failure/lone surrogate"},
  };
  run_file_cases(
      [](base::UniqueFd file) { return outcome(parse_json_value_file(std::move(file), 1048576)); },
      cases);
}

// The same rule for untyped documents (the server's settings, the firewall state): "-0" is
// kept apart from the unsigned numbers, so a field read from it as unsigned refuses it.
TEST(DocumentFiles, MinusZeroInAnyValueIsNoUnsignedNumber) {
  TempFolder dir;
  write_file(dir / "settings.json", R"({"port":-0,"other":0})");
  auto value = parse_json_value_file(
      base::UniqueFd(::open((dir / "settings.json").c_str(), O_RDONLY | O_CLOEXEC)), 4096);
  // Stops the test before a refused document is dereferenced below.
  ASSERT_TRUE(value);
  EXPECT_FALSE((*value)["port"].is_number_unsigned());
  // The counterpart to the check above: a plain 0 must stay unsigned, so "port" cannot pass merely
  // because every number is stored as signed.
  EXPECT_TRUE((*value)["other"].is_number_unsigned());
}

// The rule of the updater's records holds in every reader, not only the new ones: an integer
// field takes no minus sign.
TEST(DocumentFiles, MinusZeroInEveryRecord) {
  // Only bytes carries the minus sign. The plain zeros in total, created_at and updated_at show
  // that zero itself is not what is refused.
  const std::string transaction =
      R"({"id":"t","previous_version":"1.0.4","version":"1.0.5","channel":"stable",)"
      R"("phase":"ready","error":null,"bytes":-0,"total":0,"created_at":0,"updated_at":0,)"
      R"("health_timeout_seconds":30,"install_started":false,"rollback_attempted":false})";
  EXPECT_EQ(outcome(parse_transaction_json(transaction)), out_of_range);
  const std::string release = R"({"schema_version":-0,"product":"AI-Server","version":"1.0.5",)"
                              R"("channel":"stable","target":"linux-x86_64-deb",)"
                              R"("package_format":"deb","size":1,"sha256":"","signature":"",)"
                              R"("minimum_updater_protocol":2,"configuration_schema":1,)"
                              R"("rollback_compatible":true})";
  EXPECT_EQ(outcome(parse_release_json(release)), out_of_range);
  // The configuration reader takes a descriptor, so its case goes through a real file, while the
  // two records above are parsed from text. server_gid holds a plain 0 beside the refused
  // server_uid.
  run_file_cases([](base::UniqueFd file) { return outcome(parse_config_file(std::move(file))); },
                 {{"config.json",
                   R"({"server_executable":"/a","data_directory":"/b",)"
                   R"("server_uid":-0,"server_gid":0})",
                   out_of_range}});
}

}  // namespace
}  // namespace korvel::updater
