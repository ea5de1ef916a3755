// The TLS records: the state file with its nested configuration and material, the TLS
// switch body, the pending DNS-01 record, the DNS credentials file and the ACME account.
// Each read table shows what a text reads as (its canonical compact form) or how it is
// refused; golden files fix the pretty form.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/server/tls/acme_account.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/dns_credentials.hpp"
#include "korvel/server/tls/dns_pending.hpp"
#include "korvel/server/tls/state.hpp"
#include "korvel/testing/record_cases.hpp"

namespace korvel::server::tls {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::failure_text;
using korvel::testing::golden;
using korvel::testing::read_outcome;
using korvel::testing::run_cases;

// Pins the JSON form of the TLS records by pairing input texts with outcomes. Each table hands its
// rows to `run_cases`, where the third text is either the compact form written back after reading
// or one of the two failure prefixes below followed by a kind. The expected texts come from the
// default constants and from `state_with` and `config_with`, which swap a single value, so a row
// shows just what differs from the default. Other tests write records and read them back, compare
// them with golden files, read one from a file descriptor, and check that refusals do not repeat
// secrets.
const std::string structure = "structure failure/";
// The split is not simply malformed text against wrong content: an array with too many elements is
// refused under this prefix, while one with too few falls under the structure prefix.
const std::string syntax = "syntax failure/";

// Holds all eleven keys in written order, with absent values as null. The first ten array
// positions follow the same order and `failures` is the eleventh, so a twelve-element array is one
// too many.
const std::string kDefaultState =
    R"({"enabled":false,"domain":null,"expires_at":null,"last_error":null,"config":null,)"
    R"("pending_config":null,"material":null,"renew_at":null,"ari_check_at":null,)"
    R"("retry_at":null,"failures":0})";

// The written default state with one value replaced.
std::string state_with(const std::string& key, const std::string& value) {
  // Works on a copy, so the shared constant stays as it is for the other rows.
  std::string text = kDefaultState;
  // The opening quote is part of the search text, so `"config":` cannot match the tail of
  // `"pending_config":`. The key has to be one of the eleven, because the result of the search is
  // used without a check.
  const std::string needle = "\"" + key + "\":";
  const std::size_t at = text.find(needle) + needle.size();
  // The old value ends at the next comma or closing brace. That is enough because the values in
  // the default text are plain scalars; for `failures` the 0 is followed by the brace of the
  // document. The new value may be a nested object, since it is not scanned.
  const std::size_t end = text.find_first_of(",}", at);
  return text.replace(at, end - at, value);
}

// A configuration of only mode and domain, as written: twelve keys.
std::string minimal_config(const std::string& mode = "letsencrypt") {
  // Everything after `mode` and `domain` is a default that the reader fills in, so this text is
  // also the expected result of reading an object with just those two keys. The two optional ports
  // are missing from it.
  return R"({"mode":")" + mode +
         R"(","domain":"ai.example","https_port":32181,"challenge_method":"dns-01",)"
         R"("certificate_file":null,"chain_file":null,"key_file":null,"dns":null,"email":null,)"
         R"("terms_accepted":false,"hsts_enabled":false,"hsts_max_age_seconds":86400})";
}

// The written minimal configuration with one value replaced (or a key inserted before
// "challenge_method" when `key` is absent from it).
std::string config_with(const std::string& key, const std::string& value) {
  // The base uses the default mode "letsencrypt"; rows that need another mode call
  // `minimal_config` directly.
  std::string text = minimal_config();
  const std::string needle = "\"" + key + "\":";
  const std::size_t found = text.find(needle);
  if (found == std::string::npos) {
    // In written order `public_https_port` stands between `https_port` and `challenge_method`, so
    // inserting here gives a text that serves both as input and as expected output. For
    // `http_challenge_port` the place does not matter, as it is dropped on writing.
    return text.insert(text.find("\"challenge_method\""), needle + value + ",");
  }
  const std::size_t at = found + needle.size();
  std::size_t end = at;
  // Looks for the end of the old value, counting open braces so that a comma inside a nested
  // object would not end it.
  for (int depth = 0; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '{') ++depth;
    // `depth--` is evaluated just for a closing brace. At depth 0 that brace belongs to the
    // document itself, which is how the value of the last key, `hsts_max_age_seconds`, ends
    // without a comma.
    if (c == '}' && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
  }
  return text.replace(at, end - at, value);
}

