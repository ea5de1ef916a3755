// What the application reports to its front-end: chat events and the end of the program. The
// window implements it; tests record what reaches it.
//
// Threads: both members may be called from any thread, also at once; an implementation hands
// the work to its own thread when it must.
#pragma once

#include "korvel/base/json/value.hpp"

namespace korvel::chat::application {

class Frontend {
 public:
  virtual ~Frontend() = default;
  // One event, {"event": name, "payload": ...} as the page receives it.
  virtual void emit_chat_event(const base::json::JsonValue& event) = 0;
  // Ends the program with `status` once the current answer has gone.
  virtual void quit(int status) = 0;
};

}  // namespace korvel::chat::application
