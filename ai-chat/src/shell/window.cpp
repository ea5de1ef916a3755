/*
 * Shows the chat's page in a WebKit view inside a GTK window and joins it to the program. The
 * page's files are served from memory under a scheme of the program's own, and navigation
 * elsewhere is refused. The page calls in through a script message, which goes to the command hook
 * and is answered later on the GTK thread; the program calls out through send_event, which runs a
 * script in the page. Closing and file drags arrive as GTK signals, go through the hooks and reach
 * the page as events.
 */
#include "window.hpp"

#include <cairo.h>
#include <libsoup/soup.h>

#include <string_view>
#include <utility>

#include "gtk_thread.hpp"
#include "korvel/base/embedded_files.hpp"
#include "korvel/base/json.hpp"
#include "korvel/chat/shell/page.hpp"

namespace korvel::chat::shell {
namespace {

using base::json::JsonValue;

constexpr int kWidth = 1180;
constexpr int kHeight = 820;
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 520;
constexpr const char* kCommandHandler = "chat_command";
constexpr const char* kUriList = "text/uri-list";
constexpr int kMaxReloadsInARow = 3;

// Only the page's own files run; no frames, plugins, forms or base changes; styles may be
// inline (the page sets element styles).
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";

bool is_page_uri(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

Error script_failed() {
  return Error{"SCRIPT_FAILED", 0};
}

template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, Unref<T>>;

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Our scheme: the embedded page's files, from where they lie in the program.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_page_uri(uri)) return finish_not_found(request);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  // Both /index.html and a bare / lead to index.html: leading slashes go, and an empty rest means
  // the start page.
  while (path.starts_with('/'))
    path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const auto file = base::find_embedded_file(page_files(), path);
  if (!file) return finish_not_found(request);
  // The stream borrows the bytes and, with no destroy function, frees nothing: they must outlive
  // the request.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->bytes.size())));
  const std::string_view type = base::embedded_file_type(path);
  // The type goes without its parameters: text/html; charset=utf-8 becomes text/html. With no
  // semicolon find gives npos and substr keeps the whole.
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(type.substr(0, type.find(';'))).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom wanted = gdk_atom_intern_static_string(kUriList);
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == wanted) return true;
  return false;
}

// The local paths of a text/uri-list; other URIs are left out.
std::vector<std::filesystem::path> dropped_paths(GtkSelectionData* data) {
  std::vector<std::filesystem::path> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    // g_filename_from_uri gives null for a URI that is not a file's, such as an https one, and
    // that entry is skipped. A null list leaves the result empty.
    if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return paths;
}

JsonValue event_of(const char* name, JsonValue payload) {
  JsonValue event = JsonValue::object();
  event["event"] = name;
  event["payload"] = std::move(payload);
  return event;
}

}  // namespace

