// The chat program's reply task without its window, for chat_reply.mjs: a backend on a store
// on disk, connected to URL with KEY (discovered as a connection test does), sends one turn in
// each of COUNT new chats at once through the front-end command and records every chat event
// in memory. Prints one JSON line: per reply the times from the send and from its "waiting"
// event (written just before the generation request) to the terminal event, the delay from
// "waiting" to the first "responding", the number of flushes, the text's length and status;
// and for the whole run the process's CPU time and the bytes it wrote to the disk.
//
//   chat-reply-probe URL KEY DATA_DIR COUNT
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/base/json.hpp"
#include "korvel/chat/application/backend.hpp"
#include "korvel/chat/bridge/command_bridge.hpp"
#include "korvel/chat/store/chats.hpp"
#include "korvel/chat/store/meta.hpp"
#include "korvel/chat/transport/discovery.hpp"

using namespace korvel;
using base::json::JsonValue;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

struct Reply {
  Clock::time_point sent;
  std::optional<Clock::time_point> waiting;
  std::optional<Clock::time_point> first_responding;
  std::optional<Clock::time_point> terminal;
  std::uint64_t flushes = 0;
  std::uint64_t bytes = 0;
  std::string status;
  JsonValue error;
};

// Keeps the times of each chat's events; the whole message is not copied.
class RecordingSink final : public chat::application::Frontend {
 public:
  void emit_chat_event(const JsonValue& event) override {
    const auto now = Clock::now();
    const JsonValue& payload = event.at("payload");
    const JsonValue& message = payload.at("message");
    std::lock_guard lock(mutex);
    Reply& reply = replies[message.at("chat_id").get<std::string>()];
    const auto& status = message.at("status").get_ref<const std::string&>();
    if (status == "waiting") reply.waiting = now;
    if (status == "responding") {
      if (!reply.first_responding) reply.first_responding = now;
      ++reply.flushes;
    }
    if (payload.contains("terminal")) {
      reply.terminal = now;
      reply.status = status;
      reply.error = message.at("error");
      reply.bytes = message.at("text").get_ref<const std::string&>().size();
      ++ended;
      changed.notify_all();
    }
  }
  bool open_link(const std::string&) override { return false; }
  void quit(int) override {}

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Reply> replies;
  std::size_t ended = 0;
};

class NoKeyring final : public chat::application::Keyring {
 public:
  chat::Result<std::string> read(std::string_view) override {
    return std::unexpected(chat::Error{"VAULT_UNAVAILABLE", 0});
  }
  chat::Result<void> store(std::string_view, std::string_view) override {
    return std::unexpected(chat::Error{"VAULT_UNAVAILABLE", 0});
  }
  void remove(std::string_view) override {}
};

std::uint64_t io_counter(const char* name) {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == std::string(name) + ":") return value;
  return 0;
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int fail(const std::string& what) {
  std::cerr << "chat-reply-probe: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: chat-reply-probe URL KEY DATA_DIR COUNT");
  const std::string url = argv[1];
  const std::string key = argv[2];
  const std::size_t count = std::stoul(argv[4]);
  asio::thread_pool runtime(4);
  auto sink = std::make_shared<RecordingSink>();
  auto built = chat::application::build_backend(argv[3], sink, std::make_shared<NoKeyring>());
  if (!built) return fail(built.error().code);
  auto backend = *built;

  const chat::store::Connection stored{"bench", url, !key.empty(), false};
  chat::store::Preferences preferences;
  preferences.output_budget = 131072;
  if (!chat::store::store_connection_settings(*backend->store, preferences, stored))
    return fail("store");
  auto live = chat::transport::build_http_client(stored, key);
  if (!live) return fail(live.error().code);
  *backend->current_connection.lock() = *live;
  auto discovered =
      asio::co_spawn(runtime, chat::transport::discover_server(*live), asio::use_future).get();
  if (!discovered) return fail(discovered.error().code);
  *backend->discovery.lock() = *discovered;

  std::vector<std::string> chats;
  for (std::size_t i = 0; i < count; ++i) {
    auto made = chat::store::create_chat(*backend->store, "bench", "standin-model");
    if (!made) return fail(made.error().code);
    chats.push_back(made->id);
  }

  const double cpu_before = cpu_ms();
  const std::uint64_t written_before = io_counter("write_bytes");
  const auto began = Clock::now();
  for (const auto& chat : chats) {
    {
      std::lock_guard lock(sink->mutex);
      sink->replies[chat].sent = Clock::now();
    }
    JsonValue request = JsonValue::object();
    request["op"] = "send";
    request["chat_id"] = chat;
    request["text"] = "go";
    asio::co_spawn(asio::make_strand(runtime),
                   chat::bridge::chat_command(backend, base::json::write_json_compact(request)),
                   [](std::exception_ptr, chat::Result<JsonValue> answer) {
                     if (!answer) std::cerr << "send refused: " << answer.error().code << "\n";
                   });
  }
  {
    std::unique_lock lock(sink->mutex);
    sink->changed.wait(lock, [&] { return sink->ended == count; });
  }
  const auto ended = Clock::now();
  const double cpu = cpu_ms() - cpu_before;
  const std::uint64_t written = io_counter("write_bytes") - written_before;

  JsonValue out = JsonValue::object();
  JsonValue replies = JsonValue::array();
  for (const auto& [chat, reply] : sink->replies) {
    JsonValue item = JsonValue::object();
    item["send_to_terminal_ms"] = ms_between(reply.sent, *reply.terminal);
    item["generation_to_terminal_ms"] =
        reply.waiting ? ms_between(*reply.waiting, *reply.terminal) : -1.0;
    item["first_responding_ms"] = reply.waiting && reply.first_responding
                                      ? ms_between(*reply.waiting, *reply.first_responding)
                                      : -1.0;
    item["flushes"] = reply.flushes;
    item["bytes"] = reply.bytes;
    item["status"] = reply.status;
    item["error"] = reply.error;
    replies.push_back(std::move(item));
  }
  out["replies"] = std::move(replies);
  out["wall_ms"] = ms_between(began, ended);
  out["cpu_ms"] = cpu;
  out["disk_write_bytes"] = written;
  std::cout << base::json::write_json_compact(out) << std::endl;
  // Kept connections wait on reads of their own: stop rather than wait for them.
  runtime.stop();
  runtime.join();
  return 0;
}
