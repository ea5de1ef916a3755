/*
 * Owns the current set of HTTPS listeners and marks a set as no longer current before stopping it
 * or handing it over.
 */
#include "korvel/server/tls/https_listeners.hpp"

#include <utility>

namespace korvel::server::tls {

void stop_gracefully(const HttpsListeners& set) {
  set.life->current = false;
  for (const auto& handle : set.handles)
    handle->request_graceful_shutdown(listener_stop_grace);
}

void HttpsListenerSlot::replace(HttpsListeners next) {
  clear();
  set_ = std::move(next);
}

void HttpsListenerSlot::clear() {
  if (set_) stop_gracefully(*set_);
  set_.reset();
}

std::optional<HttpsListeners> HttpsListenerSlot::take() {
  auto taken = std::move(set_);
  // A moved-from optional still counts as filled, so this reset empties the slot.
  set_.reset();
  if (taken) taken->life->current = false;
  return taken;
}

}  // namespace korvel::server::tls
