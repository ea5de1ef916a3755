// The security record and its client keys (open, secrets inside) and the three credential
// and client-key bodies (closed).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvel/server/security/bodies.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::security {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::golden;
using korvel::testing::read_outcome;
using korvel::testing::run_cases;

// A complete client with its seven members in the order they are written. The cases derive their
// variants by replacing pieces of this text, so changing its spelling or spacing breaks the
// searches in client_with.
const std::string kClient =
    R"({"id":"c1","name":"n","hash":"KEYHASH-1","scopes":["read"],"created_at":5,)"
    R"("revoked":false,"preferred_model":null})";

// `clients` holds the given table members.
std::string security_with(const std::string& clients, const std::string& extra = "") {
  // extra is pasted directly after the clients table, so it must be empty or begin with a comma.
  return R"({"revision":1,"secret":"SERVERSECRET-1","clients":{)" + clients + "}" + extra + "}";
}

std::string written(const std::string& clients, const std::string& head = "") {
  // The expected output for a record made by security_with: members in fixed order, absent
  // optional values spelled out as null, and extra keys gone.
  return R"({"revision":1,"admin_username":null,"password_hash":null,)" + head +
         R"("secret":"SERVERSECRET-1","clients":{)" + clients + "}}";
}

// One table member: a client under its id.
std::string entry(const std::string& client, const std::string& id = "c1") {
  return "\"" + id + "\":" + client;
}

// kClient with one member's text replaced.
std::string client_with(const std::string& from, const std::string& to) {
  std::string text = kClient;
  // Only the first occurrence is replaced, and from must occur in kClient: otherwise find returns
  // npos and replace throws std::out_of_range. Replacing "}" appends a member, so the new text has
  // to bring its own closing brace.
  return text.replace(text.find(from), from.size(), to);
}

// kClient stored under `id` and carrying it.
std::string entry_for(const std::string& id) {
  // The id is changed in both places, as the table key and as the client's own id; the case with
  // the key "other" covers the two being different.
  return entry(client_with(R"("id":"c1")", "\"id\":\"" + id + "\""), id);
}

