// The settings snapshot on real files: the snapshot and its exact restore (content, owner,
// mode, files that did not exist removed, a second restore the same), the refusals of linked,
// hard-linked and oversized settings files, and tampered snapshots refused before their file
// is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/results.hpp"
#include "service/common_settings.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::code_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;
using korvel::testing::write_file_owned;

// The six files with content, owner and mode ("absent" for none).
std::string state_of(const fs::path& data) {
  // Each name gives one line, so two states compare as plain strings. A file such as settings.json
  // with mode 0640 reads: settings.json={"port":32180} 0:998 416.
  std::string out;
  for (const std::string_view name : kCommonSettingsFiles) {
    struct stat info {};
    const fs::path path = data / name;
    out += std::string(name) + "=";
    // lstat looks at the entry itself and does not follow a link in the last place. Any failure
    // counts as absent, so a missing tls folder gives the same three "absent" lines as an empty
    // one.
    if (::lstat(path.c_str(), &info) != 0) {
      out += "absent\n";
      continue;
    }
    // The mask 07777 keeps the setuid, setgid and sticky bits, so a restore that left 04000 behind
    // would show. The mode is printed in decimal: 0640 is 6*64 + 4*8 = 416.
    out += read_file(path) + " " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) +
           " " + std::to_string(info.st_mode & 07777) + "\n";
  }
  return out;
}

// Three of the six files exist at the start and three do not, so each test meets both kinds of
// index entry. The folder for the snapshots is not made here.
class CommonSettings : public ::testing::Test {
 protected:
  // Two tests call this again by hand to put the files back. That works because create_directories
  // accepts a folder that is already there.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are set and restored as root";
    fs::create_directories(data / "tls");
    // The owner and the group differ here, so a uid and gid written or restored in the wrong
    // places would be noticed.
    write_file_owned(data / "settings.json", R"({"port":32180})", 0, 998, 0640);
    write_file_owned(data / "security.json", R"({"keys":[]})", 998, 998, 0600);
    write_file_owned(data / "tls" / "state.json", R"({"mode":"external"})", 998, 998, 0600);
  }

  // Members are built in the order they are declared, and the two paths below take their start
  // from this folder, so it must stay first.
  TempFolder dir;
  fs::path data = dir / "data";
  fs::path snapshot = dir / "snapshots" / "id";
};

TEST_F(CommonSettings, SnapshotAndRestoreGiveBackTheSixFiles) {
  // Taken before the snapshot, so the comparison after the restore also covers what the snapshot
  // itself might do to the live files.
  const std::string before = state_of(data);
  ASSERT_EQ(code_of(snapshot_common_settings(data, snapshot)), "ok");
  const auto sha = [](const std::string& text) { return base::crypto::sha256_hex(text); };
  // The index is compared byte for byte, which fixes the order of entries and keys. Modes are
  // decimal numbers (0640 is 416, 0600 is 384). An absent file still has its entry, with uid and
  // gid 0, mode 384 and an empty hash.
  EXPECT_EQ(read_file(snapshot / "snapshot.json"),
            R"([{"name":"settings.json","existed":true,"uid":0,"gid":998,"mode":416,"sha256":")" +
                sha(R"({"port":32180})") +
                R"("},{"name":"security.json","existed":true,"uid":998,"gid":998,"mode":384,)"
                R"("sha256":")" +
                sha(R"({"keys":[]})") +
                R"("},{"name":"profiles.json","existed":false,"uid":0,"gid":0,"mode":384,)"
                R"("sha256":""},{"name":"tls/state.json","existed":true,"uid":998,"gid":998,)"
                R"("mode":384,"sha256":")" +
                sha(R"({"mode":"external"})") +
                R"("},{"name":"tls/cert.pem","existed":false,"uid":0,"gid":0,"mode":384,)"
                R"("sha256":""},{"name":"tls/key.pem","existed":false,"uid":0,"gid":0,)"
                R"("mode":384,"sha256":""}])");
  // Copies are named by the position in the list, not by the file: 0 is settings.json and 3 is
  // tls/state.json. Position 2, profiles.json, was absent and so leaves a gap in the numbers.
  EXPECT_EQ(read_file(snapshot / "3"), R"({"mode":"external"})");
  EXPECT_FALSE(fs::exists(snapshot / "2"));
  // The copies hold the contents of the security settings, so the folder and the copies are open
  // to their owner alone, even for settings.json, which is 0640 in the data folder.
  EXPECT_EQ(korvel::testing::mode_of(snapshot) & 0777, 0700u);
  EXPECT_EQ(korvel::testing::mode_of(snapshot / "0") & 0777, 0600u);

  // What a new version may leave: changed, removed and new files, other owners.
  write_file_owned(data / "settings.json", R"({"port":443})", 5, 5, 04777);
  // Besides the rewritten settings.json this gives the restore a file to make again; the next two
  // lines give it files it must delete.
  fs::remove(data / "security.json");
  write_file_owned(data / "profiles.json", "[]", 0, 0, 0644);
  write_file_owned(data / "tls" / "key.pem", "KEY", 0, 0, 0600);
  // The second round starts from files already restored. It shows that a restore does not use up
  // the snapshot and accepts that the files to delete are gone already.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(code_of(restore_common_settings(data, snapshot)), "ok") << run;
    EXPECT_EQ(state_of(data), before) << run;
  }
}