// The 60 is the default propagation time: rows whose `dns` leaves it out expect this text. The
// constant must stay above `kRecord`, which is built from it, because namespace-scope strings are
// initialized in order of definition.
const std::string kDns =
    R"({"provider":"ovh","zone":"example","credentials_file":"/c.json","propagation_seconds":60})";

// Strictness depends on the level. Unknown keys are skipped at the top and inside `material`, but
// refused inside `config`, `pending_config` and `dns`. A skipped value is still parsed, so `[1,2}`
// under an unknown key fails as syntax, and an unknown key may occur twice while a known one may
// not.
TEST(TlsStateRead, Cases) {
  const std::string config = R"({"mode":"letsencrypt","domain":"ai.example"})";
  // Each field has a default, so even `[]` reads as the default state and `[true]` sets just
  // `enabled`. The number rows fix the widths: `failures` stops at 4294967295 (32 bits) and
  // `expires_at` at 18446744073709551615 (64 bits), and one more or -1 is out of range, not
  // wrapped.
  run_cases<TlsState>({
      {"empty object", "{}", kDefaultState},
      {"empty array", "[]", kDefaultState},
      {"array of true", "[true]", state_with("enabled", "true")},
      {"array, more than eleven", "[false,null,null,null,null,null,null,null,null,null,0,1]",
       syntax + "too many elements"},
      {"unknown key skipped", R"({"theme":{"a":[1,2]},"theme":3,"enabled":true})",
       state_with("enabled", "true")},
      {"unknown key malformed", R"({"theme":[1,2})", syntax + "unexpected character"},
      {"enabled null", R"({"enabled":null})", structure + "wrong type"},
      {"config minimal", R"({"config":)" + config + "}", state_with("config", minimal_config())},
      {"config without domain", R"({"config":{"mode":"external"}})", structure + "missing field"},
      {"config unknown key", R"({"config":{"mode":"x","domain":"d","port":1}})",
       structure + "unknown field"},
      {"pending_config unknown key", R"({"pending_config":{"mode":"x","domain":"d","Mode":"y"}})",
       structure + "unknown field"},
      {"dns unknown key",
       R"({"config":{"mode":"x","domain":"d","dns":{"provider":"p","zone":"z",)"
       R"("credentials_file":"c","ttl":1}}})",
       structure + "unknown field"},
      {"material", R"({"material":{"certificate":"C","key":"K"}})",
       state_with("material", R"({"certificate":"C","key":"K"})")},
      {"material unknown key skipped", R"({"material":{"certificate":"C","key":"K","x":[{}]}})",
       state_with("material", R"({"certificate":"C","key":"K"})")},
      {"material only certificate", R"({"material":{"certificate":"C"}})",
       structure + "missing field"},
      {"material null", R"({"material":null})", kDefaultState},
      {"material as array", R"({"material":["C","K"]})",
       state_with("material", R"({"certificate":"C","key":"K"})")},
      {"material array of one", R"({"material":["C"]})", structure + "too few elements"},
      {"failures max", R"({"failures":4294967295})", state_with("failures", "4294967295")},
      {"failures over", R"({"failures":4294967296})", structure + "value out of range"},
      {"failures negative", R"({"failures":-1})", structure + "value out of range"},
      {"expires_at 0", R"({"expires_at":0})", state_with("expires_at", "0")},
      {"expires_at max", R"({"expires_at":18446744073709551615})",
       state_with("expires_at", "18446744073709551615")},
      {"expires_at -1", R"({"expires_at":-1})", structure + "value out of range"},
      {"expires_at 1.5", R"({"expires_at":1.5})", structure + "wrong type"},
      {"renew_at as text", R"({"renew_at":"1"})", structure + "wrong type"},
      {"domain twice", R"({"domain":null,"domain":"a"})", structure + "duplicate field"},
      {"string document", R"("state")", structure + "wrong type"},
      {"trailing text", "{} x", syntax + "trailing characters"},
  });
}

