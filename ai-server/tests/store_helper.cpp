// Child process of the record-store tests; each mode reports on standard output.
//   full-disk DIR       in a private mount namespace, mounts a 16 KiB tmpfs on DIR, writes
//                       settings.json, then records too large for it; exits 77 when the
//                       namespace cannot be created
//   read-as-nobody DIR  reads DIR/operations.json as user nobody (root reads any file)
//   admission-full-disk DIR
//                       in a private mount namespace, mounts a 16 KiB tmpfs on DIR, writes an
//                       empty jobs.json, fills the rest and submits a job with DIR as the
//                       data directory
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "admission_fixture.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/core_state/operations_file.hpp"
#include "korvel/server/core_state/settings_file.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/helper_program.hpp"

namespace fs = std::filesystem;
using namespace korvel::server;
using korvel::testing::kExitSkip;
using korvel::testing::read_file;
using korvel::testing::say;

namespace {

template <class T>
std::string outcome(const korvel::base::Result<T>& result) {
  return result ? "ok" : result.error().code + " " + std::to_string(result.error().status);
}

int full_disk(const fs::path& directory) {
  if (const int failed = korvel::testing::mount_small_tmpfs(directory); failed != 0) return failed;
  korvel::core::Settings settings;
  if (!core_state::write_settings(directory, settings)) {
    say("first write failed");
    return 2;
  }
  const std::string old_content = read_file(directory / "settings.json");
  for (int i = 0; i < 4000; ++i)
    settings.allowed_hosts.push_back("host-" + std::to_string(i));
  const auto replaced = core_state::write_settings(directory, settings);
  say("settings: " + outcome(replaced) +
      " old_intact=" + std::to_string(read_file(directory / "settings.json") == old_content));

  const jobs::JobTable many(500);
  const auto created = jobs::write_jobs(directory, many);
  say("jobs: " + outcome(created) +
      " exists=" + std::to_string(fs::exists(directory / "jobs.json")));
  return 0;
}

int admission_full_disk(const fs::path& directory) {
  if (const int failed = korvel::testing::mount_small_tmpfs(directory); failed != 0) return failed;
  core_state::CoreState records;
  records.settings = korvel::core::default_settings();
  records.security.secret = "secret";
  records.installed = fixtures::admission_components();
  const auto app = fixtures::make_state(directory, std::move(records));
  if (!jobs::write_jobs(directory, jobs::JobTable{})) return 2;
  {
    std::ofstream filler(directory / "filler", std::ios::binary);
    const std::string block(1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }
  const auto admitted =
      jobs::submit_inference_now(app->jobs, fixtures::anonymous_caller(), {}, fixtures::chat());
  say("admission: " + outcome(admitted) +
      " jobs=" + std::to_string(app->jobs.lock().jobs().size()) +
      " file_intact=" + std::to_string(read_file(directory / "jobs.json") == "[]"));
  return 0;
}

int read_as_nobody(const fs::path& directory) {
  if (::geteuid() == 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    say("cannot drop privileges: errno " + std::to_string(errno));
    return kExitSkip;
  }
  const auto read = core_state::read_operations(directory);
  say(read ? (*read ? "record" : "none")
           : read.error().code + " " + std::to_string(read.error().status));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  const fs::path path = argv[2];
  if (mode == "full-disk") return full_disk(path);
  if (mode == "read-as-nobody") return read_as_nobody(path);
  if (mode == "admission-full-disk") return admission_full_disk(path);
  return 2;
}
