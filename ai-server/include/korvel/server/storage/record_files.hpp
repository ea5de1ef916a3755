// The generic record-file pair of the server's data directory and the one mapping from a
// file-system failure to an answer error.
//
// A record file is a relative name (at most one subfolder in practice, e.g. "tls/state.json")
// under a folder, normally the data directory. It is read whole and tolerated when missing:
// only a file that does not exist (or whose subfolder does not exist) reads as none; any other
// failure to read is a storage error, and bytes that do not read as the record are
// "STORAGE_CORRUPT", so an unreadable file is never mistaken for an absent one. It is written
// whole in the pretty form through `platform::write_file_atomic`, so a reader sees the whole
// old or the whole new text and a failed write leaves the old file in place.
//
// Free functions without state or locks: any thread may call them at once; callers that keep
// the record in memory hold their own lock to order writes of one file. All file work blocks
// the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/platform/io_error.hpp"

namespace korvel::server::storage {

// "STORAGE_SPACE_EXHAUSTED" 507 for a full storage device (ENOSPC), "STORAGE_UNAVAILABLE" 500
// for every other failure. The io error's text goes nowhere.
base::Error storage_error(const platform::IoError& error);

// "STORAGE_CORRUPT" 503: a record file whose bytes do not read as its record.
base::Error storage_corrupt_error();

// The whole content of folder/name (no size limit), or none when the file does not exist.
// A name that is absolute or holds an empty, "." or ".." component would leave the folder:
// it fails as "STORAGE_UNAVAILABLE" 500 without touching the file system.
base::Result<std::optional<std::string>> read_record_bytes(const std::filesystem::path& folder,
                                                           std::string_view name);

// Replaces folder/name with `text`, the record's written form or the failure to make it (any
// such failure becomes "STORAGE_UNAVAILABLE" 500). The folder of the file and its missing
// ancestors are created, the file's folder set to 0700, the file to 0600. Names as above.
base::Result<void> write_record_bytes(const std::filesystem::path& folder, std::string_view name,
                                      const base::Result<std::string>& text);
// The same with the text given as pieces that follow one another, never joined in memory.
base::Result<void> write_record_pieces(const std::filesystem::path& folder, std::string_view name,
                                       std::span<const std::string_view> pieces);

// Removes the temporaries that record writes killed in the middle left in the data directory
// and in each of its folders that records are written into. Only at start, under the instance
// lock, before anything writes. A folder that cannot be listed is left as it is: its
// temporaries cost space, not correctness.
void remove_record_temporaries(const std::filesystem::path& data_directory);

// A reader of one record's document: bytes to record, or the refusal.
template <class T>
using RecordParser = base::json::JsonResult<T> (*)(std::string_view bytes);

// The record's table reader over the whole text (trailing white space only).
template <class T>
base::json::JsonResult<T> parse_record(std::string_view bytes) {
  return base::json::read_json_bytes<T>(bytes);
}

// Reads folder/name as a `T`: none when the file does not exist, "STORAGE_CORRUPT" 503 when
// `parse` refuses the bytes (its detail dropped), storage_error for any other failure.
template <class T>
base::Result<std::optional<T>> read_record_file(const std::filesystem::path& folder,
                                                std::string_view name,
                                                RecordParser<T> parse = &parse_record<T>) {
  std::optional<std::string> bytes = KORVEL_TRY(read_record_bytes(folder, name));
  if (!bytes) return std::optional<T>();
  auto record = parse(*bytes);
  if (!record) return std::unexpected(storage_corrupt_error());
  return std::optional<T>(std::move(*record));
}

// For documents that are "null or one record": none for a missing file and for null.
template <class T>
base::Result<std::optional<T>> read_nullable_record_file(const std::filesystem::path& folder,
                                                         std::string_view name,
                                                         RecordParser<std::optional<T>> parse) {
  std::optional<std::optional<T>> read = KORVEL_TRY(read_record_file(folder, name, parse));
  if (!read) return std::optional<T>();
  return std::move(*read);
}

// Writes `record` to folder/name in the pretty form of its table writer (two-space indent,
// keys in table order, no final line feed). Records whose texts may be other than UTF-8 have
// checked writers: pass their text to write_record_bytes instead.
template <class T>
base::Result<void> write_record_file(const std::filesystem::path& folder, std::string_view name,
                                     const T& record) {
  return write_record_bytes(folder, name, base::json::write_json_pretty(record));
}

}  // namespace korvel::server::storage
