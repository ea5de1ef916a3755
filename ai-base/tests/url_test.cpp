// The URL parser against cases of the WHATWG URL test data: host forms, ports, userinfo,
// paths, queries, fragments, opaque paths, file URLs, input clean-up and failures.
#include "korvel/base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace korvel::base {

void PrintTo(const Url& url, std::ostream* os) {
  *os << url.href() << " {scheme=" << url.scheme << " user=" << url.username
      << " pass=" << url.password << " host=" << url.host.value_or("(none)")
      << " port=" << (url.port ? std::to_string(*url.port) : "(none)") << " path=" << url.path
      << " opaque=" << url.opaque_path << " query=" << url.query.value_or("(none)")
      << " fragment=" << url.fragment.value_or("(none)") << "}";
}

namespace {

constexpr std::nullopt_t failure = std::nullopt;

struct HrefCase {
  std::string input;
  std::optional<std::string> href;  // none: the parse fails
};

// Every case parses to the expected href (or fails), and every parsed URL reads back from
// its href unchanged.
void check_hrefs(const std::vector<HrefCase>& cases) {
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    if (!c.href) {
      EXPECT_EQ(url, std::nullopt) << "input: " << c.input;
      continue;
    }
    ASSERT_TRUE(url.has_value()) << "input: " << c.input;
    EXPECT_EQ(url->href(), *c.href) << "input: " << c.input;
    EXPECT_EQ(parse_url(url->href()), url) << "input: " << c.input;
  }
}

TEST(Url, RequestGuardInputs) {
  check_hrefs({
      {"http://localhost:32180", "http://localhost:32180/"},
      {"http://[::1]:32180", "http://[::1]:32180/"},
      {"http://LOCALHOST", "http://localhost/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://host/path", "http://host/path"},
      {"http://user@host", "http://user@host/"},
      {"http://host?x", "http://host/?x"},
      {"http://host#f", "http://host/#f"},
      {"http://", failure},
      {"http://:80", failure},
      {"http://host:x", failure},
      {"null", failure},
      {"https://console.example:8443", "https://console.example:8443/"},
  });
}

TEST(Url, GuardFieldsOfHostAndOrigin) {
  struct Case {
    std::string input;
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"http://localhost:32180", "localhost", 32180, 32180, "/"},
      {"http://[::1]:32180", "[::1]", 32180, 32180, "/"},
      {"http://LocalHost:80", "localhost", std::nullopt, 80, "/"},
      {"https://a.example", "a.example", std::nullopt, 443, "/"},
      {"https://a.example:80", "a.example", 80, 80, "/"},
      {"ws://a:80", "a", std::nullopt, 80, "/"},
      {"wss://a:443", "a", std::nullopt, 443, "/"},
      {"ftp://a:21", "a", std::nullopt, 21, "/"},
      {"ftp://a:80", "a", 80, 80, "/"},
      {"sc://a:80", "a", 80, 80, ""},
      {"sc://a", "a", std::nullopt, std::nullopt, ""},
      {"http://a:0", "a", 0, 0, "/"},
      {"http://a:65535", "a", 65535, 65535, "/"},
      {"http://a:000080", "a", std::nullopt, 80, "/"},
      {"http://a:/", "a", std::nullopt, 80, "/"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->port_or_default(), c.port_or_default) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
  }
  EXPECT_EQ(parse_url("http://a:65536"), std::nullopt);
  EXPECT_EQ(parse_url("http://a:99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_url("http://a:8a/"), std::nullopt);
  EXPECT_EQ(parse_url("http://a:-1/"), std::nullopt);
}

TEST(Url, Ipv4Forms) {
  check_hrefs({
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7F.0.0.0x1/", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://192.168.0.257/", failure},
      {"http://256.0.0.1/", failure},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", failure},
      {"http://0xffffffff1/", failure},
      {"http://99999999999999999999999999/", failure},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://1.2.3.4.5/", failure},
      {"http://0x.0x.0/", "http://0.0.0.0/"},
      {"http://0..0x300/", failure},
      {"http://1.2.3.09/", failure},
      {"http://foo.09/", failure},
      {"http://foo.0x4/", failure},
      {"http://foo.1.2.3.4/", failure},
      {"http://09.com/", "http://09.com/"},
      {"http://1.2.3.4x/", "http://1.2.3.4x/"},
      {"http://%30%78%37%66.1/", "http://127.0.0.1/"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},  // full-width
      {"sc://1.2.3.4.5/", "sc://1.2.3.4.5/"},  // opaque hosts are not addresses
  });
}

