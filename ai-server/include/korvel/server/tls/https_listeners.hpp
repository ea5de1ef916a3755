// The running HTTPS listener set and the slot that holds it. A set is one or two listening
// sockets (IPv4, then IPv6 when it could be bound) served with one reloadable TLS
// configuration; replacing the configuration changes the certificate of later handshakes only.
//
// The slot belongs to the application state and is used only while the TLS lock (tls_record.hpp) is
// held; the set's life record and the TLS configuration holder may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/base/http/tls_server.hpp"
#include "korvel/core/settings.hpp"

namespace korvel::server::tls {

// What the listener tasks of one set share with its owner.
struct ListenerSetLife {
  std::atomic<std::size_t> running{0};
  // False once the set left the slot: its end then says nothing about HTTPS serving.
  std::atomic<bool> current{true};
  base::CancellationSource finished;  // cancelled when the last task ended
};

struct HttpsListeners {
  std::vector<std::shared_ptr<base::http::ListenerHandle>> handles;
  std::shared_ptr<base::http::TlsContextHolder> server_config;
  std::shared_ptr<ListenerSetLife> life = std::make_shared<ListenerSetLife>();
  std::uint16_t bound_port = 0;
  core::Access bound_access = core::Access::local;
};

// How long the connections of a set that stops may still finish.
inline constexpr std::chrono::seconds listener_stop_grace{2};

class HttpsListenerSlot {
 public:
  // The set in the slot, if any.
  std::optional<HttpsListeners>& set() { return set_; }

  // Puts `next` in the slot; the previous set stops gracefully (2 s) and is not awaited.
  void replace(HttpsListeners next);
  // Empties the slot the same way.
  void clear();
  // Takes the set out without stopping it.
  std::optional<HttpsListeners> take();

  // What a new set serves, fixed by the server body before the first activation: the router,
  // the connection options and the executor its listeners run on.
  std::function<base::http::Handler()> router;
  base::http::ServeOptions options;
  std::optional<boost::asio::any_io_executor> executor;

 private:
  std::optional<HttpsListeners> set_;
};

// Asks every listener of `set` for a graceful stop with the 2 s grace.
void stop_gracefully(const HttpsListeners& set);

}  // namespace korvel::server::tls
