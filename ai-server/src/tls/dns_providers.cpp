/*
 * Talks to the Cloudflare and OVH DNS APIs. dns_provider_call is the common path: it reads the
 * credentials file anew for each call, signs the request for OVH or adds a bearer token otherwise,
 * and turns the reply into JSON, "absent" or an error. publish_dns_txt_record creates a TXT record
 * through it and notes the result as pending in the data directory for the later clean-up. That
 * note is written before the OVH zone refresh, so a failed refresh does not lose track of the
 * record.
 */
#include "korvel/server/tls/dns_providers.hpp"

#include <algorithm>
#include <cctype>

#include "korvel/base/blocking.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/http/bounded_reply.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/tls/dns_credentials.hpp"
#include "korvel/server/tls/record_files.hpp"

namespace korvel::server::tls {

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;

constexpr std::size_t record_id_limit = 64;

bool is_ovh(const DnsConfig& config) {
  return config.provider == "ovh";
}

// The OVH server time as decimal text. The answer's status is not looked at: OVH's clock is
// all that matters, and a broken answer fails on its body.
asio::awaitable<base::Result<std::string>> ovh_timestamp(const DnsProviders& providers) {
  base::http::ClientRequest request;
  request.method = beast_http::verb::get;
  request.url = providers.ovh_base_url + "/auth/time";
  request.timeout = providers.time_request_limit;
  auto answer = co_await providers.client->stream(std::move(request));
  if (!answer) co_return base::fail("DNS_API_UNAVAILABLE", 503);
  KORVEL_CO_TRY_AWAIT(const JsonValue time,
                      co_await base::http::read_bounded_reply(*answer, ovh_time_reply_limit));
  // A negative, fractional or quoted number is refused, so the text returned consists of digits
  // only.
  if (!time.is_number_unsigned()) co_return base::fail("DNS_API_UNAVAILABLE", 503);
  co_return std::to_string(time.get<std::uint64_t>());
}

}  // namespace

DnsProviders built_in_dns_providers(std::shared_ptr<const base::http::Client> client) {
  return DnsProviders{std::move(client), std::string(built_in_cloudflare_api_url()),
                      std::string(built_in_ovh_api_url())};
}

// The order of the parts and the '+' after each of them are fixed by OVH's scheme. An empty body
// still adds its '+', so a GET at time 1700000000 hashes "secret+consumer+GET+url++1700000000".
std::string ovh_signature(std::string_view application_secret, std::string_view consumer_key,
                          std::string_view method, std::string_view url, std::string_view body,
                          std::string_view timestamp) {
  std::string input;
  for (const std::string_view part : {application_secret, consumer_key, method, url, body}) {
    input += part;
    input += '+';
  }
  input += timestamp;
  return "$1$" + base::crypto::sha1_hex(input);
}

