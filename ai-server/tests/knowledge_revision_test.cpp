// Capability knowledge revisions: the subject of an installation, the whole-revision check
// from the stores alone (the start-up path) with one fault per case, the withdrawn ids of a
// job's qualification, the restore of a cache file, and the refresh task's waits on a manual
// clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <thread>

#include "capability_revisions.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/crypto/base64url.hpp"
#include "korvel/server/capability_knowledge/cache.hpp"
#include "korvel/server/capability_knowledge/cache_file.hpp"
#include "korvel/server/knowledge_refresh/cache_load.hpp"
#include "korvel/server/knowledge_refresh/refresh_task.hpp"
#include "korvel/server/wevra/capabilities.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::server::capability_knowledge {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;
using fixtures::json;
using namespace std::chrono_literals;

// Success becomes "ok", so a fault that is wrongly accepted shows up as a plain mismatch of codes
// instead of a read of an error that isn't there.
std::string code_of(const base::Result<KnowledgeEntry>& result) {
  return result ? "ok" : result.error().code;
}

TEST(CapabilitySubject, FromTheInstalledOffer) {
  // Gives either the compact JSON of the subject or the error code, so one string comparison
  // covers accepted and refused offers.
  const auto subject_of = [](std::string id, std::string version, std::string url,
                             std::optional<std::string> distribution = "wevra-files") {
    catalog::Offer offer;
    offer.id = std::move(id);
    offer.version = std::move(version);
    offer.download_url = std::move(url);
    offer.distribution = std::move(distribution);
    const auto subject = capability_subject_for_installation(offer);
    return subject ? base::json::write_json_compact(*subject) : subject.error().code;
  };
  const std::string bad = "INVALID_CAPABILITY_KNOWLEDGE";
  const std::string medium = "https://w.test/local-ai/medium/3/linux/x86_64";
  EXPECT_EQ(subject_of("medium-3", "3", medium),
            R"({"model":"medium","version":3,"platform":"linux","architecture":"x86_64"})");
  // "+3" in the id reads as version 3, and path segments after the architecture are ignored. The
  // next case shows that a model name may hold a hyphen and that `local-ai` need not be the first
  // segment.
  EXPECT_EQ(subject_of("medium-+3", "3", medium + "/file/"),
            R"({"model":"medium","version":3,"platform":"linux","architecture":"x86_64"})");
  EXPECT_EQ(subject_of("a-b-3", "3", "https://w.test/x/local-ai/a-b/3/p/q"),
            R"({"model":"a-b","version":3,"platform":"p","architecture":"q"})");
  // Each offer breaks one part of the agreement between id, version, URL and distribution.
  // 18446744073709551616 is 2^64, one more than a 64-bit version can hold. In the URL with two
  // `local-ai` parts the first one names another model, and the matching one after it does not
  // rescue the offer.
  for (const auto& [id, version, url, distribution] :
       std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::string>>>{
           {"medium-03", "03", medium, "wevra-files"},
           {"medium-3", "03", medium, "wevra-files"},
           {"medium3", "3", medium, "wevra-files"},
           {"medium-3", "3", medium, "wevra-engine"},
           {"medium-3", "3", medium, std::nullopt},
           {"medium-18446744073709551616", "18446744073709551616", medium, "wevra-files"},
           {"medium-3", "3", "https://w.test/local-ai/other/3/linux/x86_64/local-ai/medium/3/l/x",
            "wevra-files"},
           {"medium-3", "3", "https://w.test/local-ai/medium/3", "wevra-files"},
           {"medium-3", "3", "https://w.test/local-ai/medium/3/linux", "wevra-files"},
           {"medium-3", "3", "not a url", "wevra-files"},
           {"../x-3", "3", "https://w.test/local-ai/../x/3/l/a", "wevra-files"},
       })
    EXPECT_EQ(subject_of(id, version, url, distribution), bad) << id << " " << url;
}

// One revision of the chain and the files a cache holds with it.
struct CachedRevision {
  JsonValue descriptor;
  // Base64 text of the root document's bytes, not the bytes themselves.
  std::string root;
  // Keyed by the SHA-256 of a file, with the file's content as Base64 text.
  ReferenceStore store;
};

// n counts from 1, so n = 2 reads revisions[1]; 0 is not valid. The store is that of the whole
// chain, and everything is copied, so a caller may damage the result without touching the chain.
CachedRevision cached(const fixtures::RevisionChain& chain, std::size_t n = 1) {
  return {chain.revisions[n - 1].descriptor,
          base::crypto::base64_encode(chain.revisions[n - 1].root), chain.store};
}

