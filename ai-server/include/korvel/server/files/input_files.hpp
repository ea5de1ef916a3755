// Files attached to a Responses request (an "input_file" part of a user message, naming a
// stored file of the caller by `file_id` or carrying one inline as Base64 `file_data`) as the
// chat text part that frames the file's text between two marker lines, within the per-request
// limits of 8 files and 16 MiB. A stored file is read under the file store's lock and checked
// against its record, so it blocks: call it on the blocking pool. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/files/store.hpp"

namespace korvel::server::files {

// The Base64 length of one file at its limit (4 MiB), rounded up to a multiple of four.
inline constexpr std::size_t kInlineFileBase64Chars = 5592408;

// The files of one request counted so far, and their bytes (saturating).
struct InputFileTally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// `text` as a JSON string literal: quotes around it, `"` and `\` escaped, control characters
// as \b \t \n \f \r or \u00xx; everything else unchanged.
std::string json_quote(std::string_view text);

// The text part {type "text", text "[Attached file <quoted name>]\n<text>\n[End attached
// file]"} for `part`, counted in `tally`; the tally stays advanced when the part is refused.
// Refusals: "INVALID_INPUT_FILE", "UNSUPPORTED_FILE_PARAMETER", "INPUT_FILE_LIMIT" (a ninth
// file or more than 16 MiB in all), "INVALID_FILE_ID", "INVALID_FILENAME", "INVALID_FILE_DATA"
// (all 400), "FILE_SIZE_LIMIT" 413; those of the file checks, of `require_file_owner` and of
// the store ("FILE_NOT_FOUND" 404 for a file of another owner, expired, deleted or unknown).
// What reading a caller's stored files needs.
struct FileReading {
  FileStore& store;
  const core_state::Snapshot& records;  // who may own files
  const base::Clock& clock;
};
base::Result<base::json::JsonValue> input_file_to_text_part(InputFileTally& tally,
                                                            const FileReading& reading,
                                                            const http::Auth& caller,
                                                            const base::json::JsonValue& part);

}  // namespace korvel::server::files
