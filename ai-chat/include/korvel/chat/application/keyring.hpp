// The desktop keyring: one entry per connection, its service the application identifier, its
// account the connection id, its secret the server key. Nothing else is kept there.
//
// Threads: the calls block on D-Bus; call them off the task threads (run_blocking). Every
// member may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "korvel/chat/store/error.hpp"

namespace korvel::chat::application {

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The secret of `account`: VAULT_UNAVAILABLE for a missing entry or an unreachable,
  // locked or absent keyring alike.
  virtual Result<std::string> read(std::string_view account) = 0;
  // VAULT_UNAVAILABLE when the secret could not be stored.
  virtual Result<void> store(std::string_view account, std::string_view secret) = 0;
  // Removes the entry if there is one; failures are not reported.
  virtual void remove(std::string_view account) = 0;
};

// The Secret Service through libsecret, entries under `service` (the application identifier).
std::shared_ptr<Keyring> secret_service_keyring(std::string service);

}  // namespace korvel::chat::application
