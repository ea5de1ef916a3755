// What the server announces about file and image inputs: accepted text formats, how images
// are passed, which parts of the files interface exist, expiry, and the size and count
// limits. A fixed object that depends on no request, model or setting; any thread may build
// it.
#pragma once

#include "korvel/base/json.hpp"

namespace korvel::server::files {

// A new object with the keys `text`, `images`, `files_api`, `limits`, `file_url`, in order.
base::json::JsonValue file_inputs_capability_json();

}  // namespace korvel::server::files