TEST(CapabilityRevision, CheckedFromTheStoresAlone) {
  const auto chain = fixtures::revision_chain("mini", 3, 2);
  // Passes no document source, so a file missing from the store can't be fetched and has to be an
  // error.
  const auto verify = [](const CachedRevision& r) {
    return verify_cached_revision(r.descriptor, r.root, std::string("\"t\""), r.store);
  };
  const auto good = verify(cached(chain, 2));
  ASSERT_TRUE(good) << good.error().code;
  EXPECT_EQ(good->etag, "\"t\"");
  EXPECT_EQ(good->references.size(), 4u);
  EXPECT_EQ(good->freshness, "unknown");
  EXPECT_EQ(good->document["revision"], 2u);

  const std::string bad = "INVALID_CAPABILITY_KNOWLEDGE";
  const std::string manifest_sha = chain.manifest_sha256;
  // `change` damages a valid revision in one place, and `code` tells the two signature faults
  // apart from faults of content.
  struct Fault {
    const char* name;
    std::function<void(CachedRevision&)> change;
    std::string code;
  };
  // The three cases on the manifest differ in where they fail: no entry at all, an entry that
  // decodes but whose bytes don't match the digest it is stored under, and an entry that does not
  // decode.
  const std::vector<Fault> faults = {
      {"a file the stores lack", [&](CachedRevision& r) { r.store.erase(manifest_sha); }, bad},
      {"a stored file of other bytes",
       [&](CachedRevision& r) { r.store[manifest_sha] = base::crypto::base64_encode("{}"); }, bad},
      {"a stored file that is not Base64", [&](CachedRevision& r) { r.store[manifest_sha] = "!"; },
       bad},
      {"a listed entry that differs only in mediaType",
       [](CachedRevision& r) { r.descriptor["references"][0]["mediaType"] = "text/plain"; }, bad},
      {"no references array",
       [](CachedRevision& r) { r.descriptor["references"] = JsonValue::object(); }, bad},
      {"129 listed references",
       [](CachedRevision& r) {
         // Repeats the first entry until the list holds 129, so each added entry is well formed by
         // itself.
         while (r.descriptor["references"].size() < 129)
           r.descriptor["references"].push_back(r.descriptor["references"][0]);
       },
       bad},
      {"an upper-case root digest",
       [](CachedRevision& r) {
         // A reference into the descriptor, so the assignment at the end changes the revision
         // under test. The digest keeps its value and only its spelling changes.
         auto& sha = r.descriptor["document"]["sha256"];
         std::string upper = sha.get<std::string>();
         for (char& c : upper)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The cast to unsigned char above is needed because std::toupper is undefined for
         // negative values other than EOF.
         sha = upper;
       },
       bad},
      {"a root one byte longer than its size",
       [](CachedRevision& r) {
         // Decoded, extended and encoded again, so the text is still proper Base64. A space at the
         // end would not disturb a JSON parser, so the refusal has to come from the check of the
         // bytes against the descriptor.
         r.root = base::crypto::base64_encode(*base::crypto::decode_base64_canonical(r.root) + " ");
       },
       bad},
      {"a root that is not Base64", [](CachedRevision& r) { r.root += "="; }, bad},
      {"a descriptor of another revision", [](CachedRevision& r) { r.descriptor["revision"] = 1u; },
       bad},
      {"a descriptor of another lifecycle",
       [](CachedRevision& r) { r.descriptor["lifecycle"]["state"] = "withdrawn"; }, bad},
      {"a root signature by another key id",
       [](CachedRevision& r) { r.descriptor["document"]["keyId"] = "someone-else-key-0000000"; },
       "MANIFEST_SIGNATURE_INVALID"},
      {"a root signature of other bytes",
       [&](CachedRevision& r) {
         // A well-formed signature by the test key, but over another text, so it fails on what was
         // signed and not on its form.
         r.descriptor["document"]["signature"] = fixtures::sign_with_test_key("other");
       },
       "MANIFEST_SIGNATURE_INVALID"},
  };
  for (const Fault& fault : faults) {
    // A new copy for each fault, so no fault carries over into the next case.
    CachedRevision r = cached(chain, 2);
    fault.change(r);
    EXPECT_EQ(code_of(verify(r)), fault.code) << fault.name;
  }
}

