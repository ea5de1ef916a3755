// A backend on a fresh temporary data directory, with a front-end that records what reaches
// it (events, links, quits, dialogs, the window brought forward) and answers dialogs from a
// queue, and a keyring that holds nothing; `command` runs one bridge request to its answer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "korvel/chat/bridge/command_bridge.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::chat::bridge {

namespace asio = boost::asio;
using base::json::JsonValue;

class RecordingFrontend final : public application::Frontend {
 public:
  void emit_chat_event(const JsonValue& event) override { events.push_back(event); }
  void quit(int status) override { quits.push_back(status); }
  bool open_link(const std::string& url) override {
    opened.push_back(url);
    return opener_works;
  }
  void present_main_window() override { ++presented; }
  // Answers at once with the next of `answers` (cancelled when none is left).
  void choose_files(application::FileDialog dialog, application::FilesChosen done) override {
    dialogs.push_back(std::move(dialog));
    std::optional<std::vector<std::filesystem::path>> answer;
    if (!answers.empty()) {
      answer = std::move(answers.front());
      answers.erase(answers.begin());
    }
    done(std::move(answer));
  }
  std::vector<JsonValue> events;
  std::vector<int> quits;
  int presented = 0;
  std::vector<application::FileDialog> dialogs;
  std::vector<std::optional<std::vector<std::filesystem::path>>> answers;
  std::vector<std::string> opened;
  bool opener_works = true;
};

// A keyring that holds nothing (no connection is saved here).
class EmptyKeyring final : public application::Keyring {
 public:
  Result<std::string> read(std::string_view) override {
    return std::unexpected(Error{"VAULT_UNAVAILABLE", 0});
  }
  Result<void> store(std::string_view, std::string_view) override {
    return std::unexpected(Error{"VAULT_UNAVAILABLE", 0});
  }
  void remove(std::string_view) override {}
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = application::build_backend(folder.path() / "data", frontend,
                                            std::make_shared<EmptyKeyring>());
    ASSERT_TRUE(built) << built.error().code;
    backend = *built;
  }

  // Runs the command to its answer, with `beside` on the same context.
  Result<JsonValue> command(std::string text, asio::awaitable<void> beside = noop()) {
    asio::io_context io;
    std::optional<Result<JsonValue>> answer;
    asio::co_spawn(io, chat_command(backend, std::move(text)),
                   [&](std::exception_ptr error, Result<JsonValue> value) {
                     if (error) std::rethrow_exception(error);
                     answer.emplace(std::move(value));
                   });
    asio::co_spawn(io, std::move(beside), asio::detached);
    io.run();
    return std::move(*answer);
  }

  static asio::awaitable<void> noop() { co_return; }

  static std::string code_of(const Result<JsonValue>& answer) {
    return answer ? std::string("ok") : answer.error().code;
  }

  testing::TempFolder folder;
  std::shared_ptr<RecordingFrontend> frontend = std::make_shared<RecordingFrontend>();
  std::shared_ptr<application::Backend> backend;
};

}  // namespace korvel::chat::bridge
