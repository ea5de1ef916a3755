// The update worker's copies before an installation against `cp -a` of the same files, in one
// run: the program-file backup (three programs and bundle.json) and its restore, and the
// settings snapshot (four files of typical sizes) and its restore. Each of ours reads every
// file once through one descriptor, hashes it and writes a flushed copy; `cp -a` alone does
// not flush, so it is also timed followed by `sync` of its copies. Median of the rounds.
//
//   update_backup_bench CHAT SERVER UPDATER [ROUNDS]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/common_settings.hpp"
#include "service/program_files_backup.hpp"

namespace fs = std::filesystem;
using korvel::updater::backup_program_files;
using korvel::updater::restore_common_settings;
using korvel::updater::restore_program_files;
using korvel::updater::snapshot_common_settings;

namespace {

// Runs a program by its full path, without a shell or a PATH search, and waits for it. Takes the
// strings by value because execv wants writable char pointers; they point into `argv`, which lives
// until the return.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv)
    args.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  // execv returns only when it fails. _exit then ends the child without running the parent's exit
  // handlers or flushing its copied stdio buffers; 127 is the shell's code for a command that
  // could not be run.
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so it gets 128, which callers see as a failure
  // like any other nonzero value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Passes the round number to the step so that each round can work in a folder of its own. Needs at
// least one round, which main ensures.
double median_ms(int rounds, const std::function<void(int)>& step) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    step(round);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  // With 5 rounds this is the third smallest time; with an even count it is the upper of the two
  // middle ones, so 4 rounds also give the third.
  return times[times.size() / 2];
}

// Ends the whole run at the first failed step, so no table is printed from incomplete work.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "update_backup_bench: %s failed\n", what);
    std::exit(1);
  }
}

// `cp -a` of the files into `to`, and with `flush` a `sync` of the copies.
void copy_all(const fs::path& from, const std::vector<std::string>& names, const fs::path& to,
              bool flush) {
  fs::create_directories(to);
  std::vector<std::string> cp{"/bin/cp", "-a"};
  std::vector<std::string> sync{"/bin/sync"};
  for (const std::string& name : names) {
    cp.push_back((from / name).string());
    // cp puts every file straight into `to`, without its source folder: "tls/state.json" arrives
    // as "state.json", and sync must be given that path.
    sync.push_back((to / fs::path(name).filename()).string());
  }
  // The trailing slash makes cp take the target as a folder.
  cp.push_back(to.string() + "/");
  must(run(cp) == 0, "cp -a");
  if (flush) must(run(sync) == 0, "sync");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: update_backup_bench CHAT SERVER UPDATER [ROUNDS]\n");
    return 2;
  }
  // Text that is no number reads as 0 and is raised to 1, since a median needs one time.
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  std::string pattern = (fs::temp_directory_path() / "korvel-backup-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
  // call.
  must(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const fs::path top = pattern;
  const fs::path install = top / "install";
  const fs::path data = top / "data";
  fs::create_directories(install);
  fs::create_directories(data / "tls");
  std::uintmax_t program_bytes = 0;
  // Same order as the arguments CHAT, SERVER and UPDATER, which the loop pairs up by index.
  const char* programs[] = {"korvel-ai-chat", "korvel-ai-server", "korvel-ai-updater"};
  for (int k = 0; k < 3; ++k) {
    fs::copy_file(argv[1 + k], install / programs[k]);
    program_bytes += fs::file_size(install / programs[k]);
  }
  // Writes exactly `size` bytes of the repeated alphabet.
  const auto fill = [](const fs::path& path, std::size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    for (std::size_t k = 0; k < size; ++k)
      std::fputc('a' + static_cast<int>(k % 26), file);
    std::fclose(file);
  };
  fill(install / "bundle.json", 600);
  // The four settings sizes add up to 88,064 bytes, the 86 KiB that the summary line states as
  // fixed text; change them together.
  fill(data / "settings.json", 2048);
  fill(data / "security.json", 65536);
  fill(data / "profiles.json", 8192);
  fill(data / "tls" / "state.json", 12288);
  const std::vector<std::string> program_names{"korvel-ai-chat", "bundle.json", "korvel-ai-server",
                                               "korvel-ai-updater"};
  const std::vector<std::string> settings_names{"settings.json", "security.json", "profiles.json",
                                                "tls/state.json"};
  const std::size_t limit = 1u << 30;  // the sanitizer build's programs, if those are given
  const auto folder = [&](const char* kind, int round) {
    return top / (std::string(kind) + std::to_string(round));
  };

  // Round r writes its own folder, such as backup2, and the restore of the same round reads it
  // back. The backups must therefore run first and stay until the restores are done.
  const double backup = median_ms(rounds, [&](int r) {
    must(backup_program_files(install, folder("backup", r), limit).has_value(), "backup");
  });
  const double restore = median_ms(rounds, [&](int r) {
    must(restore_program_files(install, folder("backup", r), limit).has_value(), "restore");
  });
  const double cp_programs =
      median_ms(rounds, [&](int r) { copy_all(install, program_names, folder("cp", r), false); });
  const double cp_programs_sync =
      median_ms(rounds, [&](int r) { copy_all(install, program_names, folder("cps", r), true); });
  // Program copies are the large ones, so they are deleted before the settings are timed; nothing
  // later reads them.
  for (int r = 0; r < rounds; ++r)
    for (const char* kind : {"backup", "cp", "cps"})
      fs::remove_all(folder(kind, r));

  const double snapshot = median_ms(rounds, [&](int r) {
    must(snapshot_common_settings(data, folder("snapshot", r)).has_value(), "snapshot");
  });
  // Reads the snapshot folders of the step above and restores into the same data folder.
  const double settings_restore = median_ms(rounds, [&](int r) {
    must(restore_common_settings(data, folder("snapshot", r)).has_value(), "settings restore");
  });
  const double cp_settings =
      median_ms(rounds, [&](int r) { copy_all(data, settings_names, folder("scp", r), false); });
  const double cp_settings_sync =
      median_ms(rounds, [&](int r) { copy_all(data, settings_names, folder("scps", r), true); });
  fs::remove_all(top);

  std::printf(
      "program files: %.1f MiB in 4 files; settings: 86 KiB in 4 files (of 6); median of %d\n",
      static_cast<double>(program_bytes) / 1048576.0, rounds);
  std::printf("%-28s %10s %14s %14s\n", "", "ms", "/ cp -a", "/ cp -a+sync");
  // Ratios below 1 mean faster than the cp in that column: 30 ms against 20 ms and 60 ms prints
  // 1.50 and 0.50.
  const auto row = [](const char* name, double ms, double cp, double cps) {
    std::printf("%-28s %10.1f %14.2f %14.2f\n", name, ms, ms / cp, ms / cps);
  };
  row("backup_program_files", backup, cp_programs, cp_programs_sync);
  row("restore_program_files", restore, cp_programs, cp_programs_sync);
  // A cp row divided by itself shows 1.00; the first ratio of the row below tells what the sync
  // adds.
  row("cp -a (programs)", cp_programs, cp_programs, cp_programs_sync);
  row("cp -a + sync (programs)", cp_programs_sync, cp_programs, cp_programs_sync);
  row("snapshot_common_settings", snapshot, cp_settings, cp_settings_sync);
  row("restore_common_settings", settings_restore, cp_settings, cp_settings_sync);
  row("cp -a (settings)", cp_settings, cp_settings, cp_settings_sync);
  row("cp -a + sync (settings)", cp_settings_sync, cp_settings, cp_settings_sync);
  return 0;
}
