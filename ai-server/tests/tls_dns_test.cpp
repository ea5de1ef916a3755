// DNS-01 provider code without a provider: the credentials file, the OVH signature, record
// ids, and the refusals of publishing and clean-up that must come before any request. A
// loopback listener that never answers stands for the provider; its backlog shows whether a
// connection was made. The exchanges with a provider run end to end against the stand-in
// (tests/e2e/dns_providers.test.js).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "korvel/server/tls/dns_credentials.hpp"
#include "korvel/server/tls/dns_providers.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::server::tls {
namespace {

namespace asio = boost::asio;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Folds a result into one text, so that code and status are compared in a single expectation, for
// example "DNS_CREDENTIALS_INVALID 400". The value of a success is dropped: "ok" says nothing
// about what was read.
template <class T>
std::string outcome(const base::Result<T>& result) {
  return result ? "ok" : result.error().code + " " + std::to_string(result.error().status);
}

// 32 hexadecimal digits in both letter cases. The tests paste it into JSON without escaping, so it
// must stay free of quotes and backslashes.
const std::string zone_id = "0123456789abcdef0123456789ABCDEF";

// Only names the credentials file and does not create it, so a test can check the missing file, or
// rewrite it between calls and have the next call read the new text.
DnsConfig config_for(const TempFolder& dir, std::string provider,
                     std::string zone = "example.com") {
  return DnsConfig{std::move(provider), std::move(zone), (dir / "credentials.json").string(), 60};
}

// The five members are optional at this stage, since an empty object passes, but the form is
// strict: one object, known names, each at most once, and text values. Whether a provider has what
// it needs is decided later, by load_dns_credentials and check_dns_credential_length.
TEST(DnsCredentials, ReadsOneObjectOfTheFiveTexts) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  } cases[] = {
      {"all five",
       R"({"token":"t","zone_id":"z","application_key":"a","application_secret":"s",)"
       R"("consumer_key":"c"})",
       "ok"},
      {"none", "{}", "ok"},
      {"white space around", " \n{\"token\":\"t\"}\n ", "ok"},
      {"misspelt member", R"({"tokn":"t"})", "DNS_CREDENTIALS_INVALID 400"},
      {"member twice", R"({"token":"t","token":"t"})", "DNS_CREDENTIALS_INVALID 400"},
      {"extra member", R"({"token":"t","password":"p"})", "DNS_CREDENTIALS_INVALID 400"},
      {"text after the object", R"({"token":"t"} x)", "DNS_CREDENTIALS_INVALID 400"},
      {"two objects", R"({"token":"t"}{})", "DNS_CREDENTIALS_INVALID 400"},
      {"number", R"({"token":5})", "DNS_CREDENTIALS_INVALID 400"},
      // The record reader takes a record's members by position from an array; the file is
      // one object.
      {"array", R"(["token"])", "DNS_CREDENTIALS_INVALID 400"},
      {"empty array", " []", "DNS_CREDENTIALS_INVALID 400"},
      {"null", "null", "DNS_CREDENTIALS_INVALID 400"},
      {"empty file", "", "DNS_CREDENTIALS_INVALID 400"},
      {"not JSON", "token=t", "DNS_CREDENTIALS_INVALID 400"},
      {"cut short", R"({"token":"t")", "DNS_CREDENTIALS_INVALID 400"},
      {"byte order mark", "\xEF\xBB\xBF{}", "DNS_CREDENTIALS_INVALID 400"},
  };
  // A fresh folder for each case keeps one case's file from standing in for the next one's.
  for (const Case& c : cases) {
    TempFolder dir;
    write_file(dir / "credentials.json", c.text);
    EXPECT_EQ(outcome(read_dns_credentials(config_for(dir, "cloudflare"))), c.expected) << c.name;
  }
  // Nothing is written to this folder yet. A missing file has its own code, unlike the empty file
  // in the table, which counts as invalid content.
  TempFolder dir;
  EXPECT_EQ(outcome(read_dns_credentials(config_for(dir, "cloudflare"))),
            "TLS_FILE_UNAVAILABLE 400");
  // The JSON is well formed, so only its size can refuse it: 10 bytes before the value, 1048576 in
  // it and 2 after make 1048588, which is 12 bytes over 1 MiB.
  write_file(dir / "credentials.json", "{\"token\":\"" + std::string(1048576, 'a') + "\"}");
  EXPECT_EQ(outcome(read_dns_credentials(config_for(dir, "cloudflare"))), "TLS_FILE_TOO_LARGE 400");
}

