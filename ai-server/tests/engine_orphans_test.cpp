// Engines left by a server that ended without stopping them: the pid file a start writes, and
// the start-up check that stops what it names only when that is still our engine. Real
// processes stand in for engines and for whoever took over a pid: a shell whose command line
// names the key file, and `sleep`.
#include "korvel/server/engine/orphans.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "engine_fixture.hpp"
#include "korvel/platform/child_process.hpp"

namespace korvel::server::engine {
namespace {

namespace fs = std::filesystem;
using fixtures::EngineFixture;
using fixtures::eventually;
using fixtures::process_gone;

constexpr const char* shell = "/bin/sh";
constexpr const char* sleeper = "/bin/sleep";

// A process that stands for an engine or for a stranger, in a group of its own like an
// engine. A shell also forks a member of its group, with its program and command line, and
// prints that member's pid.
struct Standing {
  Standing(boost::asio::io_context& io, const char* program, std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    options.new_process_group = true;
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    process.emplace(platform::spawn_process(io.get_executor(), options).value());
    if (std::string_view(program) == shell) {
      std::string line;
      char c = 0;
      while (::read(process->stdout_pipe()->native_handle(), &c, 1) == 1 && c != '\n')
        line.push_back(c);
      member = std::stoi(line);
    }
  }
  pid_t pid() const { return process->pid(); }
  // Still running: not signalled.
  bool running() { return process->try_wait().value() == std::nullopt; }

