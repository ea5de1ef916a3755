/*
 * Builds requests to the service, decides which addresses may be contacted, and turns answers into
 * bounded bodies and parsed JSON. An address goes through a check of its written text and then of
 * its parsed form, and the parsed form is what gets requested; redirect targets pass the same
 * check. Answers go through a status and size limit, then the JSON reader, then the envelope test.
 * Failures are mapped to a small set of error codes on the way, so the order of the status tests
 * decides which code a caller sees.
 */
#include "korvel/server/wevra/client.hpp"

#include <algorithm>
#include <array>

#include "korvel/base/http/bounded_reply.hpp"
#include "korvel/base/text_case.hpp"

namespace korvel::server::wevra {
namespace {

namespace bhttp = boost::beast::http;
using base::json::JsonValue;

constexpr std::chrono::seconds request_timeout{30};
// A longer listing is refused as a whole, not cut to this length.
constexpr std::size_t listing_items = 100;

base::Error invalid_url() {
  return {"INVALID_WEVRA_URL", 400};
}

base::Error invalid_redirect() {
  return {"WEVRA_REDIRECT_INVALID", 503};
}

// Space is excluded. Bytes from 0x80 up fail as well, whether char is signed (they are negative)
// or unsigned (they are above 0x7e).
bool visible_ascii_or_tab(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c > 0x20 && c < 0x7f); });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return base::ascii_lower(x) == base::ascii_lower(y);
         });
}

// The authority as written, between "https://" and the first "/", "?" or "#": it must be the
// base's host, with ":443" at most, so that no percent-encoded, dotless or numeric spelling
// of a host reaches the check of the parsed host by repair.
bool authority_is_base_host(std::string_view url, std::string_view host) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !ascii_iequal(url.substr(0, scheme.size()), scheme))
    return false;
  std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return ascii_iequal(authority, host) ||
         (authority.size() == host.size() + 4 && authority.ends_with(":443") &&
          ascii_iequal(authority.substr(0, host.size()), host));
}

}  // namespace

// Works on bytes, so one non-ASCII character becomes several escapes. A slash is 0x2f: its high
// half gives 2 and its low half 15, hence "%2F". Dots are kept, so a text of ".." comes out
// unchanged.
std::string encode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a negative value shifted by four would index before the digit
  // table.
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// No credential is set here. Callers that need one add the header themselves;
// fetch_service_document sends its request without it.
base::http::ClientRequest service_request(std::string url) {
  base::http::ClientRequest request;
  request.url = std::move(url);
  request.timeout = request_timeout;
  // Every request of a fetch goes to the same host: one kept connection serves them all.
  request.reuse_connection = true;
  return request;
}

base::Error invalid_wevra_catalog() {
  return {"INVALID_WEVRA_CATALOG", 503};
}

// Returns the parsed address, so that callers can send exactly what was checked and not the text
// they passed in.
base::Result<base::Url> check_service_url(std::string_view url, const Service& service,
                                          std::span<const std::string_view> paths) {
  if (!service.base || !service.base->host) return std::unexpected(invalid_url());
  // URL parsers commonly drop tabs and line breaks and read a backslash as a slash in https
  // addresses. Refusing these first keeps the written text and the parsed result from meaning
  // different things.
  for (const unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::unexpected(invalid_url());
  if (!authority_is_base_host(url, *service.base->host)) return std::unexpected(invalid_url());
  auto parsed = base::parse_url(url);
  if (!parsed || !parsed->username.empty() || !parsed->password.empty() || parsed->fragment ||
      parsed->scheme != "https" || parsed->host != service.base->host ||
      parsed->port_or_default() != std::uint16_t{443} || parsed->opaque_path)
    return std::unexpected(invalid_url());
  // The comparison is by plain text, so a prefix "/a" also admits "/ab"; a prefix meant as a
  // folder has to end in a slash. With an empty list, no address passes.
  if (std::ranges::none_of(
          paths, [&](std::string_view prefix) { return parsed->path.starts_with(prefix); }))
    return std::unexpected(invalid_url());
  return std::move(*parsed);
}

// Joins the parts with hyphens and checks the result as a whole: "basic" and "3" give "basic-3".
// An empty part is not refused by itself, since "a" and "" give "a-". The names "." and ".." are
// refused because they mean directories in a path.
base::Result<std::string> catalog_identifier(std::span<const std::string_view> parts) {
  std::string id;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) id += '-';
    id += parts[i];
  }
  const bool allowed = std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (id.empty() || id.size() > 128 || !allowed || id == "." || id == "..")
    return std::unexpected(invalid_wevra_catalog());
  return id;
}

// The view points into the service's own credential, which must stay unchanged while the view is
// in use.
base::Result<std::string_view> service_credential_header(const Service& service) {
  // The reader already refuses blank and non-visible credentials; an empty one is the same
  // missing credential.
  if (!service.credential || service.credential->empty())
    return base::fail("WEVRA_CREDENTIAL_MISSING", 503);
  return std::string_view(*service.credential);
}

