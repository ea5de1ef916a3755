// Files attached to a Responses request (an "input_file" part of a user message, naming a
// stored file or carrying one inline) as the chat text part that frames the file's text.
// Not available in this build: every attached file is refused. Any thread.
#pragma once

#include <cstdint>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::files {

// The files of one request counted so far, and their bytes.
struct InputFileTally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The text part for `part`, counted in `tally`. Not available yet: "UNSUPPORTED_INPUT_CONTENT"
// 400.
base::Result<base::json::JsonValue> input_file_to_text_part(InputFileTally& tally,
                                                            const state::AppState& state,
                                                            const http::Auth& caller,
                                                            const base::json::JsonValue& part);

}  // namespace korvel::server::files
