// Staging against the stand-in release service over loopback HTTPS, with releases made by
// packaging/make-release and Debian's minisign: the road to "ready" (rollback package first,
// a cached version fetched once), every fault of the service ending "failed" with its code
// and leaving no temporary file and the cache as it was, the verification table, a cancel
// and an abort mid-download, and a staging process killed mid-download.
#include "service/staging.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/crypto/base64url.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"
#include "release_service.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::json::JsonValue;
using korvel::testing::Child;
using korvel::testing::read_file;
using korvel::testing::ReleaseService;
using korvel::testing::run_program;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Every route starts with a slash, so tests that touch the served file itself drop it with
// substr(1) before joining the route to service.root().
const std::string kIndex = "/downloads/ai-server/stable/latest.json";
std::string manifest_route(const std::string& v) {
  return "/distribution/ai-server/releases/" + v + "/linux-x86_64-deb.json";
}
std::string package_route(const std::string& v) {
  return "/downloads/ai-server/stable/" + v + "/linux-x86_64-deb";
}

// The fixed seed makes the bytes the same on each run, so the cached copy can be compared with the
// published one byte for byte.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(engine());
  return bytes;
}

// The minisign signature text of `bytes` by `key` (extra flags: "-l" for the legacy kind).
std::string sign(const TempFolder& work, const std::string& bytes, const std::string& key,
                 const std::vector<std::string>& extra = {}) {
  // Each call overwrites the same two files in the work folder, so one signature must be read back
  // before the next is made. The result is the whole .minisig text in base64, the form in which
  // manifests and the index carry signatures.
  write_file(work / "to-sign", bytes);
  std::vector<std::string> arguments{"-S",
                                     "-s",
                                     key,
                                     "-m",
                                     (work / "to-sign").string(),
                                     "-x",
                                     (work / "to-sign.minisig").string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  const auto run = run_program(KORVEL_MINISIGN, arguments);
  // Throwing ends the running test here. Otherwise a missing signature would look like a refusal
  // by the code under test.
  if (run.exit_code != 0) throw std::runtime_error("minisign: " + run.err);
  return base::crypto::base64_encode(read_file(work / "to-sign.minisig"));
}

// Lists whatever is in a cache folder besides the two files a finished release keeps there. With
// the error code overload a folder that does not exist gives an empty list, which suits the cases
// that fail before the folder is made.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name != "package.deb" && name != "release.json") found.push_back(name);
  }
  return found;
}

// Each test gets its own release service and journal. The usual flow is begin() to write a
// transaction, stage_release to work on it by its id, and stored() to read the outcome back, since
// the journal is where staging leaves its result.
class StagingTest : public ::testing::Test {
 protected:
  // With the chunk size of 256 KiB set in parts() this is 12 full chunks and a last one of 17
  // bytes (12 * 262144 = 3145728), so the short final chunk is covered too.
  static constexpr std::size_t kNewSize = 3 * 1024 * 1024 + 17;

  // The order matters: latest.json follows the release published last. 1.0.6 goes first only so
  // that its index can be saved for the "newer than asked" case, and 1.0.5 goes last so that the
  // served index names the version the transactions ask for.
  void SetUp() override {
    write_file(work / "p4", package4);
    write_file(work / "p5", package5);
    write_file(work / "p6", "package 1.0.6");
    service.publish("1.0.6", work / "p6");
    index6 = read_file(service.root() / kIndex.substr(1));
    service.publish("1.0.4", work / "p4");
    service.publish("1.0.5", work / "p5");
    index5 = read_file(service.root() / kIndex.substr(1));
  }

  // Gives a fresh value on each call, so a test can change an option, such as the request timeout,
  // without touching the next staging.
  StagingParts parts() const {
    StagingParts made{journal, {}, nullptr};
    made.options.base_url = service.base_url();
    made.options.chunk_bytes = 256 * 1024;
    return made;
  }

  // A new transaction from 1.0.4 to 1.0.5 in the journal.
  std::string begin() {
    // The transaction starts in phase "downloading", so a test that reads this phase afterwards
    // knows that no end was recorded.
    Transaction t;
    t.id = base::new_uuid_text();
    t.previous_version = "1.0.4";
    t.version = "1.0.5";
    t.channel = "stable";
    t.phase = "downloading";
    t.created_at = t.updated_at = unix_time_now();
    t.health_timeout_seconds = 120;
    EXPECT_TRUE(journal.write_active_transaction(t));
    return t.id;
  }