// Only `mode` and `domain` are required, in the array form too, where they are the first two of
// fourteen positions. Mode, challenge and provider accept unknown texts and write them back
// unchanged, so a test of their meaning has to happen after reading.
TEST(TlsConfigRead, Cases) {
  // Ports are limited by their 16 bits alone: 0 and 65535 pass, 65536 and -1 are out of range, and
  // 443.0 is a wrong type although its value is whole. In the array of fourteen the 3 in sixth
  // place is `http_challenge_port`; it is read but has no key in the expected text.
  run_cases<TlsConfig>({
      {"mode and domain", R"({"mode":"letsencrypt","domain":"ai.example"})", minimal_config()},
      {"any mode text", R"({"mode":"something","domain":"ai.example"})",
       minimal_config("something")},
      {"without domain", R"({"mode":"external"})", structure + "missing field"},
      {"without mode", R"({"domain":"ai.example"})", structure + "missing field"},
      {"extra key", R"({"mode":"letsencrypt","domain":"ai.example","theme":1})",
       structure + "unknown field"},
      {"any challenge text", config_with("challenge_method", R"("tls-alpn-01")"),
       config_with("challenge_method", R"("tls-alpn-01")")},
      {"https_port 65535", config_with("https_port", "65535"), config_with("https_port", "65535")},
      {"https_port 0", config_with("https_port", "0"), config_with("https_port", "0")},
      {"https_port 65536", config_with("https_port", "65536"), structure + "value out of range"},
      {"https_port -1", config_with("https_port", "-1"), structure + "value out of range"},
      {"https_port 443.0", config_with("https_port", "443.0"), structure + "wrong type"},
      {"https_port null", config_with("https_port", "null"), structure + "wrong type"},
      {"public_https_port null left out", config_with("public_https_port", "null"),
       minimal_config()},
      {"public_https_port written", config_with("public_https_port", "443"),
       config_with("public_https_port", "443")},
      {"http_challenge_port never written", config_with("http_challenge_port", "8080"),
       minimal_config()},
      {"http_challenge_port out of range", config_with("http_challenge_port", "65536"),
       structure + "value out of range"},
      {"certificate_file null then text",
       R"({"mode":"x","domain":"d","certificate_file":null,"certificate_file":"/a"})",
       structure + "duplicate field"},
      {"hsts_max_age 1", config_with("hsts_max_age_seconds", "1"),
       config_with("hsts_max_age_seconds", "1")},
      {"hsts_max_age max", config_with("hsts_max_age_seconds", "18446744073709551615"),
       config_with("hsts_max_age_seconds", "18446744073709551615")},
      {"terms_accepted as text", config_with("terms_accepted", R"("true")"),
       structure + "wrong type"},
      {"dns without propagation",
       config_with("dns", R"({"provider":"ovh","zone":"example","credentials_file":"/c.json"})"),
       config_with("dns", kDns)},
      {"dns propagation 5 and any provider",
       config_with("dns", R"({"provider":"route53","zone":"z","credentials_file":"c",)"
                          R"("propagation_seconds":5})"),
       config_with("dns", R"({"provider":"route53","zone":"z","credentials_file":"c",)"
                          R"("propagation_seconds":5})")},
      {"dns without zone", config_with("dns", R"({"provider":"ovh","credentials_file":"c"})"),
       structure + "missing field"},
      {"dns as array of three", config_with("dns", R"(["ovh","example","/c.json"])"),
       config_with("dns", kDns)},
      {"dns as array of two", config_with("dns", R"(["ovh","example"])"),
       structure + "too few elements"},
      {"array of two texts", R"(["letsencrypt","ai.example"])", minimal_config()},
      {"array of one text", R"(["letsencrypt"])", structure + "too few elements"},
      {"array of fourteen", R"(["m","d",1,2,"http-01",3,"/c","/ch","/k",null,"e@x",true,true,100])",
       R"({"mode":"m","domain":"d","https_port":1,"public_https_port":2,)"
       R"("challenge_method":"http-01","certificate_file":"/c","chain_file":"/ch",)"
       R"("key_file":"/k","dns":null,"email":"e@x","terms_accepted":true,"hsts_enabled":true,)"
       R"("hsts_max_age_seconds":100})"},
      {"array of fifteen",
       R"(["m","d",1,2,"http-01",3,"/c","/ch","/k",null,"e@x",true,true,100,1])",
       syntax + "too many elements"},
  });
}