TEST(CapabilityRevision, FilesNotHeldComeFromTheSource) {
  const auto chain = fixtures::revision_chain("mini", 3, 1);
  const CachedRevision r = cached(chain);
  // Records each URL in the order asked, which shows afterwards that the files already held were
  // not fetched.
  std::vector<std::string> asked;
  // The coroutine uses the lambda's captures by reference, so `source`, `asked` and `chain` have
  // to live until io.run() returns. The URL is taken by value and stays valid in the coroutine's
  // own frame.
  const DocumentSource source =
      [&](std::string url, std::uint64_t cap) -> asio::awaitable<base::Result<std::string>> {
    asked.push_back(url);
    EXPECT_EQ(cap, kReferencedFileLimit);
    // Skips the six characters of ".test/" to get the path after the host, which is the key in
    // chain.files. at() throws for a path the chain does not have, so an unexpected URL can't pass
    // unnoticed.
    const std::string path = url.substr(url.find(".test/") + 6);
    co_return chain.files.at(path);
  };
  // Everything is held except the manifest, so exactly one fetch is expected.
  ReferenceStore previous = chain.store;
  previous.erase(chain.manifest_sha256);
  const std::optional<std::string> no_tag;
  asio::io_context io;
  auto done = asio::co_spawn(
      io, verify_capability_revision(r.descriptor, r.root, no_tag, previous, &source),
      asio::use_future);
  // Runs the check to its end on this thread. Calling done.get() before it would block for good,
  // since nothing else drives the context.
  io.run();
  const auto entry = done.get();
  ASSERT_TRUE(entry) << entry.error().code;
  EXPECT_EQ(asked,
            std::vector<std::string>{"https://wevra.test/" + chain.folder + "manifest.json"});
  // The fetched manifest joins the held files in the same Base64 form, which makes the result
  // equal to the full store.
  EXPECT_EQ(entry->references, chain.store);
}

TEST(CapabilityRevision, WithdrawnIdsOfAQualification) {
  const JsonValue assertions = json(R"(["a1","a2"])");
  const JsonValue evidence = json(R"(["e1"])");
  // No text means no qualification at all, which is a different input from an empty object.
  const auto uses = [&](std::optional<std::string> text) {
    std::optional<JsonValue> q;
    if (text) q = json(*text);
    return qualification_uses_withdrawn_ids(q, elements_of(assertions), elements_of(evidence));
  };
  EXPECT_FALSE(uses(std::nullopt));
  EXPECT_FALSE(uses("{}"));
  EXPECT_FALSE(uses(R"({"assertion_ids":["a3"],"evidence_ids":["e2"]})"));
  // A string in place of the array counts as no ids, even though its text is a withdrawn id.
  EXPECT_FALSE(uses(R"({"assertion_ids":"a1"})"));
  // The ids are swapped between the two lists: each list is compared only with the withdrawn ids
  // of its own kind.
  EXPECT_FALSE(uses(R"({"assertion_ids":["e1"],"evidence_ids":["a1"]})"));
  // One withdrawn id is enough, wherever it stands in the list.
  EXPECT_TRUE(uses(R"({"assertion_ids":["a3","a2"]})"));
  EXPECT_TRUE(uses(R"({"evidence_ids":["e1"]})"));
}

// The checks are on length and bytes, not on the quoted form: 512 plain letters are kept and 513
// are not. A tab is allowed, while a line feed, DEL (0x7f) and bytes from 0x80 are refused.
TEST(CapabilityCapabilities, EntityTagsKept) {
  EXPECT_TRUE(wevra::keeps_entity_tag("\"abc\""));
  EXPECT_TRUE(wevra::keeps_entity_tag("W/\"a\tb\""));
  EXPECT_TRUE(wevra::keeps_entity_tag(std::string(512, 'x')));
  EXPECT_FALSE(wevra::keeps_entity_tag(std::string(513, 'x')));
  EXPECT_FALSE(wevra::keeps_entity_tag("a\x7f"));
  EXPECT_FALSE(wevra::keeps_entity_tag("a\x80"));
  EXPECT_FALSE(wevra::keeps_entity_tag("a\nb"));
}

