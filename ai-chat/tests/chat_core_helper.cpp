// Calls the chat program's store and its server client one JSON line at a time:
// each line of standard input is {"op": NAME, ...arguments}, each answer one line on
// standard output, {"ok": the result's JSON form} or {"error": {"code", "status"}}. The
// end-to-end tests drive it, and kill it in the middle of the loop operations, which report
// a line after every step they completed ({"done": N, ...}) before their final answer.
// Management requests ({"op": "management", "tag": T, "request": {...}}) run as tasks of a
// small pool beside the loop, as the program runs them; their answers carry the tag.
// Front-end commands ({"op": "command", "tag": T, "request": {...}} or "text": the request's
// JSON text as the page sends it) run the same way through the command bridge, against the
// application state that {"op": "build_backend", "data_dir", "app_id"} builds as the program
// does at start (store, remembered connection, key from the desktop keyring). What the
// front-end would receive besides answers comes as lines too: {"event": {...}} for a chat
// event, {"opened": url} for a link given to the desktop, {"quit": status} when the program
// would end, {"presented": true} when the window would be brought forward, and {"dialog":
// {"title", "filter_name", "extensions"}} when a file dialog opens; {"op": "dialog", "answer":
// [paths]} or "cancel": true answers it (a path is a text, or {"hex": bytes} for a name that
// is not UTF-8). {"op": "drop", "paths"} is a native drop after a new drag;
// {"op": "open_chat_guard", "folder"?} opens the update locks of the folder (the helper's own
// by default) and starts the update watch.
//
//   chat_core_helper       (no arguments; ends at the end of standard input)
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvel/base/json.hpp"
#include "korvel/chat/application/backend.hpp"
#include "korvel/chat/application/chat_guard.hpp"
#include "korvel/chat/application/file_import.hpp"
#include "korvel/chat/bridge/command_bridge.hpp"
#include "korvel/chat/management/dispatcher.hpp"
#include "korvel/chat/shell/version.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/messages.hpp"
#include "korvel/chat/store/meta.hpp"
#include "korvel/chat/transport/discovery.hpp"
#include "korvel/chat/transport/live_connection.hpp"
#include "korvel/chat/transport/responses_input.hpp"
#include "korvel/chat/transport/server_url.hpp"
#include "korvel/testing/helper_program.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

using namespace korvel;
using namespace korvel::chat::store;
using base::json::JsonValue;
using chat::Error;
using chat::Result;