TEST(TlsConfigRead, ChallengePortIsHeldAndComparedButDoesNotSurviveARewrite) {
  // `value()` is used on a text the test builds itself, so a refusal here would mean that the
  // reader no longer accepts the port key.
  const TlsConfig read =
      json::read_json_bytes<TlsConfig>(config_with("http_challenge_port", "8080")).value();
  EXPECT_EQ(read.http_challenge_port, 8080);
  TlsConfig other = read;
  // `other` differs from `read` in this one field, which makes it the exact expectation for what
  // is left after a rewrite.
  other.http_challenge_port.reset();
  EXPECT_NE(read, other);
  // Equality takes the port into account, so a configuration in memory can differ from its own
  // stored copy. Code that compares the two to detect a change has to reckon with that.
  const TlsConfig again = json::read_json_bytes<TlsConfig>(json::write_json_pretty(read)).value();
  EXPECT_EQ(again, other);

  // The same holds inside the stored state.
  TlsState state;
  // Both configuration slots are filled, because each has to drop the port when the whole state is
  // written.
  state.config = read;
  state.pending_config = read;
  const TlsState reread = parse_tls_state_json(json::write_json_pretty(state)).value();
  EXPECT_EQ(reread.config, other);
  EXPECT_EQ(reread.pending_config, other);
}

TEST(TlsConfigWrite, ValueHasTwelveOrThirteenKeysInOrder) {
  TlsConfig config = json::read_json_bytes<TlsConfig>(minimal_config()).value();
  // Set on purpose: the list of twelve keys below then also proves that this port is left out even
  // when it has a value.
  config.http_challenge_port = 80;
  // Collects the keys in the order the value iterates them. The expected order is not
  // alphabetical, so the value has to keep its insertion order.
  auto keys = [](const json::JsonValue& value) {
    std::vector<std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it)
      out.push_back(it.key());
    return out;
  };
  const std::vector<std::string> twelve = {"mode",
                                           "domain",
                                           "https_port",
                                           "challenge_method",
                                           "certificate_file",
                                           "chain_file",
                                           "key_file",
                                           "dns",
                                           "email",
                                           "terms_accepted",
                                           "hsts_enabled",
                                           "hsts_max_age_seconds"};
  EXPECT_EQ(keys(tls_config_to_value(config)), twelve);
  config.public_https_port = 443;
  std::vector<std::string> thirteen = twelve;
  // Index 3 is the place right after `https_port`, the same place the array form gives this port.
  thirteen.insert(thirteen.begin() + 3, "public_https_port");
  EXPECT_EQ(keys(tls_config_to_value(config)), thirteen);
  // There are two ways to write a configuration, through a JSON value and directly. They must give
  // the same bytes, so a field added to one has to be added to the other.
  EXPECT_EQ(json::write_json_compact(tls_config_to_value(config)),
            json::write_json_compact(config));
}

// `enabled` is required and must be a boolean, while a missing `config` and a null one read the
// same. Unlike the stored state, this body refuses unknown keys at the top level as well as inside
// `config`.
TEST(TlsChangeRead, Cases) {
  run_cases<TlsChange>({
      {"enabled only", R"({"enabled":false})", R"({"enabled":false,"config":null})"},
      {"config null", R"({"enabled":false,"config":null})", R"({"enabled":false,"config":null})"},
      {"without enabled", R"({"config":null})", structure + "missing field"},
      {"enabled null", R"({"enabled":null})", structure + "wrong type"},
      {"extra key", R"({"enabled":true,"force":true})", structure + "unknown field"},
      {"config extra key", R"({"enabled":true,"config":{"mode":"x","domain":"d","y":1}})",
       structure + "unknown field"},
      {"array of true and a config", R"([true,{"mode":"letsencrypt","domain":"ai.example"}])",
       R"({"enabled":true,"config":)" + minimal_config() + "}"},
      {"array of true", "[true]", R"({"enabled":true,"config":null})"},
      {"empty array", "[]", structure + "too few elements"},
      {"array of three", "[true,null,null]", syntax + "too many elements"},
  });
}

