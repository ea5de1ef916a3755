// What every caller of the exposure rules shares: the firewall target of an exposure, the
// baseline and binding texts with their keyed digests (byte for byte, since the firewall
// command recomputes them in another process), the manager state, the check entry, the
// installed-service test and the two-slot gate.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/base/json.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/network/check_gate.hpp"
#include "korvel/server/network/configuration_identity.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/network/installed_service.hpp"
#include "korvel/server/network/plan_file.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::network {
namespace {

namespace json = base::json;
using json::JsonValue;

// Revision 7 and port 32180 are written into the expected texts and digests below, so changing
// either default here means working out those constants again.
core::Settings settings_with(core::Access access, std::uint16_t port = 32180) {
  core::Settings settings = core::default_settings();
  settings.revision = 7;
  settings.port = port;
  settings.access = access;
  return settings;
}

// Fields not set here keep the defaults of TlsConfig, and some of them show up in the baseline
// text, such as the HSTS age of 86400. A changed default therefore changes the expected digest
// too.
tls::TlsConfig config_of(std::string_view mode, std::string_view challenge = "dns-01") {
  tls::TlsConfig config;
  config.mode = json::OpenEnum<tls::TlsMode>::from_text(mode);
  config.domain = "ai.example";
  config.https_port = 8443;
  config.challenge_method = std::string(challenge);
  return config;
}

TEST(ExposureFirewallTarget, FollowsTheModeAndChallenge) {
  struct Row {
    core::Access access;
    std::optional<std::string> mode;
    std::string challenge;
    bool http_required;
    std::optional<std::uint16_t> https_port;
  };
  // Plain HTTP is required with no configuration or reverse_proxy, and also for letsencrypt with
  // http-01, whose validation request arrives over HTTP. In these rows the HTTPS port appears for
  // letsencrypt and external alone, and network follows the access setting whatever the mode.
  const std::vector<Row> rows = {
      {core::Access::local, std::nullopt, "dns-01", true, std::nullopt},
      {core::Access::network, std::nullopt, "dns-01", true, std::nullopt},
      {core::Access::local, "reverse_proxy", "dns-01", true, std::nullopt},
      {core::Access::network, "letsencrypt", "http-01", true, 8443},
      {core::Access::local, "letsencrypt", "dns-01", false, 8443},
      {core::Access::network, "external", "dns-01", false, 8443},
      // The challenge method counts only for ACME.
      {core::Access::network, "external", "http-01", false, 8443},
  };
  for (const Row& row : rows) {
    std::optional<tls::TlsConfig> config;
    if (row.mode) config = config_of(*row.mode, row.challenge);
    const auto target = exposure_firewall_target(settings_with(row.access), config);
    SCOPED_TRACE(row.mode.value_or("none") + " " + row.challenge);
    EXPECT_EQ(target.http_port, 32180);
    EXPECT_EQ(target.network, row.access == core::Access::network);
    EXPECT_EQ(target.http_required, row.http_required);
    EXPECT_EQ(target.https_port, row.https_port);
  }
}

// The digest covers these exact bytes, so the key order, the missing spaces and the explicit nulls
// for unset fields matter. The enabled flag does not appear in the text.
const std::string external_baseline_text =
    R"({"revision":7,"port":32180,"access":"network","tls":{"mode":"external",)"
    R"("domain":"ai.example","https_port":8443,"challenge_method":"dns-01",)"
    R"("certificate_file":"/etc/ssl/ai.pem","chain_file":null,"key_file":"/etc/ssl/ai.key",)"
    R"("dns":null,"email":null,"terms_accepted":false,"hsts_enabled":false,)"
    R"("hsts_max_age_seconds":86400}})";

tls::TlsState disabled_external_state() {
  tls::TlsState state;
  state.enabled = false;
  state.config = config_of("external");
  state.config->certificate_file = "/etc/ssl/ai.pem";
  state.config->key_file = "/etc/ssl/ai.key";
  return state;
}

TEST(ConfigurationBaseline, TextCountsTheStoredConfigurationEvenWhenDisabled) {
  EXPECT_EQ(baseline_text(settings_with(core::Access::network), disabled_external_state()),
            external_baseline_text);
  // With no stored configuration the tls key stays and holds null, so the text keeps the same four
  // keys.
  EXPECT_EQ(baseline_text(settings_with(core::Access::local, 1), tls::TlsState{}),
            R"({"revision":7,"port":1,"access":"local","tls":null})");
}

TEST(ConfigurationBaseline, DigestIsTheHmacOfTheTextUnderTheSecret) {
  const auto settings = settings_with(core::Access::network);
  const auto state = disabled_external_state();
  // openssl dgst -sha256 -hmac test-secret over the text above.
  EXPECT_EQ(configuration_baseline_of(settings, state, "test-secret"),
            "9f61ca6e92e0a04a83de332b9e54bfc6fda2814f8ad97d3c0e5a8d94fd87965d");
  EXPECT_NE(configuration_baseline_of(settings, state, "other-secret"),
            configuration_baseline_of(settings, state, "test-secret"));

  // Only revision, port, access and the stored configuration count.
  core::Settings renamed = settings;
  renamed.name = "another name";
  renamed.max_queue += 3;
  EXPECT_EQ(configuration_baseline_of(renamed, state, "test-secret"),
            configuration_baseline_of(settings, state, "test-secret"));
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three would have three different types and the braced list could not be deduced.
  for (auto change :
       {+[](core::Settings& s) { s.revision += 1; }, +[](core::Settings& s) { s.port += 1; },
        +[](core::Settings& s) { s.access = core::Access::local; }}) {
    // Each round starts from a fresh copy, so exactly one field differs. Changes that piled up
    // could hide a field the digest ignores.
    core::Settings changed = settings;
    change(changed);
    EXPECT_NE(configuration_baseline_of(changed, state, "test-secret"),
              configuration_baseline_of(settings, state, "test-secret"));
  }
}

TEST(ConfigurationBaseline, LiveFormReadsTheLiveSecretAndTheStoredState) {
  korvel::testing::TempFolder folder;
  core_state::CoreState initial;
  initial.settings = settings_with(core::Access::network);
  initial.security.secret = "test-secret";
  core_state::CoreLock records(folder.path(), base::SystemClock::instance(), initial);
  const tls::TlsRecord cache(folder.path());

  // A folder without a TLS state file counts as a default TlsState, not as a failure, so this
  // digest is that of a text ending in "tls":null.
  auto without_file = configuration_baseline(records, cache);
  ASSERT_TRUE(without_file.has_value());
  EXPECT_EQ(*without_file,
            configuration_baseline_of(initial.settings, tls::TlsState{}, "test-secret"));

  // The file is written after cache was built and used once. The next call must still see it, so
  // an earlier finding of no file may not be kept as the answer.
  ASSERT_TRUE(tls::write_tls_state(folder.path(), disabled_external_state()).has_value());
  auto with_file = configuration_baseline(records, cache);
  ASSERT_TRUE(with_file.has_value());
  EXPECT_EQ(*with_file, "9f61ca6e92e0a04a83de332b9e54bfc6fda2814f8ad97d3c0e5a8d94fd87965d");

  EXPECT_EQ(settings_or_current(std::nullopt, records), initial.settings);
  const auto given = settings_with(core::Access::local, 9);
  EXPECT_EQ(settings_or_current(given, records), given);
}

TEST(DiagnosticBinding, TextHasItsFiveKeysInOrder) {
  platform::FirewallTarget target{
      .http_port = 32180, .http_required = true, .https_port = std::nullopt, .network = true};
  const JsonValue manager = firewall_manager_state(JsonValue::parse(R"({"manager":"ufw"})"));
  // The manager state is nested under profiles and has a profiles member of its own. An absent
  // HTTPS port and an absent TLS configuration are written as null, so no key drops out.
  EXPECT_EQ(diagnostic_binding_text("ab12", target, std::nullopt, manager, 1767225600),
            R"({"baseline":"ab12","target":{"http_port":32180,"http_required":true,)"
            R"("https_port":null,"network":true},"profiles":{"manager":"ufw",)"
            R"("profiles":null,"zones":null},"checked_at":1767225600,"tls":null})");

  auto config = config_of("letsencrypt", "http-01");
  // public_port in the text comes from this field, while the target carries 8443. As the two
  // numbers differ, a mix-up between them would show.
  config.public_https_port = 443;
  target.https_port = 8443;
  EXPECT_EQ(diagnostic_binding_text("ab12", target, config, JsonValue(nullptr), 5),
            R"({"baseline":"ab12","target":{"http_port":32180,"http_required":true,)"
            R"("https_port":8443,"network":true},"profiles":null,"checked_at":5,)"
            R"("tls":{"mode":"letsencrypt","domain":"ai.example","challenge":"http-01",)"
            R"("public_port":443}})");
}

TEST(FirewallManagerState, TakesThreeMembersOrNull) {
  struct Row {
    std::string inspection;
    std::string state;
  };
  // active_profiles and active_zones are renamed to profiles and zones, and other members such as
  // state and reason are dropped. An inspection that is not an object, such as an array or a
  // string, gives the same three nulls as an empty object instead of a failure.
  const std::vector<Row> rows = {
      {R"({"manager":"firewalld","state":"unknown","reason":"FIREWALL_MANUAL_CONFIGURATION",)"
       R"("active_zones":"public\n  interfaces: eth0"})",
       R"({"manager":"firewalld","profiles":null,"zones":"public\n  interfaces: eth0"})"},
      {R"({"manager":"ufw","active_profiles":["Public"],"active_zones":null})",
       R"({"manager":"ufw","profiles":["Public"],"zones":null})"},
      {R"({})", R"({"manager":null,"profiles":null,"zones":null})"},
      {R"(["manager"])", R"({"manager":null,"profiles":null,"zones":null})"},
      {R"("ufw")", R"({"manager":null,"profiles":null,"zones":null})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json::write_json_compact(firewall_manager_state(JsonValue::parse(row.inspection))),
              row.state)
        << row.inspection;
  }
}

TEST(DiagnosticCheck, KeepsCodeStateDetailsOrder) {
  // Sorted keys would put details before state, so this also holds the JSON object to insertion
  // order.
  EXPECT_EQ(json::write_json_compact(
                diagnostic_check("dns", "unknown", JsonValue::parse(R"({"addresses":null})"))),
            R"({"code":"dns","state":"unknown","details":{"addresses":null}})");
}

TEST(InstalledService, NeedsBothTheVariableAndTheInstalledPath) {
  struct Row {
    bool variable;
    std::optional<std::string> executable;
    bool installed;
  };
  // A doubled slash and a "." step still match the installed path, but ".." is refused even where
  // it leads back to the same name. With no executable path at all the answer is false, whatever
  // the variable says.
  const std::vector<Row> rows = {
      {true, "/usr/lib/korvel-ai-server/korvel-ai-server", true},
      {true, "/usr//lib/./korvel-ai-server/korvel-ai-server", true},
      {false, "/usr/lib/korvel-ai-server/korvel-ai-server", false},
      {true, "/opt/korvel/korvel-ai-server", false},
      {true, "/usr/lib/korvel-ai-server/../korvel-ai-server/korvel-ai-server", false},
      {true, "/usr/lib/korvel-ai-server/korvel-ai-server.old", false},
      {true, std::nullopt, false},
  };
  for (const Row& row : rows) {
    std::optional<std::filesystem::path> path;
    if (row.executable) path = *row.executable;
    EXPECT_EQ(is_installed_service(row.variable, path), row.installed)
        << row.executable.value_or("unreadable");
  }
  // This test program runs from the build tree.
  EXPECT_FALSE(is_installed_service());
  auto self = current_executable();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->is_absolute());
}

