#include "korvel/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "dir_ops.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/fd_io.hpp"

namespace korvel::platform {
namespace {

using base::UniqueFd;

// Names are drawn from 62^6 possibilities; a hundred taken draws means something other than
// chance fills the folder, so give up with the error of the last draw.
constexpr int kTemporaryNameDraws = 100;
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTemporaryNameRandomChars = 6;

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::last());
}

// The observer of the steps of the writes made on this thread, if a test installed one.
thread_local const ScopedAtomicWriteObserver::Observer* step_observer = nullptr;

void report_step(AtomicWriteStep step, int fd) {
  if (step_observer != nullptr) (*step_observer)(step, fd);
}

// Each durable step reports itself from where it runs, so that an observer sees what the
// code does, in the order it does it.
IoResult<void> write_step(int file, std::span<const std::string_view> pieces) {
  KORVEL_TRY(write_all(file, pieces));
  report_step(AtomicWriteStep::write, file);
  return {};
}

IoResult<void> sync_step(AtomicWriteStep step, int fd) {
  if (retry_interrupted([&] { return ::fsync(fd); }) != 0) return last_error();
  report_step(step, fd);
  return {};
}

IoResult<void> rename_step(int directory, const std::string& name, const char* target) {
  if (::renameat(directory, name.c_str(), AT_FDCWD, target) != 0) return last_error();
  report_step(AtomicWriteStep::rename, directory);
  return {};
}

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryNameRandomChars ||
      !name.starts_with(kTemporaryPrefix))
    return false;
  name.remove_prefix(kTemporaryPrefix.size());
  return std::ranges::all_of(
      name, [](char c) { return kNameAlphabet.find(c) != std::string_view::npos; });
}

std::string draw_temporary_name() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name(kTemporaryPrefix);
  for (int i = 0; i < kTemporaryNameRandomChars; ++i)
    name += kNameAlphabet[pick(engine)];
  return name;
}

}  // namespace

TemporaryFile::TemporaryFile(int directory, std::string name, UniqueFd file)
    : directory_(directory), name_(std::move(name)), file_(std::move(file)) {}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : directory_(other.directory_),
      name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      renamed_(std::exchange(other.renamed_, true)) {}

TemporaryFile::~TemporaryFile() {
  file_.reset();
  if (!renamed_) ::unlinkat(directory_, name_.c_str(), 0);  // errors ignored: nothing to add
}

IoResult<void> TemporaryFile::rename_to(std::string_view name) {
  const std::string target(name);
  if (::renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) return last_error();
  renamed_ = true;
  return {};
}