// Unknown keys are skipped, even when repeated, but their values must still be well-formed. A
// known member given twice is refused even with equal values, whereas a repeated client id keeps
// the later entry, with ids compared after unescaping. The ids come out in byte order: "10" before
// "9" because 0x31 is below 0x39, then "B", "a", "b" and last the accented letter, which starts
// with 0xC3.
TEST(SecurityRead, Cases) {
  // Expected failures are written as kind and reason. Text that breaks off or is not well-formed
  // is a syntax failure, and a missing, repeated or mistyped member is a structure failure. Arrays
  // split the two: too few elements is a structure failure, too many a syntax failure.
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // Each case has a name, the input, and either the text written back or the failure. An array is
  // read by position in member order and needs all its elements: a client object may omit
  // preferred_model, but a client array of six is refused. Numbers are unsigned, so -1 is out of
  // range, 1.5 is a wrong type, and 18446744073709551615, the largest 64-bit value, still passes.
  const std::vector<Case> cases = {
      {"only the required fields, empty table", R"({"revision":1,"secret":"","clients":{}})",
       R"({"revision":1,"admin_username":null,"password_hash":null,"secret":"","clients":{}})"},
      {"without secret", R"({"revision":1,"clients":{}})", structure + "missing field"},
      {"without clients", R"({"revision":1,"secret":"s"})", structure + "missing field"},
      {"without revision", R"({"secret":"s","clients":{}})", structure + "missing field"},
      {"extra key holding a list", security_with("", R"(,"extra":{"a":[1,{"b":null}]})"),
       written("")},
      {"extra key twice", security_with("", R"(,"x":1,"x":2)"), written("")},
      {"malformed value under an extra key", security_with("", R"(,"extra":[1,])"),
       syntax + "unexpected character"},
      {"extra key in a client", security_with(entry(client_with("}", R"(,"note":{"a":[]}})"))),
       written(entry(kClient))},
      {"admin_username null", security_with("", R"(,"admin_username":null)"), written("")},
      {"admin_username empty", security_with("", R"(,"admin_username":"")"),
       R"({"revision":1,"admin_username":"","password_hash":null,)"
       R"("secret":"SERVERSECRET-1","clients":{}})"},
      {"admin_username a number", security_with("", R"(,"admin_username":5)"),
       structure + "wrong type"},
      {"password_hash given", security_with("", R"(,"password_hash":"SECRET-PHC")"),
       R"({"revision":1,"admin_username":null,"password_hash":"SECRET-PHC",)"
       R"("secret":"SERVERSECRET-1","clients":{}})"},
      {"secret null", R"({"revision":1,"secret":null,"clients":{}})", structure + "wrong type"},
      {"client without revoked", security_with(entry(client_with(R"("revoked":false,)", ""))),
       structure + "missing field"},
      {"client without preferred_model",
       security_with(entry(client_with(R"(,"preferred_model":null)", ""))),
       written(entry(kClient))},
      {"preferred_model given",
       security_with(entry(client_with(R"("preferred_model":null)", R"("preferred_model":"m")"))),
       written(entry(client_with(R"("preferred_model":null)", R"("preferred_model":"m")")))},
      {"client name null", security_with(entry(client_with(R"("name":"n")", R"("name":null)"))),
       structure + "wrong type"},
      {"client key twice in one client",
       security_with(entry(client_with(R"("revoked":false)", R"("revoked":false,"revoked":true)"))),
       structure + "duplicate field"},
      {"empty scopes", security_with(entry(client_with(R"(["read"])", "[]"))),
       written(entry(client_with(R"(["read"])", "[]")))},
      {"scope named twice",
       security_with(entry(client_with(R"(["read"])", R"(["read","x","read"])"))),
       written(entry(client_with(R"(["read"])", R"(["read","x","read"])")))},
      {"scopes a single text", security_with(entry(client_with(R"(["read"])", R"("read")"))),
       structure + "wrong type"},
      {"created_at -1",
       security_with(entry(client_with(R"("created_at":5)", R"("created_at":-1)"))),
       structure + "value out of range"},
      {"created_at 1.5",
       security_with(entry(client_with(R"("created_at":5)", R"("created_at":1.5)"))),
       structure + "wrong type"},
      {"created_at 0", security_with(entry(client_with(R"("created_at":5)", R"("created_at":0)"))),
       written(entry(client_with(R"("created_at":5)", R"("created_at":0)")))},
      {"a repeated id keeps the later entry",
       security_with(entry(kClient) + "," + entry(client_with(R"("name":"n")", R"("name":"v2")"))),
       written(entry(client_with(R"("name":"n")", R"("name":"v2")")))},
      {"a repeated id spelled with escapes",
       security_with(entry(kClient) + "," +
                     entry(client_with(R"("name":"n")", R"("name":"v2")"), R"(\u0063\u0031)")),
       written(entry(client_with(R"("name":"n")", R"("name":"v2")")))},
      {"ids written in byte order",
       security_with(entry_for("b") + "," + entry_for("\xC3\xA9") + "," + entry_for("a") + "," +
                     entry_for("B") + "," + entry_for("9") + "," + entry_for("10")),
       written(entry_for("10") + "," + entry_for("9") + "," + entry_for("B") + "," +
               entry_for("a") + "," + entry_for("b") + "," + entry_for("\xC3\xA9"))},
      {"an entry whose id differs from its key is kept as written",
       security_with(entry(kClient, "other")), written(entry(kClient, "other"))},
      {"the empty id", security_with(entry_for("")), written(entry_for(""))},
      {"an entry not an object", security_with(R"("c1":5)"), structure + "wrong type"},
      {"secret twice, equal", security_with("", R"(,"secret":"SERVERSECRET-1")"),
       structure + "duplicate field"},
      {"secret spelled Secret only", R"({"revision":1,"Secret":"SERVERSECRET-1","clients":{}})",
       structure + "missing field"},
      {"clients an empty array", R"({"revision":1,"secret":"s","clients":[]})",
       structure + "wrong type"},
      {"clients an array of clients", R"({"revision":1,"secret":"s","clients":[)" + kClient + "]}",
       structure + "wrong type"},
      {"clients null", R"({"revision":1,"secret":"s","clients":null})", structure + "wrong type"},
      {"revision 2^64-1", R"({"revision":18446744073709551615,"secret":"","clients":{}})",
       R"({"revision":18446744073709551615,"admin_username":null,"password_hash":null,)"
       R"("secret":"","clients":{}})"},
      {"revision -1", R"({"revision":-1,"secret":"","clients":{}})",
       structure + "value out of range"},
      {"array of five", R"([1,null,null,"SERVERSECRET-1",{}])", written("")},
      {"array of four", R"([1,null,null,"SERVERSECRET-1"])", structure + "too few elements"},
      {"array of six", R"([1,null,null,"SERVERSECRET-1",{},null])", syntax + "too many elements"},
      {"client as an array of seven",
       security_with(R"("c1":["c1","n","KEYHASH-1",["read"],5,false,null])"),
       written(entry(kClient))},
      {"client as an array of six",
       security_with(R"("c1":["c1","n","KEYHASH-1",["read"],5,false])"),
       structure + "too few elements"},
      {"trailing text", security_with("") + " x", syntax + "trailing characters"},
  };
  run_cases<Security>(cases);
}

