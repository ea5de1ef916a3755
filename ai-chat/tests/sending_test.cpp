// Sending a turn through the command bridge, against a server address nobody answers: the
// checks in their order, each refusal leaving the chat, its draft and the registry as they
// were; an accepted turn stored with its placeholder, registered while its reply runs and
// freed once the reply has ended (here "failed" at the count); the stop of an idle chat; and
// the close writing again a final state the store refused.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/base/json.hpp"
#include "korvel/chat/application/reply_stream.hpp"
#include "korvel/chat/bridge/command_bridge.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/messages.hpp"
#include "korvel/testing/files.hpp"

#include "backend_fixture.hpp"

namespace korvel::chat::application {
namespace {

namespace asio = boost::asio;
using base::json::JsonValue;

// Stands in for the window: it keeps each event and each quit status in order, so a test can also
// show that nothing was sent.
class EventRecorder final : public Frontend {
 public:
  void emit_chat_event(const JsonValue& event) override { events.push_back(event); }
  void quit(int status) override { quits.push_back(status); }
  bool open_link(const std::string&) override { return false; }
  std::vector<JsonValue> events;
  std::vector<int> quits;
};

// EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a function
// that has a result. A bad literal marks the test as failed and goes on with a default value.
JsonValue parse(std::string_view text) {
  auto value = base::json::read_json_bytes<JsonValue>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JsonValue();
}

class SendingTest : public ::testing::Test {
 protected:
  // The table test calls this again for each case, so it has to replace all state from the round
  // before. The counter gives data0 to the call made by the test framework and data1 to the first
  // case.
  void SetUp() override {
    // Each round on a data directory of its own: the former backend lets go of its lock.
    backend.reset();
    // A new recorder each round, so events of an earlier case cannot be counted in a later one.
    frontend = std::make_shared<EventRecorder>();
    auto built = build_backend(folder.path() / ("data" + std::to_string(rounds++)), frontend,
                               std::make_shared<bridge::EmptyKeyring>());
    ASSERT_TRUE(built) << built.error().code;
    backend = *built;
    // A port nobody listens on: a reply fails at once at its count.
    const store::Connection mine{"conn-1", "http://127.0.0.1:1", false, false};
    // The connection is stored, set as the live client and named in the discovery, with the same
    // id in all three places. The cases below break one of these links at a time.
    ASSERT_TRUE(store::store_connection_settings(*backend->store, {}, mine));
    *backend->current_connection.lock() = *transport::build_http_client(mine, "");
    *backend->discovery.lock() = discovery("conn-1");
    // The chat is bound to conn-1 and to model "m", which the discovery offers as ready, so a
    // plain send would pass.
    chat = store::create_chat(*backend->store, "conn-1", "m")->id;
  }

  static JsonValue discovery(const char* connection_id) {
    // "m" is ready, "loading" is offered but cannot submit, and other ids are not offered. Text
    // files are allowed by both the server and the model, so the draft notes.txt is no reason for
    // a refusal.
    JsonValue record = parse(R"({"capabilities":{"attachments":{"text":{"state":"supported"}}},
        "models":[{"id":"m","can_submit":true,"attachments":{"text":"supported"}},
        {"id":"loading","can_submit":false}],"connected":true})");
    // Set apart from the literal so that a case can pass the id of another connection.
    record["connection_id"] = connection_id;
    return record;
  }

  // Runs the command and whatever it starts to their ends.
  Result<JsonValue> command(const JsonValue& request) {
    // A context of its own for each command: run() returns when no work is left, which includes a
    // reply task started by the command. After this call the registry and the events therefore
    // show the state after the reply has ended.
    asio::io_context io;
    std::optional<Result<JsonValue>> answer;
    asio::co_spawn(io, bridge::chat_command(backend, base::json::write_json_compact(request)),
                   [&](std::exception_ptr error, Result<JsonValue> value) {
                     // Thrown out of io.run(), so an exception in the command fails the test
                     // instead of leaving the answer empty.
                     if (error) std::rethrow_exception(error);
                     answer.emplace(std::move(value));
                   });
    io.run();
    return std::move(*answer);
  }

