/*
 * Removes the DNS TXT record noted as pending in the data directory. The note is loaded and
 * checked, the record is read back from its provider, and it is deleted only if it still matches;
 * an OVH zone is then refreshed. The note is cleared last, so a failure in an earlier step keeps
 * it and a later call can start again. A record the provider no longer has counts as deleted,
 * which is what lets such a repeat succeed.
 */
#include "korvel/base/blocking.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/tls/dns_credentials.hpp"
#include "korvel/server/tls/dns_providers.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/server/tls/validation.hpp"

namespace korvel::server::tls {

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using base::json::JsonValue;

bool text_member_is(const JsonValue& object, std::string_view key, std::string_view expected) {
  const JsonValue* member = base::json::find_member(object, key);
  return member != nullptr && member->is_string() &&
         member->get_ref<const std::string&>() == expected;
}

// Whether the provider's answer still describes the TXT record we created; anything else
// (changed by someone, another type, an odd answer) is left alone.
bool still_ours(const Record& record, const JsonValue& answer) {
  // OVH answers with the name split and the text quoted, just as publishing sent it: subDomain
  // "_acme-challenge" in zone "example.com" must rebuild "_acme-challenge.example.com", and the
  // target is compared with its quotes.
  if (record.config.provider == "ovh") {
    const JsonValue* sub_domain = base::json::find_member(answer, "subDomain");
    return answer.is_object() && text_member_is(answer, "fieldType", "TXT") &&
           sub_domain != nullptr && sub_domain->is_string() &&
           sub_domain->get_ref<const std::string&>() + "." + record.config.zone == record.name &&
           text_member_is(answer, "target", "\"" + record.value + "\"");
  }
  // Cloudflare wraps the record in "result" and gives the full name and the bare value.
  const JsonValue* result = base::json::find_member(answer, "result");
  return result != nullptr && result->is_object() && text_member_is(*result, "type", "TXT") &&
         text_member_is(*result, "name", record.name) &&
         text_member_is(*result, "content", record.value);
}

base::Result<void> cleanup_failed() {
  return base::fail("DNS_CLEANUP_FAILED", 503);
}

}  // namespace

asio::awaitable<base::Result<void>> cleanup_pending_dns_records(
    const DnsProviders& providers, const std::filesystem::path& data_directory) {
  auto read = [&] { return read_dns_pending(data_directory); };
  KORVEL_CO_TRY_AWAIT(const std::optional<Record> pending,
                      co_await base::run_blocking(base::blocking_pool(), std::move(read)));
  // Nothing pending is a success, so this can be called without knowing whether a record was
  // published.
  if (!pending) co_return base::Result<void>{};
  const Record& record = *pending;
  const DnsConfig& config = record.config;

  // Only what publishing could have written is sent anywhere: the id and zone go into paths.
  const bool ovh = config.provider == "ovh";
  // The provider name is checked too, since anything but "ovh" would take the Cloudflare branch
  // below.
  if ((!ovh && config.provider != "cloudflare") || !is_valid_domain_name(config.zone) ||
      !is_dns_record_id(record.id))
    co_return cleanup_failed();

  std::string path;
  if (ovh) {
    path = "/domain/zone/" + config.zone + "/record/" + record.id;
  } else {
    // Cloudflare paths use the zone id from the credentials file, not the zone name. An error from
    // loading it is passed on unchanged, unlike those of the provider calls.
    auto load = [&] { return load_dns_credentials(config); };
    KORVEL_CO_TRY_AWAIT(const std::string zone_id,
                        co_await base::run_blocking(base::blocking_pool(), std::move(load)));
    path = "/zones/" + zone_id + "/dns_records/" + record.id;
  }

  // The provider's own failure is not passed on: the clean-up failed, whatever the cause.
  std::string read_back_path = path;
  auto read_back = co_await dns_provider_call(providers, config, beast_http::verb::get,
                                              std::move(read_back_path), std::nullopt);
  if (!read_back) co_return cleanup_failed();
  // An empty answer means the record is already gone. The steps below still run: an earlier
  // attempt may have deleted it and then failed on the refresh or on clearing the note.
  if (*read_back && !still_ours(record, **read_back)) co_return cleanup_failed();

  auto deleted = co_await dns_provider_call(providers, config, beast_http::verb::delete_,
                                            std::move(path), std::nullopt);
  if (!deleted) co_return cleanup_failed();

  if (ovh) {
    std::string refresh = "/domain/zone/" + config.zone + "/refresh";
    auto refreshed = co_await dns_provider_call(providers, config, beast_http::verb::post,
                                                std::move(refresh), std::nullopt);
    if (!refreshed) co_return cleanup_failed();
  }

  auto clear = [&] { return write_dns_pending(data_directory, std::nullopt); };
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), std::move(clear)));
  co_return base::Result<void>{};
}

}  // namespace korvel::server::tls
