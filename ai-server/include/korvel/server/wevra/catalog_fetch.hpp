// The server's only source of catalog data: the two listings of the maker's catalog service
// (fetched at once; the first failure ends the other), an engine offer per qualified engine
// entry, a model offer per available model entry, the catalog rules, the refresh of the
// `offer.json` of installed maker models, and the copy kept under the main lock. Any failure
// fails the whole fetch and leaves the kept copy as it was; nothing is skipped on error.
//
// `CatalogSource` holds the service and lets one fetch run at a time: callers that arrive
// while one runs share the next one, started when the running one ends, so each caller gets
// a catalog fetched after it asked and any number of callers cost at most two fetches at a
// time in memory. It is built at start-up and shared; every member may be used from any
// thread, the coroutines on the caller's executor.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/wevra/service.hpp"

namespace korvel::server::wevra {

// Both listings, every offer, the catalog rules; nothing is kept or written.
boost::asio::awaitable<base::Result<catalog::Catalog>> parse_engine_catalog(const Service& service);

// The installed "wevra-files" offer brought up to date with the catalog offer of its id and
// sha256: compatible engines (the catalog's, then installed ones it had), a maximum context
// it lacked, the qualification documents it lacked. None when nothing changes.
std::optional<catalog::Offer> refreshed_offer(const catalog::Offer& installed,
                                              const catalog::Catalog& catalog,
                                              std::span<const std::string> installed_engines);

// Rewrites the `offer.json` of every installed offer that `refreshed_offer` changes, each
// file written before the offer changes in memory, one after another under the records'
// change order; nothing while component storage is busy. Blocks: call on the blocking pool.
// The first write failure is answered (STORAGE_SPACE_EXHAUSTED 507, else
// STORAGE_UNAVAILABLE 500); offers written before it keep their new files.
base::Result<void> refresh_installed_offers(core_state::CoreLock& records,
                                            component_storage::StorageRecord& storage,
                                            const catalog::Catalog& catalog);

class CatalogSource {
 public:
  explicit CatalogSource(Service service) : service_(std::move(service)) {}
  CatalogSource(const CatalogSource&) = delete;
  CatalogSource& operator=(const CatalogSource&) = delete;

  const Service& service() const { return service_; }

  // A catalog fetched after the call began, its installed offers refreshed and the copy kept.
  boost::asio::awaitable<base::Result<catalog::Catalog>> fetch_catalog(
      core_state::CoreLock& records, component_storage::StorageRecord& storage);

 private:
  struct Round {
    bool done = false;
    base::Result<catalog::Catalog> result = base::fail("CATALOG_UNAVAILABLE", 503);
  };

  Service service_;
  base::AsyncMutex running_;
  std::mutex mutex_;
  std::shared_ptr<Round> next_;  // guarded by mutex_: the round not yet started
};

}  // namespace korvel::server::wevra
