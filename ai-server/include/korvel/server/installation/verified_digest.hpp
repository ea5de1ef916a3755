// The SHA-256 of a complete download, remembered beside it once proven, so that the next look
// at the same file does not read gigabytes again. The memo ("<file>.verified" in the same
// folder) names the file's identity: device, inode, size and modification and change times
// in nanoseconds. Any write to the file, a replacement or a rename over it changes the
// identity, and so does a new link to it, so the memo is trusted only while the file is the
// one that was hashed. The memo only saves work: one that is missing, unreadable or of
// another identity is ignored, and a failed write of it changes nothing.
//
// Free functions without state; they block on the file system. Any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::server::installation {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& facts);

// True when the file's last change lies far enough back (100 ms) that a write now would give
// it another change time. File times tick coarsely: a digest read right after a write in the
// same tick could miss a second write that leaves the identity as it was, so such a file's
// digest is not remembered.
bool identity_settled(const FileIdentity& identity);

// True when the memo beside `file` names exactly `identity` and `sha256`.
bool digest_remembered(const std::filesystem::path& file, const FileIdentity& identity,
                       std::string_view sha256);

// Writes the memo beside `file` atomically (a temporary sibling renamed over it).
void remember_digest(const std::filesystem::path& file, const FileIdentity& identity,
                     std::string_view sha256);

}  // namespace korvel::server::installation
