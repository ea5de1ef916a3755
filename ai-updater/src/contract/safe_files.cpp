/*
 * Opens, removes, replaces and hashes files through open descriptors, and checks that storage and
 * installation paths belong to root. In the directory functions an entry name passes through
 * entry_name before it reaches a system call, so it can only mean a direct child of the given
 * directory. These functions report an IoError, while the path checks report an update code. Paths
 * are split by components, which works on the text alone and resolves neither links nor "..".
 */
#include "korvel/updater/safe_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/updater/server_process.hpp"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

std::unexpected<IoError> refused(std::string_view code) {
  return std::unexpected(IoError::fixed(IoErrorKind::other, code));
}

// A name that passed is_safe_entry_name, as a C string; a NUL byte is invalid input.
IoResult<std::string> entry_name(std::string_view name, std::string_view code) {
  // Tested separately because a system call would stop at the NUL and act on a shorter name than
  // the one checked.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::fixed(IoErrorKind::invalid_input, platform::kNulByte));
  if (!is_safe_entry_name(name)) return refused(code);
  return std::string(name);
}

// "/a//b/./c/" gives "/", "a", "b", "c", and "./a" gives ".", "a". A ".." is kept as it stands.
std::vector<std::string> components(const fs::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> parts;
  if (text.starts_with('/')) parts.emplace_back("/");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    std::string part = text.substr(at, end - at);
    // A leading "." of a relative path is kept, as it is its first component.
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}

// Root's, and writable by nobody else.
bool root_owned_unwritable(const struct stat& info) {
  // Others may still read: 0755 passes, while 0775 fails because 0775 & 022 leaves 020.
  return info.st_uid == 0 && (info.st_mode & 022) == 0;
}

}  // namespace

// The backslash is refused although Linux allows it in a name. A NUL byte is not looked for here;
// entry_name does that first.
bool is_safe_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

IoResult<platform::SafeDirectory> open_subdirectory_in_directory(
    const platform::SafeDirectory& directory, std::string_view name) {
  const std::string checked = KORVEL_TRY(entry_name(name, platform::kDirectoryUnsafe));
  return platform::open_subdirectory_safely(directory, checked);
}

