// The catalog service client's pure rules: which URLs point back into the service, the
// identifiers built from catalog data, the listing envelope, and the credential file.
#include "korvel/server/wevra/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"

namespace korvel::server::wevra {
namespace {

// The tests here send no request, so the first argument stays null.
Service service() {
  return make_service(nullptr, "https://wevra.test", std::string("credential"));
}

// The path is judged after its dot segments are resolved, plain or percent-encoded: "/api/a/../b"
// becomes "/api/b" and passes, while "/api/%2e%2e/secret" becomes "/secret" and fails. The host is
// compared without regard to case, the path with it, and an allowed folder counts only with its
// closing slash, so "/api" alone is refused.
TEST(WevraServiceUrl, AcceptsOnlyServicePathsOnTheServiceHost) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://wevra.test/api/local-ai/models", true},
      {"https://wevra.test:443/api/x?platform=linux", true},
      {"https://WEVRA.test/api/x", true},
      {"https://wevra.test/downloads/ai-server/e/engine.zip", true},
      {"https://wevra.test/local-ai/models/basic/3/manifest.json", true},
      {"https://wevra.test/local-ai-metadata/capability-sets/a.json", true},
      {"https://wevra.test/api/a/../b", true},
      // Not the service.
      {"https://wevra.test:8443/api/x", false},
      {"http://wevra.test/api/x", false},
      {"https://cdn.wevra.test/api/x", false},
      {"https://wevra.test.other/api/x", false},
      {"https://127.0.0.1/api/x", false},
      {"https://user@wevra.test/api/x", false},
      {"https://user:pw@wevra.test/api/x", false},
      {"https://wevra.test/api/x#part", false},
      {"https://wevra.test/api/x#", false},
      // Spellings a repairing parser would accept.
      {"https://wevra.test\\api\\x", false},
      {"https://wevra.test/api/x y", false},
      {"https://wevra.test/api/\tx", false},
      {" https://wevra.test/api/x", false},
      {"https://wevra%2etest/api/x", false},
      {"https://wevra.test./api/x", false},
      // Paths outside the allowed folders.
      {"https://wevra.test/api", false},
      {"https://wevra.test/downloads/ai-server", false},
      {"https://wevra.test/local-ai-metadata/other/a.json", false},
      {"https://wevra.test/API/x", false},
      {"https://wevra.test/api/../secret", false},
      {"https://wevra.test/api/%2e%2e/secret", false},
      {"https://wevra.test/api/.%2E/secret", false},
      {"https://wevra.test/", false},
      {"relative/path", false},
      {"", false},
  };
  const Service s = service();
  for (const Case& c : cases) {
    const auto checked = check_service_url(c.url, s);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
    // error() may be read only from a failed result. The refusals share one code, so a caller
    // cannot tell from it which rule was broken.
    if (!checked) {
      EXPECT_EQ(checked.error(), (base::Error{"INVALID_WEVRA_URL", 400})) << c.url;
    }
  }
  // Callers send the parsed form.
  EXPECT_EQ(check_service_url("https://WEVRA.test:443/api/a/../b?q=1", s)->href(),
            "https://wevra.test/api/b?q=1");
  // Without a configured address nothing is a service URL.
  EXPECT_FALSE(check_service_url("https://wevra.test/api/x", make_service(nullptr, "", {})));
}

// The third argument takes the place of the default folders and does not add to them:
// "/api/local-ai/models" passes by default and fails with the release list, though the host is
// right in both.
TEST(WevraServiceUrl, ACallersPathsReplaceTheDocumentPaths) {
  // The first folder is allowed by default as well, the second only through this list.
  // "/distribution/ai-server/../api/x" resolves to "/distribution/api/x", which lies in neither,
  // so it fails both ways.
  constexpr std::array<std::string_view, 2> release{"/downloads/ai-server/",
                                                    "/distribution/ai-server/"};
  const Service s = service();
  const struct {
    const char* url;
    bool by_default, by_release;
  } cases[] = {
      {"https://wevra.test/downloads/ai-server/stable/latest.json", true, true},
      {"https://wevra.test/distribution/ai-server/releases/1/x.json", false, true},
      {"https://wevra.test/api/local-ai/models", true, false},
      {"https://wevra.test/distribution/ai-server/../api/x", false, false},
      // The rest of the rule holds whatever the paths.
      {"https://other.test/distribution/ai-server/x", false, false},
      {"https://wevra.test/distribution/ai-server/x#part", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_service_url(c.url, s).has_value(), c.by_default) << c.url;
    EXPECT_EQ(check_service_url(c.url, s, release).has_value(), c.by_release) << c.url;
  }
}

