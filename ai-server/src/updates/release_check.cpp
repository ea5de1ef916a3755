/*
 * Finds out whether the release service offers a version newer than the installed one. A check
 * picks a channel, fetches that channel's listing, then fetches the signed manifest for the listed
 * version and accepts the release only if manifest and listing agree. The answer is kept in a
 * cache shared by all callers, whose mutex is held for the whole check. Having nothing newer is a
 * normal answer with an empty list, while network, format and signature problems come back as
 * update errors.
 */
#include "korvel/server/updates/release_check.hpp"

#include <array>
#include <optional>
#include <string>

#include "korvel/base/http/bounded_reply.hpp"
#include "korvel/server/updates/updater_client.hpp"
#include "korvel/server/version.hpp"
#include "korvel/server/wevra/client.hpp"
#include "korvel/updater/release.hpp"

namespace korvel::server::updates {
namespace {

using base::json::JsonValue;

constexpr auto cache_lifetime = std::chrono::seconds(60);
constexpr auto request_timeout = std::chrono::seconds(300);
constexpr std::uint64_t document_limit = 65536;
// Both URLs built in offered_release start with one of these, the listing with the first and the
// manifest with the second, so a path changed there must be changed here too.
constexpr std::array<std::string_view, 2> release_paths{"/downloads/ai-server/",
                                                        "/distribution/ai-server/"};
// Five requests per document at most: the first and four redirects.
constexpr wevra::UrlRule release_rule{release_paths, 4};

std::unexpected<base::Error> failed(std::string_view code) {
  return std::unexpected(update_error(std::string(code)));
}

// The service's error in the release check's words.
base::Error release_fetch_error(const base::Error& error) {
  if (error.code == "WEVRA_UNAVAILABLE") return update_error("UPDATE_DOWNLOAD_FAILED");
  if (error.code == "WEVRA_REDIRECT_INVALID") return update_error("UPDATE_REDIRECT_INVALID");
  // Any code not named above ends here, so a new code from the service reads as a refused URL
  // until it gets its own line.
  return update_error("UPDATE_URL_REFUSED");
}

// One JSON document from the service, redirects followed within the release paths.
boost::asio::awaitable<base::Result<JsonValue>> fetch_release_document(
    const wevra::Service& service, std::string_view url) {
  if (!service.client) co_return failed("UPDATE_URL_REFUSED");
  base::http::ClientRequest request;
  request.url = std::string(url);
  request.timeout = request_timeout;
  KORVEL_CO_TRY_AWAIT_MAP(
      auto answer, co_await wevra::open_service_url(service, std::move(request), release_rule),
      release_fetch_error);
  const unsigned status = answer.status();
  // Kept apart from the other statuses because offered_release reads it, for the listing only, as
  // "no release on this channel". A 404 for the manifest stays an error.
  if (status == 404) co_return failed("UPDATE_RELEASE_UNAVAILABLE");
  if (status < 200 || status > 299) co_return failed("UPDATE_WEVRA_UNAVAILABLE");
  auto body = co_await base::http::read_bounded_body(answer, document_limit);
  // Tested before the general failure below, which would otherwise report an oversized document as
  // a failed download.
  if (!body && body.error().code == base::http::kResponseTooLarge)
    co_return failed("UPDATE_MANIFEST_TOO_LARGE");
  if (!body) co_return failed("UPDATE_DOWNLOAD_FAILED");
  auto value = base::json::read_json_bytes<JsonValue>(*body);
  if (!value) co_return failed("UPDATE_MANIFEST_INVALID");
  co_return std::move(*value);
}

// Builds the part of the answer that goes into the cache. "data" holds one release or none, so
// callers tell "nothing to offer" by an empty array, not by an error.
JsonValue answer_core(std::optional<JsonValue> release, std::string_view channel) {
  JsonValue core = JsonValue::object();
  core["data"] = JsonValue::array();
  if (release) core["data"].push_back(std::move(*release));
  core["installed_version"] = std::string(program_version());
  core["channel"] = std::string(channel);
  return core;
}

JsonValue release_to_value(const updater::Release& release, const JsonValue& notes,
                           std::string_view channel) {
  JsonValue value = JsonValue::object();
  value["id"] = release.version;
  value["version"] = release.version;
  value["notes"] = notes;
  value["size"] = release.size;
  value["target"] = release.target;
  value["channel"] = std::string(channel);
  return value;
}

// The listing's download entry for the target agrees with the manifest.
bool listing_agrees(const JsonValue& listing, const updater::Release& release) {
  const JsonValue* downloads = base::json::find_member(listing, "downloads");
  const JsonValue* entry = downloads && downloads->is_object()
                               ? base::json::find_member(*downloads, release_target)
                               : nullptr;
  if (entry == nullptr || !entry->is_object()) return false;
  const JsonValue* signature = base::json::find_member(*entry, "signature");
  const JsonValue* size = base::json::find_member(*entry, "size");
  if (signature == nullptr || !signature->is_string() ||
      signature->get_ref<const std::string&>() != release.signature || size == nullptr)
    return false;
  // A size that is not a non-negative integer gives no value here and counts as disagreement.
  const auto bytes = base::json::non_negative_integer(*size);
  return bytes && *bytes == release.size;
}

// Steps 4 to 12 of a check: the release offered on `channel`, if any.
boost::asio::awaitable<base::Result<std::optional<JsonValue>>> offered_release(
    const wevra::Service& service, std::string_view channel) {
  // The channel becomes part of the listing URL, so it is checked before any text is built from
  // it.
  KORVEL_CO_TRY_MAP(updater::validate_channel(channel), update_error);
  std::string base;
  if (service.base && service.base->host) {
    base = service.base->scheme + "://" + *service.base->host;
    if (service.base->port) base += ":" + std::to_string(*service.base->port);
  }
  const std::string listing_url = base + "/downloads/ai-server/" + std::string(channel) +
                                  "/latest.json?target=" + std::string(release_target);
  auto listing = co_await fetch_release_document(service, listing_url);
  if (!listing && listing.error().code == "UPDATE_RELEASE_UNAVAILABLE") co_return std::nullopt;
  if (!listing) co_return std::unexpected(listing.error());
  const JsonValue* version =
      listing->is_object() ? base::json::find_member(*listing, "version") : nullptr;
  if (version == nullptr || !version->is_string()) co_return failed("UPDATE_MANIFEST_INVALID");
  const std::string& version_text = version->get_ref<const std::string&>();
  const auto offered = updater::parse_release_version(version_text);
  const auto installed = updater::parse_release_version(program_version());
  if (!offered || !installed) co_return failed("UPDATE_VERSION_INVALID");
  // An equal version compares as 0 and is no offer, just like an older one. With 1.4.0 installed,
  // a listed 1.4.0 or 1.3.9 ends the check here, before the manifest is requested.
  if (updater::compare_release_versions(*offered, *installed) <= 0) co_return std::nullopt;

  // The version text has passed the version rules: no "/", "%", "?", "#" or white space.
  const std::string manifest_url = base + "/distribution/ai-server/releases/" + version_text + "/" +
                                   std::string(release_target) + ".json";
  KORVEL_CO_TRY_AWAIT(const JsonValue document,
                      co_await fetch_release_document(service, manifest_url));
  auto signed_release = base::json::read_json_value<updater::SignedRelease>(document);
  if (!signed_release) co_return failed("UPDATE_MANIFEST_INVALID");
  const auto key = KORVEL_CO_TRY_MAP(updater::load_release_key(), update_error);
  const updater::Release release = KORVEL_CO_TRY_MAP(
      updater::verify_manifest(*signed_release, key, release_target), update_error);
  // A valid signature proves only that the manifest is genuine, not that it belongs to the version
  // asked for. Without this test a signed manifest of another version found under this URL would
  // be offered.
  if (release.version != version_text) co_return failed("UPDATE_RELEASE_INVALID");
  if (!listing_agrees(*listing, release)) co_return failed("UPDATE_CATALOG_MISMATCH");
  const JsonValue* notes = base::json::find_member(*listing, "notes");
  // Version, size and target come from the verified manifest; the notes come from the listing and
  // are null when it has none.
  co_return release_to_value(release, notes ? *notes : JsonValue(), channel);
}

}  // namespace

std::string_view release_channel(bool update_prereleases) {
  if (update_prereleases) return "development";
  const auto installed = core::parse_semver(program_version());
  return installed && !installed->prerelease.empty() ? "development" : "stable";
}

boost::asio::awaitable<base::Result<JsonValue>> check_releases(UpdateParts& parts, bool refresh) {
  ReleaseCache& cache = parts.release_cache;
  // Held across the fetch, so callers arriving together wait for the first one and can then reuse
  // its answer instead of each asking the service.
  auto held = co_await cache.mutex.lock();
  const std::string channel(release_channel(parts.records.snapshot()->settings.update_prereleases));
  const auto now = parts.clock.monotonic_now();
  // An answer stored at second 100 is served up to second 159 and fetched again at 160. A stored
  // time ahead of the current reading also counts as fresh.
  if (!refresh && cache.answer &&
      (now - cache.stored_at < cache_lifetime || cache.stored_at > now)) {
    const JsonValue* cached = base::json::find_member(*cache.answer, "channel");
    // The settings may have changed since the answer was stored; one made for another channel is
    // not reused, however recent.
    if (cached && cached->is_string() && cached->get_ref<const std::string&>() == channel)
      co_return *cache.answer;
  }
  // A failure returns here before the cache is touched, so the earlier answer stays and errors are
  // not cached.
  KORVEL_CO_TRY_AWAIT(std::optional<JsonValue> release,
                      co_await offered_release(parts.service, channel));
  JsonValue core = answer_core(std::move(release), channel);
  cache.answer = core;
  // Read again rather than reusing the time from before the fetch, which may have taken long
  // enough to use up much of the lifetime.
  cache.stored_at = parts.clock.monotonic_now();
  co_return core;
}

}  // namespace korvel::server::updates
