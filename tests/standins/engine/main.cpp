// A stand-in for the engine program `llama-server`, for tests on a machine without GPUs or
// real models. It takes the command line the server gives an engine (the key in a file
// named by --api-key-file) or "--list-devices" alone, prints the start-up log of a GPU build,
// serves the engine's loopback routes and answers deterministically. What it does is set by
// the knob file beside it (knobs.hpp); what it was given goes to the request log
// (request_log.hpp).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "command_line.hpp"
#include "knobs.hpp"
#include "korvel/base/http/server.hpp"
#include "load_log.hpp"
#include "request_log.hpp"
#include "routes.hpp"

namespace {

namespace asio = boost::asio;
namespace standin = korvel::standin;
using korvel::base::json::JsonValue;

// Ends the process without exit handlers: a deliberate exit code must not be replaced by a
// sanitizer's report about memory the process still holds.
[[noreturn]] void leave(const standin::RequestLog& log, int code, std::string_view reason) {
  JsonValue entry = JsonValue::object();
  entry["exit"] = code;
  entry["reason"] = reason;
  log.write(entry);
  std::fflush(nullptr);
  ::_exit(code);
}

void say(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written <= 0) return;
    line.erase(0, static_cast<std::size_t>(written));
  }
}

[[noreturn]] void refuse(const standin::RequestLog& log, std::string_view message, int code = 1) {
  say(STDERR_FILENO, message);
  leave(log, code, message);
}

bool readable(const std::string& path) {
  return std::ifstream(path, std::ios::binary).is_open();
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The keys of a key file: one per line; empty lines and lines starting with "#" are skipped.
std::vector<std::string> read_keys(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    keys.push_back(line);
  }
  return keys;
}

void list_devices(const standin::RequestLog& log, const standin::Knobs& knobs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(knobs.list_devices.delay_ms));
  for (const auto& line : standin::listing_lines(knobs))
    say(STDOUT_FILENO, line);
  leave(log, knobs.list_devices.exit_code, "device listing");
}

// A child that sleeps in the engine's process group until it is killed, or until the
// engine has been gone for a minute.
void start_grandchild(const standin::RequestLog& log) {
  const pid_t engine = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    for (int orphaned = 0; orphaned < 60;) {
      ::sleep(1);
      if (::getppid() != engine) ++orphaned;
    }
    ::_exit(0);
  }
  JsonValue entry = JsonValue::object();
  entry["grandchild"] = static_cast<std::int64_t>(child);
  log.write(entry);
}

asio::awaitable<void> finish_loading(std::shared_ptr<standin::EngineState> state,
                                     const standin::LinePrinter& printer,
                                     std::chrono::milliseconds load_time, std::string oom_device,
                                     bool oom_when_ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor, load_time);
  co_await timer.async_wait(asio::use_awaitable);
  printer.lines(standin::ready_lines(state->options));
  state->ready = true;
  if (oom_when_ready) printer.lines(standin::out_of_memory_lines(oom_device, 512), 'E');
}

// Ends the engine a minute after its parent is gone, so that a test whose server died
// leaves no engine behind for long; a server that is alive and forgot its engine is still
// caught by the tests that look.
asio::awaitable<void> end_when_orphaned(const standin::RequestLog& log, pid_t parent) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> orphaned;
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    if (::getppid() == parent) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!orphaned) orphaned = now;
    if (now - *orphaned >= std::chrono::minutes(1)) leave(log, 0, "orphaned");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t parent = ::getppid();
  const auto knob_file = standin::knob_file_path();
  auto knobs = standin::read_knobs(knob_file);
  if (!knobs) {
    say(STDERR_FILENO, "error: stand-in knob file " + knobs.error());
    std::fflush(nullptr);
    ::_exit(1);
  }
  const standin::RequestLog log(knobs->log);

  std::vector<std::string> arguments(argv + 1, argv + argc);
  {
    JsonValue entry = JsonValue::object();
    entry["argv"] = arguments;
    log.write(entry);
  }
  auto invocation = standin::parse_command_line(arguments);
  if (!invocation) refuse(log, invocation.error());
  if (std::holds_alternative<standin::ListDevices>(*invocation)) list_devices(log, *knobs);
  const auto& options = std::get<standin::EngineOptions>(*invocation);

  if (knobs->start_failure) {
    refuse(log, knobs->start_failure->message, knobs->start_failure->exit_code);
  }
  if (knobs->grandchild) start_grandchild(log);

  const auto key_text = read_text(options.api_key_file);
  if (!key_text) refuse(log, "error: failed to open API key file '" + options.api_key_file + "'");
  auto keys = read_keys(*key_text);
  if (keys.empty()) refuse(log, "error: no API key in '" + options.api_key_file + "'");
  if (!readable(options.model)) {
    refuse(log, "error: failed to open model file '" + options.model + "'");
  }
  if (options.mmproj && !readable(*options.mmproj)) {
    refuse(log, "error: failed to open multimodal projector '" + *options.mmproj + "'");
  }
  std::string chat_template =
      "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
      "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt "
      "%}{{ '<|im_start|>assistant\\n' }}{% endif %}";
  if (options.chat_template_file) {
    auto text = read_text(*options.chat_template_file);
    if (!text)
      refuse(log, "error: failed to open chat template '" + *options.chat_template_file + "'");
    chat_template = std::move(*text);
  }
  const auto plan = standin::plan_load(options, *knobs);
  if (!plan) refuse(log, plan.error());

  asio::io_context io(1);
  boost::system::error_code bad_host;
  const auto host = asio::ip::make_address(options.host, bad_host);
  auto acceptor = korvel::base::http::bind_listener(io.get_executor(), host, options.port);
  if (bad_host || !acceptor) {
    refuse(log, "error: couldn't bind HTTP server socket, hostname: " + options.host +
                    ", port: " + std::to_string(options.port));
  }

  const standin::LinePrinter printer(knobs->log_stream == "stdout" ? STDOUT_FILENO : STDERR_FILENO);
  printer.lines(standin::loading_lines(options, *knobs, *plan));
  const std::string oom_device = standin::memory_device(*knobs, *plan);
  if (!plan->fits) {
    printer.lines(standin::out_of_memory_lines(
                      oom_device, knobs->layer_mib * static_cast<double>(plan->offloaded)),
                  'E');
    printer.lines(standin::load_failure_lines(options), 'E');
    leave(log, 1, "layers do not fit");
  }
  if (knobs->out_of_memory == "load")
    printer.lines(standin::out_of_memory_lines(oom_device, 512), 'E');

  auto state = std::make_shared<standin::EngineState>();
  state->options = options;
  state->keys = std::move(keys);
  state->chat_template = std::move(chat_template);
  state->knob_file = knob_file;
  state->log = &log;

  auto handle = std::make_shared<korvel::base::http::ListenerHandle>();
  asio::co_spawn(
      io,
      korvel::base::http::serve_loop(std::move(*acceptor), standin::engine_handler(state), handle,
                                     korvel::base::http::ServeOptions{}),
      asio::detached);
  asio::co_spawn(io,
                 finish_loading(state, printer, std::chrono::milliseconds(knobs->load_ms),
                                oom_device, knobs->out_of_memory == "ready"),
                 asio::detached);
  asio::co_spawn(io, end_when_orphaned(log, parent), asio::detached);
  io.run();
  leave(log, 0, "served");
}