namespace {

namespace asio = boost::asio;
namespace transport = chat::transport;

std::shared_ptr<ChatStore> store;
// The one live connection of the calls that talk to a server.
std::shared_ptr<transport::LiveConnection> live;
std::mutex output_lock;
// The open file dialog's answer, until the "dialog" call gives it.
std::mutex dialog_lock;
chat::application::FilesChosen pending_dialog;

void say(const JsonValue& line);

// The front-end's side: events and the program's end become lines.
class LineFrontend final : public chat::application::Frontend {
 public:
  void emit_chat_event(const JsonValue& event) override {
    JsonValue line = JsonValue::object();
    line["event"] = event;
    say(line);
  }
  void quit(int status) override {
    JsonValue line = JsonValue::object();
    line["quit"] = status;
    say(line);
  }
  void present_main_window() override {
    JsonValue line = JsonValue::object();
    line["presented"] = true;
    say(line);
  }
  void choose_files(chat::application::FileDialog dialog,
                    chat::application::FilesChosen done) override {
    {
      std::lock_guard locked(dialog_lock);
      pending_dialog = std::move(done);
    }
    JsonValue shown = JsonValue::object();
    shown["title"] = dialog.title;
    shown["filter_name"] = dialog.filter_name;
    shown["extensions"] = dialog.extensions;
    JsonValue line = JsonValue::object();
    line["dialog"] = shown;
    say(line);
  }
  // No desktop here: the link is reported as opened.
  bool open_link(const std::string& url) override {
    JsonValue line = JsonValue::object();
    line["opened"] = url;
    say(line);
    return true;
  }
};

// The program's own identifier (KORVEL_CHAT_APP_ID), so entries are where it finds them.
const std::string kDefaultAppId(chat::shell::application_id());

std::shared_ptr<chat::application::Backend> fresh_backend() {
  auto made = std::make_shared<chat::application::Backend>();
  made->frontend = std::make_shared<LineFrontend>();
  made->keyring = chat::application::secret_service_keyring(kDefaultAppId);
  return made;
}

// The application state the management requests and commands run against, and their task
// runtime.
auto backend = fresh_backend();
std::optional<asio::thread_pool> runtime;

// Runs one task of the server client to its end on a context of its own.
Result<JsonValue> run_task(asio::awaitable<Result<JsonValue>> task) {
  asio::io_context io;
  std::optional<Result<JsonValue>> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, Result<JsonValue> value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.run();
  return std::move(*result);
}

std::optional<boost::beast::http::verb> verb_of(const std::string& method) {
  namespace bhttp = boost::beast::http;
  for (const auto verb :
       {bhttp::verb::get, bhttp::verb::post, bhttp::verb::put, bhttp::verb::delete_})
    if (bhttp::to_string(verb) == method) return verb;
  return std::nullopt;
}

Error bad_call() {
  return Error{"HELPER_BAD_CALL", 0};
}

std::string text_of(const JsonValue& call, const char* key) {
  const auto found = call.find(key);
  return found != call.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::uint64_t> number_of(const JsonValue& call, const char* key) {
  const auto found = call.find(key);
  if (found == call.end()) return std::nullopt;
  return base::json::non_negative_integer(*found);
}

// A path given as a text, or as {"hex": ...} for bytes that are not UTF-8.
std::filesystem::path path_of(const JsonValue& given) {
  if (given.is_string()) return given.get<std::string>();
  std::string bytes;
  const std::string hex = text_of(given, "hex");
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

Result<ChatStore*> opened() {
  if (!store) return std::unexpected(Error{"HELPER_NO_STORE", 0});
  return store.get();
}

// A store record given in its JSON form; absent fields keep their defaults.
template <class T>
Result<T> record_of(const JsonValue& value) {
  auto read = base::json::read_json_value<T>(value);
  if (!read) return std::unexpected(bad_call());
  return std::move(*read);
}

Result<Preferences> preferences_of(const JsonValue& call) {
  const auto found = call.find("preferences");
  if (found == call.end()) return Preferences{};
  return preferences_from_json(*found);
}

void say(const JsonValue& line) {
  std::lock_guard locked(output_lock);
  testing::say(base::json::write_json_compact(line));
}

JsonValue answer_of(const Result<JsonValue>& result) {
  JsonValue answer = JsonValue::object();
  if (result)
    answer["ok"] = *result;
  else
    answer["error"] = chat::error_to_json(result.error());
  return answer;
}

// The call's "connection" (a stored connection's JSON form).
Result<Connection> connection_of(const JsonValue& call) {
  return record_of<Connection>(call.value("connection", JsonValue::object()));
}

// Starts one management request or command; its answer comes later, with the call's tag.
void start_task(const JsonValue& call) {
  if (!runtime) runtime.emplace(4);
  JsonValue tag = call.value("tag", JsonValue());
  JsonValue request = call.value("request", JsonValue());
  std::string text =
      call.contains("text") ? text_of(call, "text") : base::json::write_json_compact(request);
  auto task = text_of(call, "op") == "management"
                  ? chat::management::dispatch_management_action(backend, std::move(request))
                  : chat::bridge::chat_command(backend, std::move(text));
  asio::co_spawn(asio::make_strand(*runtime), std::move(task),
                 [tag](std::exception_ptr error, Result<JsonValue> result) {
                   if (error) std::rethrow_exception(error);
                   JsonValue answer = answer_of(result);
                   answer["tag"] = tag;
                   say(answer);
                 });
}

// The loops of the kill trials: each step is one store operation; a line follows each.
Result<JsonValue> run_loop(const JsonValue& call) {
  ChatStore& s = *KORVEL_TRY(opened());
  const std::string step = text_of(call, "step");
  const std::string chat_id = text_of(call, "chat_id");
  const std::uint64_t count = number_of(call, "count").value_or(1);
  for (std::uint64_t i = 0; i < count; ++i) {
    JsonValue done = JsonValue::object();
    done["done"] = i + 1;
    if (step == "append_exchange") {
      // A whole turn: the exchange, a reply grown in three writes, then finished.
      auto placeholder =
          KORVEL_TRY(append_exchange(s, chat_id, "question " + std::to_string(i), "model"));
      done["user_ordinal"] = placeholder.ordinal - 1;
      for (int part = 0; part < 3; ++part) {
        placeholder.text += "answer " + std::to_string(i) + " part " + std::to_string(part) + ";";
        placeholder.status = "responding";
        KORVEL_TRY(update_assistant_message(s, placeholder));
      }
      placeholder.status = "completed";
      placeholder.input_tokens = i + 1;
      KORVEL_TRY(update_assistant_message(s, placeholder));
      done["message"] = message_to_json(placeholder);
    } else if (step == "update_assistant_message") {
      ChatMessage message =
          KORVEL_TRY(record_of<ChatMessage>(call.value("message", JsonValue::object())));
      message.text = std::string(static_cast<std::size_t>(i % 64 + 1) * 1024, 'a' + i % 26);
      message.status = "responding";
      KORVEL_TRY(update_assistant_message(s, message));
      done["bytes"] = message.text.size();
    } else if (step == "import_attachment") {
      const auto attachment = KORVEL_TRY(
          import_attachment(s, chat_id, text_of(call, "path"), "text", "text/plain", 1 << 20));
      done["attachment"] = attachment_to_json(attachment);
      KORVEL_TRY(remove_draft_attachment(s, chat_id, attachment.id));
    } else if (step == "copy_chat") {
      const auto copy = KORVEL_TRY(copy_chat(s, chat_id, text_of(call, "connection_id")));
      done["chat"] = chat_to_json(copy);
    } else if (step == "copy_and_remove_chat") {
      const auto copy = KORVEL_TRY(copy_chat(s, chat_id, text_of(call, "connection_id")));
      KORVEL_TRY(remove_chat(s, copy.id));
      done["removed"] = copy.id;
    } else {
      return std::unexpected(bad_call());
    }
    say(done);
  }
  return JsonValue(count);
}

Result<JsonValue> dispatch(const JsonValue& call) {
  const std::string op = text_of(call, "op");
  // As the program starts: the former state (and its store's lock) goes first.
  if (op == "build_backend") {
    if (runtime) {
      runtime->join();
      runtime.reset();
    }
    backend = fresh_backend();
    store.reset();
    const std::string app_id = call.contains("app_id") ? text_of(call, "app_id") : kDefaultAppId;
    backend = KORVEL_TRY(chat::application::build_backend(
        text_of(call, "data_dir"), std::make_shared<LineFrontend>(),
        chat::application::secret_service_keyring(app_id)));
    store = backend->store;
    return JsonValue(nullptr);
  }
  if (op == "open_store") {
    backend->store.reset();
    store.reset();
    store = KORVEL_TRY(open_store(text_of(call, "data_dir")));
    backend->store = store;
    return JsonValue(store->data_path().string());
  }
  if (op == "close_store") {
    backend->store.reset();
    store.reset();
    return JsonValue(nullptr);
  }
  // The application's current connection (none without "connection"), and a tested one
  // under a ticket, as the settings screen leaves them.
  if (op == "set_current_connection") {
    std::shared_ptr<transport::LiveConnection> current;
    if (call.contains("connection")) {
      const Connection connection = KORVEL_TRY(connection_of(call));
      current = KORVEL_TRY(transport::build_http_client(connection, text_of(call, "key")));
    }
    *backend->current_connection.lock() = std::move(current);
    return JsonValue(nullptr);
  }
  if (op == "put_connection_test") {
    const Connection connection = KORVEL_TRY(connection_of(call));
    auto tested = KORVEL_TRY(transport::build_http_client(connection, text_of(call, "key")));
    (*backend->connection_tests.lock())[text_of(call, "ticket")] = {std::move(tested), JsonValue()};
    return JsonValue(nullptr);
  }
  if (op == "set_closing") {
    backend->closing = call.value("closing", false);
    return JsonValue(nullptr);
  }
  if (op == "backend_discovery") return *backend->discovery.lock();
  if (op == "set_discovery") {
    *backend->discovery.lock() = call.value("discovery", JsonValue());
    return JsonValue(nullptr);
  }
  // A reply running for the chat, as far as the registry tells (until "end_reply").
  if (op == "start_reply") {
    backend->replying.lock()->emplace(text_of(call, "chat_id"), base::CancellationSource());
    return JsonValue(nullptr);
  }
  if (op == "end_reply") {
    backend->replying.lock()->erase(text_of(call, "chat_id"));
    return JsonValue(nullptr);
  }
  if (op == "drop") {
    std::vector<std::filesystem::path> paths;
    for (const JsonValue& path : call.value("paths", JsonValue::array()))
      paths.push_back(path_of(path));
    chat::application::begin_drag(*backend);
    return JsonValue(chat::application::accept_drop(*backend, paths));
  }
  if (op == "dialog") {
    chat::application::FilesChosen done;
    {
      std::lock_guard locked(dialog_lock);
      done = std::exchange(pending_dialog, nullptr);
    }
    if (!done) return std::unexpected(bad_call());
    std::optional<std::vector<std::filesystem::path>> chosen;
    if (!call.value("cancel", false)) {
      chosen.emplace();
      for (const JsonValue& path : call.value("answer", JsonValue::array()))
        chosen->push_back(path_of(path));
    }
    done(std::move(chosen));
    return JsonValue(nullptr);
  }
  if (op == "open_chat_guard") {
    std::error_code failed;
    const auto folder = call.contains("folder")
                            ? std::filesystem::path(text_of(call, "folder"))
                            : std::filesystem::read_symlink("/proc/self/exe", failed).parent_path();
    auto guard = chat::application::open_chat_guard(folder);
    if (!guard) return std::unexpected(Error{"OS_" + std::to_string(guard.error().number), 0});
    if (!*guard) return JsonValue(false);
    backend->chat_guard = std::move(*guard);
    chat::application::start_update_watch(backend);
    return JsonValue(true);
  }
  if (op == "running_probes") {
    JsonValue ids = JsonValue::array();
    for (const auto& [id, source] : *backend->running_probes.lock())
      ids.push_back(JsonValue(id));
    return ids;
  }
  if (op == "loop") return run_loop(call);
  if (op == "check_server_url")
    return JsonValue(KORVEL_TRY(transport::check_server_url(text_of(call, "text"))));
  if (op == "build_http_client") {
    const Connection connection = KORVEL_TRY(connection_of(call));
    live = KORVEL_TRY(transport::build_http_client(connection, text_of(call, "key")));
    return JsonValue(nullptr);
  }
  if (op == "set_session") {
    live->set_session(transport::AdminSession{text_of(call, "token"), text_of(call, "csrf"),
                                              call.value("expires_at", std::int64_t{0})});
    return JsonValue(nullptr);
  }
  if (op == "send_bounded_request") {
    if (!live) return std::unexpected(bad_call());
    const auto method = verb_of(text_of(call, "method"));
    if (!method) return std::unexpected(bad_call());
    std::optional<JsonValue> body;
    if (const auto given = call.find("body"); given != call.end()) body = *given;
    return run_task(transport::send_bounded_request(live, *method, text_of(call, "path"),
                                                    call.value("admin", false), std::move(body)));
  }
  if (op == "discover_server") {
    if (!live) return std::unexpected(bad_call());
    return run_task(transport::discover_server(live));
  }
  if (op == "check_model_ready")
    return transport::check_model_ready(call.value("record", JsonValue()), text_of(call, "model"));
  if (op == "read_response_output")
    return JsonValue(KORVEL_TRY(transport::read_response_output(call.value("reply", JsonValue()))));
  ChatStore& s = *KORVEL_TRY(opened());
  const std::string chat_id = text_of(call, "chat_id");
  if (op == "checkpoint_store") {
    KORVEL_TRY(checkpoint_store(s));
    return JsonValue(nullptr);
  }
  if (op == "store_connection_settings") {
    const Preferences preferences = KORVEL_TRY(preferences_of(call));
    std::optional<Connection> connection;
    if (const auto given = call.find("connection"); given != call.end() && given->is_object())
      connection = KORVEL_TRY(record_of<Connection>(*given));
    KORVEL_TRY(store_connection_settings(s, preferences, connection));
    return JsonValue(nullptr);
  }
  if (op == "load_preferences") return preferences_to_json(KORVEL_TRY(load_preferences(s)));
  if (op == "save_preferences") {
    const Preferences preferences = KORVEL_TRY(preferences_of(call));
    KORVEL_TRY(save_preferences(s, preferences));
    return JsonValue(nullptr);
  }
  if (op == "load_remembered_connection") {
    const auto connection = KORVEL_TRY(load_remembered_connection(s));
    return connection ? connection_to_json(*connection) : JsonValue(nullptr);
  }
  if (op == "read_meta") {
    const auto value = KORVEL_TRY(read_meta(s, text_of(call, "key")));
    return value ? JsonValue(*value) : JsonValue(nullptr);
  }
  if (op == "write_meta") {
    KORVEL_TRY(write_meta(s, text_of(call, "key"), text_of(call, "value")));
    return JsonValue(nullptr);
  }
  if (op == "create_chat")
    return chat_to_json(
        KORVEL_TRY(create_chat(s, text_of(call, "connection_id"), text_of(call, "model"))));
  if (op == "read_chat") return chat_to_json(KORVEL_TRY(read_chat(s, chat_id)));
  if (op == "list_chats") return chats_to_json_array(KORVEL_TRY(list_chats(s)));
  if (op == "edit_chat_field") {
    KORVEL_TRY(edit_chat_field(s, chat_id, text_of(call, "action"), text_of(call, "value")));
    return JsonValue(nullptr);
  }
  if (op == "copy_chat")
    return chat_to_json(KORVEL_TRY(copy_chat(s, chat_id, text_of(call, "connection_id"))));
  if (op == "remove_chat") {
    KORVEL_TRY(remove_chat(s, chat_id));
    return JsonValue(nullptr);
  }
  if (op == "remove_all_chats") {
    KORVEL_TRY(remove_all_chats(s));
    return JsonValue(nullptr);
  }
  if (op == "append_exchange")
    return message_to_json(
        KORVEL_TRY(append_exchange(s, chat_id, text_of(call, "text"), text_of(call, "model"))));
  if (op == "update_assistant_message") {
    const ChatMessage message =
        KORVEL_TRY(record_of<ChatMessage>(call.value("message", JsonValue())));
    KORVEL_TRY(update_assistant_message(s, message));
    return JsonValue(nullptr);
  }
  if (op == "read_history_page")
    return KORVEL_TRY(read_history_page(s, chat_id, number_of(call, "before")));
  if (op == "load_conversation")
    return messages_to_json_array(KORVEL_TRY(load_conversation(s, chat_id)));
  if (op == "import_attachment")
    return attachment_to_json(
        KORVEL_TRY(import_attachment(s, chat_id, text_of(call, "path"), text_of(call, "kind"),
                                     text_of(call, "mime"), number_of(call, "limit").value_or(0))));
  if (op == "list_attachments") {
    std::optional<std::string> message;
    if (const auto given = call.find("message_id"); given != call.end() && given->is_string())
      message = given->get<std::string>();
    return attachments_to_json_array(KORVEL_TRY(list_attachments(s, chat_id, message)));
  }
  if (op == "read_attachment") {
    const Attachment attachment =
        KORVEL_TRY(record_of<Attachment>(call.value("attachment", JsonValue())));
    return JsonValue(KORVEL_TRY(read_attachment(s, attachment)).size());
  }
  if (op == "build_responses_input")
    return transport::build_responses_input(s, chat_id, text_of(call, "leave_out"),
                                            call.value("model_record", JsonValue::object()),
                                            call.value("capabilities", JsonValue()));
  if (op == "remove_draft_attachment") {
    KORVEL_TRY(remove_draft_attachment(s, chat_id, text_of(call, "attachment_id")));
    return JsonValue(nullptr);
  }
  return std::unexpected(bad_call());
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto call = base::json::read_json_bytes<JsonValue>(line);
    if (call && call->is_object() &&
        (text_of(*call, "op") == "management" || text_of(*call, "op") == "command")) {
      start_task(*call);
      continue;
    }
    Result<JsonValue> result = call && call->is_object()
                                   ? dispatch(*call)
                                   : Result<JsonValue>(std::unexpected(bad_call()));
    say(answer_of(result));
  }
  // Requests still running end with the input.
  if (runtime) {
    runtime->join();
    runtime.reset();
  }
  backend.reset();
  live.reset();
  store.reset();
  return 0;
}