  // The two value() calls throw if the journal cannot be read or holds no active transaction, so a
  // test never goes on with an empty one.
  Transaction stored() const { return journal.read_active_transaction().value().value(); }

  // Stages a new transaction to its end; `alongside` runs beside it on the same thread.
  Transaction stage(StagingParts staged,
                    std::function<asio::awaitable<void>(std::string)> alongside = {}) {
    const std::string id = begin();
    // One thread runs both coroutines, so they take turns at their co_await points and need no
    // locking between them.
    asio::io_context runtime(1);
    // With asio::detached nothing comes back from the task, so its outcome is seen only through
    // the journal.
    asio::co_spawn(runtime, stage_release(std::move(staged), id), asio::detached);
    // A coroutine made from a lambda uses the captures inside the function object. `alongside` is
    // a parameter of stage() and lives until run() has returned, so those captures stay valid
    // throughout.
    if (alongside) asio::co_spawn(runtime, alongside(id), asio::detached);
    // Returns once neither coroutine has work left, so stored() reads the final state.
    runtime.run();
    return stored();
  }
  Transaction stage() { return stage(parts()); }

  // Waits on the runtime's timer until the journal shows the download under way.
  asio::awaitable<void> until_progress() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto now = journal.read_active_transaction();
      // The total must be that of the new package, so progress on the 70000 byte rollback package
      // would not end the wait. Bytes above zero show that part of the new package has already
      // been recorded.
      if (now && *now && (*now)->bytes > 0 && (*now)->total == kNewSize) co_return;
      // The wait gives the thread back to the runtime. Blocking here would also stop a staging
      // task running on the same io_context.
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  void knob(JsonValue knob) const { service.knob(knob); }

  // Declaration order is construction order: the service needs the work folder and the journal
  // needs the state folder. Destruction runs the other way, so both are gone before their folders
  // are.
  TempFolder work;
  ReleaseService service{work.path()};
  TempFolder state;
  Journal journal{state.path()};
  const std::string package4 = random_bytes(70000, 4);
  const std::string package5 = random_bytes(kNewSize, 5);
  std::string index5;
  std::string index6;
};

TEST_F(StagingTest, RollbackPackageFirstThenTheNewOneOnceOnly) {
  const Transaction staged = stage();
  EXPECT_EQ(staged.phase, "ready") << staged.error.value_or("");
  // Both counters describe the new package alone. The 70000 bytes of the rollback package are not
  // added to them.
  EXPECT_EQ(staged.bytes, kNewSize);
  EXPECT_EQ(staged.total, kNewSize);
  EXPECT_EQ(read_file(journal.package_cache_path("1.0.4")), package4);
  EXPECT_EQ(read_file(journal.package_cache_path("1.0.5")), package5);
  EXPECT_TRUE(journal.load_cached_release("1.0.4"));
  EXPECT_TRUE(journal.load_cached_release("1.0.5"));
  // The list is compared in order. Both manifests are read before either package, and the rollback
  // package is fetched before the new one, so the way back exists before the large download
  // starts.
  EXPECT_EQ(service.requested(),
            (std::vector<std::string>{kIndex, manifest_route("1.0.5"), manifest_route("1.0.4"),
                                      package_route("1.0.4"), package_route("1.0.5")}));
  // The cache folder is open to its owner only.
  EXPECT_EQ(korvel::testing::mode_of(journal.cache_folder("1.0.5")), 0700U);

  // Again: both proved from the cache, no package asked for.
  service.clear();
  // The second transaction still asks for the index and the new manifest, but the 1.0.4 manifest
  // is no longer requested because its release was stored in the cache the first time.
  EXPECT_EQ(stage().phase, "ready");
  EXPECT_EQ(service.requested(), (std::vector<std::string>{kIndex, manifest_route("1.0.5")}));
}