TEST(TlsStateWrite, GoldenPrettyFormAndEquivalentInputs) {
  const std::string pretty = golden("tls_state.pretty.json");
  // Stops on an empty golden text before it is used as the expected form below.
  ASSERT_FALSE(pretty.empty());
  // Both files must write to the same pretty bytes: the first proves that a rewrite changes
  // nothing, the second that key order in the input leaves no trace.
  for (const std::string name : {"tls_state.pretty.json", "tls_state.reordered.json"}) {
    const auto state = parse_tls_state_json(golden(name));
    ASSERT_TRUE(state.has_value()) << name << ": " << json::describe(state.error());
    EXPECT_EQ(json::write_json_pretty(*state), pretty) << name;
  }
  const TlsState state = parse_tls_state_json(pretty).value();
  EXPECT_TRUE(state.enabled);
  // This and `retry_at` sit at the top of their 32-bit and 64-bit ranges, so a detour through a
  // signed or floating type would show.
  EXPECT_EQ(state.failures, 4294967295u);
  EXPECT_EQ(state.retry_at, 18446744073709551615u);
  // Both optionals are checked before the next line reaches through them.
  ASSERT_TRUE(state.config && state.config->dns);
  EXPECT_EQ(state.config->dns->propagation_seconds, 120u);
  ASSERT_TRUE(state.pending_config);
  EXPECT_EQ(state.pending_config->public_https_port, 443);
  EXPECT_EQ(state.pending_config->http_challenge_port, std::nullopt);
  // The reordered file carries a challenge port that the pretty form drops.
  EXPECT_EQ(parse_tls_state_json(golden("tls_state.reordered.json"))->config->http_challenge_port,
            80);
}

TEST(TlsStateWrite, DefaultStateHasAllElevenKeys) {
  // Ties the hand-written constant to the writer, on which the expected texts of the state table
  // rest. The pretty form below indents by two spaces and has no line break at the end.
  EXPECT_EQ(json::write_json_compact(TlsState{}), kDefaultState);
  EXPECT_EQ(json::write_json_pretty(parse_tls_state_json("{}").value()),
            "{\n  \"enabled\": false,\n  \"domain\": null,\n  \"expires_at\": null,\n"
            "  \"last_error\": null,\n  \"config\": null,\n  \"pending_config\": null,\n"
            "  \"material\": null,\n  \"renew_at\": null,\n  \"ari_check_at\": null,\n"
            "  \"retry_at\": null,\n  \"failures\": 0\n}");
}

TEST(TlsStateRead, FileFormAcceptsTheSameDocuments) {
  // `mkstemp` replaces the X characters in place, so this has to be a writable array; afterwards
  // it holds the real path for opening and removing.
  char pattern[] = "/tmp/korvel-tls-state-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  const std::string text = golden("tls_state.reordered.json");
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Opens the file anew on each call. The second read therefore starts at offset 0 instead of
  // where the first one stopped.
  auto open = [&] { return base::UniqueFd(::open(pattern, O_RDONLY | O_CLOEXEC)); };
  // The limit of 1 << 20 is 1048576 bytes.
  const auto from_file = read_tls_state_json(open(), 1 << 20);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(*from_file, parse_tls_state_json(text).value());
  // A limit that cuts the document refuses it.
  const auto cut = read_tls_state_json(open(), text.size() / 2);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, json::FailureKind::end_of_input);
  std::remove(pattern);
}

// The keys stand in written order, which is also the order of the array form: config, id, name,
// value.
const std::string kRecord =
    R"({"config":)" + kDns + R"(,"id":"rec-1","name":"_acme-challenge.ai.example","value":"v"})";

// The record is optional as a whole, so `null` is a valid document meaning that nothing is
// pending, while an empty text is refused. Unknown keys are skipped at the top but refused inside
// `config`.
TEST(DnsPendingRead, Cases) {
  using Pending = std::optional<Record>;
  // An array of two records fails with "unknown field" and not with a wrong type: the array is
  // taken as one record in array form, so the first inner record is read as the DNS configuration,
  // which has no key `config`.
  run_cases<Pending>({
      {"null", "null", "null"},
      {"null with white space", " \r\n\tnull\n ", "null"},
      {"record", kRecord, kRecord},
      {"config without propagation",
       R"({"config":{"provider":"ovh","zone":"example","credentials_file":"/c.json"},)"
       R"("id":"rec-1","name":"_acme-challenge.ai.example","value":"v"})",
       kRecord},
      {"config unknown key",
       R"({"config":{"provider":"ovh","zone":"z","credentials_file":"c","x":1},)"
       R"("id":"i","name":"n","value":"v"})",
       structure + "unknown field"},
      {"unknown key at top skipped",
       R"({"created":[1,{"a":null}],"config":)" + kDns +
           R"(,"id":"rec-1","name":"_acme-challenge.ai.example","value":"v"})",
       kRecord},
      {"without value", R"({"config":)" + kDns + R"(,"id":"i","name":"n"})",
       structure + "missing field"},
      {"without id", R"({"config":)" + kDns + R"(,"name":"n","value":"v"})",
       structure + "missing field"},
      {"id twice", R"({"config":)" + kDns + R"(,"id":"i","id":"i","name":"n","value":"v"})",
       structure + "duplicate field"},
      {"array form", "[" + kDns + R"(,"rec-1","_acme-challenge.ai.example","v"])", kRecord},
      {"array form without value", "[" + kDns + R"(,"rec-1","_acme-challenge.ai.example"])",
       structure + "too few elements"},
      {"array of two records", "[" + kRecord + "," + kRecord + "]", structure + "unknown field"},
      {"null twice", "null null", syntax + "trailing characters"},
      {"empty", "", syntax + "end of input"},
  });
}

