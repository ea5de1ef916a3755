// The settings record: its reader (bytes and file forms), its three written forms, and the
// golden pretty file.
#include "korvel/core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::core {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::golden;
using korvel::testing::replace_value;
using korvel::testing::run_cases;

// The fourteen required fields; `extra` is spliced in after them.
std::string body(const std::string& extra = "") {
  // `extra` lands just before the closing brace, so it must bring its own leading comma. The four
  // update and diagnostic fields and `default_model` are left out, which makes the reader fill
  // them in.
  return R"({"revision":1,"name":"n","access":"local","port":8080,)"
         R"("result_retention_seconds":3600,"metadata_retention_seconds":86400,)"
         R"("max_queue":64,"max_per_client":8,"max_memory_bytes":1048576,)"
         R"("request_timeout_seconds":600,"queue_timeout_seconds":300,)"
         R"("idle_timeout_seconds":900,"require_client_keys":false,"allowed_hosts":[])" +
         extra + "}";
}

// Replaces the value of one key in the body (keeps key order).
std::string with(const std::string& key, const std::string& value) {
  // `value` is raw JSON, so a string must bring its quotes: with("port", "0") but with("name",
  // R"("")").
  return replace_value(body(), key, value);
}

// Gives the compact written form on success and "kind/reason" on failure, so one expected string
// covers both. The helper is named in full because the bare name would find this function itself.
std::string outcome(const std::string& text) {
  return korvel::testing::outcome(parse_settings_json(text));
}

// What `body()` becomes after reading and writing. The five omitted fields appear with their
// defaults, `default_model` as null instead of being left out, and the keys follow the declaration
// order rather than the input's.
const std::string kDefaultsWritten =
    R"({"update_drain_timeout_seconds":900,"update_health_timeout_seconds":120,)"
    R"("update_prereleases":false,"diagnostic_logs":false,"revision":1,"name":"n",)"
    R"("access":"local","port":8080,"default_model":null,"result_retention_seconds":3600,)"
    R"("metadata_retention_seconds":86400,"max_queue":64,"max_per_client":8,)"
    R"("max_memory_bytes":1048576,"request_timeout_seconds":600,"queue_timeout_seconds":300,)"
    R"("idle_timeout_seconds":900,"require_client_keys":false,"allowed_hosts":[]})";

// The expected text for a case that changes one field: the value is replaced in place, so the key
// order stays as written.
std::string written_with(const std::string& key, const std::string& value) {
  return replace_value(kDefaultsWritten, key, value);
}

TEST(SettingsRead, Cases) {
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // Reading checks types and not the settings limits, so port 0 and an empty name pass here. Whole
  // numbers written as 64.0 or 1e3 are the wrong type. 65536 is out of range for a port, while
  // 2^64 is reported as a wrong type. Null is accepted for `default_model` but not for the drain
  // timeout or the name. A repeated key is refused even with an equal value.
  const std::vector<Case> cases = {
      {"required only: defaults", body(), kDefaultsWritten},
      {"empty object", "{}", structure + "missing field"},
      {"drain null", body(R"(,"update_drain_timeout_seconds":null)"), structure + "wrong type"},
      {"drain given", body(R"(,"update_drain_timeout_seconds":30)"),
       written_with("update_drain_timeout_seconds", "30")},
      {"port 65535", with("port", "65535"), written_with("port", "65535")},
      {"port 0", with("port", "0"), written_with("port", "0")},
      {"port 65536", with("port", "65536"), structure + "value out of range"},
      {"port -1", with("port", "-1"), structure + "value out of range"},
      {"port 80.0", with("port", "80.0"), structure + "wrong type"},
      {"max_queue 64.0", with("max_queue", "64.0"), structure + "wrong type"},
      {"max_queue 1e3", with("max_queue", "1e3"), structure + "wrong type"},
      {"default_model null", body(R"(,"default_model":null)"), kDefaultsWritten},
      {"default_model empty", body(R"(,"default_model":"")"),
       written_with("default_model", R"("")")},
      {"Port key", body(R"(,"Port":1)"), structure + "unknown field"},
      {"extra key", body(R"(,"theme":"dark")"), structure + "unknown field"},
      {"access LOCAL", with("access", R"("LOCAL")"), structure + "unknown variant"},
      {"access Local", with("access", R"("Local")"), structure + "unknown variant"},
      {"access network", with("access", R"("network")"), written_with("access", R"("network")")},
      {"access object form", with("access", R"({"network":null})"),
       written_with("access", R"("network")")},
      {"hosts twice kept", with("allowed_hosts", R"(["a","a","b"])"),
       written_with("allowed_hosts", R"(["a","a","b"])")},
      {"hosts string", with("allowed_hosts", R"("a")"), structure + "wrong type"},
      {"max_memory_bytes 2^64-1", with("max_memory_bytes", "18446744073709551615"),
       written_with("max_memory_bytes", "18446744073709551615")},
      {"max_memory_bytes 2^64", with("max_memory_bytes", "18446744073709551616"),
       structure + "wrong type"},
      {"revision twice, equal", body(R"(,"revision":1)"), structure + "duplicate field"},
      {"port twice, equal", body(R"(,"port":8080)"), structure + "duplicate field"},
      {"name null", with("name", "null"), structure + "wrong type"},
      {"name empty", with("name", R"("")"), written_with("name", R"("")")},
      {"string document", R"("settings")", structure + "wrong type"},
      {"number document", "5", structure + "wrong type"},
      {"null document", "null", structure + "wrong type"},
      {"trailing text", body() + " x", syntax + "trailing characters"},
      {"cut off", body().substr(0, 40), syntax + "end of input"},
  };
  // The last row keeps 40 characters of the body, which ends inside the string "local", just
  // before its closing quote.
  run_cases(cases, outcome);
}