// Each fault of the service ends the transaction "failed" with its code, leaves no temporary
// file and the cached rollback release as it was. The followed cases end "ready".
TEST_F(StagingTest, ReleaseServiceFaults) {
  // This first run fills the cache with 1.0.4, whose files are compared after each case. It also
  // leaves 1.0.5 there, which does not disturb the first case: the index is requested even when
  // both packages are cached, and that case fails on it.
  ASSERT_EQ(stage().phase, "ready");
  const std::string cached4 = read_file(journal.package_cache_path("1.0.4"));
  const std::string release4 = read_file(journal.cache_folder("1.0.4") / "release.json");
  // Takes the text after the last colon, because the scheme has a colon of its own. The redirect
  // cases need the real port so that only the host, scheme or user part differs.
  const std::string port = service.base_url().substr(service.base_url().rfind(':') + 1);
  const auto body = [](const std::string& text) { return base::crypto::base64_encode(text); };
  JsonValue index = JsonValue::parse(index5);
  JsonValue wrong_size = index;
  // The index now differs from the signed manifest by one byte of size, while the manifest and the
  // package stay correct.
  wrong_size["downloads"]["linux-x86_64-deb"]["size"] = kNewSize + 1;
  JsonValue wrong_signature = index;
  // This is a genuine signature by the release key, but of other content. It is well formed, so
  // what gives it away is that it differs from the one in the manifest.
  wrong_signature["downloads"]["linux-x86_64-deb"]["signature"] =
      sign(work, "x", KORVEL_RELEASE_TEST_SECRET_KEY);
  JsonValue no_target = index;
  no_target["downloads"].erase("linux-x86_64-deb");
  JsonValue signed_size = index;
  // The cast comes before the minus because kNewSize is unsigned, and negating it directly would
  // wrap to a huge positive number. The index then holds -3145745.
  signed_size["downloads"]["linux-x86_64-deb"]["size"] = -static_cast<int>(kNewSize);
  JsonValue older = index;
  // Only the version changes; the download entry is still that of 1.0.5.
  older["version"] = "1.0.4";
  const auto redirect = [](const std::string& from, const std::string& to) {
    return JsonValue{{"path", from}, {"status", 302}, {"headers", {{"location", to}}}};
  };
  const std::string chain = "/downloads/ai-server/chain/";
  // Builds exactly `redirects` hops. For 4 the index leads to chain/1, the loop adds 1 to 2, 2 to
  // 3 and 3 to 4, and chain/4 serves the real index. Four hops are followed and a fifth is
  // refused.
  const auto chain_of = [&](int redirects) {
    std::vector<JsonValue> knobs{redirect(kIndex, chain + "1")};
    for (int k = 1; k < redirects; ++k)
      knobs.push_back(redirect(chain + std::to_string(k), chain + std::to_string(k + 1)));
    knobs.push_back({{"path", chain + std::to_string(redirects)}, {"body", body(index5)}});
    return knobs;
  };
  // The relative redirect "../elsewhere.json" resolves against
  // /downloads/ai-server/stable/latest.json and so arrives at this file, which holds a valid
  // index.
  write_file(service.root() / "downloads/ai-server/elsewhere.json", index5);

  struct Case {
    std::string name;
    std::vector<JsonValue> knobs;
    std::string code;  // "" for "ready"
    // Five minutes unless a case sets its own. The two slow cases use 1500 ms against a stall of
    // 4000 ms, so the timeout is reached well before the service goes on.
    std::chrono::milliseconds request_timeout{300000};
  };
  // Limits are tested on both sides: an index of 65536 bytes is accepted and one of 65537 is not.
  // A changed byte keeps the package's size, so the signature check has to find it, while a wrong
  // length ends as an integrity error. The cut at 300000 bytes falls after the first chunk of
  // 262144, so some data has already arrived.
  const std::vector<Case> cases = {
      {"index 404", {{{"path", kIndex}, {"status", 404}}}, "UPDATE_RELEASE_UNAVAILABLE"},
      {"index 500", {{{"path", kIndex}, {"status", 500}}}, "UPDATE_WEVRA_UNAVAILABLE"},
      {"index 65536 bytes", {{{"path", kIndex}, {"padTo", 65536}}}, ""},
      {"index 65537 bytes", {{{"path", kIndex}, {"padTo", 65537}}}, "UPDATE_MANIFEST_TOO_LARGE"},
      {"index not JSON",
       {{{"path", kIndex}, {"body", body("{\"version\":")}}},
       "UPDATE_MANIFEST_INVALID"},
      {"index version no text",
       {{{"path", kIndex}, {"body", body("{\"version\":105}")}}},
       "UPDATE_MANIFEST_INVALID"},
      {"index older",
       {{{"path", kIndex}, {"body", body(older.dump())}}},
       "UPDATE_RELEASE_UNAVAILABLE"},
      {"index newer than asked",
       {{{"path", kIndex}, {"body", body(index6)}}},
       "UPDATE_OFFER_CHANGED"},
      {"index size",
       {{{"path", kIndex}, {"body", body(wrong_size.dump())}}},
       "UPDATE_CATALOG_MISMATCH"},
      {"index signed size",
       {{{"path", kIndex}, {"body", body(signed_size.dump())}}},
       "UPDATE_CATALOG_MISMATCH"},
      {"index signature",
       {{{"path", kIndex}, {"body", body(wrong_signature.dump())}}},
       "UPDATE_CATALOG_MISMATCH"},
      {"index without target",
       {{{"path", kIndex}, {"body", body(no_target.dump())}}},
       "UPDATE_CATALOG_MISMATCH"},
      {"manifest 404",
       {{{"path", manifest_route("1.0.5")}, {"status", 404}}},
       "UPDATE_RELEASE_UNAVAILABLE"},
      {"manifest 503",
       {{{"path", manifest_route("1.0.5")}, {"status", 503}}},
       "UPDATE_WEVRA_UNAVAILABLE"},
      {"manifest not signed release",
       {{{"path", manifest_route("1.0.5")}, {"body", body("{\"manifest\":\"\"}")}}},
       "UPDATE_MANIFEST_INVALID"},
      {"package 404",
       {{{"path", package_route("1.0.5")}, {"status", 404}}},
       "UPDATE_RELEASE_UNAVAILABLE"},
      {"package 500",
       {{{"path", package_route("1.0.5")}, {"status", 500}}},
       "UPDATE_WEVRA_UNAVAILABLE"},
      {"package declared shorter",
       {{{"path", package_route("1.0.5")}, {"declaredLength", kNewSize - 1}}},
       "UPDATE_PACKAGE_INTEGRITY"},
      {"package declared longer",
       {{{"path", package_route("1.0.5")}, {"declaredLength", kNewSize + 1}}},
       "UPDATE_PACKAGE_INTEGRITY"},
      {"package grows beyond its size",
       {{{"path", package_route("1.0.5")},
         {"headers", {{"content-length", nullptr}}},
         {"padTo", kNewSize + 1}}},
       "UPDATE_PACKAGE_INTEGRITY"},
      {"package byte changed",
       {{{"path", package_route("1.0.5")}, {"flipByteAt", kNewSize - 1}}},
       "UPDATE_SIGNATURE_INVALID"},
      {"package cut",
       {{{"path", package_route("1.0.5")}, {"closeAfterBytes", 300000}}},
       "UPDATE_DOWNLOAD_FAILED"},
      {"package too slow",
       {{{"path", package_route("1.0.5")}, {"stallAfterBytes", 1000}, {"stallMs", 4000}}},
       "UPDATE_DOWNLOAD_FAILED",
       std::chrono::milliseconds(1500)},
      {"head too slow",
       {{{"path", kIndex}, {"stallHeadMs", 4000}}},
       "UPDATE_DOWNLOAD_FAILED",
       std::chrono::milliseconds(1500)},
      {"redirect relative", {redirect(kIndex, "../elsewhere.json")}, ""},
      {"redirect four times", chain_of(4), ""},
      {"redirect five times", chain_of(5), "UPDATE_REDIRECT_INVALID"},
      {"redirect without location",
       {{{"path", kIndex}, {"status", 301}}},
       "UPDATE_REDIRECT_INVALID"},
      {"redirect control byte",
       {{{"path", kIndex},
         {"status", 302},
         {"headerBytes", body("location: /downloads/ai-server/\x01x\r\n")}}},
       "UPDATE_REDIRECT_INVALID"},
      {"redirect other host",
       {redirect(kIndex, "https://127.0.0.1:" + port + "/downloads/ai-server/elsewhere.json")},
       "UPDATE_URL_REFUSED"},
      {"redirect other port",
       {redirect(kIndex, "https://localhost:1/downloads/ai-server/elsewhere.json")},
       "UPDATE_URL_REFUSED"},
      {"redirect plain http",
       {redirect(kIndex, "http://localhost:" + port + "/downloads/ai-server/elsewhere.json")},
       "UPDATE_URL_REFUSED"},
      {"redirect with user",
       {redirect(kIndex, "https://me@localhost:" + port + "/downloads/ai-server/elsewhere.json")},
       "UPDATE_URL_REFUSED"},
      {"redirect other path", {redirect(kIndex, "/api/local-ai/models")}, "UPDATE_URL_REFUSED"},
  };
  for (const Case& c : cases) {
    // Drops the faults of the case before, many of which sit on the same index route and would
    // otherwise spoil this one.
    service.clear();
    for (const JsonValue& k : c.knobs)
      knob(k);
    StagingParts staged = parts();
    staged.options.request_timeout = c.request_timeout;
    const Transaction t = stage(staged);
    // The error text is printed with a case that should have been ready, since it tells which
    // check refused it.
    if (c.code.empty()) {
      EXPECT_EQ(t.phase, "ready") << c.name << ": " << t.error.value_or("");
    } else {
      EXPECT_EQ(t.phase, "failed") << c.name;
      EXPECT_EQ(t.error.value_or(""), c.code) << c.name;
    }
    EXPECT_EQ(temporaries(journal.cache_folder("1.0.5")), std::vector<std::string>{}) << c.name;
    // The contents are compared, not just the presence of the files, so a rewrite of the rollback
    // release during a failed update would show.
    EXPECT_EQ(read_file(journal.package_cache_path("1.0.4")), cached4) << c.name;
    EXPECT_EQ(read_file(journal.cache_folder("1.0.4") / "release.json"), release4) << c.name;
    // A case that ended "ready" has cached 1.0.5. Left there, it would be proved from the cache by
    // the next case, and a fault on the package route would never be met.
    fs::remove_all(journal.cache_folder("1.0.5"));
  }
}

