// `tls/acme-account.json`: the server's one ACME account, its address at the certificate
// authority and its private key, with either the directory's address or the directory's
// resource addresses. Read with read_json_bytes and written with write_json_pretty.
//
// `AcmeAccount::key_pkcs8` is a secret: no printing helper exists, and a refused document
// carries only a position. Plain values; any thread may read or write them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::server::tls {

struct AcmeMeta {
  std::map<std::string, std::string> profiles;  // profile name to its description

  friend bool operator==(const AcmeMeta&, const AcmeMeta&) = default;
};

// The resource addresses of an ACME directory.
struct AcmeUrls {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::optional<std::string> new_authz;
  std::optional<std::string> revoke_cert;
  std::optional<std::string> key_change;
  std::optional<std::string> renewal_info;
  AcmeMeta meta;

  friend bool operator==(const AcmeUrls&, const AcmeUrls&) = default;
};

struct AcmeAccount {
  std::string id;         // the account URL
  std::string key_pkcs8;  // PKCS#8 DER, base64url without padding: a secret
  std::optional<std::string> directory;
  std::optional<AcmeUrls> urls;  // left out of the file when absent

  friend bool operator==(const AcmeAccount&, const AcmeAccount&) = default;
};

}  // namespace korvel::server::tls

template <>
struct korvel::base::json::Record<korvel::server::tls::AcmeMeta> {
  using C = korvel::server::tls::AcmeMeta;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(defaulted("profiles", &C::profiles));
};

template <>
struct korvel::base::json::Record<korvel::server::tls::AcmeUrls> {
  using C = korvel::server::tls::AcmeUrls;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("newNonce", &C::new_nonce), required("newAccount", &C::new_account),
      required("newOrder", &C::new_order), optional_defaulted("newAuthz", &C::new_authz),
      optional_defaulted("revokeCert", &C::revoke_cert),
      optional_defaulted("keyChange", &C::key_change),
      optional_defaulted("renewalInfo", &C::renewal_info), defaulted("meta", &C::meta));
};

template <>
struct korvel::base::json::Record<korvel::server::tls::AcmeAccount> {
  using C = korvel::server::tls::AcmeAccount;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("id", &C::id), required("key_pkcs8", &C::key_pkcs8),
      optional("directory", &C::directory), optional("urls", &C::urls, omit_when_absent));
};