  std::optional<platform::ChildProcess> process;
  pid_t member = 0;
};

// A shell with `arguments` after its script, the way an engine's options follow its program.
Standing shell_with(boost::asio::io_context& io, std::vector<std::string> arguments) {
  std::vector<std::string> all = {"-c", "(sleep 1000; :) & echo $!; read line", "sh"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return Standing(io, shell, std::move(all));
}

std::uint32_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A pid that no process can have.
pid_t unused_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  pid_t most = 0;
  in >> most;
  return most;
}

TEST(EngineOrphans, OnlyOurEngineIsStopped) {
  korvel::testing::TempFolder dir;
  const fs::path key = dir / "engine-keys" / "engine.key";
  const fs::path pid_file = dir / "engine-keys" / "engine.pid";
  korvel::testing::write_file(key, "key\n");
  const std::vector<fs::path> shell_programs = {shell};
  const std::vector<fs::path> sleep_programs = {sleeper};
  const std::string named = key.string();
  const std::string same_file = (dir / "engine-keys" / "." / "engine.key").string();

  enum class Writes { line, symlink, folder, fifo, none };
  struct Case {
    const char* name;
    std::function<Standing(boost::asio::io_context&)> start;
    const std::vector<fs::path>* programs;
    Writes writes;
    std::string before = {};  // around the pid in the pid file
    std::string after = "\n";
    bool stopped = false;
    bool leader_gone = false;  // killed and reaped first, its member left
  };
  const auto ours = [&](boost::asio::io_context& io) {
    return shell_with(io, {"--port", "1", "--api-key-file", named});
  };
  const Case cases[] = {
      {"our engine", ours, &shell_programs, Writes::line, {}, "\n", true},
      {"our engine, its key file spelt otherwise",
       [&](auto& io) {
         return shell_with(io, {"--api-key-file", same_file});
       },
       &shell_programs,
       Writes::line,
       {},
       "\n",
       true},
      {"a pid taken by another program", ours, &sleep_programs, Writes::line},
      {"a pid taken by a process not naming the key",
       [&](auto& io) { return Standing(io, sleeper, {"1000"}); }, &sleep_programs, Writes::line},
      {"another key file",
       [&](auto& io) {
         return shell_with(io, {"--api-key-file", (dir / "other.key").string()});
       },
       &shell_programs, Writes::line},
      {"the key file, not as the key option",
       [&](auto& io) {
         return shell_with(io, {"--model", named});
       },
       &shell_programs, Writes::line},
      {"the key option last, with nothing after",
       [&](auto& io) {
         return shell_with(io, {named, "--api-key-file"});
       },
       &shell_programs, Writes::line},
      {"no installed engine", ours, nullptr, Writes::line},
      {"no line break", ours, &shell_programs, Writes::line, {}, ""},
      {"two line breaks", ours, &shell_programs, Writes::line, {}, "\n\n"},
      {"a space before", ours, &shell_programs, Writes::line, " "},
      {"a plus sign", ours, &shell_programs, Writes::line, "+"},
      {"a leading zero", ours, &shell_programs, Writes::line, "0"},
      {"a letter after", ours, &shell_programs, Writes::line, {}, "x\n"},
      {"oversized", ours, &shell_programs, Writes::line, {}, "\n" + std::string(32, ' ')},
      {"a symbolic link to a good pid file", ours, &shell_programs, Writes::symlink},
      {"a folder", ours, &shell_programs, Writes::folder},
      {"a FIFO", ours, &shell_programs, Writes::fifo},
      {"no pid file", ours, &shell_programs, Writes::none},
      {"our engine gone, its group left",
       ours,
       &shell_programs,
       Writes::line,
       {},
       "\n",
       true,
       true},
      {"another's group, its leader gone",
       [&](auto& io) {
         return shell_with(io, {"--api-key-file", (dir / "other.key").string()});
       },
       &shell_programs,
       Writes::line,
       {},
       "\n",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    Standing standing = c.start(io);
    if (c.leader_gone) {
      ASSERT_TRUE(standing.process->signal(SIGKILL));
      ASSERT_TRUE(eventually([&] { return standing.process->try_wait().value().has_value(); }));
    }
    std::error_code ignored;
    fs::remove_all(pid_file, ignored);
    const std::string line = c.before + std::to_string(standing.pid()) + c.after;
    switch (c.writes) {
      case Writes::line:
        korvel::testing::write_file(pid_file, line);
        break;
      case Writes::symlink:
        korvel::testing::write_file(dir / "elsewhere.pid", line);
        fs::create_symlink(dir / "elsewhere.pid", pid_file);
        break;
      case Writes::folder:
        fs::create_directory(pid_file);
        break;
      case Writes::fifo:
        ASSERT_EQ(::mkfifo(pid_file.c_str(), 0600), 0);
        break;
      case Writes::none:
        break;
    }
    const std::span<const fs::path> programs = c.programs != nullptr
                                                   ? std::span<const fs::path>(*c.programs)
                                                   : std::span<const fs::path>();
    EXPECT_EQ(stop_orphaned_engine(key, programs), c.stopped);
    if (c.stopped) {
      // Gone by the time the call returns, and the group with it.
      EXPECT_EQ(standing.process->try_wait().value(),
                std::optional(platform::ExitStatus::killed(SIGKILL)));
      EXPECT_TRUE(eventually([&] { return process_gone(standing.member); }));
    } else {
      if (!c.leader_gone) {
        EXPECT_TRUE(standing.running());
      }
      if (standing.member != 0) {
        EXPECT_FALSE(process_gone(standing.member));
      }
      // The group outlives its reaped leader only while a member lives.
      ::kill(-standing.pid(), SIGKILL);
    }
  }

  // Pids that no engine can have, whatever runs.
  for (const std::string& text :
       {std::string("0\n"), std::string("1\n"), std::string("-5\n"), std::string("\n"),
        std::string(""), std::to_string(unused_pid()) + "\n", std::string("2147483648\n"),
        std::string("99999999999\n")}) {
    SCOPED_TRACE(text);
    fs::remove_all(pid_file);
    korvel::testing::write_file(pid_file, text);
    EXPECT_FALSE(stop_orphaned_engine(key, shell_programs));
  }
}

// What a start writes, what a stop removes, and the start-up check on the server's own
// installed engines.
TEST(EngineOrphans, AStartedEngineIsFoundByItsPidFileUntilItStops) {
  EngineFixture f;
  const fs::path keys = f.dir / "data" / engine_keys_folder;
  ASSERT_TRUE(f.start_engine(f.target()));
  const pid_t first = *f.engine_pid();
  EXPECT_EQ(korvel::testing::read_file(keys / "engine.pid"), std::to_string(first) + "\n");
  EXPECT_EQ(mode_of(keys / "engine.pid"), 0600u);

  ASSERT_TRUE(f.stop_engine());
  EXPECT_FALSE(fs::exists(keys / "engine.pid"));
  EXPECT_FALSE(fs::exists(keys / "engine.key"));
  // Nothing to find once it is stopped.
  EXPECT_FALSE(stop_orphaned_engine(f.state->records.read()->installed, *f.state->storage));

  ASSERT_TRUE(f.start_engine(f.target()));
  const pid_t second = *f.engine_pid();
  EXPECT_EQ(korvel::testing::read_file(keys / "engine.pid"), std::to_string(second) + "\n");
  EXPECT_TRUE(stop_orphaned_engine(f.state->records.read()->installed, *f.state->storage));
  EXPECT_EQ(f.slot().process->try_wait().value(),
            std::optional(platform::ExitStatus::killed(SIGKILL)));
}

}  // namespace
}  // namespace korvel::server::engine