TEST(DnsCredentials, ValuesAreReadAsWrittenAndErrorsNeverQuoteThem) {
  TempFolder dir;
  write_file(dir / "credentials.json", R"({"token":"line\nbreak","consumer_key":"c\u00e9"})");
  const auto credentials = read_dns_credentials(config_for(dir, "cloudflare"));
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->token, "line\nbreak");
  EXPECT_EQ(credentials->consumer_key, "c\xC3\xA9");
  // A member left out stays nullopt and does not turn into an empty text, so later checks can tell
  // the two apart.
  EXPECT_EQ(credentials->application_key, std::nullopt);

  // The unknown member tokenx forces a refusal while the secret text stands in both values, so a
  // message built from the input would show it.
  write_file(dir / "credentials.json", R"({"token":"secret-value","tokenx":"secret-value"})");
  const auto refused = read_dns_credentials(config_for(dir, "cloudflare"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code.find("secret"), std::string::npos);
}

// The limits are inclusive and count bytes: 1 and 4096 pass, 0 and 4097 do not. An absent value is
// refused with the same error as an empty one.
TEST(DnsCredentials, LengthIsOneTo4096Bytes) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  } cases[] = {
      {std::nullopt, false},          {std::string(), false},          {std::string(1, 'a'), true},
      {std::string(4096, 'a'), true}, {std::string(4097, 'a'), false},
  };
  for (const Case& c : cases) {
    const auto checked = check_dns_credential_length(c.value);
    // An absent value is reported as size 0, so the first two cases look alike in a failure
    // message.
    const std::size_t size = c.value ? c.value->size() : 0;
    EXPECT_EQ(checked.has_value(), c.accepted) << size;
    // A value that passes comes back unchanged, neither trimmed nor cut.
    if (checked)
      EXPECT_EQ(*checked, *c.value);
    else
      EXPECT_EQ(checked.error(), (base::Error{"DNS_CREDENTIALS_INVALID", 400})) << size;
  }
}

// load_dns_credentials adds the provider's own needs to the strict reading: a file with only a
// token is readable, yet refused here because Cloudflare needs the zone id. A missing token is no
// error at this point, as the first case shows. The last case has a valid id but lacks its closing
// brace.
TEST(DnsCredentials, CloudflareZoneIdIs32HexadecimalDigits) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {R"({"zone_id":"0123456789abcdef0123456789abcdef"})", "ok"},
      {R"({"zone_id":"0123456789ABCDEF0123456789ABCDEF"})", "ok"},
      // OVH members beside it are not checked.
      {R"({"zone_id":"0123456789abcdef0123456789abcdef","application_key":""})", "ok"},
      {R"({"zone_id":"0123456789abcdef0123456789abcde"})", "DNS_CREDENTIALS_INVALID 400"},
      {R"({"zone_id":"0123456789abcdef0123456789abcdef0"})", "DNS_CREDENTIALS_INVALID 400"},
      {R"({"zone_id":"0123456789abcdef0123456789abcdeg"})", "DNS_CREDENTIALS_INVALID 400"},
      {R"({"zone_id":"0123456789abcdef 123456789abcdef"})", "DNS_CREDENTIALS_INVALID 400"},
      {R"({"zone_id":""})", "DNS_CREDENTIALS_INVALID 400"},
      {R"({"token":"t"})", "DNS_CREDENTIALS_INVALID 400"},
      {R"({"zone_id":"0123456789abcdef0123456789abcdef")", "DNS_CREDENTIALS_INVALID 400"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    write_file(dir / "credentials.json", c.text);
    const auto loaded = load_dns_credentials(config_for(dir, "cloudflare"));
    EXPECT_EQ(outcome(loaded), c.expected) << c.text;
  }
}

