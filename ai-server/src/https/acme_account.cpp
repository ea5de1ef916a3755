/*
 * Provides the ACME session that orders are placed with. A stored account is rebuilt from its key
 * and id; without one, a new key is registered and the account is written to the data directory.
 * The new session is handed out only after that write has succeeded. File access goes through the
 * blocking pool, so the coroutine's own thread does not wait for the disk.
 */
#include <utility>

#include "korvel/base/blocking.hpp"
#include "korvel/server/https/acme.hpp"
#include "korvel/server/tls/acme/directory.hpp"
#include "korvel/server/tls/record_files.hpp"

namespace korvel::server::https {

namespace asio = boost::asio;
namespace acme = tls::acme;

asio::awaitable<base::Result<acme::Session>> acme_load_or_create_account(
    const HttpsParts& parts, const std::optional<std::string>& email) {
  const auto http = parts.client;
  if (!http) co_return std::unexpected(acme::map_acme_error({acme::FailureKind::other, {}}));
  KORVEL_CO_TRY_AWAIT(auto stored, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return tls::read_acme_account(parts.data_directory);
                      }));

  if (stored) {
    auto key = acme::key_from_pkcs8_base64url(stored->key_pkcs8);
    // A stored key that cannot be read ends the attempt; it does not fall through to registering a
    // new account.
    if (!key) co_return std::unexpected(acme::map_acme_error({acme::FailureKind::account_key, {}}));
    tls::AcmeUrls urls;
    // A stored directory address wins over stored endpoint URLs, and its endpoints are fetched
    // anew each time. The stored URLs serve only records that have no directory.
    if (stored->directory) {
      KORVEL_CO_TRY_AWAIT_MAP(urls,
                              co_await acme::Session::fetch_directory(http, *stored->directory),
                              acme::map_acme_error);
    } else if (stored->urls) {
      urls = *stored->urls;
    } else {
      co_return std::unexpected(acme::map_acme_error({acme::FailureKind::missing_data, {}}));
    }
    co_return acme::Session(http, parts.clock, std::move(urls), std::move(*key), stored->id);
  }

  const std::string directory(acme::built_in_directory_url());
  KORVEL_CO_TRY_AWAIT_MAP(auto fetched, co_await acme::Session::fetch_directory(http, directory),
                          acme::map_acme_error);
  auto key = acme::make_p256_key();
  if (!key) co_return std::unexpected(acme::map_acme_error({acme::FailureKind::crypto, {}}));
  // The account id is still unknown here; new_account below returns it.
  acme::Session session(http, parts.clock, std::move(fetched), std::move(*key), std::nullopt);
  std::vector<std::string> contact;
  // The address is used only at registration: a changed email does not reach an account that is
  // already stored. Without one, the contact list stays empty.
  if (email) contact.push_back("mailto:" + *email);
  KORVEL_CO_TRY_AWAIT_MAP(const auto registered, co_await session.new_account(std::move(contact)),
                          acme::map_acme_error);

  auto key_text = session.account_key_pkcs8();
  if (!key_text) co_return std::unexpected(acme::map_acme_error({acme::FailureKind::crypto, {}}));
  // Only the directory is saved, with no endpoint URLs, so the next call takes the branch that
  // fetches them.
  tls::AcmeAccount account{registered, std::move(*key_text), directory, std::nullopt};
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), [&] {
    return tls::write_acme_account(parts.data_directory, account);
  }));
  co_return session;
}

}  // namespace korvel::server::https