// Whatever a refused document holds, the failure tells a kind and a position only.
TEST(SecurityRead, FailuresNeverCarrySecrets) {
  // Recognisable marker values for the secret members. The text ends with a comma, so every
  // document using it goes on with another member.
  const std::string secrets = R"("admin_username":"ADMINNAME","password_hash":"SECRET-PHC",)"
                              R"("secret":"SERVERSECRET-1",)";
  // The documents fail at different points, such as a missing or repeated member, an array in
  // place of the table, a text where a number belongs, trailing text, an unclosed string, a wrong
  // bracket and a raw control character. Several fail right at a marker, where a message quoting
  // its input would give it away.
  const std::vector<std::string> refused = {
      "{" + secrets + R"("clients":{"c1":{"hash":"KEYHASH-1"}}})",
      "{" + secrets + R"("clients":{"c1":{"hash":"KEYHASH-1","hash":"KEYHASH-1"}}})",
      "{" + secrets + R"("clients":[{"hash":"KEYHASH-1"}]})",
      "{" + secrets + R"("clients":{},"revision":"SECRET-AS-REVISION"})",
      "{" + secrets + R"("clients":{},"revision":1,"secret":"SERVERSECRET-1"})",
      "{" + secrets + R"("clients":{},"revision":1} SERVERSECRET-1)",
      "{" + secrets + R"("clients":{},"revision":1,"x":"SECRET)",
      "{" + secrets + R"("clients":{),"revision":1})",
      R"({"secret":"SECRET-)" + std::string("\x01", 1) + R"("})",
  };
  for (const auto& text : refused) {
    const auto result = parse_security_json(text);
    ASSERT_FALSE(result.has_value()) << text;
    const std::string description = json::describe(result.error());
    // Shared pieces of the markers are enough: "SECRET" also finds SERVERSECRET-1, SECRET-PHC and
    // SECRET-AS-REVISION. The search is case-sensitive, so a message may still name the member
    // "secret". A new marker must contain one of these words to be noticed.
    for (const char* secret : {"SECRET", "KEYHASH", "ADMINNAME"}) {
      EXPECT_EQ(description.find(secret), std::string::npos) << description;
    }
  }
}

// Both golden documents must be written back as the same pretty text, byte for byte. For the
// pretty file this is a full round trip; for the input file it shows that a different spelling of
// the record ends in the one written form.
TEST(SecurityWrite, GoldenPrettyForm) {
  const std::string pretty = golden("security.pretty.json");
  // An empty text would make the comparisons below say nothing about the format, so the test stops
  // here.
  ASSERT_FALSE(pretty.empty());
  for (const std::string name : {"security.pretty.json", "security.input.json"}) {
    const auto security = parse_security_json(golden(name));
    ASSERT_TRUE(security.has_value()) << name << ": " << json::describe(security.error());
    EXPECT_EQ(serialize_security(*security), pretty) << name;
  }
  const Security security = parse_security_json(pretty).value();
  ASSERT_EQ(security.clients.size(), 2u);
  const ClientKey& named = security.clients.at("5d2c9a4e-7f1b-4c3d-8e2a-1b0c9d8e7f6a");
  // The expected name has a two-byte UTF-8 letter and inner quotation marks, so it shows that
  // texts are stored decoded and not in their JSON spelling.
  EXPECT_EQ(named.name, "B\xC3\xBCro \"Nord\"");
  const ClientKey& revoked = security.clients.at("0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d");
  // This client covers the opposite values: no preferred model, and revoked set to true.
  EXPECT_EQ(revoked.preferred_model, std::nullopt);
  EXPECT_TRUE(revoked.revoked);
}

TEST(SecurityWrite, AbsentValuesAreWrittenAsNull) {
  Security security;
  security.revision = 1;
  security.secret = "s";
  // This fixes the layout as well as the nulls: two spaces of indent, an empty table as {} on one
  // line, and no line break at the end.
  EXPECT_EQ(serialize_security(security),
            "{\n  \"revision\": 1,\n  \"admin_username\": null,\n  \"password_hash\": null,\n"
            "  \"secret\": \"s\",\n  \"clients\": {}\n}");
}

