// The user file store on real folders with a hand-moved clock: quotas at their edges,
// visibility, reading back, deletion, abandoned uploads and the sweep; loading `user-files` at
// start-up, strictly; and the cleanup task's rounds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "folder_names.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/files/cleanup.hpp"
#include "korvel/server/files/loading.hpp"
#include "korvel/server/files/store.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::files {
namespace {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The manual clocks here start at this moment, and the literal times further down are worked out
// from it: 1700003600 is kNow + 3600, an hour later.
constexpr std::uint64_t kNow = 1700000000;
const std::string kOwner = "key:owner";

std::string code_of(const base::Result<void>& result) {
  return result ? "ok" : result.error().code;
}

// The folders under `root`, by name.
std::vector<std::string> folders(const fs::path& root) {
  return fixtures::entry_names(root);
}

// A record for the in-memory maps alone: nothing is written to disk, and the digest is 64 letters
// rather than that of some content. With the default expiry it lives for 100 seconds from kNow.
Record stored(std::string id, std::string owner, std::uint64_t bytes,
              std::uint64_t expires_at = kNow + 100) {
  Record record;
  record.id = std::move(id);
  record.owner = std::move(owner);
  record.filename = "a.txt";
  record.bytes = bytes;
  record.sha256 = std::string(64, 'a');
  record.created_at = kNow;
  record.expires_at = expires_at;
  return record;
}

// Runs the quota check on hand-built maps, so the numbers can sit right at a limit without
// uploading anything. The file and byte limits are approached from both sides: landing exactly on
// the limit passes, going one past it is refused.
TEST(FileQuota, LimitsHoldAtTheirEdges) {
  struct Case {
    const char* what;
    FileMaps maps;
    std::uint64_t bytes;
    std::size_t files;
    std::string expected;
  };
  // Builds `count` finished records and `pending` running uploads. The owner is part of the map
  // key, as in "r0key:a" and "r0key:b", because merged() drops entries whose key is already
  // present and the sums would come out too small.
  const auto many = [](std::size_t count, const std::string& owner, std::uint64_t bytes,
                       std::size_t pending = 0) {
    FileMaps maps;
    for (std::size_t k = 0; k < count; ++k) {
      const auto id = "r" + std::to_string(k) + owner;
      maps.records.emplace(id, stored(id, owner, bytes));
    }
    for (std::size_t k = 0; k < pending; ++k)
      maps.pending.emplace("p" + std::to_string(k) + owner, PendingUpload{owner, bytes, false});
    return maps;
  };
  // insert() leaves an existing key alone, so this is a plain union as long as the two sides
  // belong to different owners.
  const auto merged = [](FileMaps a, const FileMaps& b) {
    a.records.insert(b.records.begin(), b.records.end());
    a.pending.insert(b.pending.begin(), b.pending.end());
    return a;
  };
  // kOwner is the one asking in every row. 60 records and 40 uploads in progress make 100, so one
  // more file is refused just as with 100 records. In the rows about the total the entries belong
  // to others: 99 + 900 leaves room for the thousandth file, and one more entry from key:b uses it
  // up. The byte limits lie at 64 times kFileBytes for one owner and 256 times for everybody
  // together. In the last row UINT64_MAX + 1 would wrap to 0 and pass if the sum did not saturate.
  const std::vector<Case> cases = {
      {"99 files of the owner", many(99, kOwner, 1), 0, 1, "ok"},
      {"100 files of the owner", many(100, kOwner, 1), 0, 1, "FILE_QUOTA_EXCEEDED"},
      {"uploads in progress count", many(60, kOwner, 1, 40), 0, 1, "FILE_QUOTA_EXCEEDED"},
      {"another owner's 100", many(100, "key:other", 1), 0, 1, "ok"},
      {"999 in all", merged(many(99, "key:a", 1, 900), FileMaps{}), 0, 1, "ok"},
      {"1000 in all, uploads counted", merged(many(99, "key:a", 1, 900), many(1, "key:b", 1)), 0, 1,
       "FILE_QUOTA_EXCEEDED"},
      {"the owner's bytes to the byte", many(64, kOwner, kFileBytes), 0, 0, "ok"},
      {"one byte past the owner's bytes", many(64, kOwner, kFileBytes), 1, 0,
       "FILE_QUOTA_EXCEEDED"},
      {"all bytes to the byte",
       merged(merged(many(64, "key:a", kFileBytes), many(64, "key:b", kFileBytes)),
              merged(many(64, "key:c", kFileBytes), many(64, "key:d", kFileBytes))),
       0, 0, "ok"},
      {"one byte past all bytes",
       merged(merged(many(64, "key:a", kFileBytes), many(64, "key:b", kFileBytes)),
              merged(many(64, "key:c", kFileBytes), many(64, "key:d", kFileBytes))),
       1, 0, "FILE_QUOTA_EXCEEDED"},
      {"sums saturate", many(1, kOwner, UINT64_MAX), 1, 0, "FILE_QUOTA_EXCEEDED"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(check_file_quota(c.maps, kOwner, c.bytes, c.files)), c.expected) << c.what;
}

TEST(FileIds, OnlyTheCanonicalFormIsAnId) {
  const std::string id = new_file_id();
  EXPECT_TRUE(is_file_id(id));
  // Five characters of "file-" and the 36 of a hyphenated UUID.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_NE(new_file_id(), id);
  // Near misses: upper-case digits, braces, missing hyphens, an upper-case prefix and no prefix.
  // If such spellings were accepted, one file could be named in several ways.
  for (const std::string name :
       {"file-0123456789AB-cdef-4123-8123-0123456789ab",
        "file-{01234567-89ab-4def-8123-0123456789ab}", "file-0123456789abcdef41238123 0123456789ab",
        "file-0123456789abcdef412381230123456789ab", "FILE-01234567-89ab-4def-8123-0123456789ab",
        "01234567-89ab-4def-8123-0123456789ab"}) {
    EXPECT_FALSE(is_file_id(name)) << name;
  }
  EXPECT_TRUE(is_file_id("file-01234567-89ab-4def-8123-0123456789ab"));
}

// A test gets its own folder, a clock standing at kNow and a store loaded from that folder. The
// store is declared last, so its pointer is released before the clock and the folder go away.
class FileStoreTest : public ::testing::Test {
 protected:
  FileStoreTest() : clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {
    store = load_file_store(dir.path(), clock).value();
  }

  fs::path root() const { return store->root(); }

  // A whole upload of `content` for `owner`.
  base::Result<base::json::JsonValue> upload(const std::string& content,
                                             const std::string& owner = kOwner,
                                             std::uint64_t lifetime = 3600) {
    // Begin gives the guard and its folder, reserve accounts for the bytes before they are
    // written, and finish turns what lies in `content` into a record. If a step fails, its error
    // is returned and the guard leaves scope uncommitted.
    auto guard = KORVEL_TRY(begin_upload(store, owner));
    KORVEL_TRY(reserve_upload_bytes(guard, content.size()));
    write_file(guard.dir() / "content", content);
    return finish_upload(guard, "notes.md", lifetime);
  }

  TempFolder dir;
  base::ManualClock clock;
  std::shared_ptr<FileStore> store;
};

TEST_F(FileStoreTest, AnUploadBecomesAVisibleRecordOfItsOwner) {
  EXPECT_EQ(fs::status(root()).permissions(), fs::perms::owner_all);
  const auto object = upload("# notes\n").value();
  const std::string id = object["id"].get<std::string>();
  EXPECT_TRUE(is_file_id(id));
  // The answer holds neither owner nor digest; those are in record.json, checked below. "#
  // notes\n" is 8 bytes, and the expiry is 1700000000 + 3600. Comparing whole strings also pins
  // the order of the keys.
  EXPECT_EQ(object.dump(),
            R"({"id":")" + id +
                R"(","object":"file","filename":"notes.md","bytes":8,"created_at":1700000000,)"
                R"("expires_at":1700003600,"purpose":"user_data","status":"processed"})");
  EXPECT_EQ(fs::status(root() / id).permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_file(root() / id / "record.json"),
            R"({"id":")" + id +
                R"(","owner":"key:owner","filename":"notes.md","bytes":8,"sha256":")" +
                base::crypto::sha256_hex("# notes\n") +
                R"(","created_at":1700000000,"expires_at":1700003600,"deleted":false})");

  // The lock covers both the lookup and the test of the returned pointer; just the yes or no
  // leaves the lambda.
  const auto visible = [&](std::string_view owner, std::uint64_t at) {
    const auto held = store->lock();
    return find_visible_record(store->maps(), owner, id, at) != nullptr;
  };
  EXPECT_TRUE(visible(kOwner, kNow + 3599));
  // The expiry second itself is already too late: the last visible moment is kNow + 3599.
  EXPECT_FALSE(visible(kOwner, kNow + 3600));
  EXPECT_FALSE(visible("key:other", kNow));
  // A mere prefix of the right owner gets nothing, so owners are compared whole.
  EXPECT_FALSE(visible("key:owne", kNow));

  const auto read = read_user_file(*store, kOwner, id, kNow).value();
  EXPECT_EQ(read.filename, "notes.md");
  EXPECT_EQ(read.content, "# notes\n");
  // Another owner is told that the file is not found rather than forbidden, which does not reveal
  // that the id is in use.
  EXPECT_EQ(read_user_file(*store, "key:other", id, kNow).error(),
            (base::Error{"FILE_NOT_FOUND", 404}));
  // Altered on disk to the same length.
  write_file(root() / id / "content", "# notez\n");
  // Both texts are 8 bytes long, so comparing sizes would not notice; the refusal shows that
  // reading checks the content itself.
  EXPECT_EQ(read_user_file(*store, kOwner, id, kNow).error(),
            (base::Error{"FILE_STORAGE_CORRUPT", 503}));
}

