// Fuzz target over the start-up path of capability knowledge: the bytes of a cache file read
// as a cache record, then the whole revision checked from the stored files alone (nothing can
// be fetched). Beyond "no crash": an accepted revision holds only files its descriptor lists
// and stays within the revision's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/server/capability_knowledge/cache.hpp"
#include "korvel/server/capability_knowledge/revision.hpp"

namespace ck = korvel::server::capability_knowledge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cache = ck::parse_capability_cache_json(text);
  if (!cache) return 0;
  const ck::ReferenceStore stored(cache->references.begin(), cache->references.end());
  const auto entry =
      ck::verify_cached_revision(cache->descriptor, cache->root, cache->etag, stored);
  if (!entry) return 0;
  if (entry->references.size() >= ck::kStoreFilesLimit) std::abort();
  for (const auto& [sha, base64] : entry->references)
    if (!stored.contains(sha) || stored.at(sha) != base64) std::abort();
  return 0;
}