IoResult<base::UniqueFd> open_file_in_directory(const platform::SafeDirectory& directory,
                                                std::string_view name) {
  const std::string checked = KORVEL_TRY(entry_name(name, platform::kFileUnsafe));
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO, so
  // that checked_regular_file gets to judge what was opened.
  base::UniqueFd fd(platform::retry_interrupted([&] {
    return ::openat(directory.fd.get(), checked.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) return std::unexpected(IoError::last());
  return platform::checked_regular_file(std::move(fd));
}

IoResult<void> remove_file_in_directory(const platform::SafeDirectory& directory,
                                        std::string_view name) {
  const std::string checked = KORVEL_TRY(entry_name(name, platform::kFileUnsafe));
  // A name that is already gone counts as removed, so a repeated call succeeds.
  if (::unlinkat(directory.fd.get(), checked.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(IoError::last());
  return {};
}

// Fills a temporary file in the same directory and renames it over the target, so whoever opens
// the name finds the old content or the new, not a part of either.
IoResult<void> write_file_atomically_in_directory(const platform::SafeDirectory& directory,
                                                  std::string_view name, std::string_view bytes,
                                                  std::uint32_t uid, std::uint32_t gid,
                                                  std::uint32_t mode) {
  const std::string target = KORVEL_TRY(entry_name(name, platform::kFileUnsafe));
  const int folder = directory.fd.get();
  const std::string temporary = ".update-" + base::new_uuid_text();
  base::UniqueFd file(platform::retry_interrupted([&] {
    // O_EXCL refuses a name that already exists, and 0600 keeps group and others out until the
    // requested owner and mode are set.
    return ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  }));
  if (!file) return std::unexpected(IoError::last());
  // Until the rename, a failure takes the temporary file away again.
  const auto failed = [&](IoError error) -> IoResult<void> {
    // The error was captured as the argument, before this cleanup can overwrite errno.
    file.reset();
    ::unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto written = platform::write_all(file.get(), bytes); !written)
    return failed(written.error());
  // Owner, mode and data are settled and flushed before the rename, so the target name does not
  // lead to a half-prepared file, even after a crash. The mask drops the set-id and sticky bits:
  // 04755 becomes 0755.
  if (::fchown(file.get(), uid, gid) != 0 || ::fchmod(file.get(), mode & 0777) != 0 ||
      platform::retry_interrupted([&] { return ::fsync(file.get()); }) != 0)
    return failed(IoError::last());
  if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0)
    return failed(IoError::last());
  file.reset();
  // Makes the rename itself durable. A failure here comes after the new content is in place, so
  // the caller must not conclude from an error that the old file is still there.
  if (platform::retry_interrupted([&] { return ::fsync(folder); }) != 0)
    return std::unexpected(IoError::last());
  return {};
}

// Reads from the descriptor's current offset to the end, so it must stand at the start for a
// whole-file hash. The descriptor stays open, positioned at the end; closing it is left to the
// caller.
IoResult<std::string> hash_fd_sha256(int fd) {
  base::crypto::Sha256Hasher hasher;
  std::string block(64 * 1024, '\0');
  for (;;) {
    const ssize_t got =
        platform::retry_interrupted([&] { return ::read(fd, block.data(), block.size()); });
    if (got < 0) return std::unexpected(IoError::last());
    if (got == 0) return hasher.finish_hex();
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
}

base::Result<void> check_root_private_path(const fs::path& path) {
  struct stat info {};
  // A link is recognised by lstat, which does not follow it. Any lstat failure, not only a missing
  // path, is reported as not installed.
  if (::lstat(path.c_str(), &info) != 0) return base::fail("UPDATER_NOT_INSTALLED");
  if (S_ISLNK(info.st_mode)) return base::fail("UPDATE_STORAGE_UNSAFE");
  if (::stat(path.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 077) != 0)
    return base::fail("UPDATE_STORAGE_UNSAFE");
  return {};
}

base::Result<void> ensure_storage_directory(const fs::path& path) {
  const auto unsafe = [] { return base::fail("UPDATE_STORAGE_UNSAFE"); };
  const std::vector<std::string> parts = components(path);
  // Demands an absolute path with something below the root: "/" yields a single part, and "var/x"
  // starts with "var".
  if (parts.size() < 2 || parts.front() != "/") return unsafe();
  fs::path parent = "/";
  // Stops before the last part, since only that one is created here; the parent must already
  // exist.
  for (std::size_t k = 1; k + 1 < parts.size(); ++k)
    parent /= parts[k];
  auto opened_parent = platform::open_directory_safely(parent);
  if (!opened_parent) return unsafe();
  // An existing entry is accepted so that the call can be repeated; whether it is a directory with
  // the right owner and mode is settled by the two checks that follow.
  if (::mkdirat(opened_parent->fd.get(), parts.back().c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail("UPDATE_STORAGE_UNAVAILABLE");
  if (!platform::open_directory_safely(path)) return unsafe();
  return check_root_private_path(path);
}

// The data directory is compared first and has its own code; every later failure is reported as
// UPDATE_INSTALLATION_UNSAFE.
base::Result<void> check_supported_installation(const fs::path& executable,
                                                const fs::path& data_directory,
                                                const fs::path& supported_executable,
                                                const fs::path& supported_data_directory) {
  if (!paths_same_file(data_directory, supported_data_directory))
    return base::fail("UPDATE_DATA_DIRECTORY_UNSUPPORTED");
  const auto unsafe = [] { return base::fail("UPDATE_INSTALLATION_UNSAFE"); };
  if (!platform::open_regular_file_safely(executable)) return unsafe();
  if (!paths_same_file(executable, supported_executable)) return unsafe();
  const std::vector<std::string> parts = components(executable);
  if (parts.size() < 2) return unsafe();
  fs::path folder = parts.front();
  for (std::size_t k = 1; k + 1 < parts.size(); ++k)
    folder /= parts[k];
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0 || !root_owned_unwritable(info)) return unsafe();
  // The folder matters as much as the file, because write permission on it is enough to replace
  // the executable by a rename, however strict the file's own mode is.
  if (::stat(folder.c_str(), &info) != 0 || !root_owned_unwritable(info)) return unsafe();
  return {};
}

// Compares spelling, not identity: "/a//b/" equals "/a/b", but a link and its target differ.
// Neither path needs to exist.
bool paths_equal(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

}  // namespace korvel::updater