// Two ways for an upload to end without a record: the guard leaves scope before finish_upload is
// called, or finish_upload refuses the content. In both cases the end of the guard has to remove
// the folder, which is why the guards live in inner blocks and the checks come after them.
TEST_F(FileStoreTest, RefusedOrCutUploadsLeaveNothing) {
  {
    auto guard = begin_upload(store, kOwner).value();
    EXPECT_TRUE(fs::is_directory(guard.dir()));
    // Reservations add up within one upload: this one takes the whole of kFileBytes, so a single
    // further byte is too many.
    EXPECT_EQ(code_of(reserve_upload_bytes(guard, kFileBytes)), "ok");
    EXPECT_EQ(reserve_upload_bytes(guard, 1).error(), (base::Error{"FILE_SIZE_LIMIT", 413}));
    write_file(guard.dir() / "content", "partial");
  }
  EXPECT_TRUE(folders(root()).empty());
  {
    auto guard = begin_upload(store, kOwner).value();
    // The length 9 is given because the literal has a zero byte inside; without it the string
    // would end after "zero" and be valid text.
    write_file(guard.dir() / "content", std::string("zero\0byte", 9));
    EXPECT_EQ(finish_upload(guard, "a.txt", 3600).error(),
              (base::Error{"INVALID_FILE_ENCODING", 400}));
    EXPECT_FALSE(guard.committed());
  }
  EXPECT_TRUE(folders(root()).empty());
  // Looks past the disk: a pending entry left behind would go on counting against the owner's
  // quota.
  const auto held = store->lock();
  EXPECT_TRUE(store->maps().pending.empty());
  EXPECT_TRUE(store->maps().records.empty());
}

