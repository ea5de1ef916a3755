// What a route answered, as the route tests compare it: the status and the body, with the
// error code of an error body beside the status.
#pragma once

#include <string>

#include "korvel/base/json.hpp"

namespace korvel::server::fixtures {

struct Answer {
  unsigned status = 0;
  std::string body;

  // "STATUS" or "STATUS CODE" when the body is an error.
  std::string outcome() const {
    std::string text = std::to_string(status);
    auto parsed = base::json::read_json_bytes<base::json::JsonValue>(body);
    if (parsed && parsed->is_object() && parsed->contains("error"))
      text += " " + (*parsed)["error"]["code"].get<std::string>();
    return text;
  }
  base::json::JsonValue json() const {
    return base::json::read_json_bytes<base::json::JsonValue>(body).value();
  }
};

}  // namespace korvel::server::fixtures