// The digest comes from python3's hashlib, so the test does not restate our code.
std::string hashlib_sha1(const TempFolder& dir, const std::string& input) {
  // The input goes through a file, not the command line, so that Python hashes exactly these
  // bytes. Each call overwrites the file, so one folder serves several calls.
  write_file(dir / "input", input);
  const auto run = korvel::testing::run_program(
      KORVEL_PYTHON3, {"-c",
                       "import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],'rb').read())"
                       ".hexdigest())",
                       (dir / "input").string()});
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string cannot do.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Python's print ends the digest with a line break, which must go before the comparison.
  return run.out.substr(0, run.out.find('\n'));
}

// The parts are, in this order, application secret, consumer key, method, URL, body and timestamp.
// The result is the lower-case hexadecimal digest behind the fixed prefix "$1$".
TEST(OvhSignature, IsSha1OfTheSixPartsJoinedByPlus) {
  TempFolder dir;
  const std::string url = "https://eu.api.ovh.com/1.0/domain/zone/example.com/record";
  const std::string body =
      R"({"fieldType":"TXT","subDomain":"_acme-challenge","target":"\"v\"","ttl":60})";
  EXPECT_EQ(ovh_signature("secret", "consumer", "POST", url, body, "1766179200"),
            "$1$" + hashlib_sha1(dir, "secret+consumer+POST+" + url + "+" + body + "+1766179200"));
  // No body: two "+" in a row before the timestamp.
  const std::string read = "https://eu.api.ovh.com/1.0/domain/zone/example.com/record/42";
  EXPECT_EQ(ovh_signature("secret", "consumer", "GET", read, "", "7"),
            "$1$" + hashlib_sha1(dir, "secret+consumer+GET+" + read + "++7"));
  // Empty parts keep their separators. With only the method given, two "+" stand before GET and
  // three after it, five in all for six parts.
  EXPECT_EQ(ovh_signature("", "", "GET", "", "", ""), "$1$" + hashlib_sha1(dir, "++GET+++"));
}

// The length limits are inclusive, and both purely numeric ids and ids mixing letters and digits
// pass.
TEST(DnsRecordId, IsOneTo64AsciiLettersAndDigits) {
  EXPECT_TRUE(is_dns_record_id("a"));
  EXPECT_TRUE(is_dns_record_id("372c2d8f0a9e4bd5b7b5e3c2a1f0d9e8"));
  EXPECT_TRUE(is_dns_record_id("5102391443"));
  EXPECT_TRUE(is_dns_record_id(std::string(64, 'Z')));
  // The explicit length 3 keeps the zero byte inside the last text; without it the string would
  // end at "a" and be accepted. The two-byte letter checks that only ASCII letters count.
  for (const std::string& id :
       {std::string(), std::string(65, 'a'), std::string("ab-c"), std::string("ab/c"),
        std::string("ab.c"), std::string("ab c"), std::string("\xC3\xA9"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_dns_record_id(id)) << id;
}

// A provider that takes connections into its backlog and never answers.
class SilentProvider : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The acceptor listens
  // from here on, and the system completes connections without any accept call.
  SilentProvider() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Lets connections() drain the backlog: accept on an empty backlog returns an error at once
    // and does not block the test.
    acceptor_.non_blocking(true);
    const std::string base =
        "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    providers_.client = *base::http::Client::create();
    // Both providers lead to the same listener, so a request to either of them is counted.
    providers_.cloudflare_base_url = base + "/client/v4";
    providers_.ovh_base_url = base + "/1.0";
    // A request that does reach the listener gets no answer and ends by this limit, which also
    // bounds how long such a test takes.
    providers_.request_limit = std::chrono::milliseconds(300);
    providers_.time_request_limit = std::chrono::milliseconds(300);
  }

  // Runs one task to its end on the fixture's context and returns its value. References handed to
  // the task need to live only until this returns.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr error, T value) {
      // Thrown inside the completion handler, the exception leaves io_.run() and reaches the test.
      if (error) std::rethrow_exception(error);
      result.emplace(std::move(value));
    });
    // A context that has run out of work stays stopped. Without the restart a second run() would
    // return at once and leave the result empty.
    io_.restart();
    io_.run();
    return std::move(*result);
  }

  // Connections made since the last call.
  int connections() {
    // Accepts until the first error and returns the number taken. Taking them empties the backlog,
    // so a test must read the count once per step. Each accepted socket closes at the end of its
    // round.
    int count = 0;
    for (;;) {
      boost::system::error_code error;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error) return count;
      ++count;
    }
  }

  std::string publish(const DnsConfig& config, std::string name) {
    return outcome(
        run(publish_dns_txt_record(providers_, dir_.path(), config, std::move(name), "digest")));
  }

  // Takes no configuration: provider, zone and record id come from the pending record in the data
  // folder.
  std::string cleanup() {
    return outcome(run(cleanup_pending_dns_records(providers_, dir_.path())));
  }

  // Must be declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  DnsProviders providers_;
  TempFolder dir_;
};

