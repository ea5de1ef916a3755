// The updater's system commands against the systemctl stand-in and small scripts: the units
// each verb acts on and in which order, the worker unit's start with its copied program, the
// package manager's command line and environment, the installed server's version report with
// its ownership check, and the time limit that kills a hung query.
#include "korvel/updater/system_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/results.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::code_of;
using korvel::testing::mode_of;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

// The body runs under /bin/sh, and the mode is set outright, so rewriting a script also undoes an
// earlier change of its permissions.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, static_cast<fs::perms>(0755));
}

// The stand-in in a tools folder of its own, as the installed system has it at a fixed path.
class Systemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / "systemctl", tools_ / "systemctl.sh");
    write_script(program_, "exec /bin/sh " + (tools_ / "systemctl.sh").string() + " \"$@\"\n");
  }
  // A log that was never written reads as "(no file)", which is how a test shows that systemctl
  // was not called at all.
  std::string log() const { return read_file(tools_ / "systemctl.log"); }
  void fail(const std::string& call) { write_file(tools_ / "systemctl.fail", call + "\n"); }

  TempFolder tools_;
  fs::path program_ = tools_ / "systemctl";
};

TEST_F(Systemctl, ServiceIdentifiersAndOrder) {
  EXPECT_EQ(code_of(control_service("KorvelAIServerUpdater", true, program_)), "ok");
  EXPECT_EQ(code_of(control_service("KorvelAIServer", false, program_)), "ok");
  // A name other than the updater's falls to the server's unit, as the third line of the log
  // shows.
  EXPECT_EQ(code_of(control_service("anything else", true, program_)), "ok");
  EXPECT_EQ(log(),
            "start korvel-ai-updater.service\n"
            "stop korvel-ai-server.service\n"
            "start korvel-ai-server.service\n");

  // The log grows with each call, so it is removed to compare only the calls that follow.
  fs::remove(tools_ / "systemctl.log");
  // Stopping takes the server down first and starting brings it up last, so the updater is running
  // whenever the server is.
  EXPECT_EQ(code_of(stop_server_and_updater(program_)), "ok");
  EXPECT_EQ(code_of(start_updater_and_server(program_)), "ok");
  EXPECT_EQ(log(),
            "stop korvel-ai-server.service\nstop korvel-ai-updater.service\n"
            "start korvel-ai-updater.service\nstart korvel-ai-server.service\n");

  // The first failure ends the pair; the other unit is not touched.
  fs::remove(tools_ / "systemctl.log");
  fail("stop korvel-ai-server.service");
  EXPECT_EQ(code_of(stop_server_and_updater(program_)), "UPDATE_SERVICE_FAILED");
  EXPECT_EQ(log(), "stop korvel-ai-server.service\n");
  // A systemctl that cannot be run gives the same code as one that refuses.
  EXPECT_EQ(code_of(control_service("KorvelAIServer", true, tools_ / "missing")),
            "UPDATE_SERVICE_FAILED");
}

