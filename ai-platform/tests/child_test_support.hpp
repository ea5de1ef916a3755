// Shared pieces of the child-process tests: the helper program, running a coroutine to its
// end, reading a child's pipes while waiting for it, and looking at processes in /proc.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/platform/child_process.hpp"

namespace korvel::platform {

inline void PrintTo(const ExitStatus& status, std::ostream* out) {
  if (status.code())
    *out << "exit code " << *status.code();
  else
    *out << "signal " << status.signal().value_or(0);
}

inline void PrintTo(ChildEvent event, std::ostream* out) {
  *out << (event == ChildEvent::group_signal ? "group_signal" : "reaped");
}

inline void PrintTo(const IoError& error, std::ostream* out) {
  *out << error.message();
}

}  // namespace korvel::platform

namespace korvel::platform::testing {

inline std::filesystem::path helper_program() {
  return KORVEL_CHILD_HELPER;
}

// Starts one child with a death signal and tells its pid (spawning_helper.cpp).
inline std::filesystem::path spawning_helper_program() {
  return KORVEL_SPAWNING_HELPER;
}

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs `task` on `io` until it and all work it left behind are done, or `limit` passes;
// nullopt when the time ran out first.
template <class T>
std::optional<T> run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::optional<T> result;
  boost::asio::co_spawn(io, store_result(std::move(task), result), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run_for(limit);
  if (!io.stopped()) return std::nullopt;
  return result;
}

// Reads a pipe to its end; "" for a stream that is not a pipe.
inline boost::asio::awaitable<std::string> read_all(boost::asio::posix::stream_descriptor* pipe) {
  std::string text;
  if (pipe == nullptr) co_return text;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(
        boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    text.append(buffer, n);
    if (ec) co_return text;
  }
}

// The value of the first "key=..." line of `text`.
inline std::string field(const std::string& text, const std::string& key);

// Reads the "grandchild=N" line of the helper's "grandchild" command.
inline boost::asio::awaitable<pid_t> read_grandchild(ChildProcess& child) {
  std::string text;
  char buffer[256];
  while (text.find('\n') == std::string::npos) {
    auto [ec, n] = co_await child.stdout_pipe()->async_read_some(
        boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    text.append(buffer, n);
    if (ec) break;
  }
  co_return static_cast<pid_t>(std::atoi(field(text, "grandchild").c_str()));
}

struct Finished {
  IoResult<ExitStatus> status;
  std::string out;
  std::string err;
};

// Reads both output pipes while waiting for the child's end.
inline boost::asio::awaitable<Finished> finish(ChildProcess& child) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [out, err, status] = co_await (read_all(child.stdout_pipe()) &&
                                      read_all(child.stderr_pipe()) && child.async_wait());
  co_return Finished{std::move(status), std::move(out), std::move(err)};
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    result.push_back(line);
  return result;
}

inline std::string field(const std::string& text, const std::string& key) {
  for (const std::string& line : lines(text))
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

// True while `pid` is a child of this process that has not been reaped (running or zombie).
inline bool is_unreaped_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// True when this process has no child at all, running or zombie.
inline bool has_no_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The state letter of /proc/<pid>/stat, or nullopt when there is no such process.
inline std::optional<char> process_state(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!file || !std::getline(file, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// Dead: gone, or a zombie whose reaping is up to another parent.
inline bool is_dead(pid_t pid) {
  auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// A bounded poll for observing another process.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sets or unsets one variable of this process's environment for a test's duration.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const char* value) {
    if (value != nullptr)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace korvel::platform::testing