  JsonValue send(const std::string& chat_id, const std::string& text) {
    JsonValue request = JsonValue::object();
    request["op"] = "send";
    request["chat_id"] = chat_id;
    request["text"] = text;
    return request;
  }

  // ASSERT leaves only this helper when the import fails; the test itself runs on, marked as
  // failed.
  void add_draft_file() {
    const auto path = folder.path() / "notes.txt";
    std::ofstream(path) << "notes";
    ASSERT_TRUE(store::import_attachment(*backend->store, chat, path, "text", "text/plain", 1024));
  }

  // The empty third argument asks for the drafts, the files not yet bound to a message.
  std::size_t drafts() { return store::list_attachments(*backend->store, chat, {})->size(); }
  std::size_t messages() { return store::read_message_page(*backend->store, chat, {})->size(); }

  testing::TempFolder folder;
  int rounds = 0;
  std::shared_ptr<EventRecorder> frontend;
  std::shared_ptr<Backend> backend;
  std::string chat;
};

TEST_F(SendingTest, EachCheckRefusesInItsOrderAndChangesNothing) {
  // Registers made-up replies without running them. The key is the chat id, so with_chat makes
  // this chat busy, while the others only use up places.
  const auto fill_registry = [this](std::size_t others, bool with_chat) {
    auto replying = backend->replying.lock();
    for (std::size_t i = 0; i < others; ++i)
      replying->emplace("other-" + std::to_string(i), base::CancellationSource());
    if (with_chat) replying->emplace(chat, base::CancellationSource());
  };
  struct Case {
    const char* what;
    // A function and not a finished request: it must run after SetUp has replaced the backend and
    // the chat, or it would change the old backend and name the old chat.
    std::function<JsonValue()> arrange;  // gives the request
    const char* code;
    // By default a draft waits in the chat and must still be there after the refusal. The case of
    // blanks turns it off, since a file would make that turn sendable.
    bool draft = true;
  };
  const Case cases[] = {
      {"no text", [&] { return parse(R"({"op":"send","chat_id":"x"})"); }, "INVALID_ACTION"},
      {"a chat id that is no text",
       [&] { return parse(R"({"op":"send","chat_id":5,"text":"a"})"); }, "INVALID_ACTION"},
      {"no connection",
       [&] {
         // Empties the live client only; the chat, its stored connection and the discovery stay
         // valid.
         backend->current_connection.lock()->reset();
         return send(chat, "hi");
       },
       "CONNECTION_REQUIRED"},
      {"an unknown chat", [&] { return send("no-such-chat", "hi"); }, "CHAT_NOT_FOUND"},
      {"a chat of another connection",
       [&] {
         const store::Connection other{"conn-2", "http://127.0.0.1:2", false, false};
         EXPECT_TRUE(store::store_connection_settings(*backend->store, {}, other));
         *backend->current_connection.lock() = *transport::build_http_client(other, "");
         // The chat still belongs to conn-1 while the live client is now conn-2.
         return send(chat, "hi");
       },
       "CHAT_CONNECTION_CHANGED"},
      {"a discovery of another connection",
       [&] {
         *backend->discovery.lock() = discovery("conn-2");
         return send(chat, "");
       },
       "CHAT_CONNECTION_CHANGED"},
      {"no discovery, an empty turn: the model comes first",
       [&] {
         *backend->discovery.lock() = JsonValue();
         return send(chat, "");
       },
       "MODEL_NOT_AVAILABLE"},
      {"a model not offered",
       [&] {
         // The store takes a model name that the discovery does not list; it is the send that
         // refuses it.
         EXPECT_TRUE(store::edit_chat_field(*backend->store, chat, "model", "gone"));
         return send(chat, "hi");
       },
       "MODEL_NOT_AVAILABLE"},
      {"a model not ready",
       [&] {
         EXPECT_TRUE(store::edit_chat_field(*backend->store, chat, "model", "loading"));
         return send(chat, "hi");
       },
       "MODEL_NOT_READY"},
      {"blanks only, no draft", [&] { return send(chat, " \n\t\u3000"); }, "EMPTY_MESSAGE", false},
      {"closing before busy and the limit",
       [&] {
         // Nine entries, eight others and this chat, so busy and the limit would both refuse too.
         // The answer shows that closing is asked first.
         fill_registry(8, true);
         backend->closing = true;
         return send(chat, "hi");
       },
       "APP_CLOSING"},
      {"busy before the limit",
       [&] {
         fill_registry(8, true);
         return send(chat, "hi");
       },
       "CHAT_BUSY"},
      {"eight others replying",
       [&] {
         // Eight running replies fill the limit, so a ninth chat is refused although it is idle
         // itself.
         fill_registry(8, false);
         return send(chat, "hi");
       },
       "ACTIVE_CHAT_LIMIT"},
      {"over 1 MiB, after every other check",
       [&] { return send(chat, std::string(store::kMaxUserTextBytes + 1, 'a')); },
       "MESSAGE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.draft) add_draft_file();
    // Gives the growth of the registry during the command. arrange() must run before the first
    // count because it may add entries itself: with eight others the count is 8 before and 8
    // after, so the result is 0.
    const std::size_t registered = [&] {
      JsonValue request = c.arrange();
      const std::size_t before = backend->replying.lock()->size();
      const auto answer = command(request);
      EXPECT_EQ(answer ? std::string("ok") : answer.error().code, c.code) << c.what;
      return backend->replying.lock()->size() - before;
    }();
    EXPECT_EQ(registered, 0u) << c.what;
    EXPECT_EQ(messages(), 0u) << c.what;
    EXPECT_EQ(drafts(), c.draft ? 1u : 0u) << c.what;
    // A refusal goes back as the command's answer alone and raises no event.
    EXPECT_TRUE(frontend->events.empty()) << c.what;
  }
}

TEST_F(SendingTest, AnAcceptedTurnIsStoredRegisteredAndFreedWhenItsReplyEnds) {
  add_draft_file();
  // The reply task is started but runs only once the answer is made: look at it then.
  std::optional<bool> registered_at_answer;
  // Blanks are enough here because the draft file goes with them. They must be stored as typed,
  // not trimmed.
  const std::string blanks = "  \n ";
  // Runs the context itself instead of calling command(), which returns too late to see the chat
  // registered.
  asio::io_context io;
  std::optional<Result<JsonValue>> answer;
  asio::co_spawn(io,
                 bridge::chat_command(backend, base::json::write_json_compact(send(chat, blanks))),
                 [&](std::exception_ptr error, Result<JsonValue> value) {
                   if (error) std::rethrow_exception(error);
                   registered_at_answer = backend->replying.lock()->contains(chat);
                   answer.emplace(std::move(value));
                 });
  io.run();
  ASSERT_TRUE(*answer) << answer->error().code;
  EXPECT_EQ(registered_at_answer, true);
  const JsonValue& reply = **answer;
  const JsonValue& page = reply.at("detail").at("messages");
  ASSERT_EQ(page.size(), 2u);
  // The page is oldest first: the user message, then the placeholder, whose id the answer gives so
  // that later events can be matched to it.
  EXPECT_EQ(reply.at("message_id"), page[1].at("id"));
  EXPECT_EQ(page[0].at("text"), blanks);
  EXPECT_EQ(page[0].at("status"), "completed");
  // The draft has moved to the user message, so the chat's own list of drafts is empty further
  // down.
  EXPECT_EQ(page[0].at("attachments").size(), 1u);
  // The page is a snapshot made for the answer. The store already says "failed" when this line
  // runs, as the fresh read below shows.
  EXPECT_EQ(page[1].at("status"), "counting");
  EXPECT_EQ(page[1].at("text"), "");
  EXPECT_EQ(reply.at("detail").at("attachments"), JsonValue::array());
  EXPECT_EQ(reply.at("chats")[0].at("busy"), true);

  // Counting failed: one event, the terminal one, and the chat free again.
  ASSERT_EQ(frontend->events.size(), 1u);
  const JsonValue& event = frontend->events[0];
  EXPECT_EQ(event.at("event"), "chat:event");
  EXPECT_EQ(event.at("payload").at("type"), "message");
  EXPECT_EQ(event.at("payload").at("terminal"), true);
  EXPECT_EQ(event.at("payload").at("message").at("status"), "failed");
  // The refused connection to port 1, in the code the chat uses for a server it cannot reach.
  EXPECT_EQ(event.at("payload").at("message").at("error"), "SERVER_UNREACHABLE");
  EXPECT_TRUE(backend->replying.lock()->empty());
  const auto stored = store::read_message_page(*backend->store, chat, {});
  EXPECT_EQ(stored->back().status, "failed");
  // A failed reply does not give the file back to the drafts; it stays with the stored user
  // message.
  EXPECT_EQ(drafts(), 0u);

  // A stop of a chat without a reply answers null; the chat sends again.
  EXPECT_EQ(*command(parse(R"({"op":"stop","chat_id":"any"})")), JsonValue());
  ASSERT_TRUE(command(send(chat, "again")));
  // Two exchanges of two messages each: the failed turn stays in the history.
  EXPECT_EQ(messages(), 4u);
}

TEST_F(SendingTest, CloseWritesAgainWhatTheStoreRefusedThenSaysOnceWhatStillFails) {
  const auto placeholder = store::append_exchange(*backend->store, chat, "hi", "m");
  ASSERT_TRUE(placeholder);
  // Keeps the id of the stored placeholder, so the retry finds a row to update.
  store::ChatMessage finished = *placeholder;
  finished.status = "completed";
  finished.text = "kept in memory";
  // What the store refused: one it takes now, one it refuses again (over 8 MiB).
  store::ChatMessage refused = finished;
  refused.id = "never-written";
  // One byte over the limit for reply text, so the store refuses it on each try.
  refused.text.assign(store::kMaxAssistantTextBytes + 1, 'x');
  // Builds by hand what a failed write at the end of a reply leaves behind: the final states in
  // the list and the flag set.
  backend->unwritten_replies.lock()->push_back(finished);
  backend->unwritten_replies.lock()->push_back(refused);
  backend->history_write_failed = true;

  // The first close writes what it can, reports the rest and does not quit, so the user hears of
  // the loss while the window is still open.
  const auto first = command(parse(R"({"op":"close_app"})"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "HISTORY_WRITE_FAILED");
  EXPECT_EQ(store::read_message_page(*backend->store, chat, {})->back().text, "kept in memory");
  // The written state has left the list and the refused one remains.
  EXPECT_EQ(backend->unwritten_replies.lock()->size(), 1u);
  EXPECT_TRUE(frontend->quits.empty());
  // The failure has been told once, so the second close quits with status 0 even though that reply
  // was never stored.
  ASSERT_TRUE(command(parse(R"({"op":"close_app"})")));
  EXPECT_EQ(frontend->quits, std::vector<int>{0});
  // False once the failure has been reported, and false again with the list cleared. The result
  // alone does not tell whether everything was written.
  EXPECT_FALSE(write_unwritten_replies(*backend));
  backend->unwritten_replies.lock()->clear();
  EXPECT_FALSE(write_unwritten_replies(*backend));
}

TEST_F(SendingTest, CloseSaysNothingWhenEveryRefusedStateIsWrittenOnTheRetry) {
  auto placeholder = store::append_exchange(*backend->store, chat, "hi", "m");
  ASSERT_TRUE(placeholder);
  placeholder->status = "interrupted";
  placeholder->error = "REQUEST_CANCELLED";
  backend->unwritten_replies.lock()->push_back(*placeholder);
  // The flag is set as after a real failure, yet the first close succeeds: what counts is how the
  // retry ends, not that a write failed before.
  backend->history_write_failed = true;
  ASSERT_TRUE(command(parse(R"({"op":"close_app"})")));
  EXPECT_EQ(frontend->quits, std::vector<int>{0});
  // Read from the store, to show that the close wrote the state and did not merely drop it from
  // the list.
  EXPECT_EQ(store::read_message_page(*backend->store, chat, {})->back().status, "interrupted");
}

}  // namespace
}  // namespace korvel::chat::application
