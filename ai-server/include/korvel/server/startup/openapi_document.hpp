// The server's OpenAPI 3.1 document, made from the route table's API operations
// (`api_operations`), the records' field tables for the bodies and answers that are records,
// and the texts and answer schemas written here. The build writes it once
// (korvel-ai-server-openapi) and the program serves those bytes. Pure: any thread may call it.
#pragma once

#include <string>

#include "korvel/base/json/value.hpp"

namespace korvel::server::startup {

// The whole document.
base::json::JsonValue openapi_document();

// Its served text: pretty, with a two-space indent.
std::string openapi_document_text();

}  // namespace korvel::server::startup
