// The decisions around an ACME certificate: which configuration changes keep the served
// certificate, and how a renewal window moves `renew_at` and `ari_check_at`.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "korvel/server/https/acme.hpp"
#include "korvel/server/https/change.hpp"

namespace korvel::server::https {
namespace {

tls::TlsConfig letsencrypt() {
  tls::TlsConfig config;
  config.mode = tls::TlsMode::letsencrypt;
  config.domain = "test.example";
  config.challenge_method = "http-01";
  config.email = "admin@test.example";
  config.terms_accepted = true;
  return config;
}

TEST(KeepCurrentCertificate, OnlyPortAndHstsChangesKeepIt) {
  struct Case {
    std::string name;
    std::function<void(tls::TlsConfig&)> change;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"identical", [](tls::TlsConfig&) {}, false},
      {"hsts on", [](tls::TlsConfig& c) { c.hsts_enabled = true; }, true},
      {"hsts age", [](tls::TlsConfig& c) { c.hsts_max_age_seconds = 172800; }, true},
      {"public port", [](tls::TlsConfig& c) { c.public_https_port = 443; }, true},
      {"all three",
       [](tls::TlsConfig& c) {
         c.public_https_port = 8443;
         c.hsts_enabled = true;
         c.hsts_max_age_seconds = 31536000;
       },
       true},
      {"https port", [](tls::TlsConfig& c) { c.https_port = 9443; }, false},
      {"domain", [](tls::TlsConfig& c) { c.domain = "www.test.example"; }, false},
      {"email", [](tls::TlsConfig& c) { c.email = "other@test.example"; }, false},
      {"challenge", [](tls::TlsConfig& c) { c.challenge_method = "dns-01"; }, false},
      {"hsts and domain",
       [](tls::TlsConfig& c) {
         c.hsts_enabled = true;
         c.domain = "www.test.example";
       },
       false},
  };
  const tls::TlsConfig stored = letsencrypt();
  for (const auto& c : cases) {
    tls::TlsConfig requested = stored;
    c.change(requested);
    EXPECT_EQ(keep_current_certificate(stored, requested), c.keep) << c.name;
  }
  EXPECT_FALSE(keep_current_certificate(std::nullopt, stored));
}

TEST(ApplyRenewalWindow, MovesRenewAtIntoTheWindowAndClampsTheRecheck) {
  struct Case {
    std::string name;
    tls::acme::RenewalInfo info;
    std::optional<std::uint64_t> renew_at;
    std::uint64_t now;
    std::uint64_t low, high;  // renew_at afterwards lies in [low, high]
    std::uint64_t ari_check_at;
  };
  const std::vector<Case> cases = {
      {"inside stays", {1000, 2000, 30}, 1500, 900, 1500, 1500, 960},
      {"after, window ahead", {1000, 2000, 30}, 2500, 900, 1000, 1999, 960},
      {"after, window begun", {1000, 2000, 30}, 2500, 1200, 1200, 1200, 1260},
      {"before the window", {1000, 2000, 30}, 999, 900, 1000, 1999, 960},
      {"at the end", {1000, 2000, 30}, 2000, 900, 1000, 1999, 960},
      {"absent", {1000, 2000, 30}, std::nullopt, 2100, 2100, 2100, 2160},
      {"three days", {1000, 2000, 259200}, 1500, 900, 1500, 1500, 900 + 86400},
      {"in range", {1000, 2000, 3600}, 1500, 900, 1500, 1500, 4500},
      {"passed date", {1000, 2000, 0}, 1500, 900, 1500, 1500, 960},
  };
  for (const auto& c : cases) {
    auto renew_at = c.renew_at;
    std::optional<std::uint64_t> ari_check_at;
    ASSERT_TRUE(apply_renewal_window(c.info, renew_at, ari_check_at, c.now)) << c.name;
    ASSERT_TRUE(renew_at) << c.name;
    EXPECT_GE(*renew_at, c.low) << c.name;
    EXPECT_LE(*renew_at, c.high) << c.name;
    EXPECT_EQ(ari_check_at, c.ari_check_at) << c.name;
  }
}

TEST(ApplyRenewalWindow, AnEmptyWindowChangesNothing) {
  for (const tls::acme::RenewalInfo& info :
       {tls::acme::RenewalInfo{1000, 1000, 30}, tls::acme::RenewalInfo{2000, 1000, 30}}) {
    std::optional<std::uint64_t> renew_at = 2500;
    std::optional<std::uint64_t> ari_check_at = 77;
    const auto result = apply_renewal_window(info, renew_at, ari_check_at, 900);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "ACME_INVALID_RENEWAL_WINDOW");
    EXPECT_EQ(result.error().status, 503);
    EXPECT_EQ(renew_at, 2500u);
    EXPECT_EQ(ari_check_at, 77u);
  }
}

TEST(ApplyRenewalWindow, EverySecondOfASmallWindowIsDrawn) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 400; ++i) {
    std::optional<std::uint64_t> renew_at;
    std::optional<std::uint64_t> ari_check_at;
    ASSERT_TRUE(apply_renewal_window({100, 104, 60}, renew_at, ari_check_at, 0));
    seen.insert(*renew_at);
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{100, 101, 102, 103}));
}

}  // namespace
}  // namespace korvel::server::https
