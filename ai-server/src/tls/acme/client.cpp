/*
 * Speaks the client side of ACME: signed requests to a certificate authority for accounts, orders,
 * challenges, certificates and renewal hints. fetch_directory comes first, since a Session is
 * built from the URLs it returns. Signed calls go through post, which takes a nonce, signs with
 * the account key, and keeps the nonce from the answer for the next request. The usual path is
 * new_account, new_order, authorization, respond, finalize, poll_order and certificate. Transport
 * errors, problem documents and malformed answers all come back as a Failure with a kind.
 */
#include "korvel/server/tls/acme/client.hpp"

#include <ctime>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/http/bounded_reply.hpp"
#include "korvel/base/utf8.hpp"

namespace korvel::server::tls::acme {
namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using base::json::JsonValue;

// A fresh nonce fixes a rejected one; an authority that keeps refusing is not retried forever.
constexpr int nonce_attempts = 16;
// The problem type that post answers with a retry; other problems go straight back to the caller.
constexpr std::string_view bad_nonce = "urn:ietf:params:acme:error:badNonce";

// Sorts transport errors into the kinds callers can tell apart; a code not listed here becomes a
// plain transport failure.
Failure transport_failure(const base::Error& error) {
  if (error.code == "INVALID_URL") return Failure{FailureKind::invalid_url, std::nullopt};
  if (error.code == "INVALID_REQUEST") return Failure{FailureKind::request_build, std::nullopt};
  // An answer past its byte limit is not the JSON we expect.
  if (error.code == base::http::kResponseTooLarge) return Failure{FailureKind::json, std::nullopt};
  return Failure{FailureKind::transport, std::nullopt};
}

// One request and its whole answer, the body read within `limit`.
asio::awaitable<base::Result<base::http::ClientResponse>> exchange(
    const base::http::Client& http, base::http::ClientRequest request, std::uint64_t limit) {
  KORVEL_CO_TRY_AWAIT(auto answer, co_await http.stream(std::move(request)));
  // Status and headers are copied out before the body is read from the same answer.
  base::http::ClientResponse response{answer.status(), answer.headers(), {}};
  KORVEL_CO_TRY_AWAIT(response.body, co_await base::http::read_bounded_body(answer, limit));
  co_return response;
}

// An absent header gives an empty string, so callers treat an empty value and a missing one alike.
std::string header(const http::fields& headers, std::string_view name) {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : std::string(found->value());
}

// Builds a failure even when the body is no problem document: the problem is then empty apart from
// the HTTP status. A status stated in the body wins over the HTTP one.
Failure problem_failure(unsigned status, std::string_view body) {
  Problem problem = parse_problem(body).value_or(Problem{});
  if (!problem.status && status <= 0xffff) problem.status = static_cast<std::uint16_t>(status);
  return Failure{FailureKind::problem, std::move(problem)};
}

AcmeResult<JsonValue> json_object(std::string_view body) {
  auto parsed = base::json::read_json_bytes<JsonValue>(body);
  if (!parsed || !parsed->is_object()) return acme_fail(FailureKind::json);
  return std::move(*parsed);
}

// A member of another type counts as missing, so callers need a single check.
std::optional<std::string> text(const JsonValue& object, std::string_view key) {
  const auto* member = base::json::find_member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The URL is passed in because it is not read from the object: it comes from the Location header
// or from the URL that was asked. Status, finalize and authorizations are required; certificate
// and error may be absent.
AcmeResult<Order> order_from(const JsonValue& object, std::string url) {
  Order order;
  order.url = std::move(url);
  auto status = text(object, "status");
  auto finalize = text(object, "finalize");
  const auto* authorizations = base::json::find_member(object, "authorizations");
  if (!status || !finalize || authorizations == nullptr || !authorizations->is_array())
    return acme_fail(FailureKind::json);
  order.status = std::move(*status);
  order.finalize = std::move(*finalize);
  for (const auto& entry : *authorizations) {
    if (!entry.is_string()) return acme_fail(FailureKind::json);
    order.authorizations.push_back(entry.get<std::string>());
  }
  order.certificate = text(object, "certificate");
  if (const auto* error = base::json::find_member(object, "error"))
    order.error = problem_from_value(*error);
  return order;
}

bool all_digits(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> small_number(std::string_view digits) {
  // Twelve digits is at most 999999999999, so the loop below cannot overflow 64 bits. Signs,
  // blanks and empty text fail the digit test.
  if (!all_digits(digits) || digits.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits)
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

// Accepts both forms of the header: a count of seconds, taken relative to `now`, or an absolute
// HTTP date. Text in neither form gives none.
std::optional<std::chrono::system_clock::time_point> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  if (const auto seconds = small_number(value))
    return now + std::chrono::seconds(static_cast<std::int64_t>(*seconds));
  // IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm parts{};
  const std::string copy(value);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // strptime stops at the end of the pattern, so text left over must be rejected here.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift the result.
  const std::time_t at = timegm(&parts);
  return std::chrono::system_clock::from_time_t(at);
}

// Returns seconds since the epoch in UTC. The fields sit at fixed positions, so separators are
// checked first and the numbers are then cut out by offset.
std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const auto year = small_number(t.substr(0, 4));
  const auto month = small_number(t.substr(5, 2));
  const auto day = small_number(t.substr(8, 2));
  const auto hour = small_number(t.substr(11, 2));
  const auto minute = small_number(t.substr(14, 2));
  const auto second = small_number(t.substr(17, 2));
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::string_view rest = t.substr(19);
  // The fraction must have at least one digit and is then dropped, so the result is cut to whole
  // seconds.
  if (!rest.empty() && rest.front() == '.') {
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
      ++digits;
    if (digits == 1) return std::nullopt;
    rest.remove_prefix(digits);
  }
  std::int64_t offset = 0;
  // Z means UTC, so the offset stays zero and there is nothing to do.
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto oh = small_number(rest.substr(1, 2));
    const auto om = small_number(rest.substr(4, 2));
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is how far local time runs ahead of UTC and is subtracted at the end:
    // 01:30:00+01:00 gives 3600 here and ends up as 00:30:00 UTC.
    offset = static_cast<std::int64_t>(*oh * 3600 + *om * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = static_cast<int>(*year) - 1900;
  parts.tm_mon = static_cast<int>(*month) - 1;
  parts.tm_mday = static_cast<int>(*day);
  parts.tm_hour = static_cast<int>(*hour);
  parts.tm_min = static_cast<int>(*minute);
  parts.tm_sec = static_cast<int>(*second);
  return static_cast<std::int64_t>(timegm(&parts)) - offset;
}

// Builds the identifier that renewal_info appends to its URL: the authority key identifier and the
// serial number, each in base64url, joined by a dot. The first certificate in the chain is used,
// so the leaf must come first. None when it cannot be parsed or lacks a key identifier.
std::optional<std::string> renewal_certificate_id(std::string_view chain_pem) {
  // The BIO reads the caller's memory in place, so `chain_pem` must stay alive until parsing is
  // done.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Clears what a failed parse leaves in the thread's OpenSSL error queue, so later calls do not
  // pick it up.
  ERR_clear_error();
  if (!leaf) return std::nullopt;
  const ASN1_OCTET_STRING* key_id = X509_get0_authority_key_id(leaf.get());
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.get());
  if (key_id == nullptr || serial == nullptr || ASN1_STRING_length(key_id) <= 0)
    return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(serial, &der);
  // The shortest usable encoding is a tag, a length and one content octet. OPENSSL_free accepts
  // the null pointer that a failed encoding leaves.
  if (length < 3) {
    OPENSSL_free(der);
    return std::nullopt;
  }
  // Skip the tag and the length octets: what remains is the integer's content.
  std::size_t header_size = 2;
  // In DER's long form the low seven bits tell how many length octets follow: 0x81 means one more,
  // so the header takes 3 bytes.
  if (der[1] & 0x80) header_size += der[1] & 0x7f;
  std::string content;
  if (header_size < static_cast<std::size_t>(length))
    content.assign(reinterpret_cast<const char*>(der) + header_size, length - header_size);
  OPENSSL_free(der);
  if (content.empty()) return std::nullopt;
  const std::string aki(reinterpret_cast<const char*>(ASN1_STRING_get0_data(key_id)),
                        ASN1_STRING_length(key_id));
  auto b64 = [](const std::string& raw) {
    return base::crypto::base64url_encode(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(raw.data()), raw.size()));
  };
  return b64(aki) + "." + b64(content);
}

// Sent unsigned, since neither a nonce nor an account is known yet. A body that does not fit
// AcmeUrls is reported as missing data.
asio::awaitable<AcmeResult<AcmeUrls>> Session::fetch_directory(
    std::shared_ptr<base::http::Client> http, std::string url) {
  base::http::ClientRequest request;
  request.url = std::move(url);
  KORVEL_CO_TRY_AWAIT_MAP(auto answered,
                          co_await exchange(*http, std::move(request), json_answer_limit),
                          transport_failure);
  if (answered.status >= 300)
    co_return std::unexpected(problem_failure(answered.status, answered.body));
  auto urls = base::json::read_json_bytes<AcmeUrls>(answered.body);
  if (!urls) co_return acme_fail(FailureKind::missing_data);
  co_return std::move(*urls);
}

// Without an account URL, post identifies the key by its full JWK until new_account has stored
// one.
Session::Session(std::shared_ptr<base::http::Client> http, const base::Clock& clock, AcmeUrls urls,
                 Key key, std::optional<std::string> account_url)
    : http_(std::move(http)),
      clock_(clock),
      urls_(std::move(urls)),
      key_(std::move(key)),
      account_url_(std::move(account_url)) {}

std::optional<std::string> Session::account_key_pkcs8() const {
  return key_to_pkcs8_base64url(key_);
}

// An answer without the header leaves the stored nonce as it is.
void Session::keep_nonce(const http::fields& headers) {
  std::string nonce = header(headers, "Replay-Nonce");
  if (!nonce.empty()) nonce_ = std::move(nonce);
}

// Hands out the stored nonce, or asks the authority for one when none is stored. A nonce is good
// for one request, so it leaves the session as it is returned.
asio::awaitable<AcmeResult<std::string>> Session::take_nonce() {
  if (nonce_) {
    std::string nonce = std::move(*nonce_);
    // Moving the string out does not empty the optional, so without the reset the next call would
    // return a moved-from value.
    nonce_.reset();
    co_return nonce;
  }
  base::http::ClientRequest request;
  request.method = http::verb::head;
  request.url = urls_.new_nonce;
  KORVEL_CO_TRY_AWAIT_MAP(auto answered,
                          co_await exchange(*http_, std::move(request), json_answer_limit),
                          transport_failure);
  std::string nonce = header(answered.headers, "Replay-Nonce");
  if (answered.status >= 300 || nonce.empty()) co_return acme_fail(FailureKind::missing_data);
  co_return nonce;
}

// Signs and sends one request, and returns its answer when the status is below 300. An empty
// payload makes it a signed read, which is how ACME fetches resources. Just a rejected nonce is
// tried again; transport errors and other problems end the call.
asio::awaitable<AcmeResult<Session::Answer>> Session::post(std::string url, std::string payload,
                                                           std::uint64_t limit, bool with_jwk) {
  for (int attempt = 1;; ++attempt) {
    // Taken inside the loop because the nonce is part of the signed header: a retry needs a new
    // nonce and therefore a new signature.
    KORVEL_CO_TRY_AWAIT(const std::string nonce, co_await take_nonce());
    JsonValue header_value = base::json::object_from_entries({{"alg", "ES256"}});
    // The authority cannot look up a key it has not registered, so account creation carries the
    // public key itself. Later requests name the account by its URL.
    if (with_jwk || !account_url_) {
      const auto jwk = p256_jwk(key_);
      if (!jwk) co_return acme_fail(FailureKind::crypto);
      // p256_jwk returns JSON text; it is parsed back so that it nests as an object and not as a
      // quoted string.
      header_value["jwk"] = *base::json::read_json_bytes<JsonValue>(*jwk);
    } else {
      header_value["kid"] = *account_url_;
    }
    header_value["nonce"] = nonce;
    // The signed URL must match the one requested, so both come from the same variable, which is
    // copied to survive a retry.
    header_value["url"] = url;
    const auto jws = make_jws(key_, base::json::write_json_compact(header_value), payload);
    if (!jws) co_return acme_fail(FailureKind::crypto);

    base::http::ClientRequest request;
    request.method = http::verb::post;
    request.url = url;
    request.headers.set(http::field::content_type, "application/jose+json");
    request.body = *jws;
    KORVEL_CO_TRY_AWAIT_MAP(auto answered, co_await exchange(*http_, std::move(request), limit),
                            transport_failure);
    // Done before the status is looked at, because an error answer also brings a nonce, and the
    // retry after a rejected one uses it.
    keep_nonce(answered.headers);
    if (answered.status < 300)
      co_return Answer{answered.status, std::move(answered.headers), std::move(answered.body)};
    Failure failure = problem_failure(answered.status, answered.body);
    // The sixteenth rejection fails this test and is returned to the caller.
    if (failure.problem && failure.problem->type == bad_nonce && attempt < nonce_attempts) continue;
    co_return std::unexpected(std::move(failure));
  }
}

// Registers the account key and remembers the account URL, after which post signs with that URL
// instead of the JWK. The request states agreement to the terms of service, so the caller must
// have obtained it. An empty contact list is sent as an empty array.
asio::awaitable<AcmeResult<std::string>> Session::new_account(std::vector<std::string> contact) {
  JsonValue payload = base::json::object_from_entries(
      {{"termsOfServiceAgreed", true}, {"contact", JsonValue::array()}});
  for (auto& entry : contact)
    payload["contact"].push_back(std::move(entry));
  std::string url = urls_.new_account;
  // The final argument forces the JWK even when an account URL is already set.
  KORVEL_CO_TRY_AWAIT(Answer answered,
                      co_await post(std::move(url), base::json::write_json_compact(payload),
                                    json_answer_limit, true));
  std::string location = header(answered.headers, "Location");
  if (location.empty()) co_return acme_fail(FailureKind::missing_data);
  account_url_ = location;
  co_return location;
}

// Orders a certificate for a single DNS name. The order's own URL arrives in the Location header
// and not in the body, so an answer without it is useless for polling and fails.
asio::awaitable<AcmeResult<Order>> Session::new_order(std::string domain) {
  JsonValue identifier = base::json::object_from_entries({{"type", "dns"}, {"value", domain}});
  JsonValue payload = base::json::object_from_entries({{"identifiers", JsonValue::array()}});
  payload["identifiers"].push_back(std::move(identifier));
  std::string url = urls_.new_order;
  KORVEL_CO_TRY_AWAIT(
      Answer answered,
      co_await post(std::move(url), base::json::write_json_compact(payload), json_answer_limit));
  std::string location = header(answered.headers, "Location");
  if (location.empty()) co_return acme_fail(FailureKind::missing_data);
  const JsonValue object = KORVEL_CO_TRY(json_object(answered.body));
  co_return order_from(object, std::move(location));
}

asio::awaitable<AcmeResult<Order>> Session::fetch_order(std::string url) {
  // post consumes its URL, while the original is still needed for the Order below.
  std::string target = url;
  KORVEL_CO_TRY_AWAIT(Answer answered,
                      co_await post(std::move(target), std::string(), json_answer_limit));
  const JsonValue object = KORVEL_CO_TRY(json_object(answered.body));
  auto order = order_from(object, std::move(url));
  if (!order) co_return order;
  const std::string retry = header(answered.headers, "Retry-After");
  // An unreadable value gives none, and poll_order then falls back to its own waiting time.
  if (!retry.empty()) order->retry_after = parse_retry_after(retry, clock_.wall_now());
  co_return order;
}

asio::awaitable<AcmeResult<Authorization>> Session::authorization(std::string url) {
  KORVEL_CO_TRY_AWAIT(Answer answered,
                      co_await post(std::move(url), std::string(), json_answer_limit));
  const JsonValue object = KORVEL_CO_TRY(json_object(answered.body));
  Authorization result;
  auto status = text(object, "status");
  const auto* challenges = base::json::find_member(object, "challenges");
  if (!status || challenges == nullptr || !challenges->is_array())
    co_return acme_fail(FailureKind::json);
  result.status = std::move(*status);
  for (const auto& entry : *challenges) {
    if (!entry.is_object()) co_return acme_fail(FailureKind::json);
    Challenge challenge;
    // Missing fields become empty strings, so a challenge of an unfamiliar shape does not spoil
    // the others in the list.
    challenge.type = text(entry, "type").value_or("");
    challenge.url = text(entry, "url").value_or("");
    challenge.token = text(entry, "token").value_or("");
    challenge.status = text(entry, "status").value_or("");
    if (const auto* error = base::json::find_member(entry, "error"))
      challenge.error = problem_from_value(*error);
    result.challenges.push_back(std::move(challenge));
  }
  co_return result;
}

// The text that proves control of the account key for a challenge: the token, a dot and the key's
// thumbprint.
AcmeResult<std::string> Session::key_authorization(std::string_view token) const {
  const auto thumbprint = p256_thumbprint(key_);
  if (!thumbprint) return acme_fail(FailureKind::crypto);
  return std::string(token) + "." + *thumbprint;
}

asio::awaitable<AcmeResult<void>> Session::respond(std::string challenge_url) {
  // The empty object tells the authority to start validating. An empty payload would just read the
  // challenge.
  KORVEL_CO_CHECK(co_await post(std::move(challenge_url), "{}", json_answer_limit));
  co_return AcmeResult<void>();
}

// Fetches the order until `settled` accepts its status, the time limit would be passed, or a fetch
// fails. It waits before the first fetch and does not test the order handed in, so callers check
// that status themselves.
asio::awaitable<AcmeResult<Order>> Session::poll_order(Order order,
                                                       bool (*settled)(std::string_view status),
                                                       PollPolicy policy) {
  // Limits and sleeps use the monotonic clock, so a change of the wall clock does not stretch or
  // cut them.
  const auto began = clock_.monotonic_now();
  auto wait = policy.first;
  for (;;) {
    auto next = clock_.monotonic_now() + wait;
    // A Retry-After replaces the own waiting time. It is a wall clock time, so its distance from
    // now is moved onto the monotonic clock; one already past gives zero and an immediate fetch.
    if (order.retry_after) {
      const auto ahead = *order.retry_after - clock_.wall_now();
      next = clock_.monotonic_now() +
             std::max(std::chrono::steady_clock::duration::zero(),
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead));
    }
    // Tested before sleeping, so the call fails at once instead of waiting past the limit.
    // Ignoring request time, a first wait of 2 s and a limit of 10 s give fetches at 2 s and 6 s;
    // the next would fall at 14 s and times out.
    if (next > began + policy.limit) co_return acme_fail(FailureKind::poll_timeout);
    co_await clock_.sleep_until(next);
    wait *= 2;
    std::string url = order.url;
    auto fetched = co_await fetch_order(std::move(url));
    if (!fetched) co_return fetched;
    // Replaces the whole order, so an old Retry-After is not applied a second time.
    order = std::move(*fetched);
    if (settled(order.status)) co_return order;
  }
}

