// The installed programs' backup and bundle check on real files: the backup and its exact
// restore (owner, mode, content, removal of a program installed since), the refusals of
// unsafe or oversized program files, tampered backups refused before their file is touched,
// and hostile bundle manifests with their codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/results.hpp"
#include "service/program_files_backup.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::code_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;
using korvel::testing::write_file_owned;

struct Owner {
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t mode;  // with the special bits
};

// lstat reports a link itself and not its target, so a program replaced by a link shows up. A path
// that cannot be read gives all zeros.
Owner owner_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {0, 0, 0};
  return {info.st_uid, info.st_gid, static_cast<std::uint32_t>(info.st_mode & 07777)};
}

// Every file of the folder with its content, owner and mode, for before-and-after checks.
std::string state_of(const fs::path& folder) {
  // A missing program still gets a line, with zeros for owner and mode, so adding or removing one
  // changes the text. Modes are printed in decimal: 04755 appears as 2541.
  std::string out;
  for (const std::string_view name : kProgramFiles) {
    const fs::path path = folder / name;
    const Owner o = owner_of(path);
    out += std::string(name) + "=" + read_file(path) + " " + std::to_string(o.uid) + ":" +
           std::to_string(o.gid) + " " + std::to_string(o.mode) + "\n";
  }
  return out;
}

class ProgramFiles : public ::testing::Test {
 protected:
  // Tests also call this by hand between cases. It rewrites its three files but removes nothing,
  // so a korvel-ai-chat left behind by a case stays installed.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are set and restored as root";
    fs::create_directories(install);
    write_file_owned(install / "bundle.json", "{}", 0, 0, 0644);
    // Group 998 makes a lost group visible, and 04755 carries the set-user-id bit, which a backup
    // has to drop.
    write_file_owned(install / "korvel-ai-server", "server 1.0.4", 0, 998, 04755);
    write_file_owned(install / "korvel-ai-updater", "updater 1.0.4", 0, 0, 0700);
  }

  TempFolder dir;
  fs::path install = dir / "install";
  fs::path backup = dir / "backup";
};

TEST_F(ProgramFiles, BackupAndRestoreGiveBackContentOwnerAndMode) {
  const std::string before = state_of(install);
  ASSERT_EQ(code_of(backup_program_files(install, backup)), "ok");
  const auto sha = [](const std::string& text) { return base::crypto::sha256_hex(text); };
  // The index has one place per program, and chat-N holds the content for place N. korvel-ai-chat
  // is not installed, hence the null at place 0. Modes are decimal: 420 is 0644, 448 is 0700, and
  // the server's 04755 is recorded as 493, which is 0755.
  EXPECT_EQ(read_file(backup / "chat.json"), "[null,{\"sha256\":\"" + sha("{}") +
                                                 "\",\"uid\":0,\"gid\":0,\"mode\":420},"
                                                 "{\"sha256\":\"" +
                                                 sha("server 1.0.4") +
                                                 "\",\"uid\":0,\"gid\":998,\"mode\":493},"
                                                 "{\"sha256\":\"" +
                                                 sha("updater 1.0.4") +
                                                 "\",\"uid\":0,\"gid\":0,\"mode\":448}]");
  EXPECT_FALSE(fs::exists(backup / "chat-0"));
  EXPECT_EQ(read_file(backup / "chat-2"), "server 1.0.4");
  // The copies do not take over the programs' modes: the server's copy is 0600 too, and its mode
  // for the restore is in the index alone.
  for (const char* name : {"chat.json", "chat-1", "chat-2", "chat-3"})
    EXPECT_EQ(owner_of(backup / name).mode, 0600u) << name;
  EXPECT_EQ(owner_of(backup).mode, 0700u);

  // What an installation leaves: new programs, a chat program, another owner.
  write_file_owned(install / "korvel-ai-chat", "chat 1.0.5", 0, 0, 0755);
  // Content, owner, group and mode all differ from the backup, so a restore that leaves out one of
  // them fails the comparison below.
  write_file_owned(install / "korvel-ai-server", "server 1.0.5", 5, 5, 0777);
  fs::remove(install / "korvel-ai-updater");
  // A copy over the limit is refused before its file is replaced ("{}" fits, the server not).
  EXPECT_EQ(code_of(restore_program_files(install, backup, 2)), "UPDATE_BACKUP_INVALID");
  EXPECT_EQ(read_file(install / "korvel-ai-server"), "server 1.0.5");
  // The second run restores over files already restored and must end in the same state.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(code_of(restore_program_files(install, backup)), "ok") << run;
    // The set-user-id bit is not part of a backup.
    std::string expected = before;
    // The six characters are the space, the four digits of 2541 and the newline, so the match
    // cannot fall inside another number.
    expected.replace(expected.find(" 2541\n"), 6, " 493\n");
    EXPECT_EQ(state_of(install), expected) << run;
  }
  for (const auto& entry : fs::directory_iterator(install))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-")) << entry.path();
}

