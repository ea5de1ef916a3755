#include "korvel/server/responses/translation.hpp"

namespace korvel::server::responses {

base::Result<base::json::JsonValue> translate_responses_request(const state::AppState&,
                                                                const http::Auth&,
                                                                base::json::JsonValue) {
  return base::fail("UNSUPPORTED_API", 400);
}

}  // namespace korvel::server::responses
