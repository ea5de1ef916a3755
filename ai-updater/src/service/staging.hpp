// Staging a release: the task that the stage command starts for a transaction written in
// the phase "downloading". It asks the maker's release service for the newest release of the
// transaction's channel, proves the signed manifest with the built-in release key, makes sure
// the installed version's package is cached (so a rollback can reinstall it), downloads the
// new package into the cache while it records the progress in the journal, proves it, and
// marks the transaction "ready", or "failed" with the code of the first failure.
//
// The release service is reached over HTTPS only, at one origin (the base URL), with the
// redirects followed here by an allow-list; certificates are checked against the built-in
// roots alone (a test build adds its test authority), never the system's store. A package
// is streamed: one chunk in memory, written to a temporary file in its cache folder, renamed
// to "package.deb" only once it is proved, and removed on every other path (also when the
// task is dropped at a network wait). A temporary left by a killed broker is removed before
// the next download into the same folder. Proving a package runs on the blocking pool, so
// the broker's thread stays free for `status`.
//
// The task keeps only the transaction id between its steps; everything else is in the journal
// or the cache. Run one at a time per state directory. Cancel it by cancelling the awaiting
// operation (it stops at its next network wait and records nothing more) or through the
// journal (`cancel_transaction`: it stops at its next progress record).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/base/json.hpp"
#include "korvel/updater/release.hpp"
#include "korvel/updater/service_settings.hpp"
#include "service/journal.hpp"

namespace korvel::updater {

struct StagingOptions {
  // The origin every request must go to: scheme "://" host, with ":" port only when not the
  // default one; no path and no trailing "/".
  std::string base_url = std::string(release_service_base_url());
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // Per request, from sending it until the last byte of its answer.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(300);
  // The bytes gathered before a package chunk is written and its progress recorded: each
  // record costs the journal lock, a write and two flushes.
  std::size_t chunk_bytes = 1 << 20;
};

// What the staging task uses.
struct StagingParts {
  Journal journal;
  StagingOptions options;
  // Where the package proofs run.
  boost::asio::thread_pool* blocking = nullptr;  // none: base::blocking_pool()
};

// The task's body: the outcome is the transaction's phase. Never fails itself.
boost::asio::awaitable<void> stage_release(StagingParts parts, std::string transaction_id);

// The steps, for the broker's other callers and the tests. Codes as listed in the source.
base::Result<std::shared_ptr<base::http::Client>> build_release_client(
    const StagingOptions& options);

struct FoundRelease {
  SignedRelease signed_release;
  Release release;
};

boost::asio::awaitable<base::Result<base::json::JsonValue>> fetch_release_json(
    const base::http::Client& client, const StagingOptions& options, std::string url);

boost::asio::awaitable<base::Result<FoundRelease>> fetch_signed_release(
    const base::http::Client& client, const StagingOptions& options, std::string version,
    std::string target);

// None when the channel offers nothing newer than `installed_version`.
boost::asio::awaitable<base::Result<std::optional<FoundRelease>>> find_channel_release(
    const base::http::Client& client, const StagingOptions& options, std::string channel,
    std::string target, std::string installed_version);

boost::asio::awaitable<base::Result<void>> download_package(const StagingParts& parts,
                                                            std::string transaction_id,
                                                            FoundRelease found);

// base URL "/downloads/ai-server/" channel "/" version "/" target.
std::string package_url(const StagingOptions& options, const Release& release);

}  // namespace korvel::updater
