// The command bridge's links: only http and https with a host and no credentials reach the
// opener, in their normalised form. Its closing: replies asked to stop and waited for, the log
// checkpointed and the program ended through the front-end; a failed final write said once, after
// which closing ends the program all the same; every request refused while closing.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "backend_fixture.hpp"
#include "korvel/chat/store/chats.hpp"
#include "store_fixture.hpp"

namespace korvel::chat::bridge {
namespace {

class CommandBridgeTest : public BackendTest {};

TEST_F(CommandBridgeTest, CloseStopsTheReplyWaitsForItAndEnds) {
  base::CancellationSource reply;
  backend->replying.lock()->emplace("chat-1", reply);
  std::atomic<bool> asked_while_closing{false};
  // The reply task: stops when asked and leaves the map, as reply tasks do.
  auto reply_task = [&]() -> asio::awaitable<void> {
    co_await reply.token().wait();
    asked_while_closing = backend->closing.load();
    backend->replying.lock()->erase("chat-1");
  };
  ASSERT_TRUE(store::store_connection_settings(
      *backend->store, {}, store::Connection{"conn-1", "http://127.0.0.1:1", false, false}));
  ASSERT_TRUE(store::create_chat(*backend->store, "conn-1", "m"));
  ASSERT_TRUE(command(R"({"op":"snapshot"})"));
  ASSERT_TRUE(backend->frontend_ready);

  const auto closed = command(R"({"op":"close_app"})", reply_task());
  ASSERT_TRUE(closed) << closed.error().code;
  EXPECT_EQ(*closed, JsonValue());
  EXPECT_TRUE(asked_while_closing);
  EXPECT_EQ(frontend->quits, std::vector<int>{0});
  EXPECT_FALSE(backend->frontend_ready);
  // The log was checkpointed: the database file alone holds the chat.
  const auto alone = folder.path() / "alone.sqlite3";
  std::filesystem::copy_file(folder.path() / "data" / "history.sqlite3", alone);
  EXPECT_EQ(store::sqlite3_cli(alone, "SELECT count(*) FROM chats;"), "1\n");
  for (const char* request : {R"({"op":"snapshot"})", R"({"op":"close_app"})", "[1]", ""})
    EXPECT_EQ(code_of(command(request)), "APP_CLOSING") << request;
  EXPECT_EQ(frontend->quits.size(), 1u);
}

TEST_F(CommandBridgeTest, AFailedFinalWriteIsSaidOnceThenClosingEnds) {
  backend->history_write_failed = true;
  EXPECT_EQ(code_of(command(R"({"op":"close_app"})")), "HISTORY_WRITE_FAILED");
  EXPECT_TRUE(frontend->quits.empty());
  // Still usable in between.
  EXPECT_EQ(code_of(command(R"({"op":"snapshot"})")), "ok");
  EXPECT_EQ(code_of(command(R"({"op":"close_app"})")), "ok");
  EXPECT_EQ(frontend->quits, std::vector<int>{0});
}

TEST_F(CommandBridgeTest, LinksReachTheOpenerOnlyWhenSafe) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"open_link","url":"HTTPS://Example.COM:443/a/../b?q=1#f"})", "ok"},
      {R"({"op":"open_link","url":"http://127.1:8080"})", "ok"},
      {R"({"op":"open_link"})", "INVALID_LINK"},
      {R"({"op":"open_link","url":7})", "INVALID_LINK"},
      {R"({"op":"open_link","url":"/relative"})", "INVALID_LINK"},
      {R"({"op":"open_link","url":"file:///etc/passwd"})", "INVALID_LINK"},
      {R"x({"op":"open_link","url":"javascript:alert(1)"})x", "INVALID_LINK"},
      {R"({"op":"open_link","url":"https://user@example.com/"})", "INVALID_LINK"},
      {R"({"op":"open_link","url":"https://:secret@example.com/"})", "INVALID_LINK"},
      {R"({"op":"open_link","url":"http://"})", "INVALID_LINK"},
  };
  for (const auto& [request, code] : cases)
    EXPECT_EQ(code_of(command(request)), code) << request;
  EXPECT_EQ(frontend->opened,
            (std::vector<std::string>{"https://example.com/b?q=1#f", "http://127.0.0.1:8080/"}));
  frontend->opener_works = false;
  EXPECT_EQ(code_of(command(R"({"op":"open_link","url":"https://example.com"})")),
            "LINK_UNAVAILABLE");
}

}  // namespace
}  // namespace korvel::chat::bridge
