/*
 * Builds the catalog from the service's two listings and brings the installed offers and the
 * shared state in line with it. The listings are fetched side by side, but engines are turned into
 * offers before models, because each model offer takes the list of engine ids. Callers that ask at
 * the same time share one fetch through a round object: the mutex guards which round is open to
 * join, and the awaited lock lets one round run at a time. State is replaced after the refresh of
 * installed offers has succeeded.
 */
#include "korvel/server/wevra/catalog_fetch.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/component_storage/installed_components.hpp"
#include "korvel/server/wevra/client.hpp"
#include "korvel/server/wevra/offers.hpp"

namespace korvel::server::wevra {
namespace {

using base::json::JsonValue;
using Items = std::vector<JsonValue>;

// Ends the joined wait at the first listing that fails, cancelling the other request.
struct FirstFailure {
  boost::asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                              const base::Result<Items>& items) const {
    return thrown || !items ? boost::asio::cancellation_type::terminal
                            : boost::asio::cancellation_type::none;
  }
};

// An exception becomes an ordinary error, so the caller has one kind of failure to compare,
// whichever way a cancelled request ends.
base::Result<Items> settled(const std::exception_ptr& thrown, base::Result<Items> items) {
  if (thrown) return base::fail("CATALOG_UNAVAILABLE", 503);
  return items;
}

boost::asio::awaitable<base::Result<std::pair<Items, Items>>> fetch_listings(
    const Service& service) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  // The model listing asks for "windows" on purpose; engines are the server's own "linux".
  auto [order, models_thrown, models, engines_thrown, engines] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, fetch_catalog_listing(service, "models", "windows"),
                         asio::deferred),
          asio::co_spawn(executor, fetch_catalog_listing(service, "engines", "linux"),
                         asio::deferred))
          .async_wait(FirstFailure{}, asio::use_awaitable);
  auto first = settled(models_thrown, std::move(models));
  auto second = settled(engines_thrown, std::move(engines));
  // Puts the request that finished first in front. If the engine listing fails with a refused
  // credential and the model listing is then cancelled, order[0] is 1, and the swap makes the
  // credential error the one returned.
  if (order[0] == 1) std::swap(first, second);
  // The failure seen first counts; the other request's is only its cancellation.
  if (!first) co_return std::unexpected(first.error());
  if (!second) co_return std::unexpected(second.error());
  // Undoes the swap, because the caller expects models first and engines second.
  if (order[0] == 1) std::swap(first, second);
  co_return std::pair(std::move(*first), std::move(*second));
}

bool contains(std::span<const std::string> list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

}  // namespace

// Entries are read one after another. An entry that is not qualified or not available is skipped,
// but one that qualifies and then fails to parse ends the whole fetch.
boost::asio::awaitable<base::Result<catalog::Catalog>> parse_engine_catalog(
    const Service& service) {
  KORVEL_CO_TRY_AWAIT(auto listings, co_await fetch_listings(service));
  auto& [models, engines] = listings;

  catalog::Catalog result;
  result.schema_version = 1;
  result.program = "AI-Server";
  std::vector<std::string> engine_ids;
  for (const JsonValue& entry : engines) {
    if (!is_qualified_engine_entry(entry)) continue;
    KORVEL_CO_TRY_AWAIT(catalog::Offer offer, co_await parse_engine_entry(service, entry));
    // The id is copied before the offer is moved away on the next step.
    engine_ids.push_back(offer.id);
    result.offers.push_back(std::move(offer));
  }
  for (const JsonValue& entry : models) {
    if (!is_available_model_entry(entry)) continue;
    KORVEL_CO_TRY_AWAIT(catalog::Offer offer,
                        co_await parse_model_manifest(service, entry, engine_ids));
    result.offers.push_back(std::move(offer));
  }
  if (auto valid = catalog::validate_catalog(result); !valid)
    co_return std::unexpected(core::api_error_from_validation(valid.error()));
  co_return result;
}