TEST_F(StagingTest, RollbackUnavailableSendsNoNewPackageRequest) {
  // Nothing is cached in this test, so the 1.0.4 manifest has to be requested. The same 404 on the
  // 1.0.5 manifest gives UPDATE_RELEASE_UNAVAILABLE; here the code names the rollback instead.
  knob({{"path", manifest_route("1.0.4")}, {"status", 404}});
  const Transaction t = stage();
  EXPECT_EQ(t.phase, "failed");
  EXPECT_EQ(t.error.value_or(""), "UPDATE_ROLLBACK_UNAVAILABLE");
  for (const std::string& path : service.requested())
    EXPECT_NE(path, package_route("1.0.5"));
  EXPECT_FALSE(fs::exists(journal.package_cache_path("1.0.5")));
}

// Manifests and packages signed by minisign in the ways a release must not be, and the
// manifest's size limit at both sides.
TEST_F(StagingTest, VerificationTable) {
  // Puts 1.0.4 in the cache, so the cases below depend only on what is served for 1.0.5.
  ASSERT_EQ(stage().phase, "ready");
  // The served release is a JSON object with the manifest as base64 text and a signature made over
  // the decoded bytes. Kept here, it serves both as raw material for the cases and for restoring
  // the file between them.
  const JsonValue signed5 =
      JsonValue::parse(read_file(service.root() / manifest_route("1.0.5").substr(1)));
  const std::string manifest5 =
      base::crypto::decode_base64_canonical(signed5["manifest"].get<std::string>()).value();
  const std::string key = KORVEL_RELEASE_TEST_SECRET_KEY;
  const auto other = work / "other";
  // Makes a second key pair without a password, so signing with it later asks for nothing.
  run_program(KORVEL_MINISIGN,
              {"-G", "-W", "-f", "-p", other.string() + ".pub", "-s", other.string() + ".key"});
  // Serves this manifest text with this signature text, and an index matching the release.
  const auto serve = [&](const std::string& manifest_text, const std::string& signature) {
    const JsonValue release = JsonValue::parse(manifest_text);
    JsonValue index = JsonValue::parse(index5);
    // The index must carry the same package signature as the manifest. Without this line the cases
    // with a changed package signature would end as UPDATE_CATALOG_MISMATCH before the signature
    // itself was judged.
    index["downloads"]["linux-x86_64-deb"]["signature"] = release["signature"];
    write_file(service.root() / kIndex.substr(1), index.dump());
    write_file(service.root() / manifest_route("1.0.5").substr(1),
               JsonValue{{"manifest", base::crypto::base64_encode(manifest_text)},
                         {"signature", signature}}
                   .dump());
  };
  const auto with_package_signature = [&](const std::vector<std::string>& flags,
                                          const std::string& by) {
    JsonValue release = JsonValue::parse(manifest5);
    // Changing the signature changes the manifest text, so a caller has to sign the returned text
    // again. Those cases do, which leaves the package signature as the only thing wrong.
    release["signature"] = sign(work, package5, by, flags);
    return release.dump();
  };
  // Padded with spaces after the object to exactly `bytes` of base64 text.
  const auto padded = [&](std::size_t text_bytes) {
    // Base64 turns 3 bytes into 4 characters, so 32768 characters need 32768 / 4 * 3 = 24576
    // bytes, which divide by 3 and need no "=" at the end. The manifest must be shorter than that,
    // or the unsigned subtraction would wrap. JSON allows the trailing spaces.
    return manifest5 + std::string(text_bytes / 4 * 3 - manifest5.size(), ' ');
  };
  struct Case {
    std::string name;
    // Kept as a function because it has to run inside the loop, after the served files and knobs
    // have been reset.
    std::function<void()> make;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"legacy manifest signature", [&] { serve(manifest5, sign(work, manifest5, key, {"-l"})); },
       "UPDATE_MANIFEST_SIGNATURE_INVALID"},
      {"manifest by another key",
       [&] { serve(manifest5, sign(work, manifest5, other.string() + ".key")); },
       "UPDATE_MANIFEST_SIGNATURE_INVALID"},
      {"legacy package signature",
       [&] {
         const std::string m = with_package_signature({"-l"}, key);
         serve(m, sign(work, m, key));
       },
       "UPDATE_SIGNATURE_INVALID"},
      {"package by another key",
       [&] {
         const std::string m = with_package_signature({}, other.string() + ".key");
         serve(m, sign(work, m, key));
       },
       "UPDATE_SIGNATURE_INVALID"},
      {"package one byte long",
       [&] {
         // Index, manifest and signatures are all correct here; the service merely sends one byte
         // more than the signed size.
         knob({{"path", package_route("1.0.5")}, {"padTo", kNewSize + 1}});
       },
       "UPDATE_PACKAGE_INTEGRITY"},
      {"manifest of 32768 bytes of text",
       [&] { serve(padded(32768), sign(work, padded(32768), key)); }, ""},
      {"manifest of 32769 bytes of text",
       [&] {
         // One "=" after 32768 characters gives 32769. The text is then no longer canonical
         // base64, so the expected code also shows that the length is checked before decoding.
         // serve() cannot produce this, as it encodes the manifest itself.
         const std::string m = padded(32768);
         write_file(service.root() / manifest_route("1.0.5").substr(1),
                    JsonValue{{"manifest", base::crypto::base64_encode(m) + "="},
                              {"signature", sign(work, m, key)}}
                        .dump());
       },
       "UPDATE_MANIFEST_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    service.clear();
    // With the package of an earlier run still cached, staging would not download it, and the
    // package cases would prove nothing.
    fs::remove_all(journal.cache_folder("1.0.5"));
    // Both files may have been rewritten by the previous case, so they are put back before make()
    // changes them again.
    write_file(service.root() / kIndex.substr(1), index5);
    write_file(service.root() / manifest_route("1.0.5").substr(1), signed5.dump());
    c.make();
    const Transaction t = stage();
    EXPECT_EQ(t.phase, c.code.empty() ? "ready" : "failed") << c.name;
    EXPECT_EQ(t.error.value_or(""), c.code) << c.name;
    EXPECT_EQ(temporaries(journal.cache_folder("1.0.5")), std::vector<std::string>{}) << c.name;
    if (!c.code.empty()) {
      // A refused package must not appear under its final name, where a later staging would look
      // for it.
      EXPECT_FALSE(fs::exists(journal.package_cache_path("1.0.5"))) << c.name;
    }
  }
}

