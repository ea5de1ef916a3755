// What serving HTTPS works on. `HttpsServing` is what this module owns in the application
// state: the running listener set, the HTTP-01 answers of a running issuance and whether an
// activated set serves. `HttpsParts` is made by the application state for each TLS change,
// round and start-up step: handles on the parts it reads and changes, each with its own guard,
// kept alive through `owner`. The listener slot is used only while the TLS lock
// (`tls_state.lock()`) is held; the challenge store and the flag may be used from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "korvel/base/async/async_rwlock.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/tls/http_challenge.hpp"
#include "korvel/server/tls/https_listeners.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::https {

struct HttpsServing {
  // The running HTTPS listener set: used only while the TLS lock is held.
  tls::HttpsListenerSlot listeners;
  // ACME HTTP-01 answers of the running issuance (http_challenge.hpp); the front serves them.
  tls::ChallengeStore challenges;
  // True while an activated HTTPS listener set serves.
  std::atomic<bool> up{false};
};

struct HttpsParts {
  std::shared_ptr<const void> owner;
  const std::filesystem::path& data_directory;
  HttpsServing& serving;
  tls::TlsRecord& tls_state;
  core_state::CoreLock& records;
  // The update's drain gate, held shared by every TLS change and round.
  base::AsyncRwLock& drain_gate;
  // The shared outbound client (ACME, DNS providers); none only where it could not be made.
  std::shared_ptr<base::http::Client> client;
  base::CancellationSource& shutdown;
  const base::Clock& clock;

  // Handles on one part that keep the whole state alive, for work that outlives the caller.
  std::shared_ptr<tls::ChallengeStore> challenges() const { return {owner, &serving.challenges}; }
  std::shared_ptr<std::atomic<bool>> up_flag() const { return {owner, &serving.up}; }
};

}  // namespace korvel::server::https