// Fills the maps by hand with 100 records that have no folders. An empty root afterwards therefore
// means that the quota was checked before anything was created.
TEST_F(FileStoreTest, AFullOwnerIsRefusedBeforeAnyFolderIsMade) {
  {
    const auto held = store->lock();
    for (int k = 0; k < 100; ++k) {
      const auto id = "seeded-" + std::to_string(k);
      store->maps().records.emplace(id, stored(id, kOwner, 1));
    }
  }
  EXPECT_EQ(begin_upload(store, kOwner).error(), (base::Error{"FILE_QUOTA_EXCEEDED", 429}));
  EXPECT_TRUE(folders(root()).empty());
  // The limit reached is that of the one owner, not of the whole store.
  EXPECT_TRUE(upload("x", "key:other").has_value());
}

TEST_F(FileStoreTest, DeletionHidesAtOnceAndTheSweepRemoves) {
  const std::string kept = upload("kept").value()["id"].get<std::string>();
  const std::string gone = upload("gone").value()["id"].get<std::string>();
  EXPECT_EQ(delete_user_file(*store, "key:other", gone, kNow).error(),
            (base::Error{"FILE_NOT_FOUND", 404}));
  EXPECT_EQ(delete_user_file(*store, kOwner, gone, kNow).value(), gone);
  EXPECT_EQ(folders(root()), std::vector<std::string>{kept});
  EXPECT_EQ(delete_user_file(*store, kOwner, gone, kNow).error(),
            (base::Error{"FILE_NOT_FOUND", 404}));

  // A folder that turned into a link is not written through: the deletion fails and the
  // file stays as it was.
  const std::string linked = upload("linked").value()["id"].get<std::string>();
  fs::rename(root() / linked, dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root() / linked);
  EXPECT_EQ(delete_user_file(*store, kOwner, linked, kNow).error(),
            (base::Error{"INVALID_COMPONENT_LOCATION", 400}));
  // The record behind the link is unchanged, so the refusal came before anything was written to
  // it.
  EXPECT_NE(read_file(dir / "elsewhere" / "record.json").find(R"("deleted":false)"),
            std::string::npos);
  const auto held = store->lock();
  EXPECT_NE(find_visible_record(store->maps(), kOwner, linked, kNow), nullptr);
}