TEST_F(ProgramFiles, BackupRefusesUnsafeOrOversizedFiles) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  };
  // ftruncate sets the length without writing content, so the file is made quickly and reads as
  // zeros. The old file is removed first, because open would otherwise keep its owner and mode.
  const auto sized = [&](std::size_t size) {
    return [this, size] {
      const fs::path path = install / "korvel-ai-server";
      fs::remove(path);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    };
  };
  // The link leads to a genuine installed program, and the second hard link lies outside the
  // installation folder, yet both are refused. The limit is inclusive: kProgramFileLimit bytes
  // pass and one more does not.
  const Case cases[] = {
      {"a symbolic link",
       [&] {
         fs::remove(install / "korvel-ai-chat");
         fs::create_symlink(install / "korvel-ai-server", install / "korvel-ai-chat");
       },
       "UPDATE_BACKUP_UNSAFE"},
      {"a second hard link",
       [&] { fs::create_hard_link(install / "korvel-ai-updater", dir / "other"); },
       "UPDATE_BACKUP_UNSAFE"},
      {"a folder", [&] { fs::create_directories(install / "korvel-ai-chat"); },
       "UPDATE_BACKUP_UNSAFE"},
      {"exactly 100 MiB", sized(kProgramFileLimit), "ok"},
      {"one byte more", sized(kProgramFileLimit + 1), "UPDATE_BACKUP_TOO_LARGE"},
      {"no installation folder", [&] { fs::rename(install, dir / "gone"); },
       "UPDATE_BACKUP_UNSAFE"},
  };
  for (const Case& c : cases) {
    // Each case ends by deleting the installation folder, so it is rebuilt here; the fixture's own
    // call serves the first case alone.
    SetUp();
    c.arrange();
    EXPECT_EQ(code_of(backup_program_files(install, backup, kProgramFileLimit)), c.code) << c.name;
    // The index exists exactly when the backup succeeded. A failed backup therefore cannot be
    // restored by mistake: without chat.json a restore gives UPDATE_BACKUP_INVALID.
    EXPECT_EQ(fs::exists(backup / "chat.json"), c.code == "ok") << c.name;
    if (c.code == "ok") {
      EXPECT_EQ(fs::file_size(backup / "chat-2"), kProgramFileLimit);
    }
    std::error_code ignored;
    fs::remove_all(install, ignored);
    fs::remove_all(backup, ignored);
    fs::remove_all(dir / "gone", ignored);
    fs::remove(dir / "other", ignored);
  }
}

