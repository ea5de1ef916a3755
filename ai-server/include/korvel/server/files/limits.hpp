// The limits of user files, in one place: the store, the upload and the checks enforce them,
// and the capabilities document announces the same values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::server::files {

inline constexpr std::uint64_t kFileBytes = 4194304;  // one file's content
inline constexpr std::size_t kInputFiles = 8;         // files in one request
inline constexpr std::uint64_t kInputFileBytes = 16777216;
inline constexpr std::uint64_t kOwnerBytes = 268435456;  // one client key's files and uploads
inline constexpr std::size_t kOwnerFiles = 100;
inline constexpr std::uint64_t kTotalBytes = 1073741824;  // every owner's
inline constexpr std::size_t kTotalFiles = 1000;
inline constexpr std::size_t kConcurrentUploads = 4;

inline constexpr std::uint64_t kDefaultLifetimeSeconds = 86400;
inline constexpr std::uint64_t kMinimumLifetimeSeconds = 3600;
inline constexpr std::uint64_t kMaximumLifetimeSeconds = 2592000;
inline constexpr std::uint64_t kCleanupSeconds = 60;
inline constexpr std::uint64_t kUploadTimeoutSeconds = 120;

inline constexpr std::size_t kFilenameBytes = 255;
inline constexpr std::size_t kRecordFileBytes = 4096;  // `record.json` as read back
inline constexpr std::size_t kTextPartBytes = 4096;    // one text part of an upload

}  // namespace korvel::server::files