TEST_F(FileStoreTest, SweepRemovesExpiredAndStopsAtALink) {
  const std::string first = upload("one").value()["id"].get<std::string>();
  const std::string second = upload("two").value()["id"].get<std::string>();
  EXPECT_EQ(code_of(sweep_file_store(*store, kNow + 3599)), "ok");
  EXPECT_EQ(folders(root()).size(), 2u);
  // The lower id turned into a link: the sweep stops at it and keeps both entries.
  const auto& low = std::min(first, second);
  fs::rename(root() / low, dir / "moved");
  fs::create_directory_symlink(dir / "moved", root() / low);
  // Both files expire at kNow + 3600, so this sweep has two to remove. It meets the link first and
  // gives up, which leaves the higher id for a later sweep.
  EXPECT_EQ(code_of(sweep_file_store(*store, kNow + 3600)), "INVALID_COMPONENT_LOCATION");
  {
    const auto held = store->lock();
    EXPECT_EQ(store->maps().records.size(), 2u);
  }
  EXPECT_TRUE(fs::exists(dir / "moved"));
  // Removes the link and not the folder it points to. The record is then left without a folder,
  // and the next sweep has to take that as already removed instead of failing.
  fs::remove(root() / low);
  EXPECT_EQ(code_of(sweep_file_store(*store, kNow + 3600)), "ok");
  EXPECT_TRUE(folders(root()).empty());
  const auto held = store->lock();
  EXPECT_TRUE(store->maps().records.empty());
}

// What start-up makes of `user-files`: a table of prepared folders and their outcome.
struct LoadCase {
  const char* what;
  std::function<void(const fs::path& root)> prepare;
  std::string expected;           // "ok <records kept>" or the error code
  std::vector<std::string> left;  // the folders left after loading, when it succeeded
};

const std::string kId = "file-01234567-89ab-4def-8123-0123456789ab";
const std::string kOtherId = "file-11234567-89ab-4def-8123-0123456789ab";

// Builds a record up to the digest and appends `fields`, which has to begin with a comma. `bytes`
// is 3 to match the content "abc". The digest is 64 letters and not that of "abc"; rows with it
// still load, so start-up does not compare the content with it.
std::string record_json(const std::string& fields) {
  return R"({"id":")" + kId + R"(","owner":"key:k","filename":"a.txt","bytes":3,"sha256":")" +
         std::string(64, 'a') + R"(")" + fields + "}";
}
const std::string kLive = R"(,"created_at":1700000000,"expires_at":1700003600)";

// nullopt leaves the content file out, and another `id` puts the record into a folder it does not
// name.
void put(const fs::path& root, const std::string& record, const std::optional<std::string>& content,
         const std::string& id = kId) {
  write_file(root / id / "record.json", record);
  if (content) write_file(root / id / "content", *content);
}

