#include "korvel/server/files/input_files.hpp"

namespace korvel::server::files {

base::Result<base::json::JsonValue> input_file_to_text_part(InputFileTally&, const state::AppState&,
                                                            const http::Auth&,
                                                            const base::json::JsonValue&) {
  return base::fail("UNSUPPORTED_INPUT_CONTENT", 400);
}

}  // namespace korvel::server::files