TEST_F(StagingTest, CancelThroughTheJournalMidDownload) {
  // At 2 MiB per second the package of just over 3 MiB takes about a second and a half, which
  // leaves time for the 5 ms polling to see it half done.
  knob({{"path", package_route("1.0.5")}, {"bytesPerSecond", 2 * 1024 * 1024}});
  const Transaction t = stage(parts(), [this](std::string id) -> asio::awaitable<void> {
    co_await until_progress();
    // The cancel goes only through the journal; the staging task gets no signal and has to notice
    // the change there.
    EXPECT_TRUE(journal.cancel_transaction(id));
  });
  EXPECT_EQ(t.phase, "cancelled");
  // A cancel is an end of its own and carries no error code, unlike "failed".
  EXPECT_EQ(t.error, std::nullopt);
  // The last recorded progress is kept: more than nothing, less than the whole package.
  EXPECT_GT(t.bytes, 0U);
  EXPECT_LT(t.bytes, kNewSize);
  EXPECT_EQ(temporaries(journal.cache_folder("1.0.5")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal.package_cache_path("1.0.5")));
}

TEST_F(StagingTest, AbortedTaskRecordsNothingMoreAndLeavesNoTemporary) {
  knob({{"path", package_route("1.0.5")}, {"bytesPerSecond", 2 * 1024 * 1024}});
  const std::string id = begin();
  asio::io_context runtime(1);
  asio::cancellation_signal abort;
  // The slot ties the signal to the staging coroutine. The signal is a local that outlives run(),
  // as the slot refers to it.
  asio::co_spawn(runtime, stage_release(parts(), id),
                 asio::bind_cancellation_slot(abort.slot(), asio::detached));
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        co_await until_progress();
        // Coroutines started by co_spawn react to terminal cancellation by default. The signal is
        // emitted on the thread that runs the staging task, which matters because cancellation
        // signals are not thread safe.
        abort.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  runtime.run();
  const Transaction t = stored();
  // The phase is the one begin() wrote: an aborted task records neither "failed" nor "cancelled",
  // so the transaction stays open for whoever settles it.
  EXPECT_EQ(t.phase, "downloading");
  EXPECT_GT(t.bytes, 0U);
  EXPECT_LT(t.bytes, kNewSize);
  EXPECT_EQ(temporaries(journal.cache_folder("1.0.5")), std::vector<std::string>{});
}