// Returns a changed copy of the installed offer, or nothing when there is nothing to write.
std::optional<catalog::Offer> refreshed_offer(const catalog::Offer& installed,
                                              const catalog::Catalog& catalog,
                                              std::span<const std::string> installed_engines) {
  if (installed.distribution != "wevra-files") return std::nullopt;
  // The digest must match as well as the id. For these offers it is the digest of the manifest, so
  // an offer made from a changed manifest does not alter the installed one.
  const auto match = std::ranges::find_if(catalog.offers, [&](const catalog::Offer& offer) {
    return offer.id == installed.id && offer.sha256 == installed.sha256;
  });
  if (match == catalog.offers.end()) return std::nullopt;
  const catalog::Offer& offered = *match;

  catalog::Offer offer = installed;
  bool changed = false;
  // Starts from the offered engines and adds those the installed offer already named that are
  // still installed. With offered B, recorded A and C, and only A installed, the result is B, A.
  // Running it again on that result gives the same order, so no further change is reported.
  std::vector<std::string> engines = offered.compatible_engines;
  for (const std::string& id : installed.compatible_engines)
    if (contains(installed_engines, id) && !contains(engines, id)) engines.push_back(id);
  if (engines != offer.compatible_engines) {
    offer.compatible_engines = std::move(engines);
    changed = true;
  }

  // A maximum that is already recorded is never replaced; this part just fills a gap.
  const bool lacks_maximum = !offer.model_info || !offer.model_info->maximum_context;
  if (lacks_maximum && offered.model_info && offered.model_info->maximum_context) {
    if (!offer.model_info) {
      offer.model_info = offered.model_info;
      // The qualification belongs to the offered context length. If the installed offer runs with
      // another one, the copied qualification and its evidence would not apply, so both are
      // dropped.
      if (offer.context != offered.context) {
        offer.model_info->qualification.reset();
        offer.model_info->evidence_documents.clear();
      }
    } else {
      offer.model_info->maximum_context = offered.model_info->maximum_context;
    }
    changed = true;
  }

  // Qualification and evidence move together, and just between equal context lengths. Information
  // stripped above for a different context therefore stays stripped.
  if (offer.model_info && offered.model_info && offer.context == offered.context &&
      !offer.model_info->qualification) {
    offer.model_info->qualification = offered.model_info->qualification;
    offer.model_info->evidence_documents = offered.model_info->evidence_documents;
    changed = true;
  }
  if (!changed) return std::nullopt;
  return offer;
}

base::Result<void> refresh_installed_offers(core_state::CoreLock& records,
                                            component_storage::StorageRecord& storage,
                                            const catalog::Catalog& catalog) {
  // The engine ids come from the list of offers handed to the callback, not from the new catalog.
  const auto refresh = [&](const catalog::Offer& offer, const std::vector<catalog::Offer>& all) {
    std::vector<std::string> engines;
    for (const catalog::Offer& installed : all)
      if (installed.kind == catalog::OfferKind::engine) engines.push_back(installed.id);
    return refreshed_offer(offer, catalog, engines);
  };
  return component_storage::refresh_installed_components(records, storage, refresh);
}

// If A is already fetching when B and C call, B and C share the next round: one of them runs it
// and the other takes its result. Neither gets A's, which began before they asked.
boost::asio::awaitable<base::Result<catalog::Catalog>> CatalogSource::fetch_catalog(
    core_state::CoreLock& records, component_storage::StorageRecord& storage) {
  std::shared_ptr<Round> round;
  {
    std::lock_guard lock(mutex_);
    if (!next_) next_ = std::make_shared<Round>();
    round = next_;
  }
  auto running = co_await running_.lock();
  // Another caller ran this round meanwhile: its catalog was fetched after this call began.
  if (round->done) co_return round->result;
  {
    // The round is closed to newcomers before the fetch starts. The comparison matters when an
    // earlier runner left this round unfinished, by an exception for instance: a newer round may
    // be open by then and must stay.
    std::lock_guard lock(mutex_);
    if (next_ == round) next_.reset();
  }

  auto fetched = co_await parse_engine_catalog(service_);
  if (fetched) {
    // The refresh runs on the blocking pool so that it does not hold up the coroutine's executor.
    // The lambda uses references, which stay valid because this coroutine waits for it.
    auto refreshed = co_await base::run_blocking(base::blocking_pool(), [&] {
      return refresh_installed_offers(records, storage, *fetched);
    });
    // A failed refresh fails the whole call and leaves the catalog in the state as it was.
    if (!refreshed) {
      fetched = std::unexpected(refreshed.error());
    } else {
      // The text is made before the lock is taken, and both fields are set under one lock, so a
      // reader holding it sees a catalog and text that belong together.
      auto text = catalog::catalog_text(*fetched);
      auto state = records.lock();
      state->catalog = *fetched;
      state->catalog_text = std::move(text);
    }
  }
  // Failures are stored too, so callers waiting on this round get the same error instead of each
  // trying again.
  round->result = fetched;
  round->done = true;
  co_return fetched;
}

}  // namespace korvel::server::wevra
