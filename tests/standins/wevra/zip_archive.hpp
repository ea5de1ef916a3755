// A ZIP archive of deflated entries with Unix modes, made in memory: the form of an engine
// archive that unzip and libzip read. No folder entries, no ZIP64, a fixed timestamp, so the
// same files always give the same bytes. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "korvel/base/error.hpp"

namespace korvel::standins::wevra {

struct ZipEntry {
  std::string path;  // ASCII, '/' separated
  std::string bytes;
  std::uint32_t mode = 0644;
};

// The archive bytes, or Error{"ZIP_TOO_LARGE"} when an entry, the archive or the number of
// entries needs ZIP64 (Error{"ZIP_FAILED"} should zlib fail).
base::Result<std::string> make_zip(std::span<const ZipEntry> entries);

}  // namespace korvel::standins::wevra