// A staging process killed mid-download leaves a whole journal and its temporary file; once
// settled, the next staging removes that file and completes.
TEST_F(StagingTest, KilledMidDownloadThenStagedAgain) {
  ASSERT_EQ(stage().phase, "ready");
  // 1.0.4 stays cached and only 1.0.5 has to be downloaded again, so the helper is caught in the
  // new package.
  fs::remove_all(journal.cache_folder("1.0.5"));
  knob({{"path", package_route("1.0.5")}, {"bytesPerSecond", 1024 * 1024}});
  const std::string id = begin();
  {
    Child staging(KORVEL_STAGING_HELPER,
                  {"stage", state.path().string(), service.base_url(), id, "65536"});
    asio::io_context runtime(1);
    // The helper is another process, so its progress is watched through the journal in the shared
    // state folder.
    asio::co_spawn(runtime, until_progress(), asio::detached);
    runtime.run();
    // SIGKILL cannot be caught, so the helper gets no chance to clean up. The check also proves
    // that it died by the signal and had not already finished.
    EXPECT_TRUE(WIFSIGNALED(staging.kill(SIGKILL)));
  }
  const Transaction killed = stored();
  EXPECT_EQ(killed.phase, "downloading");
  const auto left = temporaries(journal.cache_folder("1.0.5"));
  // Must stop the test on failure, because left[0] is read next.
  ASSERT_EQ(left.size(), 1U);
  // Ten characters are ".tmp" and six more.
  EXPECT_TRUE(left[0].starts_with(".tmp") && left[0].size() == 10) << left[0];
  EXPECT_FALSE(fs::exists(journal.package_cache_path("1.0.5")));
  // What the broker does at its start.
  EXPECT_EQ(journal.mark_download_interrupted(id).value().error, "UPDATE_DOWNLOAD_INTERRUPTED");

  service.clear();
  // This name shares the prefix but has 13 characters. It has to survive, so the clean-up may not
  // remove everything that starts with ".tmp".
  write_file(journal.cache_folder("1.0.5") / ".tmp-not-ours", "kept");
  EXPECT_EQ(stage().phase, "ready");
  EXPECT_EQ(temporaries(journal.cache_folder("1.0.5")), std::vector<std::string>{".tmp-not-ours"});
  EXPECT_EQ(read_file(journal.package_cache_path("1.0.5")), package5);
}

}  // namespace
}  // namespace korvel::updater