// Parts are joined with "-" and the rule is applied to the joined text. Dots and underscores may
// stand inside it, as in "1.2.3" and "x86_64", but a whole identifier of "." or ".." is refused;
// an offer's id serves as a folder name under "models", where those two would point elsewhere.
TEST(WevraIdentifier, JoinsPartsAndKeepsTheRule) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(catalog_identifier(Parts{"model", "7"}), "model-7");
  EXPECT_EQ(catalog_identifier(Parts{"llama", "1.2.3", "linux", "x86_64"}),
            "llama-1.2.3-linux-x86_64");
  // The limit is 128 bytes including separators: 128 pass alone, while 127, the "-" and one more
  // make 129.
  const std::string a128(128, 'a'), a127(127, 'a');
  EXPECT_EQ(catalog_identifier(Parts{a128}), a128);
  const Parts refused[] = {
      {a127, "b"},  // 129 bytes joined
      {},          {"a/b"}, {"a b"}, {"."}, {".."}, {"\xc3\xa9"},
  };
  // Failures are labelled by position: 0 is the overlong one, 1 the empty list of parts, 6 the
  // letter outside ASCII.
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(catalog_identifier(refused[i]), std::unexpected(invalid_wevra_catalog())) << i;
  // Empty parts still join: "-" alone is a valid identifier.
  EXPECT_EQ(catalog_identifier(Parts{"", ""}), "-");
}

