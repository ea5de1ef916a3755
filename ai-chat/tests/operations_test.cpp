// The page's chat operations through the bridge against a real store: arguments read as the
// page may send them, copies and removals refused while the chat's reply runs (and allowed
// once it ended), clearing refused while any reply runs, copies made for the connection in
// use, and a history page for every form of "before".
#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "korvel/chat/store/attachments.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/messages.hpp"
#include "korvel/chat/transport/live_connection.hpp"

namespace korvel::chat::bridge {
namespace {

// Gives each test a store with two known connections and conn-1 in use, and sends requests through
// the bridge as text.
class OperationsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Both connections need rows in the store, since chats are made and copied for either. conn-1
    // is stored last, which leaves it as the remembered one.
    for (const char* id : {"conn-2", "conn-1"})
      ASSERT_TRUE(store::store_connection_settings(
          *backend->store, {}, store::Connection{id, "http://127.0.0.1:1", false, false}));
    use_connection("conn-1");
  }

  // Swaps only the client held in memory, under its lock; the connection remembered in the store
  // stays as it was.
  void use_connection(const char* id) {
    *backend->current_connection.lock() =
        transport::build_http_client({id, "http://127.0.0.1:1", false, false}, "").value();
  }

  // The request is written out as JSON text first, so the bridge's own reading of arguments is
  // part of what is tested.
  Result<JsonValue> run(const JsonValue& request) {
    return command(base::json::write_json_compact(request));
  }

  std::string code(const JsonValue& request) {
    const auto answer = run(request);
    return answer ? std::string("ok") : answer.error().code;
  }

  std::vector<std::string> chat_ids() {
    std::vector<std::string> ids;
    // The list is copied into a local before the loop; looping straight over value() of the
    // temporary result would leave the loop reading a destroyed list.
    const auto chats = store::list_chats(*backend->store).value();
    for (const auto& chat : chats)
      ids.push_back(chat.id);
    return ids;
  }
};

TEST_F(OperationsTest, ChatsAreMadeEditedAndCopiedForTheConnectionInUse) {
  // A model that isn't text counts as not given: 42 becomes an empty model and the chat is still
  // made.
  const auto made = run({{"op", "new_chat"}, {"model", 42}});
  ASSERT_TRUE(made) << made.error().code;
  EXPECT_EQ(made->at("model"), "");
  EXPECT_EQ(made->at("connection_id"), "conn-1");
  const std::string id = made->at("id").get<std::string>();
  const auto edited =
      run({{"op", "edit_chat"}, {"chat_id", id}, {"action", "rename"}, {"value", "Plans"}});
  ASSERT_TRUE(edited) << edited.error().code;
  // An edit answers with the whole chat list, here the single chat, and not with the edited chat
  // alone.
  ASSERT_EQ(edited->size(), 1u);
  EXPECT_EQ(edited->at(0).at("title"), "Plans");

  use_connection("conn-2");
  const auto copy = run({{"op", "clone_chat"}, {"chat_id", id}});
  ASSERT_TRUE(copy) << copy.error().code;
  // The copy belongs to the connection in use now, although its source was made under conn-1.
  EXPECT_EQ(copy->at("connection_id"), "conn-2");
  EXPECT_NE(copy->at("id"), id);

  *backend->current_connection.lock() = nullptr;
  // With no connection, arguments are still checked first: clone_chat without a chat_id gives
  // INVALID_ACTION, and with one CONNECTION_REQUIRED. Edits and details need no connection and
  // reach their own errors. Operation names are case-sensitive, and a value must be text, so
  // "true" is read where true is refused.
  const std::vector<std::pair<JsonValue, const char*>> refused = {
      {{{"op", "new_chat"}, {"model", "m"}}, "CONNECTION_REQUIRED"},
      {{{"op", "clone_chat"}, {"chat_id", id}}, "CONNECTION_REQUIRED"},
      {{{"op", "discover"}}, "CONNECTION_REQUIRED"},
      {{{"op", "clone_chat"}}, "INVALID_ACTION"},
      {{{"op", "edit_chat"}, {"chat_id", id}, {"action", "rename"}, {"value", true}},
       "INVALID_ACTION"},
      {{{"op", "edit_chat"}, {"chat_id", id}, {"action", "shout"}, {"value", "x"}},
       "INVALID_ACTION"},
      {{{"op", "edit_chat"}, {"chat_id", "none"}, {"action", "pin"}, {"value", "true"}},
       "CHAT_NOT_FOUND"},
      {{{"op", "delete_chat"}, {"chat_id", 5}}, "INVALID_ACTION"},
      {{{"op", "detail"}}, "INVALID_ACTION"},
      {{{"op", "detail"}, {"chat_id", "none"}}, "CHAT_NOT_FOUND"},
      {{{"op", "remove_attachment"}, {"chat_id", id}}, "INVALID_ACTION"},
      {{{"op", "DETAIL"}, {"chat_id", id}}, "INVALID_ACTION"},
  };
  for (const auto& [request, expected] : refused)
    EXPECT_EQ(code(request), expected) << request.dump();
  // None of the refused requests added or removed a chat: the original and its copy remain.
  EXPECT_EQ(chat_ids().size(), 2u);
}

