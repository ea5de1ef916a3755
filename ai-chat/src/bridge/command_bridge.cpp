/*
 * Turns the front end's JSON request text into a call on the backend and its result. chat_command
 * refuses work while the app is closing, parses the text within limits and handles the
 * window-bound operations itself; the others go on to dispatch_application_op, which in turn hands
 * "management" to its own dispatcher. Several store and file operations run on the blocking pool,
 * with the coroutine suspended until they end. The closing flag is shared with sending, so raising
 * it stops both new commands and new turns.
 */
#include "korvel/chat/bridge/command_bridge.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/crypto/base64.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/url.hpp"
#include "korvel/chat/application/chat_guard.hpp"
#include "korvel/chat/application/connections.hpp"
#include "korvel/chat/application/file_import.hpp"
#include "korvel/chat/application/operations.hpp"
#include "korvel/chat/application/reply_stream.hpp"
#include "korvel/chat/application/sending.hpp"
#include "korvel/chat/application/snapshot.hpp"
#include "korvel/chat/management/dispatcher.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/meta.hpp"

namespace korvel::chat::bridge {

namespace asio = boost::asio;
using application::Backend;
using base::json::JsonValue;

namespace {

// Together these bound the wait in close_app: 200 rounds of 50 ms make about 10 seconds.
constexpr int kCloseRounds = 200;
constexpr std::chrono::milliseconds kCloseRound{50};

using Reply = asio::awaitable<Result<JsonValue>>;

Error invalid_action() {
  return Error{"INVALID_ACTION", 0};
}

// A member of the wrong type reads as absent, not as an error: {"ticket": 5} gives no ticket. An
// empty string does count as present.
std::optional<std::string> optional_text(const JsonValue& request, const char* name) {
  const auto found = request.find(name);
  if (found == request.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// True only for a JSON true; a missing member, a 1 or the text "true" all read as false.
bool flag(const JsonValue& request, const char* name) {
  const auto found = request.find(name);
  return found != request.end() && found->is_boolean() && found->get<bool>();
}

// Present only as a non-negative integer; anything else reads as absent.
std::optional<std::uint64_t> optional_position(const JsonValue& request, const char* name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return base::json::non_negative_integer(*found);
}

// An array of strings, else INVALID_DATA.
Result<std::vector<std::string>> read_text_list(const JsonValue& request, const char* name) {
  const auto found = request.find(name);
  if (found == request.end() || !found->is_array())
    return std::unexpected(Error{"INVALID_DATA", 0});
  std::vector<std::string> texts;
  // One item that is not text refuses the whole list, so no caller works on part of it. An empty
  // array is accepted and gives an empty list.
  for (const JsonValue& item : *found) {
    if (!item.is_string()) return std::unexpected(Error{"INVALID_DATA", 0});
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// A missing member is passed on as null, which leaves the verdict on it to preferences_from_json.
Result<store::Preferences> preferences_value(const JsonValue& request) {
  const auto found = request.find("preferences");
  return store::preferences_from_json(found == request.end() ? JsonValue() : *found);
}

// The callable is moved into this coroutine's frame, but what it captures by reference is not. The
// callers await the result at once, so their own frames, and the locals captured there, outlive
// the work.
template <class Fn>
Reply on_blocking_pool(Fn fn) {
  co_return co_await base::run_blocking(base::blocking_pool(), std::move(fn));
}

// The snapshot marks the front-end ready first, also when building it fails.
Result<JsonValue> snapshot_for_frontend(Backend& backend) {
  backend.frontend_ready = true;
  return application::state_snapshot(backend);
}

void set_closing(Backend& backend, bool closing) {
  backend.closing = closing;
}

// Stops the running tasks, waits for them, saves what is left and only then quits. Each failing
// exit lowers the closing flag again; otherwise chat_command would refuse everything after it, the
// next close_app included. On success the flag stays raised.
Reply close_app(std::shared_ptr<Backend> backend) {
  // Raised before the tasks are stopped: a send that reaches register_turn after this gets
  // APP_CLOSING instead of starting a reply behind the stop.
  set_closing(*backend, true);
  application::stop_all_tasks(*backend);
  asio::steady_timer round(co_await asio::this_coro::executor);
  // Idle is tested before each wait, so an app with no running tasks closes without any delay. The
  // loop can also end by running out of rounds, hence the second test below.
  for (int i = 0; i < kCloseRounds && !application::tasks_idle(*backend); ++i) {
    round.expires_after(kCloseRound);
    co_await round.async_wait(asio::use_awaitable);
  }
  if (!application::tasks_idle(*backend)) {
    set_closing(*backend, false);
    co_return std::unexpected(Error{"APP_CLOSE_TIMEOUT", 0});
  }
  // Final states the store refused are written again from memory first; a failure is said
  // once: the user who closes again has been told and may leave.
  if (backend->history_write_failed) {
    // Named (korvel/base/error.hpp).
    auto rewrite = base::run_blocking(base::blocking_pool(), [backend] {
      return application::write_unwritten_replies(*backend);
    });
    // The flag is lowered only when the rewrite reports success, so a failure carries over to the
    // check below.
    if (co_await std::move(rewrite)) backend->history_write_failed = false;
  }
  // The exchange returns the old value. On the first failure that is false, so the close is
  // refused with an error; on the next it is true, the condition fails and the close goes on
  // despite the unwritten history.
  if (backend->history_write_failed && !backend->history_failure_reported.exchange(true)) {
    set_closing(*backend, false);
    co_return std::unexpected(Error{"HISTORY_WRITE_FAILED", 0});
  }
  // Comes after the tasks are idle and the rewrite is done, so that their writes are in the store
  // when it is checkpointed.
  auto checkpointed = co_await base::run_blocking(
      base::blocking_pool(), [&] { return store::checkpoint_store(*backend->store); });
  if (!checkpointed) {
    set_closing(*backend, false);
    co_return std::unexpected(checkpointed.error());
  }
  backend->frontend_ready = false;
  backend->frontend->quit(0);
  co_return JsonValue();
}

// Saves preferences, and with a ticket the connection it stands for as well. The preferences are
// parsed first, so bad ones fail before anything is written.
Result<JsonValue> save_settings(Backend& backend, const JsonValue& request) {
  store::Preferences preferences = KORVEL_TRY(preferences_value(request));
  if (auto ticket = optional_text(request, "ticket"))
    return application::save_connection(backend, *ticket, flag(request, "remember"),
                                        std::move(preferences));
  // Reached only without a ticket; the other path has already left for save_connection and does
  // not hold this lock when it calls.
  std::lock_guard settings(backend.settings_lock);
  KORVEL_TRY(store::store_connection_settings(*backend.store, preferences, std::nullopt));
  return application::state_snapshot(backend);
}

Result<JsonValue> select_chat(Backend& backend, const JsonValue& request) {
  const std::string chat_id = KORVEL_TRY(required_text_argument(request, "chat_id"));
  // The read's result is dropped: it is there so that an unknown chat fails before its id is
  // stored as the selection.
  KORVEL_TRY(store::read_chat(*backend.store, chat_id));
  KORVEL_TRY(store::write_meta(*backend.store, "selected_chat", chat_id));
  return JsonValue();
}

Result<JsonValue> drop_test(Backend& backend, const JsonValue& request) {
  auto tests = backend.connection_tests.lock();
  const std::string ticket = KORVEL_TRY(required_text_argument(request, "ticket"));
  tests->erase(ticket);
  return JsonValue();
}

// An image attachment of a chat's draft or of one message, as a data URL.
Result<JsonValue> preview(Backend& backend, const JsonValue& request) {
  const std::string chat_id = KORVEL_TRY(required_text_argument(request, "chat_id"));
  const auto message_id = optional_text(request, "message_id");
  const auto file_id = optional_text(request, "file_id");
  const auto attachments = KORVEL_TRY(store::list_attachments(*backend.store, chat_id, message_id));
  // Without a "file_id" the predicate matches nothing, so the request ends as
  // ATTACHMENT_NOT_FOUND.
  const auto found = std::ranges::find_if(
      attachments, [&](const store::Attachment& a) { return file_id && a.id == *file_id; });
  if (found == attachments.end()) return std::unexpected(Error{"ATTACHMENT_NOT_FOUND", 0});
  // Checked before the bytes are read, so a file of another kind is never loaded just to be
  // refused.
  if (found->kind != "image") return std::unexpected(Error{"UNSUPPORTED_FILE_TYPE", 0});
  const std::string bytes = KORVEL_TRY(store::read_attachment(*backend.store, *found));
  JsonValue answer = JsonValue::object();
  // For the MIME type image/png and the three bytes "abc" this gives "data:image/png;base64,YWJj".
  answer["url"] = "data:" + found->mime + ";base64," + base::crypto::base64_encode(bytes);
  answer["name"] = found->name;
  return answer;
}

// Only web pages, and none that carries credentials: the page's links come from replies.
Result<JsonValue> open_link(Backend& backend, const JsonValue& request) {
  const Error invalid{"INVALID_LINK", 0};
  const auto text = optional_text(request, "url");
  if (!text) return std::unexpected(invalid);
  const auto url = base::parse_url(*text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host ||
      url->host->empty() || !url->username.empty() || !url->password.empty())
    return std::unexpected(invalid);
  // The address is written out again from the parsed URL, so what opens is the form that was
  // checked and not the raw text.
  if (!backend.frontend->open_link(url->href()))
    return std::unexpected(Error{"LINK_UNAVAILABLE", 0});
  return JsonValue();
}

// Outside a managed installation there is no update to give way to.
Result<JsonValue> refuse_update(Backend& backend) {
  if (backend.chat_guard && !application::refuse_update(*backend.chat_guard))
    return std::unexpected(Error{"UPDATE_COORDINATION_FAILED", 0});
  return JsonValue();
}

// A failed probe gives way too: it must never keep an update from going ahead.
bool update_requested(Backend& backend) {
  if (!backend.chat_guard) return false;
  return application::probe_update_lock(*backend.chat_guard).value_or(true);
}

// The request stays a reference into chat_command's frame. That holds because chat_command awaits
// this coroutine and keeps the request until it ends; starting it detached would leave the
// reference dangling.
Reply import_files(std::shared_ptr<Backend> backend, const JsonValue& request) {
  const std::vector<std::string> paths = KORVEL_CO_TRY(read_text_list(request, "paths"));
  const std::string chat_id = KORVEL_CO_TRY(required_text_argument(request, "chat_id"));
  co_return co_await on_blocking_pool(
      [&] { return application::import_dropped_files(*backend, chat_id, paths); });
}

Result<JsonValue> read_request(std::string_view text) {
  // The size is checked before parsing, so an oversized text costs no parsing work. Too long, too
  // deep and malformed all give the same INVALID_ACTION; a text of exactly the maximum size still
  // passes.
  if (text.size() > kMaxRequestBytes) return std::unexpected(invalid_action());
  base::json::ReadOptions options;
  options.max_depth = kMaxRequestDepth;
  options.max_length = kMaxRequestBytes;
  auto request = base::json::read_json_bytes<JsonValue>(text, options);
  if (!request) return std::unexpected(invalid_action());
  return std::move(*request);
}

}  // namespace

// Unlike optional_text, this makes a missing or non-text member an error, and also a request that
// is no object. An empty string passes, so a caller that needs content must check for it.
Result<std::string> required_text_argument(const JsonValue& request, std::string_view name) {
  if (!request.is_object()) return std::unexpected(invalid_action());
  const auto found = request.find(name);
  if (found == request.end() || !found->is_string()) return std::unexpected(invalid_action());
  return found->get<std::string>();
}

// Matches the operation name against a chain of branches; each reads its own arguments, so a
// missing one fails before the backend is called. The request and the shared backend are held by
// value in this frame, which keeps the references captured for the blocking pool valid across the
// awaits.
Reply dispatch_application_op(std::shared_ptr<Backend> backend, JsonValue request) {
  const std::string op = KORVEL_CO_TRY(required_text_argument(request, "op"));
  Backend& b = *backend;
  // Leaves frontend_ready alone, unlike the branch of the same name in chat_command, which answers
  // first for requests that come through there.
  if (op == "snapshot") co_return application::state_snapshot(b);
  if (op == "select_chat") co_return select_chat(b, request);
  if (op == "preferences") {
    const store::Preferences preferences = KORVEL_CO_TRY(preferences_value(request));
    KORVEL_CO_TRY(store::save_preferences(*b.store, preferences));
    co_return application::state_snapshot(b);
  }
  if (op == "save_settings")
    co_return co_await on_blocking_pool([&] { return save_settings(b, request); });
  if (op == "test_connection") {
    application::ConnectionTestRequest test;
    test.url = KORVEL_CO_TRY(required_text_argument(request, "url"));
    test.key = optional_text(request, "key");
    test.keep_key = flag(request, "keep_key");
    test.base_ticket = optional_text(request, "base_ticket");
    co_return co_await application::test_connection(backend, std::move(test));
  }
  if (op == "save_connection") {
    const std::string ticket = KORVEL_CO_TRY(required_text_argument(request, "ticket"));
    const bool remember = flag(request, "remember");
    // No preferences go along here, while save_settings saves them together with the connection.
    co_return co_await on_blocking_pool(
        [&] { return application::save_connection(b, ticket, remember, std::nullopt); });
  }
  if (op == "drop_test") co_return drop_test(b, request);
  if (op == "send") {
    std::string chat_id = KORVEL_CO_TRY(required_text_argument(request, "chat_id"));
    std::string text = KORVEL_CO_TRY(required_text_argument(request, "text"));
    co_return co_await application::send_message(backend, std::move(chat_id), std::move(text));
  }
  if (op == "stop") {
    application::cancel_reply(b, KORVEL_CO_TRY(required_text_argument(request, "chat_id")));
    co_return JsonValue();
  }
  if (op == "detail") {
    const std::string chat_id = KORVEL_CO_TRY(required_text_argument(request, "chat_id"));
    // A "before" that is negative or not an integer reads as absent and raises no error.
    co_return application::chat_detail(b, chat_id, optional_position(request, "before"));
  }
  if (op == "discover") co_return co_await application::discover_current_server(backend);
  // A missing model becomes an empty name, and new_chat decides what that means.
  if (op == "new_chat")
    co_return application::new_chat(b, optional_text(request, "model").value_or(""));
  if (op == "edit_chat") {
    const std::string chat_id = KORVEL_CO_TRY(required_text_argument(request, "chat_id"));
    const std::string action = KORVEL_CO_TRY(required_text_argument(request, "action"));
    const std::string value = KORVEL_CO_TRY(required_text_argument(request, "value"));
    co_return application::edit_chat(b, chat_id, action, value);
  }
  if (op == "clone_chat" || op == "delete_chat") {
    const std::string chat_id = KORVEL_CO_TRY(required_text_argument(request, "chat_id"));
    co_return op == "clone_chat" ? application::clone_chat(b, chat_id)
                                 : application::delete_chat(b, chat_id);
  }
  if (op == "clear_history") co_return application::clear_history(b);
  if (op == "remove_attachment") {
    const std::string chat_id = KORVEL_CO_TRY(required_text_argument(request, "chat_id"));
    const std::string file_id = KORVEL_CO_TRY(required_text_argument(request, "file_id"));
    co_return application::remove_attachment(b, chat_id, file_id);
  }
  // The request is moved away here; op is a copy of its own and does not depend on it.
  if (op == "management")
    co_return co_await management::dispatch_management_action(backend, std::move(request));
  co_return std::unexpected(invalid_action());
}

// Tested against the closing flag before the text is even parsed. A second close_app sent while
// the first still waits is therefore refused too.
Reply chat_command(std::shared_ptr<Backend> backend, std::string request_text) {
  if (backend->closing) co_return std::unexpected(Error{"APP_CLOSING", 0});
  JsonValue request = KORVEL_CO_TRY(read_request(request_text));
  // Frees the raw text now; as a parameter it would otherwise stay in the coroutine frame until
  // the command ends, which for a large request or a long wait is a lot to hold.
  request_text = std::string();
  std::string op;
  // A missing or non-text "op" leaves the name empty. It then matches no branch here and reaches
  // dispatch_application_op, which answers INVALID_ACTION.
  if (request.is_object())
    if (const auto found = request.find("op"); found != request.end() && found->is_string())
      op = found->get<std::string>();
  if (op == "snapshot") co_return snapshot_for_frontend(*backend);
  if (op == "close_app") co_return co_await close_app(backend);
  if (op == "preview") co_return preview(*backend, request);
  if (op == "open_link") co_return open_link(*backend, request);
  if (op == "pick_files") {
    std::string chat_id = KORVEL_CO_TRY(required_text_argument(request, "chat_id"));
    // Named: see the coroutine rules in korvel/base/error.hpp.
    auto picked = application::pick_files(std::move(backend), std::move(chat_id),
                                          optional_text(request, "category"),
                                          optional_text(request, "label"));
    co_return co_await std::move(picked);
  }
  if (op == "import_files") co_return co_await import_files(std::move(backend), request);
  if (op == "refuse_update") co_return refuse_update(*backend);
  if (op == "update_requested") co_return JsonValue(update_requested(*backend));
  co_return co_await dispatch_application_op(std::move(backend), std::move(request));
}

}  // namespace korvel::chat::bridge