TEST_F(ProgramFiles, TamperedBackupIsRefusedBeforeItsFileIsTouched) {
  ASSERT_EQ(code_of(backup_program_files(install, backup)), "ok");
  const std::string index = read_file(backup / "chat.json");
  const std::string server_sha = base::crypto::sha256_hex("server 1.0.4");
  // Edits start from the index of the first backup, not from the one on disk. That text begins
  // with null for the chat program, which the edits of "[null," rely on even when a later backup
  // records a chat program.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = index;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The same digest in capitals: the value still fits the copy, so the refusal is about its form.
  std::string upper = server_sha;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::function<void()> tamper;
    bool earlier_restored;  // the files before the refused one were put back
  };
  // The rows marked true damage place 2, which is judged when the restore reaches it, after places
  // 0 and 1 are done. The others damage the index as a whole, which is judged before the first
  // file. The true rows have to come first: a false row leaves korvel-ai-chat installed, SetUp
  // does not remove it, and the next backup records it instead of null. Mode 2048 is 04000, the
  // set-user-id bit, and lies above 511, the largest mode without special bits.
  const Case cases[] = {
      {"a copy altered", [&] { write_file(backup / "chat-2", "server 6.6.6"); }, true},
      {"a copy missing", [&] { fs::remove(backup / "chat-2"); }, true},
      {"an upper-case hash", [&] { write_file(backup / "chat.json", replaced(server_sha, upper)); },
       true},
      {"mode 2048",
       [&] { write_file(backup / "chat.json", replaced("\"mode\":493", "\"mode\":2048")); }, true},
      {"three elements", [&] { write_file(backup / "chat.json", replaced("[null,", "[")); }, false},
      {"five elements",
       [&] { write_file(backup / "chat.json", replaced("[null,", "[null,null,")); }, false},
      {"not JSON", [&] { write_file(backup / "chat.json", "[null,"); }, false},
      {"no index", [&] { fs::remove(backup / "chat.json"); }, false},
      {"an index through a link",
       [&] {
         fs::rename(backup / "chat.json", dir / "chat.json");
         fs::create_symlink(dir / "chat.json", backup / "chat.json");
       },
       false},
  };
  for (const Case& c : cases) {
    // For the first row this writes over the backup made above, which must also give ok; later
    // rows start without a backup folder.
    ASSERT_EQ(code_of(backup_program_files(install, backup)), "ok") << c.name;
    c.tamper();
    // These three files act as the newer installation. Each differs from the backup, so a restored
    // file can be told from one left alone.
    write_file_owned(install / "bundle.json", "{\"new\":1}", 0, 0, 0600);
    write_file_owned(install / "korvel-ai-server", "server 1.0.5", 0, 0, 0755);
    write_file_owned(install / "korvel-ai-chat", "chat 1.0.5", 0, 0, 0755);
    const std::string tampered = state_of(install);
    EXPECT_EQ(code_of(restore_program_files(install, backup)), "UPDATE_BACKUP_INVALID") << c.name;
    EXPECT_EQ(read_file(install / "korvel-ai-server"), "server 1.0.5") << c.name;
    EXPECT_EQ(owner_of(install / "korvel-ai-server").mode, 0755u) << c.name;
    if (c.earlier_restored) {
      // Place 0 is null, so restoring it means deleting the program.
      EXPECT_FALSE(fs::exists(install / "korvel-ai-chat")) << c.name;
      EXPECT_EQ(read_file(install / "bundle.json"), "{}") << c.name;
    } else {
      // A damaged index must leave the whole installation as it was, owners and modes included.
      EXPECT_EQ(state_of(install), tampered) << c.name;
    }
    std::error_code ignored;
    fs::remove_all(backup, ignored);
    fs::remove(dir / "chat.json", ignored);
    SetUp();
  }
}