TEST_F(Systemctl, WorkerUnit) {
  TempFolder state;
  const std::string id = "0b7c4c6e-2f0e-4d5e-9a51-3f4bb1a0c2d7";
  const std::string unit = "korvel-ai-update-worker@" + id + ".service";

  // The id is checked before anything else happens: no call is logged and no workers folder is
  // made.
  EXPECT_EQ(code_of(start_update_worker_unit("x", state.path(), program_)),
            "UPDATE_TRANSACTION_INVALID");
  EXPECT_EQ(log(), "(no file)");
  EXPECT_FALSE(fs::exists(state / "workers"));

  EXPECT_FALSE(update_worker_unit_is_active(id, program_));
  const auto started = start_update_worker_unit(id, state.path(), program_);
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_EQ(*started, 0u);
  const fs::path copy = state / "workers" / id / "korvel-ai-updater";
  // The running program is this test binary, so the worker's copy must match it byte for byte.
  EXPECT_EQ(korvel::testing::run_program(
                "/usr/bin/cmp", {copy.string(), fs::read_symlink("/proc/self/exe").string()})
                .exit_code,
            0);
  EXPECT_EQ(mode_of(copy), 0700u);
  EXPECT_EQ(mode_of(state / "workers" / id), 0700u);
  EXPECT_TRUE(update_worker_unit_is_active(id, program_));

  // An existing copy is used as it is, its mode set again.
  write_file(copy, "earlier copy");
  // The looser mode is set on purpose, so that finding 0700 afterwards proves that the start sets
  // it again.
  fs::permissions(copy, static_cast<fs::perms>(0755));
  ASSERT_TRUE(start_update_worker_unit(id, state.path(), program_));
  EXPECT_EQ(read_file(copy), "earlier copy");
  EXPECT_EQ(mode_of(copy), 0700u);

  disable_update_worker_unit(id, program_);
  // The log covers the whole test so far. The two is-active lines come from the checks before and
  // after the first start, and the second start goes through enable and start again.
  EXPECT_EQ(log(), "is-active --quiet " + unit + "\nenable " + unit + "\nstart --no-block " + unit +
                       "\nis-active --quiet " + unit + "\nenable " + unit + "\nstart --no-block " +
                       unit + "\ndisable " + unit + "\n");

  // A failed enable starts nothing.
  fs::remove(tools_ / "systemctl.log");
  fail("enable " + unit);
  EXPECT_EQ(code_of(start_update_worker_unit(id, state.path(), program_)),
            "UPDATE_WORKER_UNAVAILABLE");
  // The refused call is logged too, but no start follows it.
  EXPECT_EQ(log(), "enable " + unit + "\n");
  EXPECT_FALSE(update_worker_unit_is_active(id, tools_ / "missing"));
  // This function reports nothing, so with systemctl missing it only has to return without
  // throwing.
  disable_update_worker_unit(id, tools_ / "missing");
}

