// The checks every accepted file goes through: its name, its declared media type, its bytes as
// text, and who may own files at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/server/files/file_types.hpp"
#include "korvel/server/files/owner.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::files {
namespace {

// "ok <mime type>" or the error code.
std::string type_of(std::string_view name) {
  // Success and refusal share one string, so a table row can state either outcome in a single
  // column.
  const auto type = file_type_from_filename(name);
  return type ? "ok " + std::string(*type) : type.error().code;
}

TEST(FileTypes, NamesGiveTheirType) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The last dot decides: archive.tar.json is JSON, while archive.tar.gz has no accepted type.
  // Case is ignored, and .txt passes with nothing before its dot. At the length edge, 251 letters
  // plus the 4 of ".txt" make 255 and pass, while 252 make 256 and fail. Percent escapes are not
  // decoded, so %5C passes where a real backslash does not. The bytes C2 85 are the control
  // character U+0085 and are refused, while C2 A0, a no-break space, is accepted.
  const std::vector<Case> cases = {
      {"notes.TXT", "ok text/plain"},
      {"a.md", "ok text/markdown"},
      {"table.tsv", "ok text/tab-separated-values"},
      {"page.HtM", "ok text/html"},
      {"main.rs", "ok text/plain"},
      {"settings.toml", "ok text/plain"},
      {".txt", "ok text/plain"},
      {"archive.tar.json", "ok application/json"},
      {"\xC3\xA9t\xC3\xA9.txt", "ok text/plain"},
      {std::string(251, 'a') + ".txt", "ok text/plain"},
      {"Makefile", "UNSUPPORTED_FILE_TYPE"},
      {"archive.tar.gz", "UNSUPPORTED_FILE_TYPE"},
      {"trailing.", "UNSUPPORTED_FILE_TYPE"},
      {"a.exe", "UNSUPPORTED_FILE_TYPE"},
      {"", "INVALID_FILENAME"},
      {std::string(252, 'a') + ".txt", "INVALID_FILENAME"},
      {"a/b.txt", "INVALID_FILENAME"},
      {"a:b.txt", "INVALID_FILENAME"},
      {"a\\b.txt", "INVALID_FILENAME"},
      {"..\\..\\x.txt", "INVALID_FILENAME"},
      {"a\"b.txt", "ok text/plain"},
      {"a%22b%5C.txt", "ok text/plain"},
      {"tab\t.txt", "INVALID_FILENAME"},
      {"del\x7F.txt", "INVALID_FILENAME"},
      {"c1\xC2\x85.txt", "INVALID_FILENAME"},
      {"nbsp\xC2\xA0.txt", "ok text/plain"},
      {"bad\xFF.txt", "INVALID_FILENAME"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(type_of(c.name), c.expected) << c.name;
}

TEST(FileTypes, DeclaredMediaTypesMustFitTheName) {
  struct Case {
    std::string name;
    std::string declared;
    std::string expected;
  };
  // text/plain and application/octet-stream fit names of other types, as with a.md and a.csv, but
  // text/markdown does not fit a.txt. One charset parameter is tolerated if it is utf-8, in either
  // case and with or without quotes. An empty parameter after the semicolon, or a second one, is
  // refused as an encoding. The name must pass too, so a.gz fails even as text/plain.
  const std::vector<Case> cases = {
      {"a.py", "text/x-python; charset=UTF-8", "ok"},
      {"a.py", "TEXT/X-PYTHON", "ok"},
      {"a.py", "text/x-python;charset=\"utf-8\"", "ok"},
      {"a.py", " text/x-python ; charset=utf-8 ", "ok"},
      {"a.py", "text/x-python; charset=latin-1", "UNSUPPORTED_FILE_ENCODING"},
      {"a.py", "text/x-python;", "UNSUPPORTED_FILE_ENCODING"},
      {"a.py", "text/plain; charset=utf-8; format=flowed", "UNSUPPORTED_FILE_ENCODING"},
      {"a.md", "text/markdown", "ok"},
      {"a.txt", "text/markdown", "UNSUPPORTED_FILE_TYPE"},
      {"a.md", "text/plain", "ok"},
      {"a.csv", "application/octet-stream", "ok"},
      {"a.tsv", "text/tsv", "ok"},
      {"a.xml", "text/xml", "ok"},
      {"a.json", "text/xml", "UNSUPPORTED_FILE_TYPE"},
      {"a.yaml", "application/yaml", "ok"},
      {"a.md", "application/yaml", "UNSUPPORTED_FILE_TYPE"},
      {"a.gz", "text/plain", "UNSUPPORTED_FILE_TYPE"},
      {"a/b.txt", "text/plain", "INVALID_FILENAME"},
  };
  for (const auto& c : cases) {
    const auto checked = check_declared_media_type(c.name, c.declared);
    EXPECT_EQ(checked ? "ok" : checked.error().code, c.expected) << c.name << " " << c.declared;
  }
}

TEST(FileTypes, TextIsUtf8WithoutNulAndLosesItsByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(decode_file_text(bom + "text").value(), "text");
  EXPECT_EQ(decode_file_text("plain").value(), "plain");
  EXPECT_EQ(decode_file_text("").value(), "");
  // The explicit length keeps the NUL and the b. Built from the bare literal, the string would end
  // after the a and be accepted.
  EXPECT_EQ(decode_file_text(std::string("a\0b", 3)).error(),
            (base::Error{"INVALID_FILE_ENCODING", 400}));
  // C0 AF is an overlong two-byte form of the slash, 0x2F, which UTF-8 forbids. A decoder that
  // merely joined the bits would let it in.
  EXPECT_EQ(decode_file_text("\xC0\xAF").error(), (base::Error{"INVALID_FILE_ENCODING", 400}));
  EXPECT_EQ(decode_file_text(std::string(kFileBytes, 'a')).value().size(), kFileBytes);
  EXPECT_EQ(decode_file_text(std::string(kFileBytes + 1, 'a')).error(),
            (base::Error{"FILE_SIZE_LIMIT", 413}));
}

TEST(FileOwner, OnlyALiveClientKeyOwnsFiles) {
  korvel::testing::TempFolder dir;
  core_state::CoreState records;
  const auto key = [](std::string id, std::vector<std::string> scopes, bool revoked) {
    security::ClientKey stored;
    stored.id = id;
    stored.name = id;
    stored.hash = std::string(64, 'a');
    stored.scopes = std::move(scopes);
    stored.revoked = revoked;
    return stored;
  };
  records.security.clients["writer"] = key("writer", {"inference"}, false);
  records.security.clients["boss"] = key("boss", {"admin"}, false);
  records.security.clients["reader"] = key("reader", {"read"}, false);
  records.security.clients["gone"] = key("gone", {"inference"}, true);
  records.security.clients["stripped"] = key("stripped", {"read"}, false);
  // The keys have to be in records before this call, since records is moved from here on.
  const auto state = fixtures::make_state(dir.path(), std::move(records));

  const auto caller = [](std::string identity, std::vector<std::string> scopes,
                         bool administrator = false, bool authenticated = true) {
    return http::Auth{std::move(identity), std::move(scopes), administrator, authenticated, true};
  };
  struct Case {
    const char* what;
    http::Auth auth;
    std::string expected;
  };
  // What the caller presents is checked against the stored key as well: stripped still claims
  // inference, but its stored scopes are down to read, so it is refused. Either inference or admin
  // is enough. A stored key with authenticated false, or "key:" with no id after it, owns nothing.
  const std::vector<Case> cases = {
      {"inference key", caller("key:writer", {"inference"}), "key:writer"},
      {"admin key", caller("key:boss", {"admin"}), "key:boss"},
      {"administrator session", caller("administrator", {}, true), "FILE_CLIENT_KEY_REQUIRED"},
      {"anonymous", caller("ip:127.0.0.1", {}, false, false), "FILE_CLIENT_KEY_REQUIRED"},
      {"unauthenticated key", caller("key:writer", {"inference"}, false, false),
       "FILE_CLIENT_KEY_REQUIRED"},
      {"bare prefix", caller("key:", {"inference"}), "FILE_CLIENT_KEY_REQUIRED"},
      {"key without the scopes", caller("key:reader", {"read"}), "FILE_CLIENT_KEY_REQUIRED"},
      {"revoked since", caller("key:gone", {"inference"}), "FILE_CLIENT_KEY_REQUIRED"},
      {"scopes taken since", caller("key:stripped", {"inference"}), "FILE_CLIENT_KEY_REQUIRED"},
      {"unknown key", caller("key:nobody", {"inference"}), "FILE_CLIENT_KEY_REQUIRED"},
  };
  for (const auto& c : cases) {
    const auto owner = require_file_owner(*state->records.snapshot(), c.auth);
    // The status is added to the expected text here, so each refusal must come with 401 while the
    // rows name the code alone.
    EXPECT_EQ(owner ? *owner : owner.error().code + " " + std::to_string(owner.error().status),
              c.expected == "FILE_CLIENT_KEY_REQUIRED" ? c.expected + " 401" : c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace korvel::server::files
