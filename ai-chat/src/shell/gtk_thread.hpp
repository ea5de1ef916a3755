// Work handed to the GTK thread (the thread of GLib's default main context), from any thread.
#pragma once

#include <functional>

#include <glib.h>

namespace korvel::chat::shell {

// Runs `work` on the GTK thread: at once when called there, otherwise from the main loop.
// Work still queued when the loop has ended never runs.
inline void on_gtk_thread(std::function<void()> work) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace korvel::chat::shell
