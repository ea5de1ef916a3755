/*
 * Reads the DNS provider's credentials file and checks the values taken from it. Content that
 * cannot be used ends in the same DNS_CREDENTIALS_INVALID error, while a file that cannot be read
 * keeps the error of read_tls_file.
 */
#include "korvel/server/tls/dns_credentials.hpp"

#include <algorithm>

#include "korvel/server/tls/material.hpp"

namespace korvel::server::tls {

namespace {

constexpr std::size_t zone_id_length = 32;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

base::json::JsonResult<Credentials> parse_dns_credentials_json(std::string_view bytes) {
  return base::json::read_json_bytes<Credentials>(bytes);
}

base::Result<Credentials> read_dns_credentials(const DnsConfig& config) {
  const std::string text = KORVEL_TRY(read_tls_file(config.credentials_file));
  // The record reader would also take the members by position from an array.
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  // An empty or blank file gives npos, which has to be tested before it is used as an index.
  if (start == std::string::npos || text[start] != '{')
    return base::fail("DNS_CREDENTIALS_INVALID", 400);
  auto credentials = parse_dns_credentials_json(text);
  // The failure's position and kind stay here: nothing of the file leaves this function.
  if (!credentials) return base::fail("DNS_CREDENTIALS_INVALID", 400);
  return std::move(*credentials);
}

// The size counts bytes, and a value of exactly dns_credential_limit still passes.
base::Result<std::string> check_dns_credential_length(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > dns_credential_limit)
    return base::fail("DNS_CREDENTIALS_INVALID", 400);
  return *value;
}

base::Result<std::string> load_dns_credentials(const DnsConfig& config) {
  const Credentials credentials = KORVEL_TRY(read_dns_credentials(config));
  const std::optional<std::string>& zone_id = credentials.zone_id;
  // Callers put the zone id into a URL path; exactly 32 hex digits leave no room for a slash or a
  // dot.
  if (!zone_id || zone_id->size() != zone_id_length ||
      !std::all_of(zone_id->begin(), zone_id->end(), is_hex_digit))
    return base::fail("DNS_CREDENTIALS_INVALID", 400);
  return *zone_id;
}

}  // namespace korvel::server::tls
