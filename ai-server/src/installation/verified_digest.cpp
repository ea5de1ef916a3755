/*
 * Keeps a file's proven SHA-256 in a small JSON memo beside it, so the digest can be accepted
 * later without reading the content again. The memo ties the digest to an identity taken from
 * stat, and digest_remembered says yes only when the whole identity and the digest match. Whatever
 * goes wrong on the way reads as "not remembered". identity_settled tells whether the last change
 * is old enough for the identity to be relied on.
 */
#include "korvel/server/installation/verified_digest.hpp"

#include <fcntl.h>
#include <time.h>

#include "korvel/base/json.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/files.hpp"

namespace korvel::server::installation {
namespace {

// The memo's file: the identity and the digest it proved.
struct VerifiedDigest {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  // Setting a file's modification time back by hand still moves this one, so such a change is
  // noticed.
  std::int64_t changed_ns = 0;
  std::string sha256;
};

std::filesystem::path memo_path(const std::filesystem::path& file) {
  // Appended to the full name: "a.bin" gets "a.bin.verified", distinct from the memo of "a.txt".
  return std::filesystem::path(file.native() + ".verified");
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace
}  // namespace korvel::server::installation

template <>
struct korvel::base::json::Record<korvel::server::installation::VerifiedDigest> {
  using V = korvel::server::installation::VerifiedDigest;
  // Extra members are ignored, but a missing one fails the read and the digest counts as not
  // remembered.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("device", &V::device), required("inode", &V::inode),
                      required("size", &V::size), required("modified_ns", &V::modified_ns),
                      required("changed_ns", &V::changed_ns), required("sha256", &V::sha256));
};

namespace korvel::server::installation {

FileIdentity identity_of(const struct stat& facts) {
  return {static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino),
          static_cast<std::uint64_t>(facts.st_size), nanoseconds(facts.st_mtim),
          nanoseconds(facts.st_ctim)};
}

// File times advance in coarse steps, so two quick writes can carry the same time. A change less
// than 100 ms old, or one dated in the future, is therefore unsettled, as is a failed clock read.
bool identity_settled(const FileIdentity& identity) {
  constexpr std::int64_t settle_ns = 100'000'000;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return nanoseconds(now) - identity.changed_ns >= settle_ns;
}

bool digest_remembered(const std::filesystem::path& file, const FileIdentity& identity,
                       std::string_view sha256) {
  constexpr std::size_t memo_limit = 4096;
  // A symbolic link in the memo's place is refused, and a pipe there does not block the open.
  const auto text = platform::read_file_up_to(memo_path(file), memo_limit, O_NOFOLLOW | O_NONBLOCK);
  if (!text) return false;
  const auto memo = base::json::read_json_bytes<VerifiedDigest>(*text);
  if (!memo) return false;
  const FileIdentity remembered{memo->device, memo->inode, memo->size, memo->modified_ns,
                                memo->changed_ns};
  return remembered == identity && memo->sha256 == sha256;
}

// A failed write is ignored: without a memo the digest is merely not remembered.
void remember_digest(const std::filesystem::path& file, const FileIdentity& identity,
                     std::string_view sha256) {
  const VerifiedDigest memo{identity.device,      identity.inode,      identity.size,
                            identity.modified_ns, identity.changed_ns, std::string(sha256)};
  (void)platform::write_file_atomic(memo_path(file), base::json::write_json_compact(memo));
}

}  // namespace korvel::server::installation