// The GTK and WebKit signal handlers, with access to the window.
struct MainWindow::Signals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, MainWindow* self) {
    // FALSE lets GTK go on and destroy the window. While the close is held, TRUE keeps it open and
    // the page is only told that a close was asked for.
    if (!self->hooks_.close_is_held()) return FALSE;
    self->send_event(event_of("chat:close-requested", JsonValue::object()));
    return TRUE;
  }

  static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, MainWindow* self) {
    // Only our page may call: the view must show our scheme (it can show nothing else, and
    // the page's policy allows no frames).
    const char* shown = webkit_web_view_get_uri(self->view_);
    if (!shown || !is_page_uri(shown) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string request(text ? text : "");
    g_free(text);
    // The answer may come after this handler has returned, so the reply needs a reference of its
    // own; on_gtk_thread_reply gives it back once the answer is sent.
    webkit_script_message_reply_ref(reply);
    GObjectPtr<JSCContext> context(
        static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value))));
    auto shared_context = std::shared_ptr<JSCContext>(context.release(), Unref<JSCContext>());
    self->hooks_.command(std::move(request), [reply, shared_context](Result<JsonValue> answer) {
      JsonValue envelope = JsonValue::object();
      if (answer)
        envelope["result"] = std::move(*answer);
      else
        envelope["error"] = error_to_json(answer.error());
      // The answer may come on a task thread, while WebKit is to be used on the GTK thread only.
      on_gtk_thread_reply(reply, shared_context, base::json::write_json_compact(envelope));
    });
    return TRUE;
  }

  static void on_gtk_thread_reply(WebKitScriptMessageReply* reply,
                                  std::shared_ptr<JSCContext> context, std::string text);

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, MainWindow* self) {
    // Responses are left to WebKit's default. The two remaining types, navigation and new window,
    // both carry a navigation decision, so the cast below holds.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window is refused even for a URI of the page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_page_uri(uri))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    if (self->hooks_.navigation_refused) self->hooks_.navigation_refused(uri ? uri : "");
    return TRUE;
  }

  // A web process that died takes the page with it; the program goes on, so load it again
  // (not forever when it dies before the page has loaded).
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     MainWindow* self) {
    // With a limit of 3, the first three deaths in a row reload the page and the fourth leaves it
    // down; a load that finishes sets the count back to 0 in load_changed.
    if (++self->reloads_in_a_row_ <= kMaxReloadsInARow) self->load_page();
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, MainWindow* self) {
    if (event == WEBKIT_LOAD_FINISHED) self->reloads_in_a_row_ = 0;
  }

  static void destroyed(GtkWidget*, MainWindow* self) {
    // The MainWindow can outlive its widgets: the null set here is what load_page, send_event, the
    // destructor and others test before they use them.
    self->window_ = nullptr;
    self->view_ = nullptr;
  }

  // Drags of files: WebKit would hand the page no paths and could open a dropped file, so
  // its own handling is stopped and the paths go to the program and the page.
  static gboolean drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                              MainWindow* self) {
    if (!offers_uri_list(context)) {
      // Action 0 tells the source that nothing can be dropped here; TRUE still keeps WebKit's own
      // handler from running.
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    self->leave_pending_ = false;
    // GTK sends motion again and again; only the first of a drag calls the hook and tells the
    // page, with the position where it came in.
    if (!self->dragging_) {
      self->dragging_ = true;
      self->hooks_.drag_began();
      JsonValue position = JsonValue::object();
      position["x"] = x;
      position["y"] = y;
      JsonValue payload = JsonValue::object();
      payload["position"] = std::move(position);
      self->send_event(event_of("chat:drag-over", std::move(payload)));
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  // GTK sends a leave before every drop: the leave is told only when no drop follows.
  static void drag_leave(GtkWidget* widget, GdkDragContext*, guint, MainWindow* self) {
    // This signal has no return value to stop WebKit's handler with, so its emission is stopped by
    // name.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (!self->dragging_) return;
    self->leave_pending_ = true;
    // The idle callback runs after the signals already under way. Leave then drop: drag_drop has
    // cleared leave_pending_ and the callback does nothing. Leave alone: the flag still stands, so
    // the drag ends and the page is told.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* window = static_cast<MainWindow*>(data);
          if (window->leave_pending_) {
            window->leave_pending_ = false;
            window->dragging_ = false;
            window->send_event(event_of("chat:drag-leave", JsonValue::object()));
          }
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                            MainWindow* self) {
    self->leave_pending_ = false;
    if (!offers_uri_list(context)) {
      gtk_drag_finish(context, FALSE, FALSE, time);
      return TRUE;
    }
    // Only asks for the data: drag_data_received gets it later, finishes the drag and clears
    // dragging_.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
  }

  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                 GtkSelectionData* data, guint, guint time, MainWindow* self) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto paths = dropped_paths(data);
    // The drop counts as a success if at least one local path came of it; the FALSE after that
    // tells the source not to delete its files.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    self->dragging_ = false;
    // Delivered even when empty, so that the page, told of the drag, also hears of its end.
    self->deliver_drop(paths);
  }
};

void MainWindow::Signals::on_gtk_thread_reply(WebKitScriptMessageReply* reply,
                                              std::shared_ptr<JSCContext> context,
                                              std::string text) {
  on_gtk_thread([reply, context = std::move(context), text = std::move(text)] {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
  });
}

