// The record files of the HTTPS side in the data directory: `tls/state.json` (the
// `TlsState`), `tls/dns-pending.json` (the DNS-01 record to clean up, or null) and
// `tls/acme-account.json`. Block on the disk, take no lock; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/tls/acme_account.hpp"
#include "korvel/server/tls/dns_pending.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::tls {

inline constexpr std::string_view tls_state_file = "tls/state.json";
inline constexpr std::string_view dns_pending_file = "tls/dns-pending.json";
inline constexpr std::string_view acme_account_file = "tls/acme-account.json";
// The most of the state file that readers outside the server (the firewall command) take in:
// a state written from certificate, chain and key files of 1 MiB each is larger than 1 MiB.
inline constexpr std::size_t tls_state_file_limit = 4 * 1048576;

// Readers: none when the file does not exist; the DNS record also when it holds null.
base::Result<std::optional<TlsState>> read_tls_state(const std::filesystem::path& data_directory);
base::Result<std::optional<Record>> read_dns_pending(const std::filesystem::path& data_directory);
base::Result<std::optional<AcmeAccount>> read_acme_account(
    const std::filesystem::path& data_directory);

base::Result<void> write_tls_state(const std::filesystem::path& data_directory,
                                   const TlsState& state);
// No pending record is written as null.
base::Result<void> write_dns_pending(const std::filesystem::path& data_directory,
                                     const std::optional<Record>& record);
base::Result<void> write_acme_account(const std::filesystem::path& data_directory,
                                      const AcmeAccount& account);

}  // namespace korvel::server::tls
