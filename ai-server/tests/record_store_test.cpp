// The record-file store: what a missing, empty, trailing or unreadable file reads as, the
// written form and modes, a refused text and a full disk (through store_helper in a private
// mount namespace).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/server/capability_knowledge/cache_file.hpp"
#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/server/core_state/settings_file.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/server/updates/pending_file.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"

// The environment of the test process, passed to posix_spawn so that the helper runs with the same
// variables.
extern char** environ;

namespace korvel::server::storage {
namespace {

namespace fs = std::filesystem;

using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// Joins code and status with one space, as in "STORAGE_CORRUPT 503". The expected texts in the
// tables use this form, as do the lines the helper prints.
std::string error_text(const base::Error& error) {
  return error.code + " " + std::to_string(error.status);
}

// A read's outcome as one text: "none", "record" or the error.
template <class T>
std::string outcome(const base::Result<std::optional<T>>& result) {
  // The outer result tells whether the read succeeded, the inner optional whether it found a
  // record. A missing file and a stored null therefore both come out as "none", apart from any
  // error.
  if (!result) return error_text(result.error());
  return *result ? "record" : "none";
}

// The record a read gave; a failed read fails the test.
template <class T>
std::optional<T> got(const base::Result<std::optional<T>>& result) {
  // ASSERT cannot be used in a function that returns a value, so a failed read is reported here
  // and nullopt goes back, which also fails the caller's comparison. The streamed text is
  // evaluated only on failure, so error() is not called on a good result.
  EXPECT_TRUE(result.has_value()) << error_text(result.error());
  return result ? *result : std::nullopt;
}

// Leaves out the value of a successful write, so that writers with different result types can be
// compared as text.
template <class T>
std::string write_outcome(const base::Result<T>& result) {
  return result ? "ok" : error_text(result.error());
}

// Runs store_helper with its standard output on a pipe; gives (exit status, output).
std::pair<int, std::string> run_helper(const std::vector<std::string>& arguments) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the helper. The dup2 action below
  // gives it the write end as standard output, and that copy survives the exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // The strings live in `args` and argv only points into them, so the list must be complete before
  // the pointers are taken: growing the vector afterwards could move the strings.
  std::vector<std::string> args = {KORVEL_SERVER_STORE_HELPER};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, so 0 means the helper was
  // started. The file actions and the parent's write end are released either way.
  const int spawned =
      ::posix_spawn(&pid, KORVEL_SERVER_STORE_HELPER, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent has closed its write end by now. If it were still open, read would never report end
  // of file and the loop below would not finish.
  std::string output;
  if (spawned == 0) {
    char buffer[512];
    ssize_t got = 0;
    // The output is drained before waitpid, because a helper that filled the pipe would block on
    // its write while the parent waited for it to exit.
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
      // An interrupted read is tried again; other errors end the loop with the output gathered so
      // far.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(pipe_fds[0]);
  if (spawned != 0) return {-1, "spawn failed"};
  int status = 0;
  // Waits again if a signal interrupts the call, so that the helper is reaped and its status
  // filled in.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This is the raw wait status, so callers must go through WIFEXITED and WEXITSTATUS. The -1 of
  // the early returns does not count as a normal exit, and their text then shows up in the failed
  // assertion.
  return {status, output};
}

// One row of the read table: `prepare` sets up a fresh folder, `read` reads from it and gives the
// outcome as text.
struct ReadCase {
  std::string name;
  std::function<void(const fs::path&)> prepare;
  std::function<std::string(const fs::path&)> read;
  std::string expected;
};

// The readers return different record types. Wrapping each one with outcome() gives them one
// signature, so that a single table can hold them all.
auto read_operations = [](const fs::path& dir) {
  return outcome(core_state::read_operations(dir));
};
auto read_pending = [](const fs::path& dir) { return outcome(updates::read_pending_update(dir)); };
auto read_tls = [](const fs::path& dir) { return outcome(tls::read_tls_state(dir)); };
auto read_dns = [](const fs::path& dir) { return outcome(tls::read_dns_pending(dir)); };
auto nothing = [](const fs::path&) {};
// Returns a step for ReadCase::prepare. It captures by value because the returned function runs
// after these parameters are gone.
auto file_with = [](std::string name, std::string content) {
  return [=](const fs::path& dir) { write_file(dir / name, content); };
};
auto folder_at = [](std::string name) {
  return [=](const fs::path& dir) { fs::create_directories(dir / name); };
};

TEST(RecordStoreTest, ReadOutcomes) {
  // Three outcomes must stay apart. An absent file, or a null where the record allows one, is
  // "none". A file that was read but does not parse, even one of zero bytes, is corrupt (503). A
  // path that cannot be read as a file is unavailable (500). White space after the record is
  // accepted, other text is not.
  const std::vector<ReadCase> cases = {
      {"missing file and folder", nothing, read_pending, "none"},
      {"folder without the file", folder_at("tls"), read_tls, "none"},
      {"missing operations", nothing, read_operations, "none"},
      {"zero bytes", file_with("operations.json", ""), read_operations, "STORAGE_CORRUPT 503"},
      {"white space only", file_with("operations.json", " \n"), read_operations,
       "STORAGE_CORRUPT 503"},
      {"second value after the record", file_with("operations.json", "{}\n{}"), read_operations,
       "STORAGE_CORRUPT 503"},
      {"text after the record", file_with("operations.json", "{} x"), read_operations,
       "STORAGE_CORRUPT 503"},
      {"white space after the record", file_with("operations.json", "{}\n\t "), read_operations,
       "record"},
      {"wrong structure", file_with("operations.json", "[]"), read_operations,
       "STORAGE_CORRUPT 503"},
      {"folder in place of the file", folder_at("operations.json"), read_operations,
       "STORAGE_UNAVAILABLE 500"},
      {"file in place of the subfolder", file_with("tls", "{}"), read_tls,
       "STORAGE_UNAVAILABLE 500"},
      {"pending update null", file_with("updates/pending.json", "null\n"), read_pending, "none"},
      {"dns pending null", file_with("tls/dns-pending.json", " null "), read_dns, "none"},
      {"dns pending empty", file_with("tls/dns-pending.json", ""), read_dns, "STORAGE_CORRUPT 503"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    c.prepare(dir.path());
    // Taken after prepare and before the read, so that the comparison below shows only what the
    // read itself did.
    const auto before = read_file(dir.path() / core_state::operations_file);
    EXPECT_EQ(c.read(dir.path()), c.expected);
    // A refused file is left as it is.
    EXPECT_EQ(read_file(dir.path() / core_state::operations_file), before);
  }
}

// A file that exists but cannot be read is an error, never "none" (which would let the
// caller put defaults over it). Root reads through any mode, so the helper reads as nobody.
TEST(RecordStoreTest, UnreadableFileIsAnErrorNotAbsent) {
  TempFolder dir;
  write_file(dir.path() / "operations.json", "{}");
  ASSERT_EQ(::chmod((dir.path() / "operations.json").c_str(), 0), 0);
  // Other users can enter the folder, so the refusal comes from the file's mode 0 and not from the
  // path to it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto [status, output] = run_helper({"read-as-nobody", dir.path().string()});
  // The helper's skip code means that the check could not be carried out on this machine, which is
  // reported as a skip and not as a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == korvel::testing::kExitSkip)
    GTEST_SKIP() << output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, "STORAGE_UNAVAILABLE 500\n");
  // Mode 0 is still set, so this read works only for a process that may bypass file modes, such as
  // root.
  EXPECT_EQ(read_file(dir.path() / "operations.json"), "{}");
}

TEST(RecordStoreTest, NamesThatLeaveTheFolderAreRefused) {
  TempFolder dir;
  const fs::path inside = dir.path() / "data";
  fs::create_directories(inside);
  // A valid record just outside the data folder. If a name that leads to it were accepted, the
  // read would give "record" instead of the error.
  write_file(dir.path() / "outside.json", "{}");
  // "tls/../../outside.json" starts with a plain folder but climbs past `inside`, and an absolute
  // name would replace the folder when joined to it. The last two do not leave the folder: names
  // with a "." part, a doubled slash or a trailing slash are refused as well.
  for (const std::string& name : std::vector<std::string>{
           "", "../outside.json", "tls/../../outside.json", (dir.path() / "outside.json").string(),
           "./operations.json", "tls//state.json/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(read_record_file(inside, name, &core_state::parse_operations_json)),
              "STORAGE_UNAVAILABLE 500");
    EXPECT_EQ(write_outcome(write_record_file(inside, name, core_state::Operations{})),
              "STORAGE_UNAVAILABLE 500");
  }
  EXPECT_EQ(read_file(dir.path() / "outside.json"), "{}");
  // Refused writes leave nothing behind either, neither a temporary file nor a `tls` folder made
  // on the way.
  EXPECT_TRUE(fs::is_empty(inside));
}

TEST(RecordStoreTest, SettingsFileIsPrettyWithoutFinalLineFeed) {
  TempFolder dir;
  core::Settings settings;
  // Two hosts, so that the nested list shows its own layout: one entry per line, four spaces deep,
  // with the closing bracket back at two.
  settings.allowed_hosts = {"a.example", "b.example"};
  ASSERT_TRUE(core_state::write_settings(dir.path(), settings));
  const std::string text = read_file(dir.path() / "settings.json");
  EXPECT_TRUE(text.starts_with("{\n  \"")) << text;
  EXPECT_TRUE(text.ends_with("\n}")) << text;
  EXPECT_NE(text.find("\n    \"a.example\",\n    \"b.example\"\n  ]"), std::string::npos) << text;
  // An unset default model is written as null and its key is not left out.
  EXPECT_NE(text.find("\"default_model\": null"), std::string::npos) << text;
  EXPECT_EQ(mode_of(dir.path() / "settings.json"), 0600);
  EXPECT_EQ(mode_of(dir.path()), 0700);
  // The same bytes come back as the same record.
  EXPECT_EQ(core::parse_settings_json(text), settings);
}

TEST(RecordStoreTest, FixedNamesAndEmptyForms) {
  TempFolder dir;
  // The empty form follows the record: the job table is written as a list, the operations as an
  // object.
  ASSERT_TRUE(jobs::write_jobs(dir.path(), jobs::JobTable{}));
  EXPECT_EQ(read_file(dir.path() / "jobs.json"), "[]");
  ASSERT_TRUE(core_state::write_operations(dir.path(), {}));
  EXPECT_EQ(read_file(dir.path() / "operations.json"), "{}");
  // Clearing the record writes null into the file and does not remove it. ReadOutcomes covers the
  // other half, where that null reads as "none".
  ASSERT_TRUE(updates::write_pending_update(dir.path(), std::nullopt));
  EXPECT_EQ(read_file(dir.path() / "updates/pending.json"), "null");
  ASSERT_TRUE(tls::write_dns_pending(dir.path(), std::nullopt));
  EXPECT_EQ(read_file(dir.path() / "tls/dns-pending.json"), "null");

  // The layout and the journal are checked by parsing the file's text, which fixes both the file
  // name and the content.
  component_storage::Layout layout;
  layout.revision = 3;
  layout.root = "/srv/components";
  ASSERT_TRUE(component_storage::write_storage_layout(dir.path(), layout));
  EXPECT_EQ(component_storage::parse_storage_layout_json(
                read_file(dir.path() / "component-storage.json")),
            layout);
  component_storage::Journal journal;
  journal.id = "relocation";
  ASSERT_TRUE(component_storage::write_migration_journal(dir.path(), journal));
  EXPECT_EQ(component_storage::parse_migration_journal_json(
                read_file(dir.path() / "component-migration.json")),
            journal);
}

// What each writer puts down, its reader (where the store has one) gives back.
TEST(RecordStoreTest, WrittenRecordsReadBack) {
  TempFolder dir;
  const fs::path& d = dir.path();

  core_state::Operations operations;
  // The first use of the key creates the entry, and the lines after it fill in the same one. The
  // map key and the id are kept equal.
  operations["op-1"].id = "op-1";
  operations["op-1"].kind = core_state::OperationKind::install;
  operations["op-1"].status = core_state::OperationStatus::running;
  ASSERT_TRUE(core_state::write_operations(d, operations));
  EXPECT_EQ(got(core_state::read_operations(d)), std::optional(operations));

  const updates::Pending pending{"op-1", "tx-9", true, 1700000000};
  ASSERT_TRUE(updates::write_pending_update(d, pending));
  EXPECT_EQ(got(updates::read_pending_update(d)), std::optional(pending));

  tls::TlsState tls_state;
  // A value other than the default, so that a reader returning an empty record would not pass.
  tls_state.failures = 2;
  ASSERT_TRUE(tls::write_tls_state(d, tls_state));
  EXPECT_EQ(got(tls::read_tls_state(d)), std::optional(tls_state));
  // The `tls` folder did not exist before, so this is the mode the writer gave it.
  EXPECT_EQ(mode_of(d / "tls"), 0700);

  tls::Record record;
  record.id = "rec-1";
  record.name = "_acme-challenge.example";
  record.value = "token";
  ASSERT_TRUE(tls::write_dns_pending(d, record));
  EXPECT_EQ(got(tls::read_dns_pending(d)), std::optional(record));

  tls::AcmeAccount account;
  account.id = "https://ca.test/acct/1";
  account.key_pkcs8 = "MC4CAQAwBQYDK2VwBCIEI";
  ASSERT_TRUE(tls::write_acme_account(d, account));
  EXPECT_EQ(got(tls::read_acme_account(d)), std::optional(account));
  EXPECT_EQ(mode_of(d / tls::acme_account_file), 0600);
}

TEST(RecordStoreTest, WriterCreatesMissingFolderPrivate) {
  TempFolder dir;
  // Not created here: the writer has to make both this folder and `capabilities` below it.
  const fs::path data = dir.path() / "data";
  capability_knowledge::Cache cache;
  cache.root = "cm9vdA";
  // The id becomes the file name, so "offer-1" is stored as capabilities/offer-1.json.
  ASSERT_TRUE(capability_knowledge::write_capability_cache(data, "offer-1", cache));
  EXPECT_EQ(mode_of(data / "capabilities"), 0700);
  EXPECT_EQ(mode_of(data / "capabilities/offer-1.json"), 0600);
  EXPECT_EQ(capability_knowledge::parse_capability_cache_json(
                read_file(data / "capabilities/offer-1.json")),
            cache);
}

// A record whose text is not UTF-8 cannot be written; the old file stays.
TEST(RecordStoreTest, UnwritableTextKeepsOldFile) {
  TempFolder dir;
  component_storage::Layout layout;
  layout.root = "/srv/old";
  ASSERT_TRUE(component_storage::write_storage_layout(dir.path(), layout));
  const std::string before = read_file(dir.path() / "component-storage.json");
  // The byte 0xff occurs nowhere in valid UTF-8, so no JSON text can be made from this root. The
  // write must fail without touching the file that holds "/srv/old".
  layout.root = "/srv/\xff";
  EXPECT_EQ(write_outcome(component_storage::write_storage_layout(dir.path(), layout)),
            "STORAGE_UNAVAILABLE 500");
  EXPECT_EQ(read_file(dir.path() / "component-storage.json"), before);

  capability_knowledge::Cache cache;
  // 0xc3 opens a two-byte UTF-8 sequence that never gets its second byte. No earlier file exists
  // here, so the failed write must not create one.
  cache.etag = "\xc3";
  EXPECT_EQ(write_outcome(capability_knowledge::write_capability_cache(dir.path(), "x", cache)),
            "STORAGE_UNAVAILABLE 500");
  EXPECT_FALSE(fs::exists(dir.path() / "capabilities/x.json"));
}

TEST(RecordStoreTest, StorageErrorTellsOnlyAFullDisk) {
  using platform::IoError;
  using platform::IoErrorKind;
  // Only ENOSPC becomes 507. A used-up quota (EDQUOT) also concerns space but gets the general
  // 500, as do the errors made without an errno.
  const std::vector<std::pair<IoError, std::string>> cases = {
      {IoError::from_errno(ENOSPC), "STORAGE_SPACE_EXHAUSTED 507"},
      {IoError::from_errno(EDQUOT), "STORAGE_UNAVAILABLE 500"},
      {IoError::from_errno(ENOENT), "STORAGE_UNAVAILABLE 500"},
      {IoError::from_errno(EACCES), "STORAGE_UNAVAILABLE 500"},
      {IoError::from_errno(EROFS), "STORAGE_UNAVAILABLE 500"},
      {IoError::from_errno(EIO), "STORAGE_UNAVAILABLE 500"},
      {IoError::fixed(IoErrorKind::write_zero, {}), "STORAGE_UNAVAILABLE 500"},
      {IoError::fixed(IoErrorKind::other, platform::kInvalidStoragePath),
       "STORAGE_UNAVAILABLE 500"},
  };
  for (const auto& [error, expected] : cases)
    EXPECT_EQ(error_text(storage_error(error)), expected);
}

TEST(RecordStoreTest, FullDiskGives507AndKeepsOldFile) {
  TempFolder dir;
  const auto [status, output] = run_helper({"full-disk", dir.path().string()});
  if (WIFEXITED(status) && WEXITSTATUS(status) == korvel::testing::kExitSkip)
    GTEST_SKIP() << "no private mount namespace: " << output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The settings write had an older file to keep, and it is intact. The jobs write had none, and
  // no partial file was left under its name.
  EXPECT_EQ(output,
            "settings: STORAGE_SPACE_EXHAUSTED 507 old_intact=1\n"
            "jobs: STORAGE_SPACE_EXHAUSTED 507 exists=0\n");
  // The small file system lived only in the helper's namespace.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvel::server::storage
