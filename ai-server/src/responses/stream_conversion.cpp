#include "korvel/server/responses/stream_conversion.hpp"

namespace korvel::server::responses {

using base::json::JsonValue;

StreamConverter new_stream_converter(std::string job_id) {
  return {std::move(job_id)};
}

base::Result<std::vector<JsonValue>> convert_stream_chunk(StreamConverter&, const JsonValue&) {
  return base::fail("UNSUPPORTED_API", 400);
}

base::Result<JsonValue> finish_stream_conversion(StreamConverter) {
  return base::fail("UNSUPPORTED_API", 400);
}

base::Result<JsonValue> responses_from_chat_reply(const state::AppState&, std::string_view,
                                                  const JsonValue&, const jobs::ExecutionTarget&,
                                                  std::uint64_t, const JsonValue&) {
  return base::fail("UNSUPPORTED_API", 400);
}

}  // namespace korvel::server::responses