TEST(SecurityRead, FileFormAcceptsTheSameDocuments) {
  // mkstemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal. Afterwards it holds the real name, which the opens and the removal use.
  char pattern[] = "/tmp/korvel-security-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  const std::string text = golden("security.input.json");
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Every call opens the file anew, so each read starts at byte 0 with its own descriptor; the one
  // used for writing stands at the end of the file and is already closed.
  auto open = [&] { return base::UniqueFd(::open(pattern, O_RDONLY | O_CLOEXEC)); };
  // The limit is 65536 bytes, which the golden document has to stay under for this read to
  // succeed.
  const auto from_file = read_security_json(open(), 1 << 16);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(*from_file, parse_security_json(text).value());
  // A limit that cuts the document refuses it.
  EXPECT_FALSE(read_security_json(open(), text.size() - 3).has_value());
  std::remove(pattern);
}

// Unlike the stored record, these bodies refuse unknown keys, so a misspelled or surplus member is
// reported and not dropped.
TEST(SecurityBodies, Cases) {
  const std::string structure = "structure failure/";
  const std::string syntax = "syntax failure/";
  // Both members are required and must be texts; null does not count as absent. The array form
  // takes the name first and then the password.
  const std::vector<Case> login = {
      {"both", R"({"username":"a","password":"p"})", R"({"username":"a","password":"p"})"},
      {"extra key", R"({"username":"a","password":"p","remember":true})",
       structure + "unknown field"},
      {"password a number", R"({"username":"a","password":1234})", structure + "wrong type"},
      {"username null", R"({"username":null,"password":"p"})", structure + "wrong type"},
      {"password missing", R"({"username":"a"})", structure + "missing field"},
      {"password twice", R"({"username":"a","password":"p","password":"p"})",
       structure + "duplicate field"},
      {"array of two", R"(["a","p"])", R"({"username":"a","password":"p"})"},
      {"array of one", R"(["a"])", structure + "too few elements"},
      {"array of three", R"(["a","p","x"])", syntax + "too many elements"},
  };
  run_cases<Login>(login);

  // Reading checks shape only, so an empty name and an empty scope list pass here. preferred_model
  // is a member of a stored client but not of this body, and is refused as unknown.
  const std::vector<Case> new_client = {
      {"name and scopes", R"({"name":"ci","scopes":["read","admin"]})",
       R"({"name":"ci","scopes":["read","admin"]})"},
      {"empty scopes read (the route refuses them)", R"({"name":"","scopes":[]})",
       R"({"name":"","scopes":[]})"},
      {"scopes a single text", R"({"name":"ci","scopes":"read"})", structure + "wrong type"},
      {"scope not a text", R"({"name":"ci","scopes":[1]})", structure + "wrong type"},
      {"extra key", R"({"name":"ci","scopes":[],"preferred_model":"m"})",
       structure + "unknown field"},
      {"array of two", R"(["ci",["read"]])", R"({"name":"ci","scopes":["read"]})"},
  };
  run_cases<NewClient>(new_client);

  // The expected output for each accepted spelling of switching access off: the two optional
  // members are written as null whether they were left out, given as null or passed in an array.
  const std::string off = R"({"revision":3,"enabled":false,"username":null,"password":null})";
  // username and password may be missing from the object, but [3,false] is refused because an
  // array needs all four elements. The last two cases show that failures are reported in reading
  // order: a repeated revision is noticed before the cut, while a missing member can only be
  // judged once the object closes, so there the end of input comes first.
  const std::vector<Case> password = {
      {"revision and enabled only", R"({"revision":3,"enabled":false})", off},
      {"password null", R"({"revision":3,"enabled":false,"password":null})", off},
      {"all four", R"({"revision":3,"enabled":true,"username":"a","password":"p"})",
       R"({"revision":3,"enabled":true,"username":"a","password":"p"})"},
      {"revision negative", R"({"revision":-3,"enabled":false})", structure + "value out of range"},
      {"revision fractional", R"({"revision":3.5,"enabled":false})", structure + "wrong type"},
      {"enabled missing", R"({"revision":3})", structure + "missing field"},
      {"extra key", R"({"revision":3,"enabled":false,"confirm":"p"})", structure + "unknown field"},
      {"array of four", R"([3,false,null,null])", off},
      {"array of two", R"([3,false])", structure + "too few elements"},
      {"cut off after a repeated key", R"({"revision":3,"revision":3,"enab)",
       structure + "duplicate field"},
      {"cut off with a key missing", R"({"revision":3,"enab)", syntax + "end of input"},
  };
  run_cases<Password>(password);
}

}  // namespace
}  // namespace korvel::server::security
