// The updater's mode table through the built program: words, operand counts, root checks run
// under another uid with setpriv, numeric operands, and the service-control modes against the
// systemctl stand-in, bind-mounted over /usr/bin/systemctl in a mount namespace of their own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using korvel::testing::ProgramRun;
using korvel::testing::read_file;
using korvel::testing::run_program;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

ProgramRun run_updater(const std::vector<std::string>& arguments, bool as_root) {
  if (as_root) return run_program(KORVEL_UPDATER_PROGRAM, arguments);
  std::vector<std::string> setpriv = {"--reuid", "1234",           "--regid",
                                      "1234",    "--clear-groups", KORVEL_UPDATER_PROGRAM};
  setpriv.insert(setpriv.end(), arguments.begin(), arguments.end());
  return run_program("/usr/bin/setpriv", setpriv);
}

struct Case {
  std::vector<std::string> arguments;
  std::string root;      // the line on standard error as root ("" for success)
  std::string non_root;  // the same as uid 1234
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the uid change needs root";
  }
};

TEST_F(CommandLine, ModeTable) {
  const std::string invalid = "UPDATER_ARGUMENT_INVALID";
  const std::string admin = "UPDATE_ADMIN_REQUIRED";
  const std::string installer = "UPDATE_INSTALLER_UNKNOWN";
  const Case cases[] = {
      // Counts and words.
      {{}, invalid, invalid},
      {{"--worker", "a", "b", "c", "d"}, invalid, invalid},
      {{"--version", "x"}, invalid, invalid},
      {{"--service", "x"}, invalid, invalid},
      {{"--worker"}, invalid, invalid},
      {{"--snapshot-common", "/a"}, invalid, invalid},
      {{"--chat-guard-child", "/a", "1"}, invalid, invalid},
      {{"--Version"}, invalid, invalid},
      {{"--SERVICE"}, invalid, invalid},
      {{"--worker=abc"}, invalid, invalid},
      {{"--serv"}, invalid, invalid},
      {{"service"}, invalid, invalid},
      {{"\xff"}, invalid, invalid},
      {{"--worker", "\xc3"}, invalid, invalid},
      // Root here.
      {{"--check-privileges"}, "", admin},
      {{"--uninstall-service"}, "USE_SYSTEMD", admin},
      {{"--start-services"}, {}, admin},
      // This machine has no installation folder.
      {{"--verify-installed-bundle"}, "UPDATE_BUNDLE_MISSING", admin},
      {{"--restore-common", "/a", "/b"}, "UPDATE_INSTALLATION_UNSAFE", admin},
      // The service checks before it touches anything; as root it runs (tested installed).
      {{"--service"}, {}, admin},
      // The bodies check for themselves, once they exist.
      {{"--recover"}, {}, admin},
      {{"--initialize"}, {}, admin},
      {{"--transaction-active"}, "UPDATE_NOT_ACTIVE", "UPDATE_NOT_ACTIVE"},
      {{"--worker", "id"}, "UPDATE_TRANSACTION_INVALID", admin},
      // This machine has no updater state directory.
      {{"--verify-installed-common", "1.0.5"}, "UPDATER_NOT_INSTALLED", admin},
      {{"--verify-installed-common", "1.0"}, "UPDATE_VERSION_INVALID", admin},
      // A backup path that exists is refused before anything is made.
      {{"--snapshot-common", "/a", "/"}, "UPDATE_BACKUP_EXISTS", admin},
      {{"--restore-common-guarded", "/a", "/b"}, "UPDATER_NOT_INSTALLED", admin},
      // Installer numbers: a number read is checked for root, then looked up (pid 1 always
      // lives; "/a" is no installation folder).
      {{"--prepare-chat-update", "/a", "+1"}, "UPDATE_INSTALLATION_UNSAFE", admin},
      {{"--prepare-chat-update", "/a", "4294967295"}, installer, admin},
      {{"--prepare-chat-update", "/a", "-42"}, installer, installer},
      {{"--prepare-chat-update", "/a", "4294967296"}, installer, installer},
      {{"--prepare-chat-update", "/a", ""}, installer, installer},
      {{"--prepare-chat-update", "/a", "+"}, installer, installer},
      {{"--prepare-chat-update", "/a", "-"}, installer, installer},
      {{"--prepare-chat-update", "/a", "++1"}, installer, installer},
      {{"--prepare-chat-update", "/a", "4 2"}, installer, installer},
      {{"--chat-guard-child", "/a", "1", "18446744073709551615"}, installer, admin},
      {{"--chat-guard-child", "/a", "42", "18446744073709551616"}, installer, installer},
      {{"--chat-guard-child", "/a", "x", "1"}, installer, installer},
      {{"--chat-guard-child", "/a", "1", "0x1"}, installer, installer},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& argument : c.arguments)
      shown += " [" + argument + "]";
    for (const bool as_root : {true, false}) {
      const std::string& code = as_root ? c.root : c.non_root;
      // --start-services, --initialize and --recover as root act on the machine's units and
      // folders, and --service serves the machine's socket; they run in the installed system's
      // harness, with the stand-in and in the journal's and the worker's tests.
      if (as_root && (c.arguments == std::vector<std::string>{"--start-services"} ||
                      c.arguments == std::vector<std::string>{"--service"} ||
                      c.arguments == std::vector<std::string>{"--recover"} ||
                      c.arguments == std::vector<std::string>{"--initialize"}))
        continue;
      const ProgramRun run = run_updater(c.arguments, as_root);
      const std::string who = as_root ? " as root" : " as 1234";
      EXPECT_EQ(run.exit_code, code.empty() ? 0 : 1) << shown << who;
      EXPECT_EQ(run.err, code.empty() ? "" : code + "\n") << shown << who;
      EXPECT_EQ(run.out, "") << shown << who;
    }
  }
}