IoResult<TemporaryFile> create_temporary_file(int directory) {
  for (int draw = 0; draw < kTemporaryNameDraws; ++draw) {
    std::string name = draw_temporary_name();
    const int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
      return IoResult<TemporaryFile>(std::in_place, directory, std::move(name), UniqueFd(fd));
    if (errno != EEXIST) return last_error();
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<void, AtomicWriteFailure> write_file_atomic_reporting(
    const std::filesystem::path& path, std::span<const std::string_view> pieces) {
  const auto before = [](IoError error) {
    return std::unexpected(AtomicWriteFailure{error, false});
  };
  const char* target = nullptr;
  if (auto checked = detail::c_path(path)) {
    target = *checked;
  } else {
    return before(checked.error());
  }
  const auto parent = detail::parent_of(path.native());
  if (!parent) return before(IoError::fixed(IoErrorKind::other, kInvalidStoragePath));

  if (auto made = detail::create_dirs(*parent); !made) return before(made.error());
  // The folder is made private through a descriptor, and the same descriptor then holds the
  // temporary and is flushed, so every step works on the one folder even if the path is
  // swapped underneath. A bare file name has the empty parent, which fails with ENOENT.
  UniqueFd directory(retry_interrupted(
      [&] { return ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!directory) return before(IoError::last());
  if (retry_interrupted([&] { return ::fchmod(directory.get(), 0700); }) != 0)
    return before(IoError::last());

  {
    auto temporary = create_temporary_file(directory.get());
    if (!temporary) return before(temporary.error());
    // The umask may have narrowed the creation mode; the file must end exactly 0600.
    if (retry_interrupted([&] { return ::fchmod(temporary->fd(), 0600); }) != 0)
      return before(IoError::last());
    if (auto written = write_step(temporary->fd(), pieces); !written)
      return before(written.error());
    if (auto synced = sync_step(AtomicWriteStep::sync_file, temporary->fd()); !synced)
      return before(synced.error());
    if (auto renamed = rename_step(directory.get(), temporary->name(), target); !renamed)
      return before(renamed.error());
    temporary->mark_renamed();
  }  // closes the renamed file

  // Makes the rename itself durable; its failure is reported although the content is in place.
  if (auto synced = sync_step(AtomicWriteStep::sync_folder, directory.get()); !synced)
    return std::unexpected(AtomicWriteFailure{synced.error(), true});
  return {};
}

std::expected<void, AtomicWriteFailure> write_file_atomic_reporting(
    const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomic_reporting(path, std::span<const std::string_view>(&bytes, 1));
}

IoResult<void> write_file_atomic(const std::filesystem::path& path,
                                 std::span<const std::string_view> pieces) {
  auto written = write_file_atomic_reporting(path, pieces);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomic(path, std::span<const std::string_view>(&bytes, 1));
}

IoResult<void> sync_directory(const std::filesystem::path& path) {
  const char* text = KORVEL_TRY(detail::c_path(path));
  UniqueFd directory(
      retry_interrupted([&] { return ::open(text, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!directory) return last_error();
  if (retry_interrupted([&] { return ::fsync(directory.get()); }) != 0) return last_error();
  return {};
}

IoResult<std::size_t> remove_atomic_write_temporaries(const std::filesystem::path& folder) {
  const char* path = KORVEL_TRY(detail::c_path(folder));
  UniqueFd directory(
      retry_interrupted([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!directory) {
    if (errno == ENOENT) return 0;
    return last_error();
  }
  return remove_atomic_write_temporaries(directory.get());
}

IoResult<std::size_t> remove_atomic_write_temporaries(int folder) {
  // The listing gets a descriptor of its own, so the caller's stays open and unmoved.
  UniqueFd directory(
      retry_interrupted([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!directory) return last_error();
  std::unique_ptr<DIR, CloseListing> listing(::fdopendir(directory.get()));
  if (!listing) return last_error();
  const int dir_fd = directory.release();  // closed with the listing
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      return removed;
    }
    if (!is_temporary_name(entry->d_name)) continue;
    // Not followed: a link with such a name is no temporary of ours, nor is what it names.
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return last_error();
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
      if (errno == ENOENT) continue;
      return last_error();
    }
    ++removed;
  }
}

ScopedAtomicWriteObserver::ScopedAtomicWriteObserver(Observer observer)
    : observer_(std::move(observer)), previous_(step_observer) {
  step_observer = &observer_;
}

ScopedAtomicWriteObserver::~ScopedAtomicWriteObserver() {
  step_observer = previous_;
}

IoResult<void> rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  const char* from_c = KORVEL_TRY(detail::c_path(from));
  const char* to_c = KORVEL_TRY(detail::c_path(to));
  if (::renameat2(AT_FDCWD, from_c, AT_FDCWD, to_c, RENAME_NOREPLACE) != 0) return last_error();
  return {};
}

IoResult<void> create_private_dir_all(const std::filesystem::path& path) {
  const char* folder = KORVEL_TRY(detail::c_path(path));
  KORVEL_TRY(detail::create_dirs(path.native()));
  return detail::chmod_retrying(folder, 0700);
}

IoResult<void> create_private_dir(const std::filesystem::path& path) {
  const char* folder = KORVEL_TRY(detail::c_path(path));
  if (::mkdir(folder, 0777) != 0) return last_error();
  return detail::chmod_retrying(folder, 0700);
}

}  // namespace korvel::platform
