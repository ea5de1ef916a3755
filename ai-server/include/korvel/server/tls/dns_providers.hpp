// The DNS provider clients of DNS-01: one request operation through which every Cloudflare
// (API v4, bearer token) and OVH (API 1.0, signed requests) call goes, and the publication of
// a challenge TXT record, which is written to `tls/dns-pending.json` as soon as the provider
// has accepted it.
//
// `DnsProviders` names the shared outbound client and the two base addresses (built in from
// the build's settings; tests point them at a stand-in). Every call reads the credentials file
// anew and holds no lock; calls may run at once on any executor. Credentials go into request
// headers and the OVH signature only: no error, log line or stored record carries them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::tls {

inline constexpr std::uint64_t dns_reply_limit = 65536;
inline constexpr std::uint64_t ovh_time_reply_limit = 128;
inline constexpr std::uint64_t dns_txt_ttl = 60;

struct DnsProviders {
  std::shared_ptr<const base::http::Client> client;
  std::string cloudflare_base_url;  // ends with "/client/v4"
  std::string ovh_base_url;         // ends with "/1.0"
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration time_request_limit = std::chrono::seconds(15);
};

// The base addresses this build talks to (KORVEL_CLOUDFLARE_API_URL, KORVEL_OVH_API_URL).
std::string_view built_in_cloudflare_api_url();
std::string_view built_in_ovh_api_url();

// The providers at the built-in addresses over `client`.
DnsProviders built_in_dns_providers(std::shared_ptr<const base::http::Client> client);

// "$1$" and the lower-case hexadecimal SHA-1 of the six texts joined by "+".
std::string ovh_signature(std::string_view application_secret, std::string_view consumer_key,
                          std::string_view method, std::string_view url, std::string_view body,
                          std::string_view timestamp);

// A provider record id as the server accepts and stores it: 1 to 64 ASCII letters and digits.
bool is_dns_record_id(std::string_view id);

// One provider request: `path` appended to the base address of `config.provider` ("ovh", else
// Cloudflare), `body` sent as compact JSON. The answer's JSON value for a 2xx status (for
// Cloudflare, "success" must be true), none for 404 to GET or DELETE. Errors: the credentials
// reader's, "DNS_CREDENTIALS_INVALID" 400, "DNS_API_UNAVAILABLE" 503 (not sent, no answer in
// time, a request that cannot be built, an OVH time answer that is not an unsigned integer),
// "DNS_ACCESS_DENIED" 503 (401, 403), "DNS_API_FAILED" 503 (any other status), and the
// bounded reader's "RESPONSE_TOO_LARGE", "NETWORK_FAILED", "INVALID_RESPONSE" (503).
boost::asio::awaitable<base::Result<std::optional<base::json::JsonValue>>> dns_provider_call(
    const DnsProviders& providers, const DnsConfig& config, boost::beast::http::verb method,
    std::string path, std::optional<base::json::JsonValue> body);

// Creates the TXT record `name` with `value` (TTL 60), records it as pending under
// `data_directory` and, for OVH, applies the zone. Errors: "INVALID_DNS_CONFIGURATION" 400
// (OVH: `name` outside the zone, nothing sent), those of dns_provider_call, "DNS_API_FAILED"
// 503 for a creation answer without a usable id (nothing recorded), the storage errors. A
// failed zone refresh leaves the record pending, so the clean-up still removes it.
boost::asio::awaitable<base::Result<void>> publish_dns_txt_record(
    const DnsProviders& providers, const std::filesystem::path& data_directory,
    const DnsConfig& config, std::string name, std::string value);

// Removes the record that `tls/dns-pending.json` names, with the provider, zone and
// credentials file it was created with: reads it back, deletes it only while it is still our
// TXT record, refreshes an OVH zone, then writes null. Nothing pending: success, nothing sent
// or written. Errors, the file left as it was: the storage errors and "STORAGE_CORRUPT" 503 of
// the reader, "DNS_CLEANUP_FAILED" 503 (a stored record that cannot be ours, a provider
// failure, a record changed at the provider: nothing deleted), the Cloudflare credentials'
// errors; a failed final write gives its storage error.
boost::asio::awaitable<base::Result<void>> cleanup_pending_dns_records(
    const DnsProviders& providers, const std::filesystem::path& data_directory);

}  // namespace korvel::server::tls
