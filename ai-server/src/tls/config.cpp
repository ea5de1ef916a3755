/*
 * Turns a TlsConfig into a JSON value through the shared JSON conversion.
 */
#include "korvel/server/tls/config.hpp"

namespace korvel::server::tls {

base::json::JsonValue tls_config_to_value(const TlsConfig& config) {
  return base::json::to_json_value(config);
}

}  // namespace korvel::server::tls