TEST_F(CommandLine, VersionAloneOnStandardOutput) {
  for (const bool as_root : {true, false}) {
    const ProgramRun run = run_updater({"--version"}, as_root);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "1.0.4\n");
    EXPECT_EQ(run.err, "");
  }
}

// The stand-in in a tools folder, reached through a wrapper at /usr/bin/systemctl.
class ServiceModes : public CommandLine {
 protected:
  void SetUp() override {
    CommandLine::SetUp();
    if (IsSkipped()) return;
    fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / "systemctl", tools_ / "systemctl");
    write_file(tools_ / "wrapper",
               "#!/bin/sh\nexec /bin/sh " + (tools_ / "systemctl").string() + " \"$@\"\n");
    fs::permissions(tools_ / "wrapper", fs::perms::owner_all | fs::perms::group_exec |
                                            fs::perms::others_exec | fs::perms::others_read);
    // A non-root run reaches the folder and writes its log.
    fs::permissions(tools_.path(), fs::perms::all);
    write_file(tools_ / "systemctl.log", "");
    fs::permissions(tools_ / "systemctl.log", fs::perms::all);
  }

  ProgramRun run(const std::string& mode, bool as_root = true) {
    const std::string user = as_root ? "" : "setpriv --reuid 1234 --regid 1234 --clear-groups ";
    return run_program("/usr/bin/unshare",
                       {"--mount", "sh", "-c",
                        "mount --bind \"$0\" /usr/bin/systemctl && exec " + user + "\"$1\" \"$2\"",
                        (tools_ / "wrapper").string(), KORVEL_UPDATER_PROGRAM, mode});
  }

  std::string log() const { return read_file(tools_ / "systemctl.log"); }

  TempFolder tools_;
};

TEST_F(ServiceModes, StartServicesStartsTheUpdaterThenTheServer) {
  const ProgramRun started = run("--start-services");
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.err, "");
  EXPECT_EQ(log(), "start korvel-ai-updater.service\nstart korvel-ai-server.service\n");
}

TEST_F(ServiceModes, StartServicesStopsAtTheUpdatersFailure) {
  write_file(tools_ / "systemctl.fail", "start korvel-ai-updater.service\n");
  const ProgramRun started = run("--start-services");
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.err, "UPDATE_SERVICE_FAILED\n");
  EXPECT_EQ(log(), "start korvel-ai-updater.service\n");
}

TEST_F(ServiceModes, StopServiceHasNoPrivilegeCheckOfItsOwn) {
  const ProgramRun as_root = run("--stop-service");
  EXPECT_EQ(as_root.exit_code, 0) << as_root.err;
  // The service manager decides about another user; the stand-in refuses through its knob.
  write_file(tools_ / "systemctl.fail", "stop korvel-ai-updater.service\n");
  const ProgramRun refused = run("--stop-service", false);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "UPDATE_SERVICE_FAILED\n");
  EXPECT_EQ(log(), "stop korvel-ai-updater.service\nstop korvel-ai-updater.service\n");
}

}  // namespace
}  // namespace korvel::updater
