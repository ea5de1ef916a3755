// Child processes started without a shell and watched without blocking a thread.
//
// `spawn_process` runs a program at an absolute path (no PATH search) with an explicit
// argument list and an explicit environment (nothing is inherited implicitly), optionally
// in another working directory and in a process group of its own, with each standard stream
// on the null device or on a pipe that Asio reads or writes. The caller owns the returned
// `ChildProcess`. Releasing it while the child still runs kills the child (its whole group
// when it leads one) and reaps it, so no zombie stays behind and no reused pid is signalled.
//
// A child may also be given a death signal: the kernel sends it to the child when this program
// ends, however it ends (SIGKILL included), so that nothing it started outlives it.
//
// The layer owns the reaping of its children: the program must neither ignore SIGCHLD nor
// reap with waitpid(-1).
//
// Threads: `spawn_process` may be called from any thread. The kernel sends a death signal when
// the thread that forked the child ends, not the process, so such children are forked from one
// thread of the layer that lives as long as the program (started at the first such spawn, all
// signals blocked); the caller waits for it until the child has started or failed. `pid`,
// `signal`, `signal_group`, `signal_group_at_reap` and `try_wait` may be called from any
// thread, also while `async_wait` runs. `async_wait` and each pipe take one operation at a
// time, like any Asio object. Moving or releasing the handle must not overlap any other call on
// it.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

// Ignores SIGPIPE for the whole process, once, so that writing to a child that has gone
// fails with EPIPE instead of ending the program. Programs call it at start; spawning calls
// it too. Children get SIGPIPE back at its default.
void ignore_sigpipe();

// Where one standard stream of the child goes.
enum class Stdio { null_device, pipe };

struct SpawnOptions {
  std::filesystem::path program;       // absolute; executed as given
  std::vector<std::string> arguments;  // argv[1..], passed as they are
  std::optional<std::string> argv0;    // argv[0]; the program path when absent
  std::vector<std::pair<std::string, std::string>> environment;  // all the child gets, in order
  std::optional<std::filesystem::path> working_directory;        // the caller's when absent
  bool new_process_group = false;  // the child leads a group whose id is its pid
  Stdio stdin_mode = Stdio::null_device;
  Stdio stdout_mode = Stdio::null_device;
  Stdio stderr_mode = Stdio::null_device;
  // The signal the child gets when this program ends (PR_SET_PDEATHSIG); 0: none, the child
  // may outlive the program. A child whose program ends before the signal is set ends itself
  // before it runs. Set-user-id and set-group-id programs drop it at their start.
  int death_signal = 0;
};

// How a child ended: an exit code, or the signal that killed it. The default value (as
// Asio's result slots need one) has neither and is never a success.
class ExitStatus {
 public:
  ExitStatus() = default;
  static ExitStatus exited(int code) { return ExitStatus(true, code); }
  static ExitStatus killed(int signal) { return ExitStatus(false, signal); }

  std::optional<int> code() const { return exited_ ? std::optional<int>(value_) : std::nullopt; }
  std::optional<int> signal() const {
    return exited_ || value_ == 0 ? std::nullopt : std::optional<int>(value_);
  }
  bool success() const { return exited_ && value_ == 0; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(bool exited, int value) : exited_(exited), value_(value) {}
  bool exited_ = false;
  int value_ = 0;
};

// One started child. Move-only; a moved-from handle may only be destroyed or assigned to.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  // Releases the child held so far (see the destructor), then takes `other`'s.
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet reaped gets SIGKILL (to its group when it leads one) and is reaped: at
  // once when it is already gone, else by a wait on the executor it was started with.
  ~ChildProcess();

  pid_t pid() const;
  bool leads_process_group() const;

  // Waits for the child's end and reaps it; later calls return the same status. Fails
  // with ECANCELED when the wait is cancelled, "Process missing" when something else
  // reaped the child.
  boost::asio::awaitable<IoResult<ExitStatus>> async_wait();
  // Whether the child has ended, reaping it when it has; never waits. None while it runs;
  // "Process missing" when something else reaped it.
  IoResult<std::optional<ExitStatus>> try_wait();

  // Signals the process itself through its pidfd; ESRCH once it has ended.
  IoResult<void> signal(int signal);
  // Signals the child's process group; only for a child that leads one (else EINVAL), and
  // only until the child is reaped (then ESRCH), so a reused id is never hit.
  IoResult<void> signal_group(int signal);
  // From now on the child's group also gets `signal` right before the child is reaped (by
  // any call here or by the release), while its id still cannot be reused: what the child
  // started is not left behind, even when the child ended by itself. Only for a child that
  // leads a group (else ignored).
  void signal_group_at_reap(int signal);

  // The parent's ends of the pipes; null for a stream on the null device. They stay valid
  // when the handle is moved. Close the stdin pipe to give the child end of input.
  boost::asio::posix::stream_descriptor* stdin_pipe();
  boost::asio::posix::stream_descriptor* stdout_pipe();
  boost::asio::posix::stream_descriptor* stderr_pipe();

 private:
  struct State;
  friend IoResult<ChildProcess> spawn_process(const boost::asio::any_io_executor&,
                                              const SpawnOptions&);
  explicit ChildProcess(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// For tests: what the layer does to a child's process group and when it reaps the child.
// `group_signal` is reported as the signal is sent (whatever kill(2) answers), `reaped` once
// the child's end has been collected, each with the child's pid.
enum class ChildEvent { group_signal, reaped };

// For tests: while an instance lives, every child of the process reports its events to
// `observer`, on whichever thread they happen (so it must be thread-safe). One at a time;
// the programs install none.
class ScopedChildEventObserver {
 public:
  using Observer = std::function<void(ChildEvent event, pid_t pid)>;
  explicit ScopedChildEventObserver(Observer observer);
  ~ScopedChildEventObserver();
  ScopedChildEventObserver(const ScopedChildEventObserver&) = delete;
  ScopedChildEventObserver& operator=(const ScopedChildEventObserver&) = delete;

 private:
  Observer observer_;
};

// Starts `options.program` with posix_spawn, or with fork and execve from the layer's
// spawning thread when it has a death signal; the child starts the same either way. Errors:
// "Invalid executable" for a path that is not absolute; invalid_input for a NUL byte in any
// text or a bad variable name; the errno of the start otherwise (ENOENT for a missing program
// or folder, EAGAIN when the spawning thread cannot be started; nothing remains started then).
IoResult<ChildProcess> spawn_process(const boost::asio::any_io_executor& executor,
                                     const SpawnOptions& options);

}  // namespace korvel::platform
