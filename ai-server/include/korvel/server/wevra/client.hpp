// The common layer under every request to the maker's catalog service: the request forms
// (listings with the credential, documents without), the bounded reading of answers, the
// listing envelope, the rule that a URL taken from a service document (or a redirect) points
// back into the service, the rule for identifiers built from catalog data, and the codes of
// all of these. Nothing is retried and no answer is kept here; requests reuse the shared
// client's kept connections to the service.
//
// Codes (status in brackets):
//   "WEVRA_CREDENTIAL_MISSING" (503)     no credential; raised before any traffic
//   "CATALOG_UNAVAILABLE" (503)          a listing request got no answer head
//   "WEVRA_AUTHENTICATION_FAILED" (503)  a listing answered 401
//   "WEVRA_UNAVAILABLE" (503)            any other status outside 200..299, a broken body, a
//                                        document request that got no answer head
//   "WEVRA_RESPONSE_TOO_LARGE" (400)     more body bytes than the request's cap
//   "INVALID_WEVRA_CATALOG" (503)        a listing that is not JSON or breaks the envelope,
//                                        an identifier that breaks the rule
//   "INVALID_WEVRA_URL" (400)            a URL outside the service; nothing is sent
//   "WEVRA_REDIRECT_INVALID" (503)       a redirect being followed that names no usable
//                                        location, or one more than the rule allows
//
// Pure functions may run on any thread; the requests are coroutines on the caller's executor.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/url.hpp"
#include "korvel/server/wevra/service.hpp"

namespace korvel::server::wevra {

// Caps on answer bodies, in bytes.
inline constexpr std::uint64_t listing_cap = 8'388'608;
inline constexpr std::uint64_t manifest_cap = 8'388'608;
inline constexpr std::uint64_t signature_cap = 16'384;
inline constexpr std::uint64_t listed_document_cap = 1'048'576;

// Error{"INVALID_WEVRA_CATALOG", 503}.
base::Error invalid_wevra_catalog();

// The paths a URL named by a service document may take.
inline constexpr std::array<std::string_view, 4> document_paths{
    "/api/", "/downloads/ai-server/", "/local-ai/", "/local-ai-metadata/capability-sets/"};

// The URL a service document names, parsed, when it is https on the base address's host and
// port 443, has no user, password or fragment, and its path begins with one of `paths` once
// "." and ".." segments are resolved. Text that only a repairing parser would read (controls,
// spaces, backslashes, a host spelt otherwise than as the base's) is refused too. Callers send
// exactly the returned URL.
base::Result<base::Url> check_service_url(std::string_view url, const Service& service,
                                          std::span<const std::string_view> paths = document_paths);

// What `open_service_url` lets a request reach: URLs under `paths`, and up to
// `follow_redirects` redirects (none: a 3xx answer comes back as it is).
struct UrlRule {
  std::span<const std::string_view> paths = document_paths;
  int follow_redirects = 0;
};

// Sends `request` to its URL once `check_service_url` accepts it under the rule's paths, and
// gives the answer once its head has arrived. A redirect followed is the same request sent to
// its location (printable ASCII or tabs, resolved against the URL sent, its fragment dropped),
// which must keep the same rule. Fails with "INVALID_WEVRA_URL", "WEVRA_UNAVAILABLE" (no
// answer head) or "WEVRA_REDIRECT_INVALID".
boost::asio::awaitable<base::Result<base::http::ClientStream>> open_service_url(
    const Service& service, base::http::ClientRequest request, UrlRule rule);

// The parts joined with "-", when that is 1 to 128 letters, digits, ".", "_" and "-" and
// neither "." nor "..".
base::Result<std::string> catalog_identifier(std::span<const std::string_view> parts);

// `text` percent-encoded but for the unreserved characters, for a path segment or a query
// value.
std::string encode_component(std::string_view text);

// A GET of `url` with the service's deadline, over a kept connection when one is idle.
base::http::ClientRequest service_request(std::string url);

// The value of "X-Server-AI": the credential as configured.
base::Result<std::string_view> service_credential_header(const Service& service);

// The body of an answer whose head has arrived: refused unread when its status is outside
// 200..299, and once the bytes received would pass `cap` (the declared length is not read).
boost::asio::awaitable<base::Result<std::string>> read_limited_body(
    base::http::ClientStream& answer, std::uint64_t cap);

// The `data` member of a service answer's envelope {"schemaVersion": "1.0", "data": ...};
// none when `document` is not an object with that version text and a `data` member.
base::json::JsonValue* envelope_data(base::json::JsonValue& document);

// The items of a listing body {"schemaVersion": "1.0", "data": [at most 100 values]}; a
// repeated member name keeps its last value, nesting stops at 128 levels.
base::Result<std::vector<base::json::JsonValue>> parse_listing(std::string_view body);

// GET "{base}/api/local-ai/{kind}?platform={platform}&architecture=x86_64" with the
// credential, read within the listing cap; the listing's items.
boost::asio::awaitable<base::Result<std::vector<base::json::JsonValue>>> fetch_catalog_listing(
    const Service& service, std::string_view kind, std::string_view platform);

// GET of a URL named by a service document, without the credential, read within `cap`.
boost::asio::awaitable<base::Result<std::string>> fetch_service_document(const Service& service,
                                                                         std::string_view url,
                                                                         std::uint64_t cap);

// A JSON document of the service as the listing reader reads it (last value of a repeated
// name, 128 levels).
base::Result<base::json::JsonValue> parse_service_json(std::string_view body);

}  // namespace korvel::server::wevra
