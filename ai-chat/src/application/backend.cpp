#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::application {

Result<SharedConnection> require_connection(Backend& backend) {
  SharedConnection current = *backend.current_connection.lock();
  if (!current) return std::unexpected(Error{"CONNECTION_REQUIRED", 0});
  return current;
}

}  // namespace korvel::chat::application
