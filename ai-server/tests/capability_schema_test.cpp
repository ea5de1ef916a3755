// The embedded capability-set schema and its interpreter: keyword semantics, the formats,
// and the schema's own rules on the fixture document.
#include "korvel/server/capability_knowledge/schema.hpp"

#include <gtest/gtest.h>

#include "capability_fixture.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::JsonValue;
using fixtures::json;
using Pointer = JsonValue::json_pointer;

bool valid(const JsonValue& document) {
  return capability_set_schema().valid(document);
}

TEST(CapabilitySetSchema, ChangesToTheFixture) {
  const JsonValue fixture = fixtures::capability_documents().document;
  EXPECT_TRUE(valid(fixture));
  const struct {
    const char* pointer;
    JsonValue value;
    bool valid;
  } cases[] = {
      {"/requiredCapabilities", json(R"(["tools"])"), false},
      {"/issuedAt", "2026-01-01", false},
      {"/issuedAt", "2026-01-01T00:00:00+00:00", true},  // the contract, not the schema, wants Z
      {"/subject/manifest/url", "http://wevra.example/m.json", false},
      {"/subject/manifest/url", "https://wevra.example/a b.json", false},
      {"/qualifications/0/controls/0/allowedValues", json(R"(["none","none"])"), false},
      {"/qualifications/0/testedProfiles/0/settings/1/value", -1, false},
      {"/qualifications/0/testedProfiles/0/settings/1/value", 0u, true},
      {"/qualifications/0/testedProfiles/0/settings/1/value", 1.0, true},  // draft "integer"
      {"/components/0/source", json(R"({"kind":"inventory-entry"})"), false},
      {"/components/2/extra", "unknown members pass", true},
      {"/subject/backend", "cpu", true},
      {"/revision", 0u, false},
      {"/revision", 9007199254740992u, false},
      {"/schemaVersion", "2.0.0", false},
      {"/schemaVersion", "1.0.0-rc1", false},
      {"/schemaVersion", "1.0.0+build.7", true},
      {"/evidence/0/environment/driver", "470", true},
      {"/evidence/0/environment/driver", 470u, false},
      {"/qualifications/0/assertions/0/capability", "Text", false},
      {"/engines/0/builds/0/version", "01.2.3", false},
  };
  for (const auto& c : cases) {
    JsonValue changed = fixture;
    changed[Pointer(c.pointer)] = c.value;
    EXPECT_EQ(valid(changed), c.valid)
        << c.pointer << " = " << base::json::write_json_compact(c.value);
  }
  JsonValue two = fixture;
  two["components"].erase(2);
  EXPECT_FALSE(valid(two));
}

TEST(CapabilitySetSchema, LongTextsAreBoundedBeforeTheirPattern) {
  JsonValue changed = fixtures::capability_documents().document;
  changed["subject"]["manifest"]["url"] = "https://" + std::string(4 << 20, 'a');
  EXPECT_FALSE(valid(changed));
  changed["subject"]["manifest"]["url"] = "https://" + std::string(992, 'a');
  EXPECT_TRUE(valid(changed));
  changed["subject"]["manifest"]["url"] = "https://" + std::string(993, 'a');
  EXPECT_FALSE(valid(changed));
}

TEST(JsonSchemaInterpreter, KeywordSemantics) {
  const auto schema = [](std::string_view text) { return JsonSchema::compile(json(text)).value(); };
  const auto unique = schema(R"({"type":"array","uniqueItems":true})");
  EXPECT_FALSE(unique.valid(json("[1, 1.0]")));  // numbers by value
  EXPECT_FALSE(unique.valid(json(R"([{"a":1,"b":2},{"b":2,"a":1}])")));
  EXPECT_TRUE(unique.valid(json(R"([1,"1",[1],{"a":1}])")));
  const auto length = schema(R"({"type":"string","minLength":2,"maxLength":2})");
  EXPECT_TRUE(length.valid("\xf0\x9f\x98\x80\xc3\xa9"));  // two code points, six bytes
  EXPECT_FALSE(length.valid("abc"));
  const auto one = schema(R"({"oneOf":[{"type":"integer"},{"type":"number"}]})");
  EXPECT_FALSE(one.valid(3u));  // both match
  EXPECT_TRUE(one.valid(3.5));
  EXPECT_TRUE(schema(R"({"enum":[1]})").valid(1.0));
  // What the interpreter does not know does not compile.
  for (const char* text :
       {R"({"patternProperties":{}})", R"({"pattern":"^a+$"})", R"({"additionalProperties":false})",
        R"({"$ref":"#/$defs/missing"})", R"({"format":"email"})"})
    EXPECT_FALSE(JsonSchema::compile(json(text))) << text;
}

TEST(SchemaFormats, Uri) {
  for (const char* text :
       {"https://wevra.example/a/b?c=d#e", "https://user:pw@[::1]:8443/x", "https://1.2.3.4/",
        "https://[v1.x]/", "https://a/%41", "urn:wevra:x", "https://:80/"})
    EXPECT_TRUE(is_uri_format(text)) << text;
  for (const char* text :
       {"https://a b/", "https://a/%4", "https://a/b|c", "https://[::1/", "https://[1:2]/",
        "https://a:8x/", "/relative", "1https://a/", "https://\xc3\xa9/", "mailto:"})
    EXPECT_FALSE(is_uri_format(text)) << text;
}

TEST(SchemaFormats, DateTime) {
  for (const char* text :
       {"2026-01-01T00:00:00Z", "2024-02-29T12:30:45.123+05:30", "2026-12-31t23:59:60z",
        "2026-06-30T23:59:60Z", "2026-01-01T00:59:60+01:00"})
    EXPECT_TRUE(is_date_time_format(text)) << text;
  // ajv also takes a space separator and offsets without a colon; RFC 3339 does not.
  for (const char* text :
       {"2026-01-01", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00+0100", "2026-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T12:00:60Z",
        "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+24:00"})
    EXPECT_FALSE(is_date_time_format(text)) << text;
}

}  // namespace
}  // namespace korvel::server::capability_knowledge