boost::asio::awaitable<base::Result<std::string>> read_limited_body(
    base::http::ClientStream& answer, std::uint64_t cap) {
  // Refuses the status before reading the body, so redirects and 304 end here too unless the
  // caller has dealt with them.
  if (answer.status() < 200 || answer.status() > 299)
    co_return base::fail("WEVRA_UNAVAILABLE", 503);
  auto body = co_await base::http::read_bounded_body(answer, cap);
  // An oversized answer keeps its own code; other read failures count as the service being
  // unavailable.
  if (!body && body.error().code == base::http::kResponseTooLarge)
    co_return base::fail("WEVRA_RESPONSE_TOO_LARGE", 400);
  if (!body) co_return base::fail("WEVRA_UNAVAILABLE", 503);
  co_return std::move(*body);
}

base::Result<JsonValue> parse_service_json(std::string_view body) {
  base::json::ReadOptions options;
  options.max_depth = 128;
  auto value = base::json::read_json_bytes<JsonValue>(body, options);
  if (!value) return std::unexpected(invalid_wevra_catalog());
  return std::move(*value);
}

// The version must be the string "1.0"; a number is refused. The result points into the document
// and is not const, so callers can move the data out while the document lives. A data member that
// holds JSON null gives a pointer to that null, not a null pointer.
JsonValue* envelope_data(JsonValue& document) {
  if (!document.is_object()) return nullptr;
  const JsonValue* version = base::json::find_member(document, "schemaVersion");
  if (version == nullptr || !version->is_string() ||
      version->get_ref<const std::string&>() != "1.0")
    return nullptr;
  const auto found = document.find("data");
  return found == document.end() ? nullptr : &*found;
}

base::Result<std::vector<JsonValue>> parse_listing(std::string_view body) {
  JsonValue envelope = KORVEL_TRY(parse_service_json(body));
  JsonValue* found = envelope_data(envelope);
  if (found == nullptr || !found->is_array() || found->size() > listing_items)
    return std::unexpected(invalid_wevra_catalog());
  JsonValue& data = *found;
  std::vector<JsonValue> items;
  items.reserve(data.size());
  // Items are moved out of the envelope, which ends with this function.
  for (JsonValue& item : data)
    items.push_back(std::move(item));
  return items;
}

boost::asio::awaitable<base::Result<std::vector<JsonValue>>> fetch_catalog_listing(
    const Service& service, std::string_view kind, std::string_view platform) {
  const std::string_view credential = KORVEL_CO_TRY(service_credential_header(service));
  if (!service.base) co_return base::fail("CATALOG_UNAVAILABLE", 503);
  auto request =
      service_request("https://" + *service.base->host + "/api/local-ai/" + encode_component(kind) +
                      "?platform=" + encode_component(platform) + "&architecture=x86_64");
  request.headers.set("X-Server-AI", credential);
  auto answer = co_await service.client->stream(std::move(request));
  if (!answer) co_return base::fail("CATALOG_UNAVAILABLE", 503);
  // Must come before read_limited_body, which would report a refused credential as plain
  // unavailability.
  if (answer->status() == 401) co_return base::fail("WEVRA_AUTHENTICATION_FAILED", 503);
  KORVEL_CO_TRY_AWAIT(const std::string body, co_await read_limited_body(*answer, listing_cap));
  co_return parse_listing(body);
}

// With a limit of 2, up to three requests are sent: the first and two redirects. A redirect in
// answer to the third is an error, because the counter has then reached the limit.
boost::asio::awaitable<base::Result<base::http::ClientStream>> open_service_url(
    const Service& service, base::http::ClientRequest request, UrlRule rule) {
  base::Url url = KORVEL_CO_TRY(check_service_url(request.url, service, rule.paths));
  for (int followed = 0;; ++followed) {
    request.url = url.href();
    // Each request is sent from a copy: a redirect sends the same request again.
    auto answer = co_await service.client->stream(request);
    if (!answer) co_return base::fail("WEVRA_UNAVAILABLE", 503);
    const unsigned status = answer->status();
    // With a limit of 0, a redirect is handed back like any other answer. Otherwise each status
    // from 300 to 399 counts as a redirect, 304 included, and needs a location.
    if (rule.follow_redirects == 0 || status < 300 || status > 399) co_return std::move(*answer);
    const auto location = answer->headers().find(boost::beast::http::field::location);
    if (location == answer->headers().end()) co_return std::unexpected(invalid_redirect());
    const std::string_view target(location->value().data(), location->value().size());
    if (!visible_ascii_or_tab(target)) co_return std::unexpected(invalid_redirect());
    // A relative target is resolved against the address just requested, not against the first one
    // of the chain.
    auto next = base::parse_url(target, url);
    if (!next || followed == rule.follow_redirects) co_return std::unexpected(invalid_redirect());
    // A fragment is never sent; the rest of the target keeps the rule.
    next->fragment.reset();
    // The copied request carries its headers along, so each new address must pass the host and
    // path check before the next turn sends them.
    url = KORVEL_CO_TRY(check_service_url(next->href(), service, rule.paths));
  }
}

boost::asio::awaitable<base::Result<std::string>> fetch_service_document(const Service& service,
                                                                         std::string_view url,
                                                                         std::uint64_t cap) {
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  base::http::ClientRequest request = service_request(std::string(url));
  KORVEL_CO_TRY_AWAIT(auto answer, co_await open_service_url(service, std::move(request), {}));
  co_return co_await read_limited_body(answer, cap);
}

}  // namespace korvel::server::wevra