TEST(CheckGate, TwoSlotsThenBusyUntilOneIsGivenBack) {
  CheckGate gate;
  auto first = gate.try_take();
  // The optional lets the test give this slot back midway with reset(), while first stays held.
  std::optional<base::Result<CheckGate::Slot>> second(gate.try_take());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second->has_value());
  auto third = gate.try_take();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().code, "NETWORK_CHECK_BUSY");
  EXPECT_EQ(third.error().status, 429);
  second.reset();
  auto again = gate.try_take();
  EXPECT_TRUE(again.has_value());
  // A moved slot is given back once, by its last owner.
  {
    // first hands its slot to moved and is then overwritten. Had the emptied slot been given back
    // at that point, a place would be free and the try_take below would succeed.
    auto moved = std::move(*first);
    first = base::fail("MOVED");
    EXPECT_FALSE(gate.try_take().has_value());
  }
  // moved has gone out of scope, so one place is free and last takes it. The refusal after that
  // shows that the same slot was not given back twice.
  auto last = gate.try_take();
  EXPECT_TRUE(last.has_value());
  EXPECT_FALSE(gate.try_take().has_value());
}

TEST(Utf8OrNone, KeepsOnlyUtf8) {
  EXPECT_EQ(utf8_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(utf8_or_none(std::string("0f3c9a7e")), "0f3c9a7e");
  EXPECT_EQ(utf8_or_none(std::string("caf\xc3\xa9")), "caf\xc3\xa9");
  // A lone 0xE9 is é in Latin-1 but an unfinished sequence in UTF-8, so the text is dropped whole,
  // not repaired.
  EXPECT_EQ(utf8_or_none(std::string("caf\xe9")), std::nullopt);
}

}  // namespace
}  // namespace korvel::server::network
