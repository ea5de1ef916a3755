// The settings limits and defaults, the identifier rule and the refusal value.
#include "korvel/core/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::core {
namespace {

namespace json = base::json;

// Pins each default by its written form, so changing one has to be done here as well. The defaults
// must pass the limits because the limit tests below start from them.
TEST(DefaultSettings, AreTheDocumentedFileAndPassTheLimits) {
  const Settings settings = default_settings();
  EXPECT_EQ(json::write_json_compact(settings),
            R"({"update_drain_timeout_seconds":900,"update_health_timeout_seconds":120,)"
            R"("update_prereleases":false,"diagnostic_logs":false,"revision":1,)"
            R"("name":"Korvel AI Server","access":"local","port":32180,"default_model":null,)"
            R"("result_retention_seconds":1800,"metadata_retention_seconds":86400,)"
            R"("max_queue":64,"max_per_client":16,"max_memory_bytes":134217728,)"
            R"("request_timeout_seconds":1200,"queue_timeout_seconds":1800,)"
            R"("idle_timeout_seconds":300,"require_client_keys":false,"allowed_hosts":[]})");
  EXPECT_TRUE(validate_settings(settings).has_value());
}

// One row: a change made to otherwise valid settings, and whether the result is still accepted.
struct SettingsCase {
  std::string name;
  std::function<void(Settings&)> change;
  bool accepted;
};

// Most limits are tested at the last accepted value and the first refused one. Since the defaults
// pass, a refusal comes from the fields the row changes.
TEST(ValidateSettings, Limits) {
  // The idle timeout has a gap: 0 turns it off, 1 to 9 are not a usable range as 9 shows, and 10
  // to 86400 are the limits. Metadata retention is refused one below and one above its default of
  // 86400. The memory limit runs from 1048576 to 2147483648 bytes, both included. Some rows depend
  // on a second field: `max_per_client` may equal `max_queue` but not exceed it.
  const std::vector<SettingsCase> cases = {
      {"port 0", [](Settings& s) { s.port = 0; }, false},
      {"port 1", [](Settings& s) { s.port = 1; }, true},
      {"port 65535", [](Settings& s) { s.port = 65535; }, true},
      {"drain 29", [](Settings& s) { s.update_drain_timeout_seconds = 29; }, false},
      {"drain 30", [](Settings& s) { s.update_drain_timeout_seconds = 30; }, true},
      {"drain 86400", [](Settings& s) { s.update_drain_timeout_seconds = 86400; }, true},
      {"drain 86401", [](Settings& s) { s.update_drain_timeout_seconds = 86401; }, false},
      {"health 29", [](Settings& s) { s.update_health_timeout_seconds = 29; }, false},
      {"health 600", [](Settings& s) { s.update_health_timeout_seconds = 600; }, true},
      {"health 601", [](Settings& s) { s.update_health_timeout_seconds = 601; }, false},
      {"name empty", [](Settings& s) { s.name.clear(); }, false},
      {"name 128 bytes", [](Settings& s) { s.name.assign(128, 'n'); }, true},
      {"name 129 bytes", [](Settings& s) { s.name.assign(129, 'n'); }, false},
      // 64 two-byte characters are 128 bytes: the limit counts bytes.
      {"name 64 x U+00FC",
       [](Settings& s) {
         // The default name has to go first, or its bytes would count towards the limit as well.
         s.name.clear();
         for (int k = 0; k < 64; ++k)
           s.name += "\xC3\xBC";
       },
       true},
      {"name 65 x U+00FC",
       [](Settings& s) {
         // 65 * 2 = 130 bytes, over the limit of 128, although 65 characters would fit if
         // characters were counted.
         s.name.clear();
         for (int k = 0; k < 65; ++k)
           s.name += "\xC3\xBC";
       },
       false},
      {"max_queue 0",
       [](Settings& s) {
         // The per-client limit goes down with the queue, as it may not be larger; zero is refused
         // for it as well.
         s.max_queue = 0;
         s.max_per_client = 0;
       },
       false},
      {"max_queue 4096", [](Settings& s) { s.max_queue = 4096; }, true},
      {"max_queue 4097", [](Settings& s) { s.max_queue = 4097; }, false},
      {"max_per_client 0", [](Settings& s) { s.max_per_client = 0; }, false},
      {"max_per_client = max_queue", [](Settings& s) { s.max_per_client = s.max_queue; }, true},
      {"max_per_client = max_queue + 1", [](Settings& s) { s.max_per_client = s.max_queue + 1; },
       false},
      {"memory 1048575", [](Settings& s) { s.max_memory_bytes = 1048575; }, false},
      {"memory 1048576", [](Settings& s) { s.max_memory_bytes = 1048576; }, true},
      {"memory 2147483648", [](Settings& s) { s.max_memory_bytes = 2147483648; }, true},
      {"memory 2147483649", [](Settings& s) { s.max_memory_bytes = 2147483649; }, false},
      {"result retention 0", [](Settings& s) { s.result_retention_seconds = 0; }, false},
      {"result retention 86400", [](Settings& s) { s.result_retention_seconds = 86400; }, true},
      {"result retention 86401", [](Settings& s) { s.result_retention_seconds = 86401; }, false},
      {"metadata retention 86399", [](Settings& s) { s.metadata_retention_seconds = 86399; },
       false},
      {"metadata retention 86401", [](Settings& s) { s.metadata_retention_seconds = 86401; },
       false},
      {"request timeout 0", [](Settings& s) { s.request_timeout_seconds = 0; }, false},
      {"request timeout 86401", [](Settings& s) { s.request_timeout_seconds = 86401; }, false},
      {"queue timeout 0", [](Settings& s) { s.queue_timeout_seconds = 0; }, false},
      {"queue timeout 1", [](Settings& s) { s.queue_timeout_seconds = 1; }, true},
      {"queue timeout 86401", [](Settings& s) { s.queue_timeout_seconds = 86401; }, false},
      {"idle 0 (off)", [](Settings& s) { s.idle_timeout_seconds = 0; }, true},
      {"idle 9", [](Settings& s) { s.idle_timeout_seconds = 9; }, false},
      {"idle 10", [](Settings& s) { s.idle_timeout_seconds = 10; }, true},
      {"idle 86400", [](Settings& s) { s.idle_timeout_seconds = 86400; }, true},
      {"idle 86401", [](Settings& s) { s.idle_timeout_seconds = 86401; }, false},
      {"32 hosts", [](Settings& s) { s.allowed_hosts.assign(32, "ai.example"); }, true},
      {"33 hosts", [](Settings& s) { s.allowed_hosts.assign(33, "ai.example"); }, false},
      {"host 253 bytes", [](Settings& s) { s.allowed_hosts = {std::string(253, 'h')}; }, true},
      {"host 254 bytes", [](Settings& s) { s.allowed_hosts = {std::string(254, 'h')}; }, false},
      {"empty host",
       [](Settings& s) {
         // A valid host does not make up for an empty one: a single bad entry refuses the
         // settings.
         s.allowed_hosts = {"ai.example", ""};
       },
       false},
      {"host with port", [](Settings& s) { s.allowed_hosts = {"ai.example:8443"}; }, false},
      {"host with space", [](Settings& s) { s.allowed_hosts = {"ai example"}; }, false},
      {"host with slash", [](Settings& s) { s.allowed_hosts = {"ai.example/x"}; }, false},
      {"host with at sign", [](Settings& s) { s.allowed_hosts = {"me@ai.example"}; }, false},
      {"IPv4 and odd characters pass",
       [](Settings& s) {
         // Entries are not checked for being real host names. The rows above refuse a port, a
         // space, a slash and an at sign, but "x_y!" has none of these.
         s.allowed_hosts = {"10.0.0.5", "x_y!"};
       },
       true},
      {"fields left alone",
       [](Settings& s) {
         // None of these fields has a limit, so even revision 0 and an empty model name pass.
         s.revision = 0;
         s.access = Access::network;
         s.default_model = "";
         s.update_prereleases = true;
         s.diagnostic_logs = true;
         s.require_client_keys = true;
       },
       true},
  };
  for (const auto& c : cases) {
    // Each row starts from new defaults, so a change cannot leak into the next one.
    Settings settings = default_settings();
    c.change(settings);
    const auto verdict = validate_settings(settings);
    EXPECT_EQ(verdict.has_value(), c.accepted) << c.name;
    if (!verdict) {
      // Any refusal gives the same code and message, so the error does not tell which field was at
      // fault.
      EXPECT_EQ(verdict.error(), (ValidationError{"INVALID_SETTINGS", "INVALID_SETTINGS"}))
          << c.name;
    }
  }
}

// A change must meet a higher memory minimum than settings that are merely validated: 33554432
// bytes, which is 32 * 1048576. One byte less still passes `validate_settings` but is refused as a
// change. Above 2147483648 both refuse.
TEST(ValidateSettingsChange, RefusesAMemoryLimitTheEstimateCannotMeet) {
  const struct {
    std::size_t memory;
    bool stored, changed;
  } cases[] = {
      {1048576, true, false},   {33554431, true, false},    {33554432, true, true},
      {2147483648, true, true}, {2147483649, false, false},
  };
  for (const auto& c : cases) {
    Settings settings = default_settings();
    settings.max_memory_bytes = c.memory;
    EXPECT_EQ(validate_settings(settings).has_value(), c.stored) << c.memory;
    // Checks the same settings again under the stricter rule, so the two verdicts of a row differ
    // only by that rule.
    const auto change = validate_settings_change(settings);
    EXPECT_EQ(change.has_value(), c.changed) << c.memory;
    if (!change) {
      EXPECT_EQ(change.error().code, "INVALID_SETTINGS");
    }
  }
  // Every other limit still applies to a change.
  Settings settings = default_settings();
  // The memory limit is at its default here, so the refusal comes from the port.
  settings.port = 0;
  EXPECT_EQ(validate_settings_change(settings).error().code, "INVALID_SETTINGS");
}

// An identifier has 1 to 128 bytes. Letters, digits, dots, hyphens and underscores pass;
// separators, spaces, "+" and bytes outside ASCII do not. "." and ".." are refused as whole names,
// since they mean folders in a path, while "..." and ".hidden" are ordinary names.
TEST(IsValidIdentifier, Cases) {
  // The row with a NUL byte states its length of 3. Built from the literal alone, the string would
  // end at the NUL and become "a", which is valid.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".hidden", true},
      {"a", true},
      {"Qwen2.5-7B_instruct.v1", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"a/b", false},
      {"a b", false},
      {"a:b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"caf\xC3\xA9", false},
      {"a+b", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(is_valid_identifier(text), valid) << text;
}

// The text serves as both code and message of the validation error. The conversion to an API error
// keeps the code and adds status 400.
TEST(ValidationError, BecomesAnAnswerErrorWithStatus400) {
  const ValidationError error = error_from_text("INVALID_CATALOG");
  EXPECT_EQ(error.code, "INVALID_CATALOG");
  EXPECT_EQ(error.message, "INVALID_CATALOG");
  EXPECT_EQ(api_error_from_validation(error), (base::Error{"INVALID_CATALOG", 400}));

  using Checked = std::expected<int, ValidationError>;
  // A success passes through with its value unchanged; only the error side is converted.
  EXPECT_EQ(as_api_result(Checked(7)), base::Result<int>(7));
  EXPECT_EQ(as_api_result(Checked(std::unexpected(error))).error(),
            (base::Error{"INVALID_CATALOG", 400}));
  // The wrapper also takes checks that return no value, such as `validate_settings`, whose success
  // carries nothing.
  EXPECT_TRUE(as_api_result(std::expected<void, ValidationError>()).has_value());
}

}  // namespace
}  // namespace korvel::core
