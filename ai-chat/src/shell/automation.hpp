// The test socket of automation builds (KORVEL_CHAT_AUTOMATION): a Unix socket, mode 0600,
// taking JSON lines. A request is {"id": N, "type": T, ...}: "command" with "request" (a
// command request, answered as the page's would be), "eval" with "script" (the expression's
// value as JSON), "drop" with "paths" (as a native drop), "dialog" with "answer" (paths) or
// "cancel": true (for the next file dialog), "close" (the close button), "screenshot" with
// "path" (a PNG). The answer is {"id": N, "result": ...} or {"id": N, "error": {"code",
// "status"}}; every event sent to the page is echoed to every client as {"event", "payload"}.
//
// Threads: the server runs on the task runtime; `broadcast` may be called from any thread;
// the handler is called on the runtime and its reply may come from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/store/error.hpp"

namespace korvel::chat::shell {

class Automation {
 public:
  using Reply = std::function<void(Result<base::json::JsonValue>)>;
  // The request's "type" and the whole request.
  using Handler = std::function<void(const std::string& type, const base::json::JsonValue& request,
                                     Reply reply)>;

  virtual ~Automation() = default;
  virtual void broadcast(const base::json::JsonValue& event) = 0;
  // Stops listening and drops the clients.
  virtual void close() = 0;
};

// Listens at `path` (an old socket there is replaced); null when it cannot.
std::shared_ptr<Automation> listen_for_automation(boost::asio::io_context& io,
                                                  const std::filesystem::path& path,
                                                  Automation::Handler handler);

}  // namespace korvel::chat::shell