// A settings document may also be an array of all 19 values in declaration order. The array has no
// names to show what is missing, so its length must match exactly.
TEST(SettingsRead, PositionalForm) {
  const std::string nineteen =
      R"([900,120,false,false,1,"n","local",8080,null,3600,86400,64,8,1048576,600,300,900,false,[]])";
  EXPECT_EQ(outcome(nineteen), kDefaultsWritten);
  // 18 values: allowed_hosts missing; 20 values: one too many.
  const std::string eighteen = nineteen.substr(0, nineteen.rfind(',')) + "]";
  // The last comma in the text is the one before the empty host list, so cutting there removes
  // exactly that one value.
  EXPECT_EQ(outcome(eighteen), "structure failure/too few elements");
  // Drops the closing bracket and appends a twentieth value.
  EXPECT_EQ(outcome(nineteen.substr(0, nineteen.size() - 1) + ",1]"),
            "syntax failure/too many elements");
  // The defaults never apply: the required fields after them are missing.
  EXPECT_EQ(outcome("[]"), "structure failure/too few elements");
}

// Three layouts of the same settings must all be written as the pretty file, byte for byte. As the
// pretty file is itself one of the inputs, this also covers a round trip.
TEST(SettingsWrite, GoldenPrettyFormAndEquivalentInputs) {
  const std::string pretty = golden("settings.pretty.json");
  ASSERT_FALSE(pretty.empty());
  for (const std::string name :
       {"settings.pretty.json", "settings.reindented.json", "settings.positional.json"}) {
    const auto settings = parse_settings_json(golden(name));
    ASSERT_TRUE(settings.has_value()) << name << ": " << json::describe(settings.error());
    EXPECT_EQ(json::write_json_pretty(*settings), pretty) << name;
  }
  // Looks at the values themselves, because a reader and a writer that were wrong in matching ways
  // would still agree on the text.
  const Settings settings = parse_settings_json(pretty).value();
  // The name checks both UTF-8 text and quotes, which JSON has to escape.
  EXPECT_EQ(settings.name, "B\xC3\xBCro \"Nord\"");
  EXPECT_EQ(settings.access, Access::network);
  EXPECT_EQ(settings.default_model, "model-7b");
  // 2^64 - 1 must survive exactly; a detour through a double would round it.
  EXPECT_EQ(settings.max_memory_bytes, 18446744073709551615u);
  EXPECT_EQ(settings.allowed_hosts,
            (std::vector<std::string>{"ai.example", "ai.example", "10.0.0.5"}));
}

TEST(SettingsWrite, ValueAndCompactFormsAgree) {
  Settings settings = parse_settings_json(body()).value();
  const json::JsonValue value = settings_to_value(settings);
  // Fourteen required fields and five with defaults. An absent model still counts, as a key with a
  // null value.
  ASSERT_EQ(value.size(), 19u);
  // The value keeps the declaration order. With sorted keys, "access" would come first.
  EXPECT_EQ(value.begin().key(), "update_drain_timeout_seconds");
  EXPECT_TRUE(value["default_model"].is_null());
  EXPECT_EQ(value["access"], "local");
  EXPECT_EQ(json::write_json_compact(value), kDefaultsWritten);
  // Writing through a value and writing the record directly must give the same bytes; the next
  // line then reads the value back into equal settings.
  EXPECT_EQ(json::write_json_compact(settings), kDefaultsWritten);
  EXPECT_EQ(json::read_json_value<Settings>(value).value(), settings);
}

// Positions count from 0 in declaration order, the order the positional form uses too: `revision`
// follows the four update and diagnostic fields, and `allowed_hosts` is the last of 19. Names
// match by exact case.
TEST(SettingsRead, KeyMatcherGivesDeclarationPositions) {
  using json::field_position;
  EXPECT_EQ(field_position<Settings>("update_drain_timeout_seconds"), 0u);
  EXPECT_EQ(field_position<Settings>("revision"), 4u);
  EXPECT_EQ(field_position<Settings>("default_model"), 8u);
  EXPECT_EQ(field_position<Settings>("allowed_hosts"), 18u);
  EXPECT_EQ(field_position<Settings>("Port"), std::nullopt);
  EXPECT_EQ(field_position<Settings>(""), std::nullopt);
}

TEST(SettingsRead, FileFormAcceptsTheSameDocuments) {
  // `mkstemp` writes the chosen name over the X characters, so this must be a writable array. The
  // later opens and the removal use the changed text.
  char pattern[] = "/tmp/korvel-settings-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  const std::string text = golden("settings.reindented.json");
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Each call opens the file anew, so both reads begin at its start and each descriptor has its
  // own owner.
  auto open = [&] { return base::UniqueFd(::open(pattern, O_RDONLY | O_CLOEXEC)); };
  // The limit of 65536 bytes leaves room for the whole document; the second read halves the
  // document's size to force a refusal.
  const auto from_file = read_settings_json(open(), 1 << 16);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(*from_file, parse_settings_json(text).value());
  // A limit that cuts the document refuses it.
  EXPECT_FALSE(read_settings_json(open(), text.size() / 2).has_value());
  std::remove(pattern);
}

}  // namespace
}  // namespace korvel::core
