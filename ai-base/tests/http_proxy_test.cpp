// Which proxy a request takes: the variable for its scheme, ALL_PROXY after it, NO_PROXY's
// entries, loopback always direct, and the proxy forms refused rather than passed by.
#include "korvel/base/http/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvel::base::http {
namespace {

ProxySettings proxies(std::string http, std::string https, std::string all, std::string none) {
  ProxySettings settings;
  settings.http_proxy = std::move(http);
  settings.https_proxy = std::move(https);
  settings.all_proxy = std::move(all);
  settings.no_proxy = std::move(none);
  return settings;
}

std::string route(const ProxySettings& settings, const std::string& target) {
  const auto url = parse_url(target);
  if (!url) return "bad target";
  const auto chosen = choose_proxy(settings, *url);
  if (!chosen) return chosen.error().code;
  if (!*chosen) return "direct";
  const Proxy& proxy = **chosen;
  const char* kind = proxy.kind == Proxy::Kind::http     ? "http"
                     : proxy.kind == Proxy::Kind::socks5 ? "socks5"
                                                         : "socks5h";
  std::string text = std::string(kind) + " " + proxy.host + ":" + std::to_string(proxy.port);
  if (proxy.has_credentials) text += " " + proxy.username + "/" + proxy.password;
  return text;
}

TEST(HttpProxy, EachSchemeTakesItsOwnVariableThenAllProxy) {
  const ProxySettings split =
      proxies("http://plain.example:3128", "secure.example:8080", "socks5h://all.example", "");
  EXPECT_EQ(route(split, "http://remote.example/"), "http plain.example:3128");
  EXPECT_EQ(route(split, "https://remote.example/"), "http secure.example:8080");
  const ProxySettings fallback =
      proxies("", "socks5://[fd00::1]:1081", "socks5h://all.example", "");
  EXPECT_EQ(route(fallback, "http://remote.example/"), "socks5h all.example:1080");
  EXPECT_EQ(route(fallback, "https://remote.example/"), "socks5 fd00::1:1081");
  EXPECT_EQ(route(proxies("http://p.example", "", "", ""), "https://remote.example/"), "direct");
  EXPECT_EQ(route(proxies("", "", "", ""), "https://remote.example/"), "direct");
  // User information is decoded; it goes to the proxy as Basic credentials.
  EXPECT_EQ(
      route(proxies("", "", "http://us%3Aer:p%40ss%0D%0A@p.example", ""), "http://r.example/"),
      "http p.example:80 us:er/p@ss\r\n");
  const auto proxy = parse_proxy("http://user:secret@p.example");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy_authorization(*proxy), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(route(proxies("", "", "socks5://user@p.example", ""), "http://r.example/"),
            "socks5 p.example:1080 user/");
}

TEST(HttpProxy, ProxiesOfOtherFormsFailRatherThanGoingDirect) {
  for (const std::string& named : std::vector<std::string>{
           "https://p.example", "ftp://p.example", "socks4://p.example", "socks5://:pw@p.example",
           "http://p.example/path", "http://p.example?x", "http://",
           "socks5h://" + std::string(256, 'u') + "@p.example"})
    EXPECT_EQ(route(proxies("", "", named, ""), "https://remote.example/"), "PROXY_FAILED")
        << named;
  // Only the request that would take it fails.
  const ProxySettings broken = proxies("gopher://p.example", "http://q.example", "", "");
  EXPECT_EQ(route(broken, "http://remote.example/"), "PROXY_FAILED");
  EXPECT_EQ(route(broken, "https://remote.example/"), "http q.example:80");
}

TEST(HttpProxy, LoopbackGoesDirectWhateverNoProxySays) {
  const ProxySettings settings = proxies("", "", "http://p.example:3128", "other.example");
  for (const char* target : {"http://localhost:8080/", "https://LOCALHOST./", "http://127.0.0.1/",
                             "http://127.200.3.4:9/", "http://0x7f.1/", "https://[::1]:8443/",
                             "http://[::ffff:127.0.0.1]/"})
    EXPECT_EQ(route(settings, target), "direct") << target;
  for (const char* target : {"http://128.0.0.1/", "http://[::2]/", "http://localhost.example/",
                             "http://mylocalhost/", "http://[::ffff:10.0.0.1]/"})
    EXPECT_EQ(route(settings, target), "http p.example:3128") << target;
}

TEST(HttpProxy, NoProxyEntries) {
  struct Case {
    const char* no_proxy;
    const char* target;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"*", "https://any.example/", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://api.example.com/", true},
      {"example.com", "http://badexample.com/", false},
      {".example.com", "http://example.com/", true},
      {"*.example.com", "http://a.b.example.com/", true},
      {"EXAMPLE.com.", "http://Example.COM./", true},
      {"a.example, b.example", "http://b.example/", true},
      {"a.example b.example\tc.example", "http://c.example/", true},
      {"a.example,,", "http://b.example/", false},
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"10.1.2.3", "http://10.1.2.3/", true},
      {"10.1.2.3", "http://10.1.2.4/", false},
      {"10.0.0.0/8", "http://10.200.0.1/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"192.168.1.0/23", "http://192.168.0.9/", true},
      {"192.168.1.0/23", "http://192.168.2.9/", false},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"fd00::/8", "http://[fe00::1]/", false},
      {"fd00::1", "http://[fd00:0::1]/", true},
      {"[fd00::1]:8443", "https://[fd00::1]:8443/", true},
      {"[fd00::1]:8443", "https://[fd00::1]/", false},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"example.com", "http://10.0.0.1/", false},
      {"10.0.0.0/33", "http://10.0.0.1/", false},
      {"", "http://example.com/", false},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.target);
    ASSERT_TRUE(url) << c.target;
    EXPECT_EQ(bypasses_proxy(c.no_proxy, *url), c.direct) << c.no_proxy << " / " << c.target;
  }
}

TEST(HttpProxy, TheEnvironmentPrefersLowerCaseAndSkipsEmptyValues) {
  ::setenv("HTTP_PROXY", "http://upper.example", 1);
  ::setenv("http_proxy", "http://lower.example", 1);
  ::setenv("HTTPS_PROXY", "http://upper.example", 1);
  ::setenv("https_proxy", "", 1);
  ::unsetenv("ALL_PROXY");
  ::unsetenv("all_proxy");
  ::setenv("NO_PROXY", "skipped.example", 1);
  ::unsetenv("no_proxy");
  const auto settings = proxy_settings_from_environment();
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY"})
    ::unsetenv(name);
  EXPECT_EQ(settings.http_proxy, "http://lower.example");
  EXPECT_EQ(settings.https_proxy, "http://upper.example");
  EXPECT_EQ(settings.all_proxy, "");
  EXPECT_EQ(settings.no_proxy, "skipped.example");
}

}  // namespace
}  // namespace korvel::base::http