TEST(DnsPendingWrite, GoldenFileAndTheNullFile) {
  const std::string pretty = golden("dns_pending.pretty.json");
  const auto pending = parse_dns_pending_json(pretty);
  // Two layers are checked: the outer one says that reading succeeded, the inner one that a record
  // is there and not `null`. The double dereference below needs both.
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->config.provider, "ovh");
  EXPECT_EQ(json::write_json_pretty(*pending), pretty);
  EXPECT_EQ(json::write_json_pretty(std::optional<Record>{}), "null");
  // Success with an empty optional, which callers must keep apart from a failed read.
  EXPECT_EQ(parse_dns_pending_json("null").value(), std::nullopt);
}

// All five fields may be null or missing, so `{}` and `[]` are accepted, and texts pass unchecked,
// even an empty token. Whether the set fits a provider is not decided by reading. Key names are
// strict: `Token` is not `token`, and a repeated key is refused even if its first value was null.
TEST(DnsCredentialsRead, Cases) {
  const std::string none =
      R"({"token":null,"zone_id":null,"application_key":null,"application_secret":null,)"
      R"("consumer_key":null})";
  run_cases<Credentials>({
      {"empty object", "{}", none},
      {"all null", none, none},
      {"token null", R"({"token":null})", none},
      {"cloudflare", R"({"zone_id":"023e105f4ecef8ad9ca31a8372d0c353","token":"t"})",
       R"({"token":"t","zone_id":"023e105f4ecef8ad9ca31a8372d0c353","application_key":null,)"
       R"("application_secret":null,"consumer_key":null})"},
      {"empty and odd texts pass", R"({"token":"","zone_id":"not hex"})",
       R"({"token":"","zone_id":"not hex","application_key":null,"application_secret":null,)"
       R"("consumer_key":null})"},
      {"key zone", R"({"zone":"z"})", structure + "unknown field"},
      {"key Token", R"({"Token":"t"})", structure + "unknown field"},
      {"token twice, first null", R"({"token":null,"token":"t"})", structure + "duplicate field"},
      {"token as number", R"({"token":123})", structure + "wrong type"},
      {"token as boolean", R"({"token":true})", structure + "wrong type"},
      {"empty array", "[]", none},
      {"array of one", R"(["t"])",
       R"({"token":"t","zone_id":null,"application_key":null,"application_secret":null,)"
       R"("consumer_key":null})"},
      {"array of six", R"([null,null,null,null,null,null])", syntax + "too many elements"},
      {"null document", "null", structure + "wrong type"},
  });
}

// `directory` is written as null when absent, whereas `urls` is left out entirely.
const std::string kAccountNoUrls =
    R"({"id":"https://acme.test/acct/1","key_pkcs8":"TUlH","directory":null})";