TEST_F(CommonSettings, WithoutTlsFolder) {
  fs::remove_all(data / "tls");
  ASSERT_EQ(code_of(snapshot_common_settings(data, snapshot)), "ok");
  // All six names are still listed; the three under tls read as absent because their folder is
  // missing.
  const std::string before = state_of(data);
  // The restore removes what appeared since, and needs no tls folder where none is.
  fs::create_directories(data / "tls");
  for (const char* name : {"state.json", "cert.pem", "key.pem"})
    write_file_owned(data / "tls" / name, name, 0, 0, 0600);
  ASSERT_EQ(code_of(restore_common_settings(data, snapshot)), "ok");
  // The comparison covers the six files alone. It does not say whether the emptied tls folder
  // stays.
  EXPECT_EQ(state_of(data), before);
  fs::remove_all(data / "tls");
  // No entry under tls existed at the snapshot, so there is nothing to write there and the missing
  // folder is no error.
  EXPECT_EQ(code_of(restore_common_settings(data, snapshot)), "ok");

  // A file that existed in a tls folder removed since: the folder is never made here.
  SetUp();
  // This goes into the folder that still holds the earlier snapshot, so a new snapshot must be
  // able to replace an old one.
  ASSERT_EQ(code_of(snapshot_common_settings(data, snapshot)), "ok");
  fs::remove_all(data / "tls");
  // tls/state.json is recorded as existing this time, so the restore would have to write into the
  // missing folder.
  EXPECT_EQ(code_of(restore_common_settings(data, snapshot)), "UPDATE_BACKUP_UNSAFE");
  EXPECT_FALSE(fs::exists(data / "tls"));
}