// Rows about a bad record start from a valid one and change one thing, so the error can be put
// down to that change. An unknown key such as "x" is accepted and a missing `deleted` counts as
// false, while a key given twice is refused.
std::vector<LoadCase> load_cases() {
  return {
      {"empty", [](const fs::path&) {}, "ok 0", {}},
      {"a live file", [](const fs::path& r) { put(r, record_json(kLive), "abc"); }, "ok 1", {kId}},
      {"no deleted key loads live",
       [](const fs::path& r) { put(r, record_json(kLive + R"(,"x":[1])"), "abc"); },
       "ok 1",
       {kId}},
      {"an unfinished upload is removed",
       [](const fs::path& r) { write_file(r / kId / "content", "partial"); },
       "ok 0",
       {}},
      {"expired while down",
       [](const fs::path& r) {
         // The expiry 1690003600 lies before kNow, so the missing content is no error and the
         // folder is cleared away.
         put(r, record_json(R"(,"created_at":1690000000,"expires_at":1690003600)"), std::nullopt);
       },
       "ok 0",
       {}},
      {"deleted without content",
       [](const fs::path& r) { put(r, record_json(kLive + R"(,"deleted":true)"), std::nullopt); },
       "ok 0",
       {}},
      {"deleted with a lifetime of 0",
       [](const fs::path& r) {
         // Created and expired in the same second. A live record with such a lifetime is refused
         // further down, but one marked as deleted is simply removed.
         put(r, record_json(R"(,"created_at":5,"expires_at":5,"deleted":true)"), std::nullopt);
       },
       "ok 0",
       {}},
      {"a regular file",
       [](const fs::path& r) { write_file(r / kId, "x"); },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"a link",
       [](const fs::path& r) {
         // The target exists just long enough to make the link. Left in place it would be a stray
         // folder, which is refused with the same code, and the row would prove nothing about
         // links.
         fs::create_directory(r / "target");
         fs::create_directory_symlink(r / "target", r / kId);
         fs::remove(r / "target");
       },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"an upper-case id",
       [](const fs::path& r) {
         fs::create_directory(r / "file-01234567-89AB-4DEF-8123-0123456789AB");
       },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"a stray folder",
       [](const fs::path& r) { fs::create_directory(r / "stray"); },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"live content missing",
       [](const fs::path& r) { put(r, record_json(kLive), std::nullopt); },
       "STORAGE_UNAVAILABLE",
       {}},
      {"live content of another size",
       [](const fs::path& r) { put(r, record_json(kLive), "abcd"); },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"a record of 4097 bytes",
       [](const fs::path& r) {
         std::string text = record_json(kLive);
         // Spaces after the closing brace are valid JSON, so the text still parses and its length
         // alone decides.
         text += std::string(4097 - text.size(), ' ');
         put(r, text, "abc");
       },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"a record of 4096 bytes",
       [](const fs::path& r) {
         std::string text = record_json(kLive);
         text += std::string(4096 - text.size(), ' ');
         put(r, text, "abc");
       },
       "ok 1",
       {kId}},
      {"not JSON", [](const fs::path& r) { put(r, "{", "abc"); }, "FILE_STORAGE_CORRUPT", {}},
      {"a key twice",
       [](const fs::path& r) { put(r, record_json(kLive + R"(,"bytes":3)"), "abc"); },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"another folder's id",
       [](const fs::path& r) { put(r, record_json(kLive), "abc", kOtherId); },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"an owner that is no key",
       [](const fs::path& r) {
         std::string text = record_json(kLive);
         // Both texts are five characters long, so the record keeps its length and just the kind
         // of owner changes.
         text.replace(text.find("key:k"), 5, "ip:11");
         put(r, text, "abc");
       },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"a digest of 63 characters",
       [](const fs::path& r) {
         std::string text = record_json(kLive);
         text.erase(text.find(std::string(64, 'a')), 1);
         put(r, text, "abc");
       },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"a live lifetime of 0",
       [](const fs::path& r) {
         // Both times lie an hour after kNow. With earlier ones the record would count as expired
         // and not reach the check of its lifetime.
         put(r, record_json(R"(,"created_at":1700003600,"expires_at":1700003600)"), "abc");
       },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"a live lifetime past 30 days",
       [](const fs::path& r) {
         // 30 days are 30 * 86400 = 2592000 seconds, and this expiry comes 2592001 after the
         // creation.
         put(r, record_json(R"(,"created_at":1700000000,"expires_at":1702592001)"), "abc");
       },
       "FILE_STORAGE_CORRUPT",
       {}},
      {"a live lifetime of 1 second",
       [](const fs::path& r) {
         put(r, record_json(R"(,"created_at":1699999999,"expires_at":1700000001)"), "abc");
       },
       "ok 1",
       {kId}},
      {"a file name of no known type",
       [](const fs::path& r) {
         std::string text = record_json(kLive);
         text.replace(text.find("a.txt"), 5, "a.exe");
         put(r, text, "abc");
       },
       "FILE_STORAGE_CORRUPT",
       {}},
  };
}