// Accepts 1 to 64 ASCII letters and digits. The id becomes part of a request path, and the
// clean-up applies this same test to the stored id before using it.
bool is_dns_record_id(std::string_view id) {
  return !id.empty() && id.size() <= record_id_limit &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

asio::awaitable<base::Result<std::optional<JsonValue>>> dns_provider_call(
    const DnsProviders& providers, const DnsConfig& config, beast_http::verb method,
    std::string path, std::optional<JsonValue> body) {
  if (!providers.client) co_return base::fail("DNS_API_UNAVAILABLE", 503);
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto read = [&] { return read_dns_credentials(config); };
  KORVEL_CO_TRY_AWAIT(const Credentials credentials,
                      co_await base::run_blocking(base::blocking_pool(), std::move(read)));
  const bool ovh = is_ovh(config);
  base::http::ClientRequest request;
  request.method = method;
  // The URL has to be complete here, because the OVH signature below covers it.
  request.url = (ovh ? providers.ovh_base_url : providers.cloudflare_base_url) + path;
  // The limit covers the whole exchange, OVH's time request included.
  const auto started = std::chrono::steady_clock::now();
  // The body is serialised once, so the bytes that are signed are the bytes that are sent. It
  // stays empty when there is no body, and then no content type is set.
  std::string serialised;
  if (body) serialised = base::json::write_json_compact(*body);

  if (ovh) {
    KORVEL_CO_TRY_AWAIT(const std::string timestamp, co_await ovh_timestamp(providers));
    const std::string application_key =
        KORVEL_CO_TRY(check_dns_credential_length(credentials.application_key));
    const std::string application_secret =
        KORVEL_CO_TRY(check_dns_credential_length(credentials.application_secret));
    const std::string consumer_key =
        KORVEL_CO_TRY(check_dns_credential_length(credentials.consumer_key));
    const std::string signature =
        ovh_signature(application_secret, consumer_key, beast_http::to_string(method), request.url,
                      serialised, timestamp);
    request.headers.insert("X-Ovh-Application", application_key);
    request.headers.insert("X-Ovh-Consumer", consumer_key);
    request.headers.insert("X-Ovh-Timestamp", timestamp);
    request.headers.insert("X-Ovh-Signature", signature);
  } else {
    const std::string token = KORVEL_CO_TRY(check_dns_credential_length(credentials.token));
    request.headers.insert(beast_http::field::authorization, "Bearer " + token);
  }
  if (!serialised.empty()) {
    request.headers.insert(beast_http::field::content_type, "application/json");
    request.body = std::move(serialised);
  }

  const auto spent = std::chrono::steady_clock::now() - started;
  // What the time request used up is taken off the limit: with a limit of 10 s and 4 s spent, 6 s
  // remain for the call itself. Reading the credentials is not counted, as the clock starts after
  // it.
  if (spent >= providers.request_limit) co_return base::fail("DNS_API_UNAVAILABLE", 503);
  request.timeout = providers.request_limit - spent;
  // A header the client refuses (a line break in a credential) counts as not sent.
  auto answer = co_await providers.client->stream(std::move(request));
  if (!answer) co_return base::fail("DNS_API_UNAVAILABLE", 503);
  const unsigned status = answer->status();
  // For a GET or DELETE, 404 is the answer "absent" and not an error; the clean-up relies on this.
  // For a POST it ends as DNS_API_FAILED.
  if (status == 404 && (method == beast_http::verb::get || method == beast_http::verb::delete_))
    co_return std::nullopt;
  if (status >= 200 && status <= 299) {
    KORVEL_CO_TRY_AWAIT(JsonValue reply,
                        co_await base::http::read_bounded_reply(*answer, dns_reply_limit));
    // Cloudflare's reply carries its own verdict, so a 2xx status is not enough: "success" must be
    // the boolean true. A missing member or the string "true" fails.
    if (config.provider == "cloudflare") {
      const JsonValue* success = base::json::find_member(reply, "success");
      if (success == nullptr || !success->is_boolean() || !success->get<bool>())
        co_return base::fail("DNS_API_FAILED", 503);
    }
    co_return std::optional<JsonValue>(std::move(reply));
  }
  if (status == 401 || status == 403) co_return base::fail("DNS_ACCESS_DENIED", 503);
  co_return base::fail("DNS_API_FAILED", 503);
}

asio::awaitable<base::Result<void>> publish_dns_txt_record(
    const DnsProviders& providers, const std::filesystem::path& data_directory,
    const DnsConfig& config, std::string name, std::string value) {
  const bool ovh = is_ovh(config);
  std::string path;
  JsonValue body;
  if (ovh) {
    const std::string ending = "." + config.zone;
    if (name.size() < ending.size() || !name.ends_with(ending))
      co_return base::fail("INVALID_DNS_CONFIGURATION", 400);
    const std::string sub_domain = name.substr(0, name.size() - ending.size());
    // The quotes around the target are part of what is stored, and the clean-up compares against
    // the same quoted form.
    body = base::json::object_from_entries({{"fieldType", "TXT"},
                                            {"subDomain", sub_domain},
                                            {"target", "\"" + value + "\""},
                                            {"ttl", dns_txt_ttl}});
    path = "/domain/zone/" + config.zone + "/record";
  } else {
    auto load = [&] { return load_dns_credentials(config); };
    KORVEL_CO_TRY_AWAIT(const std::string zone_id,
                        co_await base::run_blocking(base::blocking_pool(), std::move(load)));
    body = base::json::object_from_entries(
        {{"type", "TXT"}, {"name", name}, {"content", value}, {"ttl", dns_txt_ttl}});
    path = "/zones/" + zone_id + "/dns_records";
  }

  KORVEL_CO_TRY_AWAIT(const std::optional<JsonValue> created,
                      co_await dns_provider_call(providers, config, beast_http::verb::post,
                                                 std::move(path), std::move(body)));
  // POST never answers "absent"; a creation answer is an object holding the id.
  std::string id;
  const JsonValue* holder = created ? &*created : nullptr;
  if (holder != nullptr && !ovh) holder = base::json::find_member(*holder, "result");
  // OVH gives the id as a number at the top level, so 12345 becomes "12345"; Cloudflare gives a
  // string inside "result". Any other shape leaves the id empty, which the check below refuses.
  const JsonValue* id_value =
      holder != nullptr && holder->is_object() ? base::json::find_member(*holder, "id") : nullptr;
  if (id_value != nullptr && ovh && id_value->is_number_unsigned())
    id = std::to_string(id_value->get<std::uint64_t>());
  else if (id_value != nullptr && !ovh && id_value->is_string())
    id = id_value->get<std::string>();
  if (!is_dns_record_id(id)) co_return base::fail("DNS_API_FAILED", 503);

  // The whole configuration is kept with the record, so the clean-up addresses the provider and
  // zone used here even if the settings change in between.
  const Record record{config, id, std::move(name), std::move(value)};
  auto write = [&] { return write_dns_pending(data_directory, record); };
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), std::move(write)));

  if (ovh) {
    std::string refresh = "/domain/zone/" + config.zone + "/refresh";
    KORVEL_CO_CHECK(co_await dns_provider_call(providers, config, beast_http::verb::post,
                                               std::move(refresh), std::nullopt));
  }
  co_return base::Result<void>{};
}

}  // namespace korvel::server::tls