TEST(SystemCommands, FixedEnvironmentAndArguments) {
  TempFolder dir;
  const fs::path record = dir / "record";
  // Writing one line per argument shows that a path with a space arrives as a single argument. The
  // filtered variables are ones the shell may set itself, and sorting makes the order of the rest
  // predictable.
  write_script(dir / "dpkg", "for a in \"$@\"; do echo \"arg $a\"; done >" + record.string() +
                                 "\nenv | grep -v -e ^PWD= -e ^OLDPWD= -e ^SHLVL= | sort >>" +
                                 record.string() + "\n");
  EXPECT_EQ(code_of(install_package("/var/cache/a b.deb", dir / "dpkg")), "ok");
  // The comparison is exact, so a variable inherited from the test's own environment would also
  // make it fail.
  EXPECT_EQ(read_file(record),
            "arg --force-confold\narg --install\narg /var/cache/a b.deb\n"
            "DEBIAN_FRONTEND=noninteractive\nKORVEL_COMMON_UPDATE=1\nLC_ALL=C.UTF-8\n"
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
  write_script(dir / "failing-dpkg", "exit 2\n");
  EXPECT_EQ(code_of(install_package("/x.deb", dir / "failing-dpkg")), "UPDATE_INSTALL_FAILED");
  // Death by a signal has no exit code of its own but counts as a failed install just like exit 2.
  write_script(dir / "killed-dpkg", "kill -9 $$\n");
  EXPECT_EQ(code_of(install_package("/x.deb", dir / "killed-dpkg")), "UPDATE_INSTALL_FAILED");
}

TEST(SystemCommands, InstalledVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "the owner checks need root";
  TempFolder dir;
  struct Case {
    std::string name;
    std::string body;
    std::string code;  // "ok" with the version below
    std::string version;
  };
  // The limit is on raw output, before white space is trimmed: 5 characters and 123 spaces make
  // 128 and pass, while 124 spaces make 129 and do not. Output that cannot be used at all, such as
  // a failed exit or the byte 0xFF, gives "unavailable"; readable text that is no version gives
  // "invalid".
  const Case cases[] = {
      {"version and a line feed", "printf '1.0.4\\n'\n", "ok", "1.0.4"},
      {"white space around", "printf '  1.0.5-rc.1 \\n\\n'\n", "ok", "1.0.5-rc.1"},
      {"128 bytes", "printf '1.0.4%123s' ''\n", "ok", "1.0.4"},
      {"129 bytes", "printf '1.0.4%124s' ''\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE", ""},
      {"200 bytes", "printf '%0200d' 1\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE", ""},
      {"exit 1", "printf '1.0.4\\n'; exit 1\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE", ""},
      {"not UTF-8", "printf '1.0.4\\377'\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE", ""},
      {"a word before it", "echo version 1.0.4\n", "UPDATE_VERSION_INVALID", ""},
      {"nothing", "", "UPDATE_VERSION_INVALID", ""},
  };
  for (const Case& c : cases) {
    const fs::path program = dir / "korvel-ai-server";
    write_script(program, c.body);
    const auto version = query_installed_version(program);
    EXPECT_EQ(code_of(version), c.code) << c.name;
    if (version) {
      EXPECT_EQ(*version, c.version) << c.name;
    }
  }
  // Root runs it only while nobody else can change it or its folder.
  const fs::path program = dir / "korvel-ai-server";
  write_script(program, "echo 1.0.4\n");
  // Shows that the program is accepted as it stands, so each refusal below comes from the one
  // thing changed before it.
  ASSERT_EQ(code_of(query_installed_version(program)), "ok");
  // Write permission for the group is already enough for a refusal.
  fs::permissions(program, static_cast<fs::perms>(0775));
  EXPECT_EQ(code_of(query_installed_version(program)), "UPDATE_INSTALLED_VERSION_UNAVAILABLE");
  // Restored so that the next check differs only in the owner.
  fs::permissions(program, static_cast<fs::perms>(0755));
  ASSERT_EQ(::chown(program.c_str(), 1234, 0), 0);
  EXPECT_EQ(code_of(query_installed_version(program)), "UPDATE_INSTALLED_VERSION_UNAVAILABLE");
  ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
  // The program itself is in order again. A folder open to everyone is refused because others
  // could replace the file in it.
  fs::permissions(dir.path(), static_cast<fs::perms>(0777));
  EXPECT_EQ(code_of(query_installed_version(program)), "UPDATE_INSTALLED_VERSION_UNAVAILABLE");
  fs::permissions(dir.path(), static_cast<fs::perms>(0700));
  EXPECT_EQ(code_of(query_installed_version(dir / "missing")),
            "UPDATE_INSTALLED_VERSION_UNAVAILABLE");
  // A bare name without a folder is refused as well.
  EXPECT_EQ(code_of(query_installed_version("korvel-ai-server")),
            "UPDATE_INSTALLED_VERSION_UNAVAILABLE");
}

TEST(SystemCommands, HungQueryIsKilledAtItsLimit) {
  TempFolder dir;
  // A grandchild keeps the output pipe open after the child is killed.
  write_script(dir / "hangs", "echo partial; sleep 5 & sleep 5\n");
  SystemCommand command = new_system_command(dir / "hangs");
  const auto began = std::chrono::steady_clock::now();
  // The word already printed does not count: a command that runs out of time gives no result.
  EXPECT_FALSE(run_system_command(command, true, std::chrono::milliseconds(300)));
  // The bound is far above the 300 ms limit, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));

  write_script(dir / "quick", "echo answer\n");
  const auto answered =
      run_system_command(new_system_command(dir / "quick"), true, std::chrono::seconds(10));
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->succeeded);
  // The output is returned as written, line feed included; trimming is left to the caller.
  EXPECT_EQ(answered->output, "answer\n");
}

}  // namespace
}  // namespace korvel::updater
