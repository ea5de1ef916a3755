// Our ACME client (RFC 8555, with renewal information of RFC 9773) over the shared outbound
// HTTP client: the directory, nonces (a rejected nonce is retried with a fresh one), requests
// signed with ES256 under the account key, the account, orders, authorizations, challenges,
// POST-as-GET, order polls that honour Retry-After, finalize, the certificate chain and the
// renewal window. Answers are read under byte limits: 64 KiB of JSON, 1 MiB of chain.
//
// A `Session` is one account bound to one directory. It is owned by one task and is not
// thread-safe; its coroutines may be dropped at any suspension point. The account key never
// leaves it except through `account_key_pkcs8` for the account file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/server/tls/acme/keys.hpp"
#include "korvel/server/tls/acme/problem.hpp"
#include "korvel/server/tls/acme_account.hpp"

namespace korvel::server::tls::acme {

inline constexpr std::uint64_t json_answer_limit = 65536;
inline constexpr std::uint64_t chain_answer_limit = 1048576;

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string status;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::optional<std::string> certificate;
  std::optional<Problem> error;
  // Wall-clock time named by the answer's Retry-After.
  std::optional<std::chrono::system_clock::time_point> retry_after;
};

// A suggested renewal window in Unix seconds (a start before 1970 is 0) and the seconds
// until the Retry-After time (0 when it has passed).
struct RenewalInfo {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t retry_after = 0;
};

// The wall-clock time of a Retry-After value (delay seconds or an HTTP-date); none when it is
// neither.
std::optional<std::chrono::system_clock::time_point> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

// Unix seconds of an RFC 3339 timestamp (fractions dropped, offsets applied); none when it is
// not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The RFC 9773 identifier of the first certificate of a PEM chain: base64url of the
// authority key identifier, ".", base64url of the serial's DER content bytes. None when there
// is no certificate or it has no authority key identifier.
std::optional<std::string> renewal_certificate_id(std::string_view chain_pem);

// Order polls: first wait 250 ms, doubling; give up once the next wait would end more than
// 30 s after the poll began.
struct PollPolicy {
  std::chrono::steady_clock::duration first = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
};

class Session {
 public:
  // The directory at `url`.
  static boost::asio::awaitable<AcmeResult<AcmeUrls>> fetch_directory(
      std::shared_ptr<base::http::Client> http, std::string url);

  // `account_url` is none until new_account registered the key.
  Session(std::shared_ptr<base::http::Client> http, const base::Clock& clock, AcmeUrls urls,
          Key key, std::optional<std::string> account_url);

  const AcmeUrls& urls() const { return urls_; }
  const std::optional<std::string>& account_url() const { return account_url_; }
  std::optional<std::string> account_key_pkcs8() const;

  // newAccount with the terms agreed and the contact list; gives the account URL.
  boost::asio::awaitable<AcmeResult<std::string>> new_account(std::vector<std::string> contact);
  // A new order for one DNS identifier.
  boost::asio::awaitable<AcmeResult<Order>> new_order(std::string domain);
  boost::asio::awaitable<AcmeResult<Order>> fetch_order(std::string url);
  boost::asio::awaitable<AcmeResult<Authorization>> authorization(std::string url);
  // "{token}.{thumbprint}".
  AcmeResult<std::string> key_authorization(std::string_view token) const;
  // Tells the authority the challenge is ready to be checked.
  boost::asio::awaitable<AcmeResult<void>> respond(std::string challenge_url);
  // Reads the order again, after a wait, until `settled` holds for its status.
  boost::asio::awaitable<AcmeResult<Order>> poll_order(Order order,
                                                       bool (*settled)(std::string_view status),
                                                       PollPolicy policy = {});
  boost::asio::awaitable<AcmeResult<Order>> finalize(Order order, std::string csr_der);
  // The PEM chain at the certificate URL (valid UTF-8 with at least one certificate).
  boost::asio::awaitable<AcmeResult<std::string>> certificate(std::string url);
  // Unsigned GET of "{renewalInfo}/{id}"; unsupported without a renewalInfo resource.
  boost::asio::awaitable<AcmeResult<RenewalInfo>> renewal_info(std::string certificate_id);

 private:
  struct Answer {
    unsigned status = 0;
    boost::beast::http::fields headers;
    std::string body;
  };
  boost::asio::awaitable<AcmeResult<std::string>> take_nonce();
  // A signed POST (POST-as-GET when `payload` is empty); error answers become problems.
  boost::asio::awaitable<AcmeResult<Answer>> post(std::string url, std::string payload,
                                                  std::uint64_t limit, bool with_jwk = false);
  void keep_nonce(const boost::beast::http::fields& headers);

  std::shared_ptr<base::http::Client> http_;
  const base::Clock& clock_;
  AcmeUrls urls_;
  Key key_;
  std::optional<std::string> account_url_;
  std::optional<std::string> nonce_;
};

}  // namespace korvel::server::tls::acme