// A failed ASSERT ends the whole test, so later rows are then not run; it keeps error() and the
// store from being used on the wrong kind of result.
TEST(FileStoreLoading, RefusesWhatItDoesNotUnderstand) {
  const base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const fs::path root = dir / "user-files";
    fs::create_directory(root);
    c.prepare(root);
    const auto loaded = load_file_store(dir.path(), clock);
    if (!c.expected.starts_with("ok")) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().code, c.expected);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
    const auto held = (*loaded)->lock();
    EXPECT_EQ("ok " + std::to_string((*loaded)->maps().records.size()), c.expected);
    // No sweep has run before this check, so unfinished, expired and deleted folders are removed
    // by the loading itself.
    EXPECT_EQ(folders(root), c.left);
  }
}

TEST(FileStoreLoading, MakesAMissingFolderPrivate) {
  const base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  TempFolder dir;
  ASSERT_TRUE(load_file_store(dir.path(), clock).has_value());
  EXPECT_EQ(fs::status(dir / "user-files").permissions(), fs::perms::owner_all);
  // A link in its place is refused.
  TempFolder linked;
  // The link leads to a real, usable folder and is refused all the same.
  fs::create_directory(linked / "real");
  fs::create_directory_symlink(linked / "real", linked / "user-files");
  EXPECT_EQ(load_file_store(linked.path(), clock).error().code, "INVALID_COMPONENT_LOCATION");
}

// The cleanup task on a hand-moved clock: a round every 60 seconds after the last one ended,
// and none once the shutdown token is cancelled.
TEST(FileCleanupTask, SweepsEveryMinuteUntilShutdown) {
  TempFolder dir;
  base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  auto state = fixtures::make_state(dir.path(), {}, clock);
  state->files = load_file_store(dir.path(), clock).value();
  const auto store = state->files;
  {
    auto guard = begin_upload(store, kOwner).value();
    write_file(guard.dir() / "content", "abc");
    ASSERT_TRUE(finish_upload(guard, "a.txt", 3600).has_value());
  }
  ASSERT_EQ(folders(store->root()).size(), 1u);

  boost::asio::io_context io;
  // Without the work guard run() could return as soon as it finds nothing to do, for instance
  // before the task below is spawned.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto ended = boost::asio::co_spawn(io, file_cleanup_task(state.files(), state->shutdown.token()),
                                     boost::asio::use_future);
  // The task runs on another thread. Waiting until it sleeps again means its round is over before
  // the folders are looked at or the clock moves on.
  const auto wait_for_sleep = [&] { return clock.wait_for_sleepers(1); };
  ASSERT_TRUE(wait_for_sleep());
  // One jump over many due times wakes the task once: it sweeps at kNow + 3599 and then sleeps
  // until kNow + 3659.
  clock.advance(std::chrono::seconds(3599));  // rounds before the expiry keep the file
  ASSERT_TRUE(wait_for_sleep());
  EXPECT_EQ(folders(store->root()).size(), 1u);
  clock.advance(std::chrono::seconds(1));  // the expiry, between two rounds
  ASSERT_TRUE(wait_for_sleep());
  EXPECT_EQ(folders(store->root()).size(), 1u);
  // kNow + 3660 is past the wake-up time of kNow + 3659, and the file expired at kNow + 3600, so
  // this round removes it.
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(wait_for_sleep());
  EXPECT_TRUE(folders(store->root()).empty());

  state->shutdown.cancel();
  // Real seconds, unlike the rest: a limit for a task that does not react to the cancelled token.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // run() can return once the work guard is gone, so this has to come before the join, which would
  // otherwise wait for ever.
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace korvel::server::files