TEST_F(OperationsTest, ARunningReplyKeepsItsChatAndTheHistory) {
  const std::string replying = store::create_chat(*backend->store, "conn-1", "m").value().id;
  const std::string idle = store::create_chat(*backend->store, "conn-1", "m").value().id;
  // The selection names the chat that is deleted below, so the last checks can show that neither
  // deletion nor clearing touches it.
  ASSERT_TRUE(store::write_meta(*backend->store, "selected_chat", idle));
  // The entry alone marks the chat as replying. No message was stored, so CHAT_BUSY can't come
  // from a message's status here.
  backend->replying.lock()->emplace(replying, base::CancellationSource());
  for (const JsonValue& request : {JsonValue{{"op", "clone_chat"}, {"chat_id", replying}},
                                   JsonValue{{"op", "delete_chat"}, {"chat_id", replying}},
                                   JsonValue{{"op", "clear_history"}}})
    EXPECT_EQ(code(request), "CHAT_BUSY") << request.dump();
  EXPECT_EQ(chat_ids().size(), 2u);

  // Another chat is free meanwhile.
  const auto left = run({{"op", "delete_chat"}, {"chat_id", idle}});
  ASSERT_TRUE(left) << left.error().code;
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->at(0).at("id"), replying);
  // Deleting an unknown chat is no error; the answer is the unchanged list.
  EXPECT_EQ(run({{"op", "delete_chat"}, {"chat_id", "unknown"}}).value().size(), 1u);

  // The reply ended: the same requests go through.
  backend->replying.lock()->clear();
  EXPECT_EQ(code({{"op", "clone_chat"}, {"chat_id", replying}}), "ok");
  // Two chats exist by now, the source and its new copy, and clearing answers with the empty list.
  EXPECT_EQ(run({{"op", "clear_history"}}).value(), JsonValue::array());
  EXPECT_TRUE(chat_ids().empty());
  // The selection and the connections stay.
  EXPECT_EQ(store::read_meta(*backend->store, "selected_chat").value(), idle);
  EXPECT_TRUE(store::load_remembered_connection(*backend->store));
}

TEST_F(OperationsTest, AHistoryPageForEveryFormOfBefore) {
  const std::string id = store::create_chat(*backend->store, "conn-1", "m").value().id;
  for (int i = 0; i < 2; ++i) {
    auto placeholder = store::append_exchange(*backend->store, id, "question", "m");
    ASSERT_TRUE(placeholder) << placeholder.error().code;
    // Without a finished status the second append would be refused as busy. Two rounds of question
    // and reply make the four messages counted below.
    placeholder->status = "completed";
    ASSERT_TRUE(store::update_assistant_message(*backend->store, *placeholder));
  }
  // Takes the raw tail of the request, so a case can leave "before" out or give it a form that a
  // typed helper couldn't.
  const auto page = [&](const char* before) {
    const std::string text =
        std::string(R"({"op":"detail","chat_id":")") + id + "\"" + before + "}";
    return command(text).value();
  };
  const JsonValue newest = page("");
  EXPECT_EQ(newest.at("messages").size(), 4u);
  EXPECT_EQ(newest.at("chat").at("id"), id);
  // A negative, fractional, textual or null bound is treated as absent and gives the newest page,
  // not an error.
  for (const char* absent :
       {R"(,"before":-1)", R"(,"before":2.5)", R"(,"before":"7")", R"(,"before":null)"})
    EXPECT_EQ(page(absent), newest) << absent;
  // Zero is a real bound with nothing below it. Ordinals start at 1 in this store, so a bound of 2
  // leaves one message.
  EXPECT_TRUE(page(R"(,"before":0)").at("messages").empty());
  EXPECT_EQ(page(R"(,"before":2)").at("messages").size(), 1u);
}

TEST_F(OperationsTest, RemovingADraftAttachmentAnswersWithTheRest) {
  const std::string id = store::create_chat(*backend->store, "conn-1", "m").value().id;
  const auto source = folder.path() / "a.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // import reads it.
  std::ofstream(source) << "text";
  const auto first =
      store::import_attachment(*backend->store, id, source, "text", "text/plain", 64).value();
  // Importing the same file twice gives two attachments with ids of their own, so removing the
  // first must leave the second.
  const auto second =
      store::import_attachment(*backend->store, id, source, "text", "text/plain", 64).value();
  const auto rest = run({{"op", "remove_attachment"}, {"chat_id", id}, {"file_id", first.id}});
  ASSERT_TRUE(rest) << rest.error().code;
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->at(0).at("id"), second.id);
}

}  // namespace
}  // namespace korvel::chat::bridge