TEST_F(ProgramFiles, BundleCheck) {
  write_file_owned(install / "korvel-ai-chat", "chat 1.0.4", 0, 0, 0755);
  const auto sha = [&](const char* name) {
    return base::crypto::sha256_hex(read_file(install / name));
  };
  // With the last two arguments empty the entry fits the installed program: the filename equals
  // the name and the hash is taken from the file at this moment. A row then spoils one field by
  // passing it.
  const auto component = [&](const std::string& name, const std::string& version = "1.0.4",
                             std::string filename = "", std::string hash = "") {
    if (filename.empty()) filename = name;
    if (hash.empty()) hash = base::crypto::sha256_hex(read_file(install / name));
    return "{\"name\":\"" + name + "\",\"version\":\"" + version + "\",\"filename\":\"" + filename +
           "\",\"sha256\":\"" + hash + "\"}";
  };
  const std::string server = component("korvel-ai-server");
  const std::string chat = component("korvel-ai-chat");
  const std::string updater = component("korvel-ai-updater");
  // The head goes in front of the other keys and must end with a comma. With "version":"1.0.4" as
  // the head that key occurs twice, which is refused although both values agree.
  const auto bundle = [](const std::string& components, const std::string& head = "") {
    return "{" + head + "\"schema_version\":1,\"version\":\"1.0.4\",\"history_schema\":1," +
           "\"components\":[" + components + "]}";
  };
  std::string upper = sha("korvel-ai-chat");
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string document;  // empty: no bundle.json
    std::string code;
    std::function<void()> arrange = [] {};
  };
  // The first row lists the chat program before the server and passes like the other order, and a
  // plain array with the values in key order passes too. Four components are incompatible, as is
  // another schema or version, while three with one program named twice are incomplete. A wrong
  // field or hash is invalid, but a program that is missing or has a second hard link is
  // incomplete.
  const std::vector<Case> cases = {
      {"as installed", bundle(chat + "," + server + "," + updater), "ok"},
      {"an unknown key", bundle(server + "," + chat + "," + updater, "\"extra\":[1],"), "ok"},
      {"as an array of values", "[1,\"1.0.4\",1,[" + server + "," + chat + "," + updater + "]]",
       "ok"},
      {"no bundle.json", "", "UPDATE_BUNDLE_MISSING"},
      {"not JSON", "{\"schema_version\":1", "UPDATE_BUNDLE_INVALID"},
      {"a repeated key", bundle(server + "," + chat + "," + updater, "\"version\":\"1.0.4\","),
       "UPDATE_BUNDLE_INVALID"},
      {"over 16 KiB",
       bundle(server + "," + chat + "," + updater, "\"pad\":\"" + std::string(16384, 'x') + "\","),
       "UPDATE_BUNDLE_INVALID"},
      {"schema 2",
       "{\"schema_version\":2,\"version\":\"1.0.4\",\"history_schema\":1,\"components\":[" +
           server + "," + chat + "," + updater + "]}",
       "UPDATE_BUNDLE_INCOMPATIBLE"},
      {"another version",
       "{\"schema_version\":1,\"version\":\"1.0.5\",\"history_schema\":1,\"components\":[" +
           server + "," + chat + "," + updater + "]}",
       "UPDATE_BUNDLE_INCOMPATIBLE"},
      {"a fourth component", bundle(server + "," + chat + "," + updater + "," + chat),
       "UPDATE_BUNDLE_INCOMPATIBLE"},
      {"the chat program twice", bundle(server + "," + chat + "," + chat),
       "UPDATE_BUNDLE_INCOMPLETE"},
      {"a component of another version",
       bundle(server + "," + component("korvel-ai-chat", "1.0.5") + "," + updater),
       "UPDATE_BUNDLE_INVALID"},
      {"a filename that is not the name",
       bundle(server + "," + chat + "," +
              component("korvel-ai-updater", "1.0.4", "korvel-ai-chat", sha("korvel-ai-chat"))),
       "UPDATE_BUNDLE_INVALID"},
      {"an upper-case hash",
       bundle(server + "," + component("korvel-ai-chat", "1.0.4", "", upper) + "," + updater),
       "UPDATE_BUNDLE_INVALID"},
      {"a program altered", bundle(server + "," + chat + "," + updater), "UPDATE_BUNDLE_INVALID",
       [&] { write_file(install / "korvel-ai-chat", "chat 6.6.6"); }},
      {"a program missing", bundle(server + "," + chat + "," + updater), "UPDATE_BUNDLE_INCOMPLETE",
       [&] { fs::remove(install / "korvel-ai-updater"); }},
      {"a program hard-linked", bundle(server + "," + chat + "," + updater),
       "UPDATE_BUNDLE_INCOMPLETE",
       [&] { fs::create_hard_link(install / "korvel-ai-server", dir / "linked"); }},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // An empty document stands for no bundle.json, so the file of the row before has to go first.
    fs::remove(install / "bundle.json", ignored);
    if (!c.document.empty()) write_file(install / "bundle.json", c.document);
    // Runs after the documents were built: their hashes are those of the genuine programs, so a
    // file altered here no longer matches.
    c.arrange();
    EXPECT_EQ(code_of(verify_installed_bundle(install, "1.0.4")), c.code) << c.name;
    // Removing the second name brings the server's link count back to one, without which a
    // following row would be refused as hard-linked.
    fs::remove(dir / "linked", ignored);
    write_file_owned(install / "korvel-ai-chat", "chat 1.0.4", 0, 0, 0755);
    write_file_owned(install / "korvel-ai-updater", "updater 1.0.4", 0, 0, 0700);
  }
}

// A link to a readable file, a folder and a missing path share one code, so a caller cannot tell
// them apart by it. value_or turns an unexpected error into an empty text, which simply fails the
// comparison.
TEST(HashComponentFile, CodesForUnsafeAndUnreadableFiles) {
  TempFolder dir;
  write_file(dir / "file", "abc");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(hash_component_file(dir / "file").value_or(""), base::crypto::sha256_hex("abc"));
  for (const char* name : {"link", "folder", "missing"})
    EXPECT_EQ(hash_component_file(dir / name).error().code, "UPDATE_BUNDLE_INCOMPLETE") << name;
}

}  // namespace
}  // namespace korvel::updater
