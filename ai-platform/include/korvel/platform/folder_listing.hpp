// The entries of one folder, read without following links: the folder itself is opened with
// O_NOFOLLOW (a symbolic link to a folder fails with ENOTDIR, as a file does), and each entry
// is examined with lstat semantics, so a link is reported as a link, never as its target.
// `FolderReader` gives the entries one at a time, for a caller that stops early or keeps
// what it read before a failure; `list_folder` reads them all. Blocking; a reader is owned
// by one thread at a time; the function may be called from any thread.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

struct FolderEntry {
  enum class Type { folder, link, file, other };
  std::string name;
  // What the entry is, or the error of examining it (ENOENT: it vanished while listed).
  IoResult<Type> type = Type::other;
};

class FolderReader {
 public:
  // Opens `folder` for reading; the errno of open(2) or fdopendir(3) on failure.
  static IoResult<FolderReader> open(const std::filesystem::path& folder);

  // The next entry but "." and "..", in reading order; none at the end. A failed read is
  // an error; the entries given before it stand.
  IoResult<std::optional<FolderEntry>> next();

 private:
  struct Close {
    void operator()(DIR* listing) const;
  };
  explicit FolderReader(DIR* listing) : listing_(listing) {}
  std::unique_ptr<DIR, Close> listing_;
};

// Every entry of `folder` but "." and "..", in reading order. An entry that vanishes while
// listed is left out; one that cannot be examined otherwise fails the listing.
IoResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

}  // namespace korvel::platform