// `schemaVersion` must be the text "1.0", not a number or another spelling of the version, and
// `data` must be an array of at most 100 items. Unknown members and trailing white space are
// accepted, other trailing text is not.
TEST(WevraListing, KeepsTheEnvelopeRules) {
  // items(2) gives [{"i":0},{"i":1}], and items(0) gives [].
  auto items = [](std::size_t n) {
    std::string data = "[";
    for (std::size_t i = 0; i < n; ++i)
      data += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
    return data + "]";
  };
  // Inside the envelope's object and its "data" array: 128 levels in all, and 129.
  const std::string nested_128 = std::string(126, '[') + std::string(126, ']');
  const std::string nested_129 = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string body;
    // The expected length. No value means the listing is refused, which differs from 0, a valid
    // listing with nothing in it.
    std::optional<std::size_t> items;
  } cases[] = {
      {R"({"schemaVersion":"1.0","data":)" + items(100) + "}", 100},
      {R"({"schemaVersion":"1.0","data":[],"other":1} )"
       "\r\n\t",
       0},
      {R"({"data":[1],"schemaVersion":"1.0","data":[1,2]})", 2},  // the last value counts
      {R"({"schemaVersion":"1.0","data":)" + items(101) + "}", std::nullopt},
      {R"({"schemaVersion":"1.0","data":{}})", std::nullopt},
      {R"({"schemaVersion":"1.0","data":null})", std::nullopt},
      {R"({"schemaVersion":"1.0"})", std::nullopt},
      {R"({"schemaVersion":1.0,"data":[]})", std::nullopt},
      {R"({"schemaVersion":"1.0.0","data":[]})", std::nullopt},
      {R"({"schemaVersion":"1","data":[]})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"([{"schemaVersion":"1.0","data":[]}])", std::nullopt},
      {R"({"schemaVersion":"1.0","data":[]} x)", std::nullopt},
      {R"({"schemaVersion":"1.0","data":[)" + nested_128 + "]}", 1},
      {R"({"schemaVersion":"1.0","data":[)" + nested_129 + "]}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_listing(c.body);
    // The assertion comes before the dereference, which needs a parsed listing. Messages are cut
    // to 80 characters because some bodies are long.
    if (c.items) {
      ASSERT_TRUE(parsed) << c.body.substr(0, 80);
      EXPECT_EQ(parsed->size(), *c.items);
    } else {
      EXPECT_EQ(parsed, std::unexpected(invalid_wevra_catalog())) << c.body.substr(0, 80);
    }
  }
  // Reads the content as well as the size: index 1 exists only in the second `data` array, so that
  // one has replaced the first.
  const auto last = parse_listing(R"({"data":[1],"schemaVersion":"1.0","data":[1,2]})");
  EXPECT_EQ((*last)[1], 2);
}

// One line ending, "\n" or "\r\n", is taken off before the rest is judged, so a second newline is
// left over and refuses the file. The limit of 4096 bytes applies to the credential without its
// line ending: 4096 and a newline pass, 4097 do not. The row with a zero byte gives its length
// explicitly, since a plain literal would end at "ab" and be valid.
TEST(WevraCredential, ReadsOneLineOfVisibleCharacters) {
  testing::TempFolder folder;
  const auto file = folder.path() / "wevra-credential";
  struct Case {
    std::string bytes;
    std::optional<std::string> credential;
  } cases[] = {
      {"abcDEF123", "abcDEF123"},
      {"abcDEF123\n", "abcDEF123"},
      {"abcDEF123\r\n", "abcDEF123"},
      {std::string(4096, 'k') + "\n", std::string(4096, 'k')},
      {std::string(4097, 'k'), std::nullopt},
      {"abc\n\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"   \n", std::nullopt},
      {"abc def", std::nullopt},
      {" abc", std::nullopt},
      {"abc\tdef", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {std::string("ab\0c", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    // The same path is written again for each case, so a result must come from the file's present
    // content.
    testing::write_file(file, c.bytes);
    EXPECT_EQ(read_credential_file(file), c.credential) << c.bytes.substr(0, 20);
  }
  // The name is freed before each of the next steps, because a folder or a link cannot be created
  // over an existing entry.
  std::filesystem::remove(file);
  EXPECT_EQ(read_credential_file(file), std::nullopt);  // missing
  std::filesystem::create_directory(file);
  EXPECT_EQ(read_credential_file(file), std::nullopt);  // a folder
  std::filesystem::remove(file);
  // The target holds a valid credential, so the refusal below can only come from the link itself.
  testing::write_file(folder.path() / "real", "abc");
  std::filesystem::create_symlink(folder.path() / "real", file);
  EXPECT_EQ(read_credential_file(file), std::nullopt);  // a link is not followed

  // The argument is the folder that holds the credential. A null pointer and an empty text both
  // mean that none was given and lead to the built-in path.
  EXPECT_EQ(credential_file("/run/credentials/x"), "/run/credentials/x/wevra-credential");
  EXPECT_EQ(credential_file(""), std::string(built_in_credential_file()));
  EXPECT_EQ(credential_file(nullptr), std::string(built_in_credential_file()));
  // A service without a credential can still be made; the lack shows only when the header is asked
  // for, as a 503 error.
  EXPECT_EQ(service_credential_header(make_service(nullptr, "https://wevra.test", {})),
            std::unexpected(base::Error{"WEVRA_CREDENTIAL_MISSING", 503}));
}

// A refused address does not make make_service fail: the service comes back with an empty `base`,
// and check_service_url then accepts nothing. A port, a path or a user name is enough for a
// refusal.
TEST(WevraService, TakesOnlyAnHttpsHostAsItsAddress) {
  EXPECT_EQ(make_service(nullptr, "https://wevra.test", {}).base->host, "wevra.test");
  for (const char* refused : {"", "http://wevra.test", "https://wevra.test/api",
                              "https://wevra.test:8443", "https://u@wevra.test", "wevra.test"})
    EXPECT_FALSE(make_service(nullptr, refused, {}).base) << refused;
}

}  // namespace
}  // namespace korvel::server::wevra
