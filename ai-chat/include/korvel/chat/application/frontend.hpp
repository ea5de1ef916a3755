// What the application asks of its front-end and the desktop around it: chat events, links
// opened in the user's browser, the end of the program. The window implements it; tests
// record what reaches it.
//
// Threads: every member may be called from any thread, also at once; an implementation hands
// the work to its own thread when it must.
#pragma once

#include <string>

#include "korvel/base/json/value.hpp"

namespace korvel::chat::application {

class Frontend {
 public:
  virtual ~Frontend() = default;
  // One event, {"event": name, "payload": ...} as the page receives it.
  virtual void emit_chat_event(const base::json::JsonValue& event) = 0;
  // Opens an http or https URL with the desktop's URL opener, never through a shell; false
  // when no opener took it.
  virtual bool open_link(const std::string& url) = 0;
  // Ends the program with `status` once the current answer has gone.
  virtual void quit(int status) = 0;
};

}  // namespace korvel::chat::application
