/*
 * Turns a JSON failure into INVALID_REQUEST: status 422 for the structure class, 400 for every
 * other class.
 */
#include "korvel/server/http/json_body.hpp"

namespace korvel::server::http {

base::Error invalid_body_error(const base::json::Failure& failure) {
  const bool structure = failure.cls == base::json::FailureClass::structure;
  return base::Error{"INVALID_REQUEST", static_cast<std::uint16_t>(structure ? 422 : 400)};
}

}  // namespace korvel::server::http