TEST_F(SilentProvider, PublishRefusesBeforeAnyRequest) {
  // The OVH members are complete, so the OVH cases can fail only on the name. The zone id is left
  // out for the Cloudflare case.
  write_file(dir_ / "credentials.json",
             R"({"token":"t","application_key":"a","application_secret":"s","consumer_key":"c"})");
  std::filesystem::create_directories(dir_ / "tls");
  // The names in turn lack the challenge label, lie in another zone, end with the zone's text but
  // not at a label boundary, and carry a trailing dot.
  struct Case {
    const char* provider;
    const char* zone;
    const char* name;
    const char* expected;
  } cases[] = {
      {"ovh", "example.com", "example.com", "INVALID_DNS_CONFIGURATION 400"},
      {"ovh", "example.com", "_acme-challenge.example.org", "INVALID_DNS_CONFIGURATION 400"},
      {"ovh", "example.com", "_acme-challenge.otherexample.com", "INVALID_DNS_CONFIGURATION 400"},
      {"ovh", "example.com", "_acme-challenge.example.com.", "INVALID_DNS_CONFIGURATION 400"},
      // No zone id in the file.
      {"cloudflare", "example.com", "_acme-challenge.example.com", "DNS_CREDENTIALS_INVALID 400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publish(config_for(dir_, c.provider, c.zone), c.name), c.expected) << c.name;
    EXPECT_EQ(connections(), 0) << c.name;
  }
  // No pending record may be left behind, since clean-up would later act on it. The folder exists,
  // so its absence cannot explain the missing file.
  EXPECT_EQ(read_file(dir_ / "tls/dns-pending.json"), "(no file)");
}

TEST_F(SilentProvider, CloudflareCredentialsAreCheckedBeforeSending) {
  // Every zone id here is valid, which leaves the token as the only cause of refusal. The \r\n and
  // \n are JSON escapes, so the token holds real line breaks once read.
  struct Case {
    std::string credentials;
    const char* expected;
  } cases[] = {
      {R"({"zone_id":")" + zone_id + R"("})", "DNS_CREDENTIALS_INVALID 400"},
      {R"({"zone_id":")" + zone_id + R"(","token":""})", "DNS_CREDENTIALS_INVALID 400"},
      {R"({"zone_id":")" + zone_id + R"(","token":")" + std::string(4097, 't') + R"("})",
       "DNS_CREDENTIALS_INVALID 400"},
      // A header that cannot be written counts as not sent.
      {R"({"zone_id":")" + zone_id + R"(","token":"a\r\nX-Injected: 1"})",
       "DNS_API_UNAVAILABLE 503"},
      {R"({"zone_id":")" + zone_id + R"(","token":"a\nb"})", "DNS_API_UNAVAILABLE 503"},
  };
  for (const Case& c : cases) {
    write_file(dir_ / "credentials.json", c.credentials);
    EXPECT_EQ(publish(config_for(dir_, "cloudflare"), "_acme-challenge.example.com"), c.expected)
        << c.credentials.substr(0, 80);
    // An unsendable header and an unanswered request give the same error, so only the connection
    // count proves that nothing was sent. The message is cut to 80 characters because of the
    // 4097-byte token.
    EXPECT_EQ(connections(), 0) << c.credentials.substr(0, 80);
  }
  // A usable token does reach the provider, which never answers.
  write_file(dir_ / "credentials.json", R"({"zone_id":")" + zone_id + R"(","token":"t"})");
  EXPECT_EQ(publish(config_for(dir_, "cloudflare"), "_acme-challenge.example.com"),
            "DNS_API_UNAVAILABLE 503");
  // Exactly one connection: the unanswered request is not tried again.
  EXPECT_EQ(connections(), 1);
  EXPECT_EQ(read_file(dir_ / "tls/dns-pending.json"), "(no file)");
}

TEST_F(SilentProvider, CleanupRefusesRecordsItCouldNotHaveWritten) {
  write_file(dir_ / "credentials.json", R"({"zone_id":")" + zone_id + R"(","token":"t"})");
  std::filesystem::create_directories(dir_ / "tls");
  const std::filesystem::path file = dir_ / "tls/dns-pending.json";
  // Builds a complete, well-formed record in which only provider, zone and id vary. The values are
  // pasted in unescaped.
  auto record_with = [&](const std::string& provider, const std::string& zone,
                         const std::string& id) {
    return "{\"config\":{\"provider\":\"" + provider + "\",\"zone\":\"" + zone +
           "\",\"credentials_file\":\"" + (dir_ / "credentials.json").string() +
           "\",\"propagation_seconds\":60},\"id\":\"" + id +
           "\",\"name\":\"_acme-challenge.example.com\",\"value\":\"digest\"}";
  };
  // Two kinds of refusal: text that is not a valid record is STORAGE_CORRUPT, while a readable
  // record with an unacceptable provider, zone or id is DNS_CLEANUP_FAILED. For the doubled id,
  // insert(1, ...) puts a second id right after the opening brace.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    const char* expected;
  } cases[] = {
      {"no file", std::nullopt, "ok"},
      {"null", "null", "ok"},
      {"null in white space", "\n null \n", "ok"},
      {"provider with a capital", record_with("Cloudflare", "example.com", "abc123"),
       "DNS_CLEANUP_FAILED 503"},
      {"unknown provider", record_with("route53", "example.com", "abc123"),
       "DNS_CLEANUP_FAILED 503"},
      {"zone ending with a dot", record_with("ovh", "example.com.", "42"),
       "DNS_CLEANUP_FAILED 503"},
      {"zone with a slash", record_with("ovh", "example.com/record", "42"),
       "DNS_CLEANUP_FAILED 503"},
      {"id with a hyphen", record_with("cloudflare", "example.com", "abc-123"),
       "DNS_CLEANUP_FAILED 503"},
      {"id with a path", record_with("ovh", "example.com", "..%2F42"), "DNS_CLEANUP_FAILED 503"},
      {"empty id", record_with("ovh", "example.com", ""), "DNS_CLEANUP_FAILED 503"},
      {"not JSON", std::string("{"), "STORAGE_CORRUPT 503"},
      {"member missing", std::string(R"({"id":"1","name":"n","value":"v"})"),
       "STORAGE_CORRUPT 503"},
      {"id twice", record_with("ovh", "example.com", "42").insert(1, "\"id\":\"43\","),
       "STORAGE_CORRUPT 503"},
  };
  for (const Case& c : cases) {
    // A refused case leaves its file in place, so it is removed before the next one; the "no file"
    // case depends on this.
    std::filesystem::remove(file);
    if (c.text) write_file(file, *c.text);
    EXPECT_EQ(cleanup(), c.expected) << c.name;
    EXPECT_EQ(connections(), 0) << c.name;
    // The file must be unchanged byte for byte, even the null with white space around it, which is
    // not tidied or deleted.
    EXPECT_EQ(read_file(file), c.text.value_or("(no file)")) << c.name;
  }

  // The Cloudflare zone id is read at clean-up time; unusable credentials keep the record.
  const std::string pending = record_with("cloudflare", "example.com", "abc123");
  write_file(file, pending);
  write_file(dir_ / "credentials.json", R"({"zone_id":"short","token":"t"})");
  // The credentials error comes back under its own code and is not folded into DNS_CLEANUP_FAILED.
  EXPECT_EQ(cleanup(), "DNS_CREDENTIALS_INVALID 400");
  EXPECT_EQ(connections(), 0);
  // A provider that does not answer keeps it too.
  write_file(dir_ / "credentials.json", R"({"zone_id":")" + zone_id + R"(","token":"t"})");
  EXPECT_EQ(cleanup(), "DNS_CLEANUP_FAILED 503");
  EXPECT_EQ(connections(), 1);
  // After both failures the record still holds the id, so a later clean-up can try again.
  EXPECT_EQ(read_file(file), pending);
}

}  // namespace
}  // namespace korvel::server::tls