// Builds from the inside out: the web context with its scheme, the script handler and the settings
// come first, as the view takes them when it is created and keeps its own references. Nothing is
// loaded until show().
MainWindow::MainWindow(GtkApplication* application, WindowHooks hooks, bool developer_extras)
    : hooks_(std::move(hooks)) {
  // Ephemeral: the page keeps nothing on disk (WebKit's default folders would lie beside the
  // chat's own data).
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  webkit_web_context_register_uri_scheme(context.get(), kPageScheme, serve_page_file, nullptr,
                                         nullptr);
  // Secure and CORS-enabled, so the page's module scripts load.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                         kCommandHandler, nullptr);
  // The detail after the two colons must be the text of kCommandHandler, or no call of the page
  // arrives.
  g_signal_connect(content.get(), "script-message-with-reply-received::chat_command",
                   G_CALLBACK(Signals::script_message), this);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), developer_extras);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                       "user-content-manager", content.get(), "settings",
                                       settings.get(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::web_process_terminated),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::load_changed), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(Signals::drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(Signals::drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(Signals::drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(Signals::drag_data_received), this);

  window_ = GTK_WINDOW(gtk_application_window_new(application));
  gtk_window_set_title(window_, kWindowTitle);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  // The window takes the view's floating reference and owns it from here, so view_ is a plain
  // pointer that is not released.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::destroyed), this);
}

MainWindow::~MainWindow() {
  // The widgets may live on, and their handlers carry this object's address; so does the idle
  // callback of drag_leave. Both pointers are null once GTK has destroyed the window.
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  g_idle_remove_by_data(this);
}

void MainWindow::load_page() {
  if (view_) webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/index.html").c_str());
}

void MainWindow::show() {
  load_page();
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void MainWindow::present() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void MainWindow::send_event(const JsonValue& event) {
  std::string text;
  // An event that cannot be written goes neither to the hook nor to the page.
  try {
    text = base::json::write_json_compact(event);
  } catch (const std::exception&) {
    return;
  }
  if (hooks_.event_sent) hooks_.event_sent(event);
  if (!view_) return;
  // JSON text is a valid JavaScript expression, so it goes in as the argument. The test before &&
  // makes the call do nothing while the page has not set up window.__korvelChat: such an event is
  // lost, not queued.
  const std::string script = "window.__korvelChat && window.__korvelChat.deliver(" + text + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::request_close() {
  // Raises delete-event as the close button does, so a held close is held here too.
  if (window_) gtk_window_close(window_);
}

void MainWindow::drop(const std::vector<std::filesystem::path>& paths) {
  // As in a real drag, the hook hears that one began before the paths are handed over; no
  // drag-over event is sent.
  hooks_.drag_began();
  deliver_drop(paths);
}

void MainWindow::deliver_drop(const std::vector<std::filesystem::path>& paths) {
  JsonValue texts = JsonValue::array();
  // The page gets what the hook returns for the paths, and only after the hook has run.
  for (auto& text : hooks_.dropped(paths))
    texts.push_back(std::move(text));
  JsonValue payload = JsonValue::object();
  payload["paths"] = std::move(texts);
  send_event(event_of("chat:drop", std::move(payload)));
}

void MainWindow::evaluate(const std::string& expression, Answer done) {
  if (!view_) return done(std::unexpected(script_failed()));
  // The line breaks keep a trailing comment in the expression, as in 1 + 1 // sum, from swallowing
  // the closing parenthesis. As the body of an async function it may also give a promise, whose
  // value is then waited for.
  const std::string body = "return (\n" + expression + "\n);";
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          g_clear_error(&error);
          return (*answer)(std::unexpected(script_failed()));
        }
        GObjectPtr<JSCValue> owned(value);
        // undefined has no JSON form and would end as a failure below; it is answered as null
        // instead.
        if (jsc_value_is_undefined(value)) return (*answer)(JsonValue());
        gchar* json = jsc_value_to_json(value, 0);
        if (!json) return (*answer)(std::unexpected(script_failed()));
        auto parsed = base::json::read_json_bytes<JsonValue>(std::string_view(json));
        g_free(json);
        if (!parsed) return (*answer)(std::unexpected(script_failed()));
        (*answer)(std::move(*parsed));
      },
      new Answer(std::move(done)));
}

void MainWindow::screenshot(const std::filesystem::path& path, Answer done) {
  struct Job {
    std::filesystem::path path;
    Answer done;
  };
  if (!view_) return done(std::unexpected(Error{"SCREENSHOT_FAILED", 0}));
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          g_clear_error(&error);
          return job->done(std::unexpected(Error{"SCREENSHOT_FAILED", 0}));
        }
        // Writing and reading the size both come before the surface is destroyed; the result is
        // checked after, so a failed write frees it too.
        const cairo_status_t written = cairo_surface_write_to_png(surface, job->path.c_str());
        JsonValue size = JsonValue::object();
        size["width"] = cairo_image_surface_get_width(surface);
        size["height"] = cairo_image_surface_get_height(surface);
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS)
          return job->done(std::unexpected(Error{"SCREENSHOT_FAILED", 0}));
        job->done(std::move(size));
      },
      new Job{path, std::move(done)});
}

}  // namespace korvel::chat::shell
