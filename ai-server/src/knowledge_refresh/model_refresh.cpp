#include "korvel/server/knowledge_refresh/model_refresh.hpp"

#include "korvel/base/blocking.hpp"
#include "korvel/base/crypto/base64.hpp"
#include "korvel/server/capability_knowledge/cache_file.hpp"
#include "korvel/server/capability_knowledge/contract.hpp"
#include "korvel/server/capability_knowledge/revision.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/wevra/capabilities.hpp"
#include "korvel/server/wevra/client.hpp"

namespace korvel::server::knowledge_refresh {
namespace {

namespace asio = boost::asio;
namespace knowledge = capability_knowledge;
using base::json::find_member;
using base::json::json_equal;
using base::json::JsonValue;
using knowledge::KnowledgeEntry;

const JsonValue& null_value() {
  static const JsonValue null;
  return null;
}

const JsonValue& at(const JsonValue& value, std::string_view key) {
  const JsonValue* found = find_member(value, key);
  return found != nullptr ? *found : null_value();
}

const JsonValue& at(const JsonValue& value, std::string_view a, std::string_view b) {
  return at(at(value, a), b);
}

const std::string* text_of(const JsonValue& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool is_text(const JsonValue& value, std::string_view expected) {
  const std::string* text = text_of(value);
  return text != nullptr && *text == expected;
}

std::optional<std::uint64_t> count_of(const JsonValue& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// The root document a descriptor names, as Base64.
asio::awaitable<base::Result<std::string>> download_root(const wevra::Service& service,
                                                         const JsonValue& descriptor) {
  const std::string* url = text_of(at(descriptor, "document", "url"));
  if (url == nullptr) co_return knowledge::invalid_capability_knowledge_error();
  KORVEL_CO_TRY_AWAIT(const auto bytes, co_await wevra::fetch_service_document(
                                            service, *url, wevra::kCapabilitiesAnswerLimit));
  co_return base::crypto::base64_encode(bytes);
}

// Proves that `head` descends from `cached` by its `previous` links, fetching the revisions
// between them one by one; only the one being linked is held.
asio::awaitable<base::Result<void>> walk_chain(const wevra::Service& service,
                                               const JsonValue& subject, const KnowledgeEntry& head,
                                               const KnowledgeEntry& cached,
                                               const knowledge::DocumentSource& source) {
  const JsonValue& cached_revision = at(cached.document, "revision");
  const std::string* cached_sha = text_of(at(cached.descriptor, "document", "sha256"));
  std::optional<KnowledgeEntry> earlier;
  const JsonValue* current = &head.document;
  for (std::size_t steps = 0;; ++steps) {
    const JsonValue& previous = at(*current, "previous", "revision");
    if (json_equal(previous, cached_revision)) {
      if (cached_sha == nullptr) co_return knowledge::invalid_capability_knowledge_error();
      co_return knowledge::check_contract_chain(*current, cached.document, *cached_sha);
    }
    const auto number = count_of(previous);
    const auto held = count_of(cached_revision);
    if (!number || (held && *number <= *held) || steps >= kChainStepsLimit)
      co_return knowledge::invalid_capability_knowledge_error();
    const std::optional<std::string> no_tag;
    KORVEL_CO_TRY_AWAIT(const auto fetched, co_await wevra::fetch_capability_knowledge(
                                                service, subject, *number, no_tag));
    if (fetched.not_modified) co_return knowledge::invalid_capability_knowledge_error();
    const JsonValue descriptor = at(fetched.data, "revision");
    KORVEL_CO_TRY_AWAIT(const auto root, co_await download_root(service, descriptor));
    KORVEL_CO_TRY_AWAIT(auto entry, co_await knowledge::verify_capability_revision(
                                        descriptor, root, no_tag, cached.references, &source));
    const std::string* sha = text_of(at(descriptor, "document", "sha256"));
    if (sha == nullptr) co_return knowledge::invalid_capability_knowledge_error();
    KORVEL_CO_CHECK(knowledge::check_contract_chain(*current, entry.document, *sha));
    earlier = std::move(entry);
    current = &earlier->document;
  }
}

// The head checks against the answer and the entry held (steps 5 to 8).
base::Result<void> check_head(const JsonValue& data, const std::optional<KnowledgeEntry>& cached) {
  const JsonValue& head = at(data, "head");
  const JsonValue& descriptor = at(data, "revision");
  KORVEL_TRY(knowledge::require_capability_knowledge(
      at(data, "isHead").is_boolean() && at(data, "isHead").get<bool>() &&
      json_equal(at(head, "revision"), at(descriptor, "revision")) &&
      json_equal(at(head, "sha256"), at(descriptor, "document", "sha256"))));
  if (!cached) return {};
  // A missing or non-integer revision counts lowest.
  const auto offered = count_of(at(head, "revision"));
  const auto held = count_of(at(cached->document, "revision"));
  KORVEL_TRY(knowledge::require_capability_knowledge(!held || (offered && *offered >= *held)));
  if (offered == held)
    KORVEL_TRY(knowledge::require_capability_knowledge(
        json_equal(at(head, "sha256"), at(cached->descriptor, "document", "sha256"))));
  return {};
}

// Requests the stop of every active job of `model` that the new revision withdraws; a queued
// one fails at once. The number of the last change, or 0 when no job changed.
std::uint64_t withdraw_jobs(const jobs::TableAccess& table, std::string_view model,
                            const JsonValue& document, std::uint64_t now) {
  const JsonValue& lifecycle = at(document, "lifecycle");
  const bool withdrawn = is_text(at(lifecycle, "state"), "withdrawn");
  const auto assertions = knowledge::member_array(lifecycle, "withdrawnAssertionIds");
  const auto evidence = knowledge::member_array(lifecycle, "withdrawnEvidenceIds");
  std::uint64_t change = 0;
  for (jobs::Job& job : table.jobs()) {
    if (job.metadata.model != model || !jobs::is_active(job.metadata.status)) continue;
    if (!withdrawn && !knowledge::qualification_uses_withdrawn_ids(job.metadata.qualification,
                                                                   assertions, evidence))
      continue;
    job.cancel_requested = true;
    job.control.announce();  // the runner of a loading or running job waits on it
    if (job.metadata.status == jobs::JobStatus::queued) {
      change =
          jobs::finish_job(table, job, base::fail("CAPABILITY_QUALIFICATION_WITHDRAWN", 409), now);
    } else {
      jobs::announce_job_change(job);
      change = table.changed();
    }
  }
  return change;
}

}  // namespace

asio::awaitable<base::Result<void>> verify_capability_document(const RefreshParts& parts,
                                                               const catalog::Offer& offer) {
  jobs::JobQueue& queue = *parts.jobs;
  core_state::CoreLock& core = queue.core();
  const wevra::Service& service = *parts.service;
  const JsonValue subject = KORVEL_CO_TRY(knowledge::capability_subject_for_installation(offer));

  // Only the tag is copied before asking: most answers are 304, and an entry holds up to
  // 8 MiB. Passes never overlap, so the entry copied after a fresh answer is the one asked
  // about.
  std::optional<std::string> held_tag;
  {
    const auto records = core.read();
    if (const auto found = records->knowledge.find(offer.id); found != records->knowledge.end())
      held_tag = found->second.etag;
  }
  KORVEL_CO_TRY_AWAIT(const auto fetched, co_await wevra::fetch_capability_knowledge(
                                              service, subject, std::nullopt, held_tag));

  if (fetched.not_modified) {
    auto records = core.lock();
    const auto found = records->knowledge.find(offer.id);
    if (found == records->knowledge.end())
      co_return knowledge::invalid_capability_knowledge_error();
    found->second.freshness = "verified-at-read";
    found->second.observed_at = base::unix_now(core.clock());
    found->second.refresh_error.reset();
    co_return base::Result<void>();
  }

  std::optional<KnowledgeEntry> cached;
  {
    const auto records = core.read();
    if (const auto found = records->knowledge.find(offer.id); found != records->knowledge.end())
      cached = found->second;
  }
  const JsonValue& data = fetched.data;
  const JsonValue& status = at(data, "knowledgeStatus");
  if (!is_text(status, "active") && !is_text(status, "withdrawn") && !is_text(status, "unknown"))
    co_return knowledge::invalid_capability_knowledge_error();
  if (at(data, "head").is_null()) {
    if (!cached && is_text(status, "unknown")) co_return base::Result<void>();
    co_return knowledge::invalid_capability_knowledge_error();
  }
  KORVEL_CO_TRY(check_head(data, cached));

  const JsonValue& descriptor = at(data, "revision");
  KORVEL_CO_TRY_AWAIT(const auto root, co_await download_root(service, descriptor));
  const knowledge::DocumentSource source =
      [&service](std::string url, std::uint64_t cap) -> asio::awaitable<base::Result<std::string>> {
    co_return co_await wevra::fetch_service_document(service, url, cap);
  };
  const knowledge::ReferenceStore none;
  KORVEL_CO_TRY_AWAIT(KnowledgeEntry entry, co_await knowledge::verify_capability_revision(
                                                descriptor, root, fetched.etag,
                                                cached ? cached->references : none, &source));

  const JsonValue& named = at(entry.document, "subject");
  KORVEL_CO_TRY(knowledge::require_capability_knowledge(
      json_equal(knowledge::match_capability_subject(named), subject) &&
      is_text(at(named, "manifest", "sha256"), offer.sha256)));
  KORVEL_CO_TRY(knowledge::require_capability_knowledge(
      is_text(at(entry.document, "lifecycle", "state"), "withdrawn") ==
      is_text(status, "withdrawn")));
  if (cached && !json_equal(at(cached->document, "revision"), at(entry.document, "revision"))) {
    KORVEL_CO_CHECK(co_await walk_chain(service, subject, entry, *cached, source));
  }
  cached.reset();  // the revision held is no longer needed

  entry.freshness = "verified-at-read";
  entry.observed_at = base::unix_now(core.clock());
  entry.refresh_error.reset();
  entry.availability = JsonValue::object();
  entry.availability["subject"] = at(data, "subjectAvailability");
  entry.availability["builds"] = at(data, "buildAvailability");

  // The file first: a crash after it restores the new revision; a failed write changes nothing.
  const knowledge::Cache record{
      entry.descriptor, entry.root, {entry.references.begin(), entry.references.end()}, entry.etag};
  const std::filesystem::path data_directory = queue.data_directory();
  // Named: see KORVEL_CO_TRY_AWAIT's rules in base/error.hpp.
  const auto write = [&] {
    return knowledge::write_capability_cache(data_directory, offer.id, record);
  };
  KORVEL_CO_CHECK(co_await base::run_blocking(base::blocking_pool(), write));

  std::uint64_t change = 0;
  {
    const auto held = queue.lock_for_change();
    change = withdraw_jobs(held, offer.id, entry.document, base::unix_now(core.clock()));
    held.records().knowledge.insert_or_assign(offer.id, std::move(entry));
  }
  if (change == 0) co_return base::Result<void>();
  KORVEL_CO_CHECK(co_await queue.stored(change));
  queue.runner_signal().notify();
  co_return base::Result<void>();
}

}  // namespace korvel::server::knowledge_refresh
