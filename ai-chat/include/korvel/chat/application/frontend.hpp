// What the application asks of its front-end and the desktop around it: chat events, links
// opened in the user's browser, the native file dialog, the window brought forward, the end
// of the program. The window implements it; tests record what reaches it.
//
// Threads: every member may be called from any thread, also at once; an implementation hands
// the work to its own thread when it must.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/json/value.hpp"

namespace korvel::chat::application {

// The dialog's title and its one filter.
struct FileDialog {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot, e.g. "png"
};
using FilesChosen = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

class Frontend {
 public:
  virtual ~Frontend() = default;
  // One event, {"event": name, "payload": ...} as the page receives it.
  virtual void emit_chat_event(const base::json::JsonValue& event) = 0;
  // Opens an http or https URL with the desktop's URL opener, never through a shell; false
  // when no opener took it.
  virtual bool open_link(const std::string& url) = 0;
  // Un-minimizes the window "main" and gives it the input focus, when it exists; failures
  // are ignored. Without a window (tests) there is nothing to do.
  virtual void present_main_window() {}
  // Shows the native file dialog (several files may be chosen; no starting folder, file name
  // or parent) and returns at once. `done` is called exactly once, on any thread, with the
  // chosen paths as the dialog gave them, or none when the user cancelled. Without a window
  // (tests) every dialog counts as cancelled.
  virtual void choose_files(FileDialog dialog, FilesChosen done) {
    (void)dialog;
    done(std::nullopt);
  }
  // Ends the program with `status` once the current answer has gone.
  virtual void quit(int status) = 0;
};

}  // namespace korvel::chat::application
