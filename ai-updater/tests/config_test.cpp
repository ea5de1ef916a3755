// The updater's configuration: its closed four-field record, the integer widths, the array
// form, the compact bytes, and the file form whose document must end within 32768 bytes.
#include "korvel/updater/config.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::updater {
namespace {

using korvel::testing::Case;
using korvel::testing::replace_value;
using korvel::testing::run_cases;

// Serves both as input and as the expected output, so it must stay in the compact form and field
// order that the writer produces.
const std::string kFull =
    R"({"server_executable":"/usr/lib/korvel-ai-server/korvel-ai-server",)"
    R"("data_directory":"/var/lib/korvel-ai-server","server_uid":998,"server_gid":997})";

// The value is put in as raw JSON text. A value such as 997,"extra":null therefore adds a second
// key behind the replaced one.
std::string with(const std::string& key, const std::string& value) {
  return replace_value(kFull, key, value);
}

TEST(ConfigRead, Cases) {
  const std::string structure = "structure failure/";
  // 4294967295 is the largest 32-bit value and passes; one more is out of range, as is -1. A whole
  // number written as 1.0 has the wrong type instead. The array form takes its values in the field
  // order of kFull.
  std::vector<Case> cases = {
      {"every key", kFull, kFull},
      {"keys in another order",
       R"({"server_gid":997,"server_uid":998,"data_directory":"/var/lib/korvel-ai-server",)"
       R"("server_executable":"/usr/lib/korvel-ai-server/korvel-ai-server"})",
       kFull},
      {"as an array",
       R"(["/usr/lib/korvel-ai-server/korvel-ai-server","/var/lib/korvel-ai-server",998,997])",
       kFull},
      {"array of three", R"(["/a","/b",1])", structure + "too few elements"},
      {"uid 4294967295", with("server_uid", "4294967295"), with("server_uid", "4294967295")},
      {"uid 4294967296", with("server_uid", "4294967296"), structure + "value out of range"},
      {"gid -1", with("server_gid", "-1"), structure + "value out of range"},
      {"uid 1.0", with("server_uid", "1.0"), structure + "wrong type"},
      {"uid null", with("server_uid", "null"), structure + "wrong type"},
      {"executable null", with("server_executable", "null"), structure + "wrong type"},
      {"unknown key", with("server_gid", R"(997,"extra":null)"), structure + "unknown field"},
      {"repeated key", with("server_gid", R"(997,"server_uid":1)"), structure + "duplicate field"},
  };
  // Removes one key at a time: no field has a default, and null does not stand for a missing one
  // either.
  for (const auto* key : {"server_executable", "data_directory", "server_uid", "server_gid"})
    cases.push_back({std::string("without ") + key, korvel::testing::without(kFull, key),
                     structure + "missing field"});
  run_cases<Config>(cases);
}

TEST(ConfigFile, DocumentMustEndWithinTheLimit) {
  korvel::testing::TempFolder dir;
  auto read = [&](const std::string& bytes) {
    korvel::testing::write_file(dir / "config.json", bytes);
    // The parser takes over the descriptor, so each call opens the file again and reads from its
    // start.
    return parse_config_file(base::UniqueFd(::open((dir / "config.json").c_str(), O_RDONLY)));
  };
  const Config expected{"/usr/lib/korvel-ai-server/korvel-ai-server", "/var/lib/korvel-ai-server",
                        998, 997};
  EXPECT_EQ(read(kFull), expected);
  // Padded so that the closing brace is the last byte read: what follows is never seen.
  const std::string padded =
      "{" + std::string(kConfigReadLimit - kFull.size(), ' ') + kFull.substr(1);
  // One brace, then the limit less the size of kFull in spaces, then kFull without its brace: 1 +
  // (limit - size) + (size - 1) = limit.
  ASSERT_EQ(padded.size(), kConfigReadLimit);
  EXPECT_EQ(read(padded + "garbage"), expected);
  // The one extra space moves the closing brace to the byte after the limit, so the part that is
  // read is an unfinished document.
  EXPECT_FALSE(read(" " + padded));
  EXPECT_FALSE(read(""));
  EXPECT_FALSE(parse_config_file(base::UniqueFd(-1)));
}

TEST(ConfigWrite, CompactInTableOrder) {
  const Config config{"/usr/lib/korvel-ai-server/korvel-ai-server", "/var/lib/korvel-ai-server",
                      998, 997};
  EXPECT_EQ(serialize_config(config), kFull);
  // Covers a quote, a backslash, a two-byte UTF-8 character, a control byte and the largest and
  // smallest ids.
  const Config awkward{"/opt/\"q\"\\/\xC3\xBC", "/d\x01", 4294967295u, 0};
  EXPECT_EQ(serialize_config(awkward),
            R"({"server_executable":"/opt/\"q\"\\/)"
            "\xC3\xBC"
            R"(","data_directory":"/d\u0001","server_uid":4294967295,"server_gid":0})");
  auto back = base::json::read_json_bytes<Config>(serialize_config(awkward));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, awkward);
}

}  // namespace
}  // namespace korvel::updater
