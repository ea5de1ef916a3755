// Bringing one installed model's capability knowledge up to date from the maker: ask for the
// head with the entity tag held, verify a new head and the chain of revisions back to the one
// held, then commit: the cache file first, then, under the main lock, the knowledge map and
// the withdrawal of jobs whose qualification the new revision withdraws, and the job table's
// write. Nothing waits for the engine; the main lock is held only to copy and to commit.
//
// Any error leaves the cache file and the map as they were, unless it is the job table's
// write, which comes after the map and the jobs changed. Codes: those of
// capability_knowledge/revision.hpp and wevra/capabilities.hpp, and the storage errors of the
// cache file and the job table.
//
// A coroutine on the caller's executor; one refresh at a time (the refresh task's passes).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/knowledge_refresh/parts.hpp"

namespace korvel::server::knowledge_refresh {

// The most earlier revisions one refresh fetches to link a head to the revision held.
inline constexpr std::size_t kChainStepsLimit = 128;

boost::asio::awaitable<base::Result<void>> verify_capability_document(const RefreshParts& parts,
                                                                      const catalog::Offer& offer);

}  // namespace korvel::server::knowledge_refresh