TEST(AcmeAccountRead, Cases) {
  // The written form of a `urls` object that gave just its three required entries: the other four
  // become null and `meta` gets an empty `profiles`.
  const std::string urls =
      R"({"newNonce":"n","newAccount":"a","newOrder":"o","newAuthz":null,"revokeCert":null,)"
      R"("keyChange":null,"renewalInfo":null,"meta":{"profiles":{}}})";
  // Unknown keys are skipped at each level here, so `contact`, `x` and `website` vanish on a
  // rewrite. The expected text is thus the same as for the minimal `urls`.
  run_cases<AcmeAccount>({
      {"without urls", R"({"id":"https://acme.test/acct/1","key_pkcs8":"TUlH"})", kAccountNoUrls},
      {"directory", R"({"id":"i","key_pkcs8":"k","directory":"https://acme.test/dir"})",
       R"({"id":"i","key_pkcs8":"k","directory":"https://acme.test/dir"})"},
      {"urls null", R"({"id":"i","key_pkcs8":"k","urls":null})",
       R"({"id":"i","key_pkcs8":"k","directory":null})"},
      {"urls minimal",
       R"({"id":"i","key_pkcs8":"k","urls":{"newNonce":"n","newAccount":"a",)"
       R"("newOrder":"o"}})",
       R"({"id":"i","key_pkcs8":"k","directory":null,"urls":)" + urls + "}"},
      {"urls without newOrder",
       R"({"id":"i","key_pkcs8":"k","urls":{"newNonce":"n","newAccount":"a"}})",
       structure + "missing field"},
      {"unknown keys skipped at every level",
       R"({"id":"i","contact":["mailto:x"],"key_pkcs8":"k","urls":{"newNonce":"n",)"
       R"("newAccount":"a","newOrder":"o","x":1,"meta":{"website":"w","profiles":{}}}})",
       R"({"id":"i","key_pkcs8":"k","directory":null,"urls":)" + urls + "}"},
      {"without key", R"({"id":"i","directory":null})", structure + "missing field"},
      {"without id", R"({"key_pkcs8":"k"})", structure + "missing field"},
      {"id twice", R"({"id":"i","id":"i","key_pkcs8":"k"})", structure + "duplicate field"},
      {"key as number", R"({"id":"i","key_pkcs8":5})", structure + "wrong type"},
  });
}

TEST(AcmeAccountWrite, GoldenFile) {
  const std::string pretty = golden("acme_account.pretty.json");
  const auto account = json::read_json_bytes<AcmeAccount>(pretty);
  ASSERT_TRUE(account.has_value()) << json::describe(account.error());
  // Guards the access through `urls` on the next line, as the object is optional.
  ASSERT_TRUE(account->urls.has_value());
  EXPECT_EQ(account->urls->meta.profiles.size(), 2u);
  EXPECT_EQ(json::write_json_pretty(*account), pretty);
}

// Secret values sit in front of a fault: the refusal keeps only a class, a kind and a
// position, so nothing of the document reaches a log through it.
TEST(SecretDocuments, RefusalsCarryNoDocumentText) {
  // A text that occurs nowhere else in the documents, so finding it in a message can only mean
  // that input was copied there.
  const std::string secret = "SECRET-7f3a9c";
  // Generic because the three readers return different result types. An accepted document gives
  // `nullopt`, which the loop below reports as a failure of the test.
  auto refusal = [](const auto& result) -> std::optional<json::Failure> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The secret is placed where a message would be tempted to quote it: as a value of the wrong
  // type, in a string that is cut off, as the name of an unknown key, and as trailing text after a
  // complete document.
  const std::vector<std::pair<std::string, std::optional<json::Failure>>> cases = {
      {"state, bad failures",
       refusal(parse_tls_state_json(R"({"material":{"certificate":"c","key":")" + secret +
                                    R"("},"failures":")" + secret + R"("})"))},
      {"state, cut inside the key",
       refusal(parse_tls_state_json(R"({"material":{"certificate":"c","key":")" + secret))},
      {"credentials, unknown key named like the secret",
       refusal(
           parse_dns_credentials_json(R"({"token":")" + secret + R"(",")" + secret + R"(":1})"))},
      {"account, trailing secret", refusal(json::read_json_bytes<AcmeAccount>(
                                       R"({"id":"i","key_pkcs8":")" + secret + R"("})" + secret))},
  };
  for (const auto& [name, failure] : cases) {
    // Without this a document that was accepted by mistake would be dereferenced as a failure on
    // the next line.
    ASSERT_TRUE(failure.has_value()) << name;
    const std::string logged = json::describe(*failure);
    // Searches for the beginning of the secret rather than the whole, so a message that quotes a
    // shortened piece starting there is caught too.
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << name << ": " << logged;
  }
}

}  // namespace
}  // namespace korvel::server::tls
