// The release check: is a newer release offered on this server's channel, and is it the
// maker's signed release for this platform? It fetches the channel's latest-release listing
// from the maker's service, compares its version with this program's, fetches and proves the
// signed manifest with the built-in release key, cross-checks it with the listing, and gives
// the answer core {"data": [] or [release], "installed_version", "channel"}. Successful
// answers are kept for 60 seconds per channel; a failed check leaves the cache as it was.
//
// Requests go only to the service's own origin under "/downloads/ai-server/" and
// "/distribution/ai-server/", at most 5 per document (redirects followed within those
// rules), each within 300 seconds, bodies within 65536 bytes. Every failure is 503 with one of
// "UPDATE_URL_REFUSED", "UPDATE_DOWNLOAD_FAILED", "UPDATE_REDIRECT_INVALID",
// "UPDATE_RELEASE_UNAVAILABLE", "UPDATE_WEVRA_UNAVAILABLE", "UPDATE_MANIFEST_TOO_LARGE",
// "UPDATE_MANIFEST_INVALID", "UPDATE_VERSION_INVALID", "UPDATE_KEY_INVALID",
// "UPDATE_SIGNATURE_INVALID", "UPDATE_MANIFEST_SIGNATURE_INVALID", "UPDATE_RELEASE_INVALID",
// "UPDATE_CATALOG_MISMATCH".
//
// A coroutine on the caller's runtime; checks run one at a time behind the cache's lock.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/updates/update_parts.hpp"

namespace korvel::server::updates {

inline constexpr std::string_view release_target = "linux-x86_64-deb";

// "development" when pre-releases are asked for or this program is one, else "stable".
std::string_view release_channel(bool update_prereleases);

// The answer core; `refresh` bypasses the cache (an update about to start).
boost::asio::awaitable<base::Result<base::json::JsonValue>> check_releases(UpdateParts& parts,
                                                                           bool refresh);

}  // namespace korvel::server::updates