// A cache file in a data directory and its restore.
class CacheRestore : public ::testing::Test {
 protected:
  // Folds three outcomes into one text: the error code, "none" when the restore succeeds without
  // an entry, and "restored" when it has one.
  std::string restore_code(const catalog::Offer& offer) {
    const auto restored = knowledge_refresh::restore_capability_cache(dir.path(), offer);
    if (!restored) return restored.error().code;
    return *restored ? "restored" : "none";
  }
  // Writes the text as it is, past the cache writer, so a test can store forms that the writer
  // would not produce. The folder is made first because fopen creates none, and mode "w" replaces
  // the file of an earlier call.
  void write_text(const std::string& text) {
    std::filesystem::create_directories(dir.path() / "capabilities");
    std::FILE* file = std::fopen((dir.path() / file_name).c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  Cache cache_of(std::size_t n = 1) const {
    const CachedRevision r = cached(chain, n);
    return {r.descriptor, r.root, {r.store.begin(), r.store.end()}, std::string("\"e\"")};
  }

  korvel::testing::TempFolder dir;
  // Members are initialised in the order they are declared: `offer` is made from `chain` and
  // `file_name` from `offer`, so these three must keep their order.
  fixtures::RevisionChain chain = fixtures::revision_chain("mini", 3, 1);
  catalog::Offer offer = chain.offer();
  std::string file_name = knowledge_refresh::capability_cache_name(offer.id);
};

TEST_F(CacheRestore, ChecksTheFileAgainstTheOffer) {
  // Nothing is written yet, and a missing cache is a normal result, not an error.
  EXPECT_EQ(restore_code(offer), "none");
  ASSERT_TRUE(write_capability_cache(dir.path(), offer.id, cache_of()));
  const auto restored = knowledge_refresh::restore_capability_cache(dir.path(), offer);
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ((*restored)->freshness, "unknown");
  EXPECT_EQ((*restored)->etag, "\"e\"");
  // A restored entry carries no time of observation, in line with its freshness of "unknown".
  EXPECT_FALSE((*restored)->observed_at);

  catalog::Offer other_manifest = offer;
  // The id is unchanged, so the same cache file is found and the offer's digest is what no longer
  // fits it.
  other_manifest.sha256 = fixtures::hex64('0');
  EXPECT_EQ(restore_code(other_manifest), "INVALID_CAPABILITY_KNOWLEDGE");
  catalog::Offer other_model = offer;
  other_model.id = "other-3";
  // Without the copy the restore would find no file and give "none". With it, the file is read and
  // refused because it describes another model.
  std::filesystem::copy_file(dir.path() / file_name,
                             dir.path() / knowledge_refresh::capability_cache_name("other-3"));
  // Changed together with the id so that the offer agrees with itself and only the cache content
  // disagrees.
  other_model.download_url = "https://wevra.test/local-ai/other/3/linux/x86_64/model";
  EXPECT_EQ(restore_code(other_model), "INVALID_CAPABILITY_KNOWLEDGE");

  Cache missing = cache_of();
  // The writer accepts a cache that lacks a listed file; the restore is what refuses it.
  missing.references.erase(chain.manifest_sha256);
  ASSERT_TRUE(write_capability_cache(dir.path(), offer.id, missing));
  EXPECT_EQ(restore_code(offer), "INVALID_CAPABILITY_KNOWLEDGE");
}

TEST_F(CacheRestore, ArrayFormsAndTheSizeLimit) {
  const Cache cache = cache_of();
  JsonValue references = JsonValue::object();
  for (const auto& [sha, text] : cache.references)
    references[sha] = text;
  // The array form holds the fields by position: descriptor, root, references, etag.
  const JsonValue four = JsonValue::array({cache.descriptor, cache.root, references, *cache.etag});
  write_text(base::json::write_json_compact(four));
  EXPECT_EQ(restore_code(offer), "restored");
  JsonValue three = four;
  // Drops the entity tag, the last of the four. The array must have exactly four elements, so a
  // fifth is refused too, even when it is null.
  three.erase(3);
  write_text(base::json::write_json_compact(three));
  EXPECT_EQ(restore_code(offer), "INVALID_CAPABILITY_KNOWLEDGE");
  JsonValue five = four;
  five.push_back(nullptr);
  write_text(base::json::write_json_compact(five));
  EXPECT_EQ(restore_code(offer), "INVALID_CAPABILITY_KNOWLEDGE");

  // White space after the record fills the file up to the limit, then one byte over it.
  std::string text = capability_cache_to_pretty_json(cache).value();
  // resize pads with spaces up to the limit, which itself is still accepted. It would cut the
  // record instead if the record were longer than the limit.
  text.resize(kCapabilityCacheFileLimit, ' ');
  write_text(text);
  EXPECT_EQ(restore_code(offer), "restored");
  write_text(text + " ");
  EXPECT_EQ(restore_code(offer), "INVALID_CAPABILITY_KNOWLEDGE");
}

// The code logged for a file the strict reader refuses is that reader's own.
TEST_F(CacheRestore, ARepeatedMemberKeepsTheReadersCode) {
  // Both etag members are null, so the repeat can't be excused or caught by their values. The code
  // shows that the reader refuses the text before the null descriptor is looked at.
  write_text(R"({"descriptor":null,"root":"","references":{},"etag":null,"etag":null})");
  EXPECT_EQ(restore_code(offer), "INVALID_CAPABILITY_JSON");
  std::string whole = capability_cache_to_pretty_json(cache_of()).value();
  // The last brace closes the outer object, so this adds a second `root` to a record that is
  // otherwise complete.
  whole.insert(whole.rfind('}'), R"(, "root": "")");
  write_text(whole);
  EXPECT_EQ(restore_code(offer), "INVALID_CAPABILITY_JSON");
}

// The refresh task's waits: a pass that fails or succeeds as scripted, on a manual clock.
TEST(RefreshTask, BacksOffAndWakesOnTheSignal) {
  base::ManualClock clock;
  base::Notifier signal;
  base::CancellationSource stop;
  asio::io_context io;
  std::vector<bool> script;          // the outcomes of the passes, in order; true once it runs out
  std::vector<std::int64_t> passes;  // monotonic seconds at each pass
  const auto start = clock.monotonic_now();
  // Records the time before it picks the outcome, so the first pass has size 1 and reads
  // script[0]. It runs inside io.poll() on the test's thread, so the shared vectors need no lock.
  auto pass = [&]() -> asio::awaitable<bool> {
    passes.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - start).count());
    const bool outcome = passes.size() <= script.size() ? script[passes.size() - 1] : true;
    co_return outcome;
  };
  script = {false, false, false, false, false, false, false, true, false, true};
  bool ended = false;
  asio::co_spawn(io,
                 knowledge_refresh::refresh_loop(pass, clock, signal, stop.token(),
                                                 knowledge_refresh::RefreshDurations{}),
                 [&](std::exception_ptr) { ended = true; });
  // poll() runs what is ready without blocking, and one sleeper shows that the loop is now waiting
  // on the clock. Advancing the clock before that point would spoil the measured wait.
  const auto settle = [&] {
    io.poll();
    ASSERT_EQ(clock.sleepers(), 1u);
  };
  settle();
  std::vector<std::int64_t> waits;
  // The first pass already ran in settle(), so wait i follows the outcome script[i], and the last
  // wait ends with a pass beyond the script.
  for (std::size_t i = 0; i < script.size(); ++i) {
    const std::size_t before = passes.size();
    std::int64_t waited = 0;
    while (passes.size() == before) {
      // Steps of one second make the count equal to the length of the wait. The bound of 1000 lies
      // above the longest expected wait of 900 and ends the test if the loop never wakes.
      clock.advance(1s);
      ++waited;
      io.poll();
      ASSERT_LE(waited, 1000);
    }
    waits.push_back(waited);
  }
  // The wait doubles with each failure from 30 seconds, and 960 is cut to 900. A success also
  // waits 900 and resets the count, so the failure after it starts at 30 again.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 900, 900, 900, 30, 900}));

  // A signal during the wait starts a pass at once.
  const std::size_t before = passes.size();
  // Only 10 of the 900 seconds pass, so the pass that follows can come only from the signal.
  clock.advance(10s);
  io.poll();
  signal.notify();
  io.poll();
  EXPECT_EQ(passes.size(), before + 1);
  EXPECT_EQ(passes.back(), passes[before - 1] + 10);
  settle();
  // Cancelling during the wait has to end the loop without one more pass, which the unchanged
  // count confirms.
  stop.cancel();
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(passes.size(), before + 1);
}

TEST(RefreshTask, Backoff) {
  knowledge_refresh::RefreshBackoff backoff({});
  std::vector<std::int64_t> waits;
  for (const bool ok : {false, false, false, true, false, false})
    waits.push_back(backoff.after_pass(ok).count());
  // The success gives 900 and clears the two doublings before it: the next failures wait 30 and
  // 60, not 240 and 480.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{30, 60, 120, 900, 30, 60}));
}

}  // namespace
}  // namespace korvel::server::capability_knowledge
