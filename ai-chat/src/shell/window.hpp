// The window "main": a GTK window holding one web view that shows only the embedded page,
// served from our own URI scheme with the content security policy. The page reaches the
// program through one script message handler, "chat_command", answered through its promise;
// events go to the page's `window.__korvelChat.deliver`. Dropped files reach the program as
// paths (WebKit's own drop handling, which would open the file, is stopped) and the page as
// the events "chat:drag-over", "chat:drag-leave" and "chat:drop".
//
// The bridge answers only the page: script messages count only while the web view shows our
// scheme, every navigation elsewhere and every new window is refused, and the page's policy
// allows no frames. Developer extras exist only in automation builds.
//
// Threads: the GTK thread only, constructor and every member.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "korvel/base/json/value.hpp"
#include "korvel/chat/store/error.hpp"

namespace korvel::chat::shell {

inline constexpr const char* kPageScheme = "korvel-chat";
inline constexpr const char* kPageOrigin = "korvel-chat://app";
inline constexpr const char* kWindowTitle = "Korvel AI Chat";

using Answer = std::function<void(Result<base::json::JsonValue>)>;

struct WindowHooks {
  // A request of the page, as its JSON text; `answer` may be called on any thread.
  std::function<void(std::string request_text, Answer answer)> command;
  // The close button: true when the page must be asked first (the close is then held).
  std::function<bool()> close_is_held;
  // A drag of files entered the window.
  std::function<void()> drag_began;
  // The paths of a drop; their text forms for the page.
  std::function<std::vector<std::string>(const std::vector<std::filesystem::path>&)> dropped;
  // Every event the page is sent, as sent.
  std::function<void(const base::json::JsonValue& event)> event_sent;
  // The web view refused to go to `uri`.
  std::function<void(const std::string& uri)> navigation_refused;
};

class MainWindow {
 public:
  MainWindow(GtkApplication* application, WindowHooks hooks, bool developer_extras);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window and loads the page.
  void show();
  // Un-minimizes the window and gives it the input focus.
  void present();
  // {"event": name, "payload": ...} to the page; a failure to deliver is ignored.
  void send_event(const base::json::JsonValue& event);
  // As the close button.
  void request_close();
  // As a native drop of `paths` (a drag begun and ended).
  void drop(const std::vector<std::filesystem::path>& paths);
  // The value of a page expression as JSON (a promise is awaited); SCRIPT_FAILED when it throws.
  void evaluate(const std::string& expression, Answer done);
  // The visible page as a PNG file at `path`; the answer is {"width", "height"}.
  void screenshot(const std::filesystem::path& path, Answer done);

 private:
  struct Signals;
  friend struct Signals;

  void load_page();
  void deliver_drop(const std::vector<std::filesystem::path>& paths);

  WindowHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // A drag of ours is over the window (the next motion after a leave or drop begins a new one).
  bool dragging_ = false;
  // A leave waits for the drop that may follow it.
  bool leave_pending_ = false;
  int reloads_in_a_row_ = 0;
};

}  // namespace korvel::chat::shell
