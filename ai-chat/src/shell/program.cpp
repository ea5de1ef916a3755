#include "korvel/chat/shell/program.hpp"

#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "gtk_thread.hpp"
#include "korvel/base/blocking.hpp"
#include "korvel/base/json.hpp"
#include "korvel/chat/application/backend.hpp"
#include "korvel/chat/application/chat_guard.hpp"
#include "korvel/chat/application/file_import.hpp"
#include "korvel/chat/application/frontend.hpp"
#include "korvel/chat/application/keyring.hpp"
#include "korvel/chat/bridge/command_bridge.hpp"
#include "korvel/chat/shell/command_line.hpp"
#include "korvel/chat/shell/version.hpp"
#include "window.hpp"
#ifdef KORVEL_CHAT_AUTOMATION
#include "automation.hpp"
#endif

namespace korvel::chat::shell {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;

// Threads running the tasks beside GTK's loop.
constexpr int kTaskThreads = 3;
// How long a quit waits for answers still on their way to the page.
constexpr guint kQuitGraceMillis = 1000;

// The program's state on the GTK thread; the task threads reach it through `on_gtk_thread`.
struct Shell {
  GtkApplication* application = nullptr;
  std::filesystem::path data_directory;
  std::shared_ptr<application::Backend> backend;
  std::unique_ptr<MainWindow> window;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> task_threads;
  int exit_status = 0;
  bool set_up = false;
  // Commands whose answers have not reached their caller yet; a quit waits for them.
  int answers_due = 0;
  bool quitting = false;
  // Answers for the next file dialogs, from the test socket.
  std::deque<std::optional<std::vector<std::filesystem::path>>> dialog_answers;
#ifdef KORVEL_CHAT_AUTOMATION
  std::shared_ptr<Automation> automation;
#endif

  void quit_when_answered() {
    if (quitting && answers_due == 0) g_application_quit(G_APPLICATION(application));
  }

  void request_quit(int status) {
    exit_status = status;
    quitting = true;
    quit_when_answered();
    // An answer that never comes does not keep the program.
    g_timeout_add(
        kQuitGraceMillis,
        [](gpointer data) -> gboolean {
          g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->application));
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // A command request (the page's or the test socket's), on the task runtime.
  void command(std::string text, Answer answer) {
    if (!backend) return answer(std::unexpected(Error{"APP_CLOSING", 0}));
    ++answers_due;
    asio::co_spawn(
        asio::make_strand(io), bridge::chat_command(backend, std::move(text)),
        [this, answer = std::move(answer)](std::exception_ptr fault, Result<JsonValue> result) {
          if (fault) std::rethrow_exception(fault);
          answer(std::move(result));
          // After the answer's own hand-over, so a quit lets it go first.
          on_gtk_thread([this] {
            --answers_due;
            quit_when_answered();
          });
        });
  }
};

// Letter case does not count in the filter's extensions: "png" matches "*.[pP][nN][gG]".
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern.push_back(c);
    } else {
      pattern += {'[', lower, upper, ']'};
    }
  }
  return pattern;
}

