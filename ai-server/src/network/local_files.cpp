/*
 * Opens, reads and removes files by walking from the root folder, one descriptor per step.
 * open_place does the walk and hands back the last folder with the file's name; the public
 * functions then act on that name relative to the held descriptor, so renaming a folder on the way
 * afterwards does not redirect them. An empty optional means that something does not exist, which
 * callers must keep apart from an error.
 */
#include "local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/fd_io.hpp"

namespace korvel::server::network {
namespace {

auto unsafe() {
  return base::fail("FIREWALL_PLAN_UNSAFE");
}
auto required() {
  return base::fail("FIREWALL_LOCAL_CONFIGURATION_REQUIRED");
}

// Steps of a path, "." dropped; false for "..".
bool steps_of(const std::filesystem::path& path, std::vector<std::string>& steps) {
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return false;
    steps.push_back(name);
  }
  return true;
}

}  // namespace

namespace {

// The folder that holds base/relative, opened step by step without following a link, and
// the file's own name; none when a folder on the way does not exist.
struct Place {
  base::UniqueFd folder;
  std::string name;
};

base::Result<std::optional<Place>> open_place(const std::filesystem::path& base,
                                              std::string_view relative) {
  std::vector<std::string> steps;
  const std::filesystem::path inside(relative);
  std::error_code error;
  const std::filesystem::path from =
      base.is_absolute() ? base : std::filesystem::absolute(base, error);
  // Both calls append to the same list: base /a/b with c/d.json gives a, b, c, d.json. The loop
  // below opens the first three and the last becomes the file's name.
  if (error || !steps_of(from, steps)) return unsafe();
  if (inside.is_absolute() || !steps_of(inside, steps) || steps.empty()) {
    return unsafe();
  }
  for (const std::string& step : steps) {
    // c_str() would end at an embedded null byte, and a shorter name than the one checked would be
    // opened.
    if (step.find('\0') != std::string::npos) return unsafe();
  }
  constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd folder(::open("/", folder_flags));
  if (!folder) return required();
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    base::UniqueFd next(platform::retry_interrupted(
        [&] { return ::openat(folder.get(), steps[i].c_str(), folder_flags); }));
    if (!next) {
      if (errno == ENOENT) return std::optional<Place>();
      return unsafe();
    }
    // The assignment closes the parent, so only one folder of the walk stays open between steps.
    folder = std::move(next);
  }
  return std::optional<Place>(Place{std::move(folder), steps.back()});
}

}  // namespace

base::Result<std::optional<base::UniqueFd>> open_local_file(const std::filesystem::path& base,
                                                            std::string_view relative) {
  std::optional<Place> place = KORVEL_TRY(open_place(base, relative));
  if (!place) return std::optional<base::UniqueFd>();
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat below then
  // refuses it as not regular.
  base::UniqueFd file(platform::retry_interrupted([&] {
    return ::openat(place->folder.get(), place->name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!file) {
    if (errno == ENOENT) return std::optional<base::UniqueFd>();
    if (errno == ELOOP) return unsafe();
    return required();
  }
  struct stat info {};
  // Checked on the open descriptor, so the answer holds for the very file that is read later. A
  // second hard link would mean the same file is also reachable under another name.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    return required();
  }
  return std::optional<base::UniqueFd>(std::move(file));
}

base::Result<std::optional<std::string>> read_local_file(const std::filesystem::path& base,
                                                         std::string_view relative,
                                                         std::size_t limit) {
  std::optional<base::UniqueFd> file = KORVEL_TRY(open_local_file(base, relative));
  if (!file) return std::optional<std::string>();
  auto bytes = platform::read_up_to(file->get(), limit);
  if (!bytes) return required();
  return std::optional<std::string>(std::move(*bytes));
}

base::Result<void> remove_local_file(const std::filesystem::path& base, std::string_view relative) {
  std::optional<Place> place = KORVEL_TRY(open_place(base, relative));
  if (!place) return {};
  // unlinkat removes the name itself, so a link at the end is deleted and its target stays. With
  // flags 0 a folder is refused.
  if (::unlinkat(place->folder.get(), place->name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::fail("FIREWALL_PLAN_CLEANUP_REQUIRED");
  }
  return {};
}

}  // namespace korvel::server::network