TEST(Url, Ipv6Forms) {
  check_hrefs({
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[ABCD::]/", "http://[abcd::]/"},
      {"http://[0001:0db8::0001]/", "http://[1:db8::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[::ffff:127.0.0.1]:8080/", "http://[::ffff:7f00:1]:8080/"},
      {"sc://[::1]/", "sc://[::1]/"},
      {"http://[::1%25eth0]/", failure},
      {"http://[::1%eth0]/", failure},
      {"http://[::1/", failure},
      {"http://[::1]x/", failure},
      {"http://[1:2:3:4:5:6:7:8:9]/", failure},
      {"http://[1::2::3]/", failure},
      {"http://[:1]/", failure},
      {"http://[1:]/", failure},
      {"http://[12345::]/", failure},
      {"http://[::1.2.3]/", failure},
      {"http://[::1.2.3.4.5]/", failure},
      {"http://[::01.2.3.4]/", failure},
      {"http://[::256.2.3.4]/", failure},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", failure},
      {"http://[]/", failure},
  });
}

TEST(Url, DomainsAndForbiddenCodePoints) {
  check_hrefs({
      {"http://ExAmPle.CoM:8080/A", "http://example.com:8080/A"},
      {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://M\xC3\x9CNCHEN.DE/", "http://xn--mnchen-3ya.de/"},
      {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
      {"http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},  // not transitional: ß stays
      {"http://m%C3%BCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://\xEF\xBC\xA7\xEF\xBD\x8F.com/", "http://go.com/"},  // full-width letters
      {"http://a%41b/", "http://aab/"},
      {"http://-x-.ab--c.com./", "http://-x-.ab--c.com./"},  // no hyphen checks
      {"http://a..b/", "http://a..b/"},
      {"http://a_b*c/", "http://a_b*c/"},  // not the STD3 rules
      {"http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"},
      {"http://xn--ls8h.la/", "http://xn--ls8h.la/"},
      {"http://\xD7\x90.com/", "http://xn--4db.com/"},
      {"http://a\xD7\x90/", failure},  // right-to-left letter in a left-to-right label
      {"http://\xC2\xAD/", failure},   // maps to nothing
      {"http://a\xE2\x80\x8D"
       "b/",
       failure},                       // joiner out of context
      {"http://xn--a.com/", failure},  // invalid punycode
      {"http://\xEF\xBF\xBD/", failure},
      {"http://%FF/", failure},  // decodes to no UTF-8
      {"http://a b/", failure},
      {"http://a<b/", failure},
      {"http://a>b/", failure},
      {"http://a^b/", failure},
      {"http://a|b/", failure},
      {"http://a%b/", failure},
      {"http://a%20b/", failure},
      {"http://a%00b/", failure},
      {"http://a%2Fb/", failure},
      {"http://a%25b/", failure},
      {"http://a\x7F"
       "b/",
       failure},
      {"http://a\x01"
       "b/",
       failure},
      {"sc://a%b/", "sc://a%b/"},
      {"sc://\xC3\xBF/", "sc://%C3%BF/"},
      {"sc://A.B/", "sc://A.B/"},  // opaque hosts keep their case
      {"sc://a b/", failure},
      {"sc://a^b/", failure},
  });
}

TEST(Url, Userinfo) {
  check_hrefs({
      {"http://user:pass@host/", "http://user:pass@host/"},
      {"http://us er:pa@ss@host/", "http://us%20er:pa%40ss@host/"},
      {"http://a:b:c@host/", "http://a:b%3Ac@host/"},
      {"http://:@host/", "http://host/"},
      {"http://:pw@host/", "http://:pw@host/"},
      {"http://@host/", "http://host/"},
      {"http://\xC3\xBC;=@host/", "http://%C3%BC%3B%3D@host/"},
      {"http://user@/", failure},
      {"http://user@", failure},
      {"http://a:b@c:d/", failure},
  });
  const auto url = parse_url("http://us%3Aer:p%40ss@host/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username, "us%3Aer");
  EXPECT_EQ(url->password, "p%40ss");
}

TEST(Url, SchemesAndSlashes) {
  check_hrefs({
      {"HTTP://h", "http://h/"},
      {"Sc+1.-x:y", "sc+1.-x:y"},
      {"http:host", "http://host/"},
      {"http:/host", "http://host/"},
      {"http:\\\\host\\a\\b", "http://host/a/b"},
      {"https:////host/", "https://host/"},
      {"http:///", failure},
      {"http:", failure},
      {"http", failure},
      {":", failure},
      {"1http://h/", failure},
      {"ht tp://h/", failure},
      {"http!://h/", failure},
  });
}

TEST(Url, RelativeReferencesFail) {
  check_hrefs({
      {"", failure},
      {"   ", failure},
      {"/path", failure},
      {"//host/path", failure},
      {"?x", failure},
      {"#f", failure},
      {"path/to", failure},
      {"./x", failure},
      {"localhost:32180", "localhost:32180"},  // a scheme, not a host: opaque path
  });
}

TEST(Url, PathsResolveDotsAndPercentEncode) {
  check_hrefs({
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/a/.%2E/b", "http://h/b"},
      {"http://h/a/%2e./b", "http://h/b"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/..?q", "http://h/?q"},
      {"http://h/a\\..\\b", "http://h/b"},
      {"http://h/...", "http://h/..."},
      {"http://h/%2e%2e%2e", "http://h/%2e%2e%2e"},
      {"http://h//a//", "http://h//a//"},
      {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D"},
      {"http://h/\xC3\xBC", "http://h/%C3%BC"},
      {"http://h/%zz%41", "http://h/%zz%41"},
      {"http://h/a';=@:[]|$&+,", "http://h/a';=@:[]|$&+,"},
      {"sc://h/a\\b", "sc://h/a\\b"},  // backslash is no separator outside special schemes
      {"sc:/a/../b", "sc:/b"},
      {"sc:/..//x", "sc:/.//x"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"sc://", "sc://"},
      {"sc:///x", "sc:///x"},
  });
  const auto url = parse_url("web+demo:/.//not-a-host/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, std::nullopt);
  EXPECT_EQ(url->path, "//not-a-host/");
}

TEST(Url, QueriesAndFragments) {
  check_hrefs({
      {"http://h/?a b'\"<>`#f g`\"<>'", "http://h/?a%20b%27%22%3C%3E`#f%20g%60%22%3C%3E'"},
      {"sc://h/?a b'", "sc://h/?a%20b'"},
      {"http://h?#", "http://h/?#"},
      {"http://h/?\xC3\xBC#\xC3\xBC", "http://h/?%C3%BC#%C3%BC"},
      {"http://h/#a#b?c", "http://h/#a#b?c"},
      {"http://h/?a?b%zz", "http://h/?a?b%zz"},
  });
}

TEST(Url, OpaquePaths) {
  check_hrefs({
      {"mailto:User@Example.COM", "mailto:User@Example.COM"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"data:,A%20brief%20note", "data:,A%20brief%20note"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"urn:isbn:0451450523", "urn:isbn:0451450523"},
      {"sc:\xC3\xBF\x7F", "sc:%C3%BF%7F"},
      {"sc:a ?b", "sc:a%20?b"},
      {"sc:a #b", "sc:a%20#b"},
      {"sc:a\\b<\"", "sc:a\\b<\""},
      {"sc:", "sc:"},
  });
  const auto url = parse_url("mailto:x@y?subject=hi#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->opaque_path);
  EXPECT_EQ(url->host, std::nullopt);
  EXPECT_EQ(url->path, "x@y");
  EXPECT_EQ(url->query, "subject=hi");
  EXPECT_EQ(url->fragment, "top");
}

TEST(Url, FileUrls) {
  check_hrefs({
      {"file:///C:/x", "file:///C:/x"},
      {"file:///C|/a/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
      {"file://LOCALHOST/etc", "file:///etc"},
      {"file://Host/share", "file://host/share"},
      {"file:/etc/x", "file:///etc/x"},
      {"FILE:etc", "file:///etc"},
      {"file:C|\\x", "file:///C:/x"},
      {"file://C:/x", "file:///C:/x"},
      {"file:", "file:///"},
      {"file:////x", "file:////x"},
      {"file://h:80/", failure},
      {"file://a b/", failure},
  });
}

TEST(Url, InputCleanUp) {
  check_hrefs({
      {"  \t http://h/ \n", "http://h/"},
      {"\x01http://h/\x1F\x20", "http://h/"},
      {"ht\ttp://h\n/a\r", "http://h/a"},
      {"http://h/a b ", "http://h/a%20b"},
      {std::string("http://h/\0x", 11), "http://h/%00x"},
      {"http://h/\xFF", failure},  // not UTF-8
      {"http://h/\xC3", failure},
  });
}

struct ResolveCase {
  std::string name;
  std::string input;
  std::optional<std::string> href;  // none: the parse fails
};

// Every case resolves to the expected href (or fails), and every result reads back from its
// href as an absolute URL unchanged.
void check_resolved(const std::string& base_href, const std::vector<ResolveCase>& cases) {
  const auto base = parse_url(base_href);
  ASSERT_TRUE(base.has_value()) << base_href;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + c.input + "\" against " + base_href);
    const auto url = parse_url(c.input, *base);
    if (!c.href) {
      EXPECT_EQ(url, std::nullopt);
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), *c.href);
    EXPECT_EQ(parse_url(url->href()), url);
  }
}

// RFC 3986 section 5.4. Where the WHATWG rules answer otherwise, the name says so.
TEST(Url, ResolvesTheReferenceExamplesOfRfc3986) {
  check_resolved("http://a/b/c/d;p?q",
                 {
                     {"5.4.1", "g:h", "g:h"},
                     {"5.4.1", "g", "http://a/b/c/g"},
                     {"5.4.1", "./g", "http://a/b/c/g"},
                     {"5.4.1", "g/", "http://a/b/c/g/"},
                     {"5.4.1", "/g", "http://a/g"},
                     {"5.4.1, WHATWG serialises the empty path as \"/\"", "//g", "http://g/"},
                     {"5.4.1", "?y", "http://a/b/c/d;p?y"},
                     {"5.4.1", "g?y", "http://a/b/c/g?y"},
                     {"5.4.1", "#s", "http://a/b/c/d;p?q#s"},
                     {"5.4.1", "g#s", "http://a/b/c/g#s"},
                     {"5.4.1", "g?y#s", "http://a/b/c/g?y#s"},
                     {"5.4.1", ";x", "http://a/b/c/;x"},
                     {"5.4.1", "g;x", "http://a/b/c/g;x"},
                     {"5.4.1", "g;x?y#s", "http://a/b/c/g;x?y#s"},
                     {"5.4.1", "", "http://a/b/c/d;p?q"},
                     {"5.4.1", ".", "http://a/b/c/"},
                     {"5.4.1", "./", "http://a/b/c/"},
                     {"5.4.1", "..", "http://a/b/"},
                     {"5.4.1", "../", "http://a/b/"},
                     {"5.4.1", "../g", "http://a/b/g"},
                     {"5.4.1", "../..", "http://a/"},
                     {"5.4.1", "../../", "http://a/"},
                     {"5.4.1", "../../g", "http://a/g"},
                     {"5.4.2", "../../../g", "http://a/g"},
                     {"5.4.2", "../../../../g", "http://a/g"},
                     {"5.4.2", "/./g", "http://a/g"},
                     {"5.4.2", "/../g", "http://a/g"},
                     {"5.4.2", "g.", "http://a/b/c/g."},
                     {"5.4.2", ".g", "http://a/b/c/.g"},
                     {"5.4.2", "g..", "http://a/b/c/g.."},
                     {"5.4.2", "..g", "http://a/b/c/..g"},
                     {"5.4.2", "./../g", "http://a/b/g"},
                     {"5.4.2", "./g/.", "http://a/b/c/g/"},
                     {"5.4.2", "g/./h", "http://a/b/c/g/h"},
                     {"5.4.2", "g/../h", "http://a/b/c/h"},
                     {"5.4.2", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
                     {"5.4.2", "g;x=1/../y", "http://a/b/c/y"},
                     {"5.4.2", "g?y/./x", "http://a/b/c/g?y/./x"},
                     {"5.4.2", "g?y/../x", "http://a/b/c/g?y/../x"},
                     {"5.4.2", "g#s/./x", "http://a/b/c/g#s/./x"},
                     {"5.4.2", "g#s/../x", "http://a/b/c/g#s/../x"},
                     {"5.4.2, WHATWG reads it as relative like the non-strict parser", "http:g",
                      "http://a/b/c/g"},
                 });
}

TEST(Url, ResolvesAgainstSpecialBasesTheWhatwgWay) {
  check_resolved("https://h/a/b/manifest.json?x#y",
                 {
                     {"the manifest's folder", "./", "https://h/a/b/"},
                     {"a listed file", "docs/q.json", "https://h/a/b/docs/q.json"},
                     {"percent-encoded dots are dots", "%2e%2e/x", "https://h/a/x"},
                     {"mixed-case encoded dots", ".%2E/%2e/x", "https://h/a/x"},
                     {"three encoded dots are a name", "%2e%2e%2e", "https://h/a/b/%2e%2e%2e"},
                     {"dots never climb above the root", "../../../../x", "https://h/x"},
                     {"a backslash is a slash", "..\\x\\y", "https://h/a/x/y"},
                     {"backslashes start an authority", "\\\\other\\p", "https://other/p"},
                     {"another authority", "//other:8443/p?q", "https://other:8443/p?q"},
                     {"its default port is dropped", "//other:443/p", "https://other/p"},
                     {"upper-case scheme of the base", "HTTPS:x", "https://h/a/b/x"},
                     {"same scheme, absolute", "https://o/p", "https://o/p"},
                     {"another special scheme is absolute", "http:o", "http://o/"},
                     {"another non-special scheme", "sc:x", "sc:x"},
                     {"a query keeps the path", "?q r", "https://h/a/b/manifest.json?q%20r"},
                     {"a fragment keeps the query", "#f", "https://h/a/b/manifest.json?x#f"},
                     {"empty: the base without its fragment", "", "https://h/a/b/manifest.json?x"},
                     {"clean-up first", " \t./c\nd ", "https://h/a/b/cd"},
                     {"path characters encoded", "a b\"", "https://h/a/b/a%20b%22"},
                     {"an empty host", "//", std::nullopt},
                     {"userinfo without a host", "//u@/p", std::nullopt},
                     {"a bad port", "//h:99999/", std::nullopt},
                     {"not UTF-8", "\xFF", std::nullopt},
                 });
}

TEST(Url, ResolvesAgainstNonSpecialAndFileBases) {
  check_resolved("sc://u@h:1/a/b?q",
                 {
                     {"dots", "../c", "sc://u@h:1/c"},
                     {"a backslash is a plain character", "\\x", "sc://u@h:1/a/\\x"},
                     {"another authority", "//o/p", "sc://o/p"},
                     {"an absolute path keeps the authority", "/p", "sc://u@h:1/p"},
                 });
  check_resolved("sc:/a/b", {
                                {"no authority in the base", "c", "sc:/a/c"},
                                {"one comes with the reference", "//h/x", "sc://h/x"},
                            });
  check_resolved("mailto:x?y", {
                                   {"a fragment on an opaque path", "#f", "mailto:x?y#f"},
                                   {"anything else fails", "z", std::nullopt},
                                   {"a query fails too", "?z", std::nullopt},
                               });
  check_resolved("file:///C:/a/b",
                 {
                     {"dots stop at the drive", "../../..", "file:///C:/"},
                     {"an absolute path stays on the drive", "/x", "file:///C:/x"},
                     {"another drive", "D|/x", "file:///D:/x"},
                     {"a server", "//srv/share", "file://srv/share"},
                 });
  check_resolved("file://host/a/b", {
                                        {"the base's host", "x", "file://host/a/x"},
                                        {"and for an absolute path", "/x", "file://host/x"},
                                    });
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("HTTP"), std::nullopt);
  EXPECT_TRUE(is_special_scheme("file"));
  EXPECT_FALSE(is_special_scheme("sc"));
}

}  // namespace
}  // namespace korvel::base
