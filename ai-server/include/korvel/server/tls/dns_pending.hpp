// `tls/dns-pending.json`: the DNS-01 TXT record that the server created at a DNS provider
// and has not removed yet, or the literal null when none is pending (at most one record).
// `Record` keeps the `DnsConfig` it was created with, so it is removed through the same
// provider (publishing and the clean-up: dns_providers.hpp). Plain values; the functions are
// pure and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/json.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::tls {

struct Record {
  DnsConfig config;
  std::string id;     // the provider's identifier of the created record
  std::string name;   // the record's name
  std::string value;  // the record's TXT text (for OVH without the quotes it stores)

  friend bool operator==(const Record&, const Record&) = default;
};

// The file's bytes: null (white space around it allowed) is no record. Written back with
// write_json_pretty of the same optional, which gives exactly "null" for none.
base::json::JsonResult<std::optional<Record>> parse_dns_pending_json(std::string_view bytes);

}  // namespace korvel::server::tls

template <>
struct korvel::base::json::Record<korvel::server::tls::Record> {
  using C = korvel::server::tls::Record;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("config", &C::config), required("id", &C::id),
                      required("name", &C::name), required("value", &C::value));
};