TEST_F(CommonSettings, SnapshotRefusesUnsafeOrOversizedFiles) {
  const auto sized = [&](std::size_t size) {
    // The inner function runs long after this call has returned, so it must copy the size; a
    // reference to the parameter would dangle.
    return [this, size] {
      const fs::path path = data / "profiles.json";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // A failed ASSERT returns from this inner function alone, and needs it to return void. The
      // case itself would go on.
      ASSERT_GE(fd, 0);
      // Growing the file by ftruncate gives zero bytes up to the exact size without writing 4 MiB.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    };
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  };
  // The target of the link in tls does not exist, so that refusal rests on the link itself and not
  // on what it leads to. The two sizes stand on either side of the limit: the limit itself passes,
  // one byte more does not.
  const Case cases[] = {
      {"a symbolic link",
       [&] { fs::create_symlink(data / "settings.json", data / "profiles.json"); },
       "UPDATE_BACKUP_UNSAFE"},
      {"a link in tls", [&] { fs::create_symlink(dir / "elsewhere", data / "tls" / "key.pem"); },
       "UPDATE_BACKUP_UNSAFE"},
      {"tls a link to a folder",
       [&] {
         // Through the link the same files stay readable at the same paths, so the folder being a
         // link is the only thing left to refuse.
         fs::rename(data / "tls", dir / "tls");
         fs::create_directory_symlink(dir / "tls", data / "tls");
       },
       "UPDATE_BACKUP_UNSAFE"},
      {"a second hard link", [&] { fs::create_hard_link(data / "security.json", dir / "copy"); },
       "UPDATE_BACKUP_UNSAFE"},
      {"a folder", [&] { fs::create_directories(data / "profiles.json"); }, "UPDATE_BACKUP_UNSAFE"},
      {"exactly 4 MiB", sized(kSettingsFileLimit), "ok"},
      {"one byte more", sized(kSettingsFileLimit + 1), "UPDATE_BACKUP_TOO_LARGE"},
      {"no data directory", [&] { fs::rename(data, dir / "gone"); }, "UPDATE_BACKUP_UNSAFE"},
      {"a snapshot folder through a link",
       [&] {
         // Here the link is above the snapshot folder, on the side written to, and the code
         // differs from that for unsafe settings files.
         fs::create_directories(dir / "real");
         fs::create_directory_symlink(dir / "real", dir / "snapshots");
       },
       "UPDATE_STORAGE_UNSAFE"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // The list must name whatever an arrange step or a snapshot can leave in the folder. A
    // snapshot.json left from the case before would spoil the check for its absence. remove_all
    // deletes a link and not its target.
    for (const char* path : {"data", "gone", "tls", "copy", "snapshots", "real"})
      fs::remove_all(dir / path, ignored);
    SetUp();
    c.arrange();
    EXPECT_EQ(code_of(snapshot_common_settings(data, snapshot)), c.code) << c.name;
    // exists follows links, so in the last case an index written through the linked folder would
    // be seen too.
    EXPECT_EQ(fs::exists(snapshot / "snapshot.json"), c.code == "ok") << c.name;
    if (c.code == "ok") {
      // profiles.json is the third name, so its copy is "2".
      EXPECT_EQ(fs::file_size(snapshot / "2"), kSettingsFileLimit);
    } else if (c.code == "UPDATE_BACKUP_UNSAFE" || c.code == "UPDATE_BACKUP_TOO_LARGE") {
      // A failed snapshot cannot be restored by mistake.
      EXPECT_EQ(code_of(restore_common_settings(data, snapshot)), "UPDATE_BACKUP_MISSING")
          << c.name;
    }
  }
}

TEST_F(CommonSettings, TamperedSnapshotIsRefusedBeforeItsFileIsTouched) {
  ASSERT_EQ(code_of(snapshot_common_settings(data, snapshot)), "ok");
  const std::string index = read_file(snapshot / "snapshot.json");
  // Changes the first match only, which lies in the settings.json entry for the replacements used
  // below. The text must occur: replace throws when find gives npos.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = index;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string settings_sha = base::crypto::sha256_hex(R"({"port":32180})");
  // The same digest in other letters. Its refusal shows that the spelling of the hash counts, not
  // just its value.
  std::string upper = settings_sha;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The six objects of the index, and the index made again from a list of them.
  std::vector<std::string> objects;
  // Starts after the opening bracket and steps over one comma each time. After the last object
  // `at` equals the size and the loop ends. This holds as long as no entry contains a closing
  // brace of its own.
  for (std::size_t at = 1; at < index.size();) {
    const std::size_t end = index.find('}', at) + 1;
    objects.push_back(index.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(objects.size(), 6u);
  const auto joined = [](const std::vector<std::string>& list) {
    std::string text = "[";
    for (const std::string& object : list)
      text += (text.size() > 1 ? "," : "") + object;
    return text + "]";
  };
  // Each entry remains correct in itself; only the order, and below the number of entries, is
  // wrong.
  std::vector<std::string> swapped = objects;
  std::swap(swapped[0], swapped[1]);
  std::vector<std::string> five = objects;
  five.erase(five.begin() + 2);
  std::vector<std::string> seven = objects;
  seven.push_back(objects[5]);
  // Cases that change only the index leave out the last two members and get a tamper step that
  // does nothing and the usual code.
  struct Case {
    std::string name;
    std::string document;  // snapshot.json as tampered; empty for none
    std::function<void()> tamper = [] {};
    std::string code = "UPDATE_BACKUP_INVALID";
  };
  // Several of these keep the meaning and change the form: -0 equals 0, and the repeated key has
  // the same value twice. Both altered copies belong to the first entry, so the table does not
  // show what a bad later copy leaves behind.
  const Case cases[] = {
      {"a copy altered", index, [&] { write_file(snapshot / "0", R"({"port":1})"); }},
      {"a copy missing", index, [&] { fs::remove(snapshot / "0"); }},
      {"an upper-case hash", replaced(settings_sha, upper)},
      {"two entries swapped", joined(swapped)},
      {"five entries", joined(five)},
      {"seven entries", joined(seven)},
      {"a repeated key", replaced(R"("existed":true)", R"("existed":true,"existed":true)")},
      {"-0", replaced(R"("uid":0)", R"("uid":-0)")},
      {"not JSON", "[{"},
      {"no index", "", [] {}, "UPDATE_BACKUP_MISSING"},
  };
  write_file_owned(data / "settings.json", R"({"port":443})", 5, 5, 0644);
  fs::remove(data / "security.json");
  // The live files now differ from the snapshot, one rewritten and one removed. Had they stayed
  // the same, a restore that went ahead by mistake would not be visible.
  const std::string changed = state_of(data);
  for (const Case& c : cases) {
    // The old index goes first, so that an empty document really leaves none.
    fs::remove(snapshot / "snapshot.json");
    if (!c.document.empty()) write_file(snapshot / "snapshot.json", c.document);
    c.tamper();
    EXPECT_EQ(code_of(restore_common_settings(data, snapshot)), c.code) << c.name;
    EXPECT_EQ(state_of(data), changed) << c.name;
    // Puts back the copy that the first two cases altered or removed; otherwise the later cases
    // could be refused for that reason instead of their own.
    write_file(snapshot / "0", R"({"port":32180})");
  }
}

}  // namespace
}  // namespace korvel::updater