// Sends the signing request in base64url DER. The answer is the order again, often still
// processing, so its Retry-After is kept for poll_order to honour.
asio::awaitable<AcmeResult<Order>> Session::finalize(Order order, std::string csr_der) {
  const std::string csr = base::crypto::base64url_encode(std::span<const std::byte>(
      reinterpret_cast<const std::byte*>(csr_der.data()), csr_der.size()));
  JsonValue payload = base::json::object_from_entries({{"csr", csr}});
  std::string url = order.finalize;
  KORVEL_CO_TRY_AWAIT(
      Answer answered,
      co_await post(std::move(url), base::json::write_json_compact(payload), json_answer_limit));
  const JsonValue object = KORVEL_CO_TRY(json_object(answered.body));
  // The answer describes the same order, so its URL carries over from the one passed in.
  auto finalized = order_from(object, order.url);
  if (!finalized) co_return finalized;
  const std::string retry = header(answered.headers, "Retry-After");
  if (!retry.empty()) finalized->retry_after = parse_retry_after(retry, clock_.wall_now());
  co_return finalized;
}

asio::awaitable<AcmeResult<std::string>> Session::certificate(std::string url) {
  KORVEL_CO_TRY_AWAIT(Answer answered,
                      co_await post(std::move(url), std::string(), chain_answer_limit));
  // A cheap check that the body is PEM text; the certificates themselves are not parsed here.
  if (!base::is_valid_utf8(answered.body) ||
      answered.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    co_return acme_fail(FailureKind::missing_data);
  co_return std::move(answered.body);
}

// Asks when the certificate named by renewal_certificate_id should be renewed. The request is
// unsigned and uses no nonce. It is unsupported when the directory lists no such URL.
asio::awaitable<AcmeResult<RenewalInfo>> Session::renewal_info(std::string certificate_id) {
  if (!urls_.renewal_info) co_return acme_fail(FailureKind::unsupported);
  base::http::ClientRequest request;
  request.url = *urls_.renewal_info + "/" + certificate_id;
  KORVEL_CO_TRY_AWAIT_MAP(auto answered,
                          co_await exchange(*http_, std::move(request), json_answer_limit),
                          transport_failure);
  if (answered.status >= 300)
    co_return std::unexpected(problem_failure(answered.status, answered.body));
  const std::string retry = header(answered.headers, "Retry-After");
  // One reading of the clock serves both the parsing and the subtraction below, so a header of
  // 3600 comes back as exactly 3600 seconds.
  const auto now = clock_.wall_now();
  const auto retry_at = retry.empty() ? std::nullopt : parse_retry_after(retry, now);
  // Retry-After is mandatory here: without it the caller would not know when to ask again.
  if (!retry_at) co_return acme_fail(FailureKind::missing_data);
  const JsonValue object = KORVEL_CO_TRY(json_object(answered.body));
  const auto* window = base::json::find_member(object, "suggestedWindow");
  if (window == nullptr || !window->is_object()) co_return acme_fail(FailureKind::json);
  const auto start_text = text(*window, "start");
  const auto end_text = text(*window, "end");
  const auto start = start_text ? parse_rfc3339(*start_text) : std::nullopt;
  const auto end = end_text ? parse_rfc3339(*end_text) : std::nullopt;
  if (!start || !end) co_return acme_fail(FailureKind::json);
  RenewalInfo info;
  // The result is unsigned, so times before 1970 become zero instead of wrapping to huge values.
  info.start = *start < 0 ? 0 : static_cast<std::uint64_t>(*start);
  info.end = *end < 0 ? 0 : static_cast<std::uint64_t>(*end);
  const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*retry_at - now).count();
  info.retry_after = ahead > 0 ? static_cast<std::uint64_t>(ahead) : 0;
  co_return info;
}

}  // namespace korvel::server::tls::acme
