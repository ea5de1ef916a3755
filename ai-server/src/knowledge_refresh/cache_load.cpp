#include "korvel/server/knowledge_refresh/cache_load.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/server/capability_knowledge/cache.hpp"
#include "korvel/server/capability_knowledge/revision.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/test_delay.hpp"

namespace korvel::server::knowledge_refresh {
namespace {

namespace knowledge = capability_knowledge;
using base::json::JsonValue;

const JsonValue& member(const JsonValue& value, std::string_view key) {
  static const JsonValue null;
  const JsonValue* found = base::json::find_member(value, key);
  return found != nullptr ? *found : null;
}

using Restored = base::Result<std::optional<knowledge::KnowledgeEntry>>;

// The cache files in flight at once hold at most this many bytes (one file always goes):
// each costs a few times its size in memory while it is checked.
constexpr std::uint64_t kRestoreBytesInFlight = 64ull << 20;

}  // namespace

bool is_knowledge_eligible(const catalog::Offer& offer) {
  return offer.kind == catalog::OfferKind::model && offer.distribution == "wevra-files";
}

std::string capability_cache_name(std::string_view offer_id) {
  return "capabilities/" + std::string(offer_id) + ".json";
}

base::Result<std::optional<knowledge::KnowledgeEntry>> restore_capability_cache(
    const std::filesystem::path& data_directory, const catalog::Offer& offer) {
  const auto path = data_directory / capability_cache_name(offer.id);
  auto opened = platform::open_regular_file_safely(path);
  if (!opened) {
    if (opened.error().kind == platform::IoErrorKind::os && opened.error().number == ENOENT)
      return std::nullopt;
    return std::unexpected(storage::storage_error(opened.error()));
  }
  struct stat facts {};
  if (::fstat(opened->get(), &facts) != 0)
    return std::unexpected(storage::storage_error(platform::IoError::last()));
  if (static_cast<std::uint64_t>(facts.st_size) > knowledge::kCapabilityCacheFileLimit)
    return knowledge::invalid_capability_knowledge_error();
  auto bytes = platform::read_up_to(opened->get(), knowledge::kCapabilityCacheFileLimit + 1);
  if (!bytes) return std::unexpected(storage::storage_error(bytes.error()));
  const knowledge::Cache cache = KORVEL_TRY(knowledge::parse_capability_cache_json(*bytes));
  bytes->clear();
  bytes->shrink_to_fit();

  // Moved, not copied: the store holds every referenced file's Base64 text.
  const knowledge::ReferenceStore stored(std::make_move_iterator(cache.references.begin()),
                                         std::make_move_iterator(cache.references.end()));
  knowledge::KnowledgeEntry entry = KORVEL_TRY(
      knowledge::verify_cached_revision(cache.descriptor, cache.root, cache.etag, stored));
  const JsonValue expected = KORVEL_TRY(knowledge::capability_subject_for_installation(offer));
  const JsonValue& subject = member(entry.document, "subject");
  const JsonValue& manifest_sha = member(member(subject, "manifest"), "sha256");
  KORVEL_TRY(knowledge::require_capability_knowledge(
      base::json::json_equal(knowledge::match_capability_subject(subject), expected) &&
      manifest_sha.is_string() && manifest_sha.get_ref<const std::string&>() == offer.sha256));
  // What the cache proves is the revision, not that it is still the maker's word.
  entry.freshness = "unknown";
  return entry;
}

namespace {

// Every offer's cache checked on the blocking pool, several at once (each check is
// independent and only reads its own file), within kRestoreBytesInFlight. Called on a pool
// thread, which waits meanwhile.
std::vector<Restored> restore_all(const std::filesystem::path& data_directory,
                                  const std::vector<catalog::Offer>& offers) {
  std::vector<Restored> restored(offers.size());
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t in_flight = 0;
  std::size_t running = 0;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    std::error_code ignored;
    const std::uint64_t size =
        std::filesystem::file_size(data_directory / capability_cache_name(offers[i].id), ignored);
    const std::uint64_t charged = ignored ? 0 : size;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock,
                   [&] { return running == 0 || in_flight + charged <= kRestoreBytesInFlight; });
      in_flight += charged;
      ++running;
    }
    boost::asio::post(base::blocking_pool(), [&, i, charged] {
      Restored result;
      try {
        result = restore_capability_cache(data_directory, offers[i]);
      } catch (const std::exception&) {
        result = std::unexpected(base::Error{"STORAGE_UNAVAILABLE", 500});
      }
      {
        std::lock_guard lock(mutex);
        restored[i] = std::move(result);
        in_flight -= charged;
        --running;
      }
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return running == 0; });
  return restored;
}

}  // namespace

void load_capability_cache(const RefreshParts& parts) {
  core_state::CoreLock& core = parts.jobs->core();
  std::vector<catalog::Offer> offers;
  {
    const auto records = core.read();
    for (const catalog::Offer& offer : records->installed)
      if (is_knowledge_eligible(offer)) offers.push_back(offer);
  }
  std::vector<Restored> restored = restore_all(core.data_directory(), offers);
  storage::test_delay("KORVEL_TEST_KNOWLEDGE_RESTORE_DELAY_MS");
  // Logged and kept in the list's order, as if checked one after the other.
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const catalog::Offer& offer = offers[i];
    if (!restored[i]) {
      std::error_code ignored;
      const auto path = core.data_directory() / capability_cache_name(offer.id);
      if (std::filesystem::symlink_status(path, ignored).type() !=
          std::filesystem::file_type::not_found)
        storage::write_diagnostic_log(*parts.diagnostics, "capability_cache_rejected", offer.id,
                                      std::nullopt, restored[i].error().code);
      continue;
    }
    if (!*restored[i]) continue;
    auto records = core.lock();
    records->knowledge.insert_or_assign(offer.id, std::move(*restored[i]).value());
  }
}

}  // namespace korvel::server::knowledge_refresh