// The native file dialog, several files, no parent; `done` gets the paths as the dialog gave
// them (bytes, not text), or none when cancelled.
void show_file_dialog(const application::FileDialog& dialog, application::FilesChosen done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
  for (const auto& extension : dialog.extensions)
    gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<application::FilesChosen> finish(
                         static_cast<application::FilesChosen*>(data));
                     std::optional<std::vector<std::filesystem::path>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                       for (GSList* name = names; name; name = name->next)
                         chosen->emplace_back(static_cast<const char*>(name->data));
                       g_slist_free_full(names, g_free);
                     }
                     g_object_unref(native);
                     (*finish)(std::move(chosen));
                   }),
                   new application::FilesChosen(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

class WindowFrontend : public application::Frontend {
 public:
  explicit WindowFrontend(Shell& shell) : shell_(shell) {}

  void emit_chat_event(const JsonValue& event) override {
    on_gtk_thread([this, event] {
      if (shell_.window) shell_.window->send_event(event);
    });
  }

  bool open_link(const std::string& url) override {
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    g_clear_error(&error);
    return opened;
  }

  void choose_files(application::FileDialog dialog, application::FilesChosen done) override {
    on_gtk_thread([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
      if (!shell_.dialog_answers.empty()) {
        auto answer = std::move(shell_.dialog_answers.front());
        shell_.dialog_answers.pop_front();
        return done(std::move(answer));
      }
      show_file_dialog(dialog, std::move(done));
    });
  }

  void quit(int status) override {
    on_gtk_thread([this, status] { shell_.request_quit(status); });
  }

  void present_main_window() override {
    on_gtk_thread([this] {
      if (shell_.window) shell_.window->present();
    });
  }

 private:
  // The shell outlives every task: the runtime is joined before it goes.
  Shell& shell_;
};

void fail_setup(Shell& shell, std::string_view reason) {
  std::cerr << "korvel-ai-chat: set-up failed: " << reason << '\n';
  shell.exit_status = kSetupFailedStatus;
  g_application_quit(G_APPLICATION(shell.application));
}

#ifdef KORVEL_CHAT_AUTOMATION
Result<std::vector<std::filesystem::path>> paths_member(const JsonValue& request,
                                                        std::string_view name) {
  const JsonValue* paths = base::json::find_member(request, name);
  if (!paths || !paths->is_array()) return std::unexpected(Error{"INVALID_REQUEST", 0});
  std::vector<std::filesystem::path> out;
  for (const auto& path : *paths) {
    if (!path.is_string()) return std::unexpected(Error{"INVALID_REQUEST", 0});
    out.emplace_back(path.get<std::string>());
  }
  return out;
}

std::optional<std::string> text_member(const JsonValue& request, std::string_view name) {
  const JsonValue* text = base::json::find_member(request, name);
  if (!text || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// One request of the test socket, on the GTK thread.
void automate(Shell& shell, const std::string& type, const JsonValue& request,
              Automation::Reply reply) {
  const Error invalid{"INVALID_REQUEST", 0};
  if (type == "command") {
    const JsonValue* command = base::json::find_member(request, "request");
    if (!command) return reply(std::unexpected(invalid));
    return shell.command(base::json::write_json_compact(*command), std::move(reply));
  }
  if (type == "dialog") {
    if (const JsonValue* cancel = base::json::find_member(request, "cancel");
        cancel && cancel->is_boolean() && cancel->get<bool>()) {
      shell.dialog_answers.emplace_back(std::nullopt);
      return reply(JsonValue());
    }
    auto paths = paths_member(request, "answer");
    if (!paths) return reply(std::unexpected(paths.error()));
    shell.dialog_answers.emplace_back(std::move(*paths));
    return reply(JsonValue());
  }
  if (!shell.window) return reply(std::unexpected(Error{"NO_WINDOW", 0}));
  if (type == "eval") {
    auto script = text_member(request, "script");
    if (!script) return reply(std::unexpected(invalid));
    return shell.window->evaluate(*script, std::move(reply));
  }
  if (type == "drop") {
    auto paths = paths_member(request, "paths");
    if (!paths) return reply(std::unexpected(paths.error()));
    shell.window->drop(*paths);
    return reply(JsonValue());
  }
  if (type == "close") {
    shell.window->request_close();
    return reply(JsonValue());
  }
  if (type == "screenshot") {
    auto path = text_member(request, "path");
    if (!path) return reply(std::unexpected(invalid));
    return shell.window->screenshot(*path, std::move(reply));
  }
  reply(std::unexpected(invalid));
}

void start_automation(Shell& shell) {
  const char* path = std::getenv("KORVEL_CHAT_AUTOMATION_SOCKET");
  if (!path || !*path) return;
  shell.automation = listen_for_automation(
      shell.io, path,
      [&shell](const std::string& type, const JsonValue& request, Automation::Reply reply) {
        on_gtk_thread([&shell, type, request, reply = std::move(reply)]() mutable {
          automate(shell, type, request, std::move(reply));
        });
      });
  if (!shell.automation) std::cerr << "korvel-ai-chat: cannot listen at " << path << '\n';
}
#endif

// The window's hooks into the program.
WindowHooks window_hooks(Shell& shell) {
  WindowHooks hooks;
  hooks.command = [&shell](std::string text, Answer answer) {
    shell.command(std::move(text), std::move(answer));
  };
  hooks.close_is_held = [&shell] { return shell.backend && shell.backend->frontend_ready.load(); };
  hooks.drag_began = [&shell] { application::begin_drag(*shell.backend); };
  hooks.dropped = [&shell](const std::vector<std::filesystem::path>& paths) {
    return application::accept_drop(*shell.backend, paths);
  };
#ifdef KORVEL_CHAT_AUTOMATION
  hooks.event_sent = [&shell](const JsonValue& event) {
    if (shell.automation) shell.automation->broadcast(event);
  };
#endif
  return hooks;
}

// Set-up, once, in the first instance only, before any window exists. The first failure
// ends the program without a window.
void set_up(Shell& shell) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail_setup(shell, error.message());
  const std::filesystem::path installation = executable.parent_path();
  if (installation.empty()) return fail_setup(shell, "INVALID_INSTALLATION");
  // A managed installation's update guard, before the data directory is touched: while the
  // updater holds the gate the program does not start.
  auto guard = application::open_chat_guard(installation);
  if (!guard) return fail_setup(shell, guard.error().message());

  auto frontend = std::make_shared<WindowFrontend>(shell);
  // The store and the keyring block: off the GTK thread, which waits (nothing is shown yet).
  auto built = std::async(std::launch::async, [&] {
                 return application::build_backend(
                     shell.data_directory, frontend,
                     application::secret_service_keyring(std::string(application_id())));
               }).get();
  if (!built) return fail_setup(shell, built.error().code);
  shell.backend = std::move(*built);
  shell.backend->chat_guard = std::move(*guard);
  if (shell.backend->chat_guard) application::start_update_watch(shell.backend);

  shell.work.emplace(shell.io.get_executor());
  for (int i = 0; i < kTaskThreads; ++i)
    shell.task_threads.emplace_back([&shell] { shell.io.run(); });
#ifdef KORVEL_CHAT_AUTOMATION
  start_automation(shell);
#endif
  shell.window = std::make_unique<MainWindow>(shell.application, window_hooks(shell),
#ifdef KORVEL_CHAT_AUTOMATION
                                              true
#else
                                              false
#endif
  );
  shell.window->show();
}

// The first start sets up; every later one (a second start in this session included)
// brings the window forward.
void activate(GtkApplication*, Shell* shell) {
  if (shell->set_up) {
    if (shell->window) shell->window->present();
    return;
  }
  shell->set_up = true;
  set_up(*shell);
}

// The tasks end before the state they use: the runtime is stopped and joined, blocking jobs
// are waited for, then the backend goes (the store closes).
void wind_down(Shell& shell) {
#ifdef KORVEL_CHAT_AUTOMATION
  if (shell.automation) shell.automation->close();
#endif
  if (shell.backend) application::stop_all_tasks(*shell.backend);
  shell.work.reset();
  shell.io.stop();
  for (auto& thread : shell.task_threads)
    thread.join();
  base::wait_for_blocking_jobs(std::chrono::seconds(5));
  shell.window.reset();
  shell.backend.reset();
}

}  // namespace

int run_program(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (asks_for_version(arguments)) {
    std::cout << program_version() << '\n';
    return 0;
  }
  Shell shell;
  shell.data_directory =
      choose_data_directory(arguments, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "AI_CHAT_STARTUP_FAILED: cannot open the display\n";
    return kStartupFailedStatus;
  }
  const std::string id(application_id());
  shell.application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.application, "activate", G_CALLBACK(activate), &shell);
  // GLib parses no argument of ours: the command line is read above.
  const int status = g_application_run(G_APPLICATION(shell.application), 0, nullptr);
  wind_down(shell);
  g_object_unref(shell.application);
  return status != 0 ? status : shell.exit_status;
}

}  // namespace korvel::chat::shell
