/*
 * Starts and cancels the reply to a chat message. Sending checks the model and connection without
 * a lock spanning the steps, then enters the turn in the backend's registry under its lock, hands
 * a ReplyTask to a strand and answers with the refreshed chat. The registry maps a chat id to a
 * cancellation source, and that is all a cancel needs to reach a running reply. The checks must
 * come before registration, because registering also writes the exchange to the store.
 */
#include "korvel/chat/application/sending.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvel/base/unicode_text.hpp"
#include "korvel/chat/application/connections.hpp"
#include "korvel/chat/application/reply_stream.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/meta.hpp"
#include "korvel/chat/transport/discovery.hpp"

namespace korvel::chat::application {

namespace asio = boost::asio;
using base::json::JsonValue;

namespace {

struct ReadyModel {
  std::string id;
  JsonValue record;
};

// The checks that need no lock but each read's own, in order: the chat's model and its record.
Result<ReadyModel> ready_model(Backend& backend, const SharedConnection& connection,
                               std::string_view chat_id, const JsonValue& discovery) {
  store::ChatSummary chat = KORVEL_TRY(store::read_chat(*backend.store, chat_id));
  // A discovery that names another connection is out of date for this chat. One that is no object,
  // or has no text "connection_id", passes here and is left to check_model_ready.
  if (discovery.is_object())
    if (const auto owner = discovery.find("connection_id");
        owner != discovery.end() && owner->is_string() &&
        owner->get_ref<const std::string&>() != connection->stored().id)
      return base::fail("CHAT_CONNECTION_CHANGED");
  JsonValue record = KORVEL_TRY(transport::check_model_ready(discovery, chat.model));
  return ReadyModel{std::move(chat.model), std::move(record)};
}

struct Registered {
  store::ChatMessage placeholder;
  base::CancellationToken token;
  std::uint32_t output_budget = 0;
};

// Under the registry lock, so that two sends of one chat or a ninth chat cannot both pass.
Result<Registered> register_turn(Backend& backend, const std::string& chat_id,
                                 std::string_view text, std::string_view model) {
  auto replying = backend.replying.lock();
  // The flag is read with the registry lock held, before anything is stored, so a refused turn
  // leaves no messages behind.
  if (backend.closing) return base::fail("APP_CLOSING");
  if (replying->contains(chat_id)) return base::fail("CHAT_BUSY");
  if (replying->size() >= kMaxReplyingChats) return base::fail("ACTIVE_CHAT_LIMIT");
  const store::Preferences preferences = KORVEL_TRY(store::load_preferences(*backend.store));
  // Appended before the registry entry is made: if the store fails, the early return leaves the
  // chat free instead of busy with no reply to end it.
  store::ChatMessage placeholder =
      KORVEL_TRY(store::append_exchange(*backend.store, chat_id, text, model));
  base::CancellationSource stop;
  // The registry keeps a copy of the source while the caller gets its token, which is how
  // cancel_reply reaches the reply.
  replying->emplace(chat_id, stop);
  return Registered{std::move(placeholder), stop.token(), preferences.output_budget};
}

}  // namespace

asio::awaitable<Result<JsonValue>> send_message(std::shared_ptr<Backend> backend,
                                                std::string chat_id, std::string text) {
  Backend& b = *backend;
  SharedConnection connection = KORVEL_CO_TRY(connection_for_chat(b, chat_id));
  // A copy taken under a brief lock, so the check and the reply task work from the same discovery
  // even if the shared one changes meanwhile.
  JsonValue discovery = *b.discovery.lock();
  ReadyModel model = KORVEL_CO_TRY(ready_model(b, connection, chat_id, discovery));
  // Text of nothing but white space is accepted when the chat's draft holds an attachment; the
  // store is asked only if the trimmed text is empty.
  if (base::trim_unicode_white_space(text).empty() &&
      KORVEL_CO_TRY(store::list_attachments(*b.store, chat_id, std::nullopt)).empty())
    co_return base::fail("EMPTY_MESSAGE");
  Registered turn = KORVEL_CO_TRY(register_turn(b, chat_id, text, model.id));
  text = std::string();

  // Copied out now, since the placeholder is moved into the task below.
  const std::string message_id = turn.placeholder.id;
  ReplyTask task{backend,
                 std::move(connection),
                 std::move(discovery),
                 std::move(model.record),
                 std::move(turn.placeholder),
                 std::move(turn.token),
                 turn.output_budget};
  // Posted: spawned from here, the task would run on this thread until its first wait and
  // hold back the answer.
  const auto executor = co_await asio::this_coro::executor;
  const auto strand = asio::make_strand(executor);
  asio::post(strand, [strand, task = std::move(task)]() mutable {
    asio::co_spawn(strand, run_reply(std::move(task)), asio::detached);
  });

  JsonValue answer = JsonValue::object();
  answer["message_id"] = message_id;
  answer["detail"] = KORVEL_CO_TRY(store::read_history_page(*b.store, chat_id, std::nullopt));
  answer["chats"] = store::chats_to_json_array(KORVEL_CO_TRY(store::list_chats(*b.store)));
  co_return answer;
}

void cancel_reply(Backend& backend, std::string_view chat_id) {
  std::optional<base::CancellationSource> running;
  {
    auto replying = backend.replying.lock();
    if (const auto found = replying->find(std::string(chat_id)); found != replying->end())
      running = found->second;
  }
  // Outside the lock: the reply it wakes takes that lock to leave the registry.
  if (running) running->cancel();
}

}  // namespace korvel::chat::application
