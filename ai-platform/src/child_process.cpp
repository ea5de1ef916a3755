#include "korvel/platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "korvel/base/error.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/fd_io.hpp"

namespace korvel::platform {
namespace {

using boost::asio::posix::stream_descriptor;
using korvel::base::UniqueFd;

// How long a release may block a thread when no executor is left to finish the wait.
constexpr std::chrono::milliseconds kBoundedReap{2000};
// How often to look again when the pidfd said the child ended but waitid does not show it yet.
constexpr std::chrono::milliseconds kReapRetry{1};

std::atomic<const ScopedChildEventObserver::Observer*> event_observer{nullptr};

void report(ChildEvent event, pid_t pid) {
  if (const auto* observer = event_observer.load()) (*observer)(event, pid);
}

// The only ways this layer signals a group or reaps: a test sees them in the order they run.
int kill_group(pid_t leader, int signal) {
  report(ChildEvent::group_signal, leader);
  return ::kill(-leader, signal);
}

IoError from_error_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::from_errno(EIO);
}

// waitid on a pidfd without blocking: the status once the child has ended (reaped unless
// `extra_flags` holds WNOWAIT), nullopt while it runs.
IoResult<std::optional<ExitStatus>> wait_pidfd(int pidfd, int extra_flags) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | extra_flags) != 0)
    return std::unexpected(IoError::last());
  if (info.si_pid == 0) return std::nullopt;
  if ((extra_flags & WNOWAIT) == 0) report(ChildEvent::reaped, info.si_pid);
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::killed(info.si_status);
}

// True when nothing is left to wait for: the child ended, or it cannot be waited on at all.
bool has_ended(int pidfd) {
  auto ended = wait_pidfd(pidfd, WNOWAIT);
  return !ended || ended->has_value();
}

// The last resort when no executor can finish a wait: a killed child is normally gone
// within milliseconds; one stuck in the kernel is left behind rather than hanging the caller.
void reap_bounded(int pidfd) {
  const auto deadline = std::chrono::steady_clock::now() + kBoundedReap;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{pidfd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) >= 0 ||
        errno != EINTR)
      break;
  }
  // Readable can come a moment before the exit is waitable: retry briefly until then.
  while (!has_ended(pidfd) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kReapRetry);
  (void)wait_pidfd(pidfd, 0);
}

// Finishes the reaping of a released child on the executor it was started with.
struct Reaper {
  explicit Reaper(stream_descriptor descriptor) : pidfd(std::move(descriptor)) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Reached without a reap when the executor shut down first (its pending waits are dropped).
  ~Reaper() {
    if (!reaped) reap_bounded(pidfd.native_handle());
  }

  stream_descriptor pidfd;
  bool reaped = false;
};

void arm_reaper(const std::shared_ptr<Reaper>& reaper) {
  reaper->pidfd.async_wait(stream_descriptor::wait_read, [reaper](boost::system::error_code) {
    auto ended = wait_pidfd(reaper->pidfd.native_handle(), 0);
    reaper->reaped = !ended || ended->has_value();
    // A pidfd turns readable only at the end, so "not reaped" here means a failure that
    // the bounded wait in the destructor takes over.
  });
  // The reactor is edge-triggered and the wait above may have started after the end.
  if (has_ended(reaper->pidfd.native_handle())) reaper->pidfd.cancel();
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec and above the standard descriptors, so that setting up one
// standard stream in the child can never overwrite the source of another.
IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > STDERR_FILENO) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(IoError::last());
    end->reset(moved);
  }
  return pipe;
}

struct FileActions {
  FileActions() { ::posix_spawn_file_actions_init(&value); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t value;
};

struct Attributes {
  Attributes() { ::posix_spawnattr_init(&value); }
  ~Attributes() { ::posix_spawnattr_destroy(&value); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t value;
};

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

IoError invalid_input() {
  return IoError::fixed(IoErrorKind::invalid_input, {});
}

// What a forked child does before its program runs, the same steps posix_spawn takes for the
// other children, plus the death signal. Plain values only: the child may call nothing but
// async-signal-safe functions.
struct ForkedStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // null: the parent's
  int stdio[3];                   // the child's end of a pipe, or -1 for the null device
  bool new_process_group;
  int death_signal;
  pid_t parent;
  int report_fd;  // receives the errno of a failed start; closed by a successful execve
};

[[noreturn]] void run_forked_child(const ForkedStart& start) {
  const auto fail = [&](int error) {
    (void)!::write(start.report_fd, &error, sizeof error);
    ::_exit(127);
  };
  // Every handler of the parent goes before a signal can be unblocked: one running here would
  // act on the parent's descriptors. SIGPIPE goes back to its default as well.
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    if (number != SIGPIPE && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
      continue;
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    ::sigaction(number, &reset, nullptr);
  }
  if (start.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, start.death_signal) != 0) fail(errno);
  // The parent may have died before the signal was set: nobody would send it now.
  if (::getppid() != start.parent) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    int source = start.stdio[target];
    if (source < 0) source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (source < 0) fail(errno);
    if (source != target && ::dup2(source, target) < 0) fail(errno);
  }
  // Whatever was left open without close-on-exec stays out of the program; the report pipe
  // closes at the execve.
  if (start.report_fd > STDERR_FILENO + 1 &&
      ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(start.report_fd - 1), 0) != 0)
    fail(errno);
  if (::close_range(static_cast<unsigned>(start.report_fd + 1), ~0u, 0) != 0) fail(errno);
  if (start.working_directory != nullptr && ::chdir(start.working_directory) != 0) fail(errno);
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(start.program, start.argv, start.envp);
  fail(errno);
  ::_exit(127);  // not reached
}

// Forks and starts one child; the pid once its program runs. Waits for the execve or the
// failure through the report pipe, whose write end the parent closes here.
IoResult<pid_t> fork_child(const ForkedStart& start, UniqueFd& report_read,
                           UniqueFd& report_write) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::last());
  if (pid == 0) run_forked_child(start);
  report_write.reset();
  int error = 0;
  const auto got =
      retry_interrupted([&] { return ::read(report_read.get(), &error, sizeof error); });
  if (got == 0) return pid;
  // Not started, or no telling: nothing stays running.
  if (got != static_cast<ssize_t>(sizeof error)) {
    error = got < 0 ? errno : EIO;
    ::kill(pid, SIGKILL);
  }
  (void)retry_interrupted([&] { return ::waitpid(pid, nullptr, 0); });
  return std::unexpected(IoError::from_errno(error));
}

// The one thread that forks the children with a death signal, for the program's whole life:
// the kernel sends that signal when the forking thread ends. Never destroyed; the program's end
// takes the thread with it.
class SpawningThread {
 public:
  // The thread, started at the first call; null when it could not be started (a later call
  // tries again).
  static SpawningThread* get() {
    static std::mutex starting;
    static SpawningThread* instance = nullptr;
    std::lock_guard lock(starting);
    if (instance == nullptr) instance = start();
    return instance;
  }

  // Runs fork_child on the thread and waits for its outcome.
  IoResult<pid_t> spawn(const ForkedStart& start, UniqueFd& report_read, UniqueFd& report_write) {
    Job job{&start, &report_read, &report_write, std::nullopt};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.outcome.has_value(); });
    return *job.outcome;
  }

 private:
  struct Job {
    const ForkedStart* start;
    UniqueFd* report_read;
    UniqueFd* report_write;
    std::optional<IoResult<pid_t>> outcome;
  };

  static SpawningThread* start() {
    auto* spawner = new (std::nothrow) SpawningThread;
    if (spawner == nullptr) return nullptr;
    // Born with every signal blocked, so no handler of the program ever runs on it, nor in a
    // child before its handlers are reset.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread([spawner] { spawner->loop(); }).detach();
    } catch (const std::exception&) {
      delete spawner;
      spawner = nullptr;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return spawner;
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto outcome = fork_child(*job->start, *job->report_read, *job->report_write);
      lock.lock();
      job->outcome = std::move(outcome);
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

// Starts a child without a death signal. glibc reports a failed exec (or chdir) here and
// reaps that child itself.
IoResult<pid_t> start_spawned(const std::string& program, char* const* argv, char* const* envp,
                              const int (&child_ends)[3], const SpawnOptions& options) {
  FileActions actions;
  for (int target = 0; target < 3; ++target) {
    if (child_ends[target] >= 0) {
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions.value, child_ends[target], target))
        return std::unexpected(IoError::from_errno(rc));
    } else {
      const int flags = target == 0 ? O_RDONLY : O_WRONLY;
      if (int rc =
              ::posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", flags, 0))
        return std::unexpected(IoError::from_errno(rc));
    }
  }
  // Whatever a library left open without close-on-exec stays out of the child.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1))
    return std::unexpected(IoError::from_errno(rc));
  if (options.working_directory) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions.value,
                                                        options.working_directory->c_str()))
      return std::unexpected(IoError::from_errno(rc));
  }

  // The child starts with no blocked signals and SIGPIPE at its default, whatever this
  // program did with them.
  Attributes attributes;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t empty_mask;
  sigset_t defaults;
  ::sigemptyset(&empty_mask);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes.value, &empty_mask);
  ::posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  ::posix_spawnattr_setpgroup(&attributes.value, 0);
  ::posix_spawnattr_setflags(&attributes.value, flags);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv, envp))
    return std::unexpected(IoError::from_errno(rc));
  return pid;
}

// Starts a child with a death signal, forked from the spawning thread.
IoResult<pid_t> start_forked(const std::string& program, char* const* argv, char* const* envp,
                             const int (&child_ends)[3], const SpawnOptions& options) {
  Pipe report = KORVEL_TRY(make_pipe());
  const ForkedStart start{
      .program = program.c_str(),
      .argv = argv,
      .envp = envp,
      .working_directory = options.working_directory ? options.working_directory->c_str() : nullptr,
      .stdio = {child_ends[0], child_ends[1], child_ends[2]},
      .new_process_group = options.new_process_group,
      .death_signal = options.death_signal,
      .parent = ::getpid(),
      .report_fd = report.write.get(),
  };
  SpawningThread* spawner = SpawningThread::get();
  if (spawner == nullptr) return std::unexpected(IoError::from_errno(EAGAIN));
  return spawner->spawn(start, report.read, report.write);
}

}  // namespace

struct ChildProcess::State {
  State(stream_descriptor descriptor, pid_t child_pid, bool leads_group)
      : pidfd(std::move(descriptor)), pid(child_pid), own_group(leads_group) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Reaps the child when it has ended; true once it is reaped (now or before).
  bool try_reap_locked() {
    if (reaped) return true;
    if (group_signal_at_reap != 0) {
      // The zombie keeps the id reserved until the reap below.
      auto ended = wait_pidfd(pidfd.native_handle(), WNOWAIT);
      if (ended && !ended->has_value()) return false;
      if (ended) kill_group(pid, group_signal_at_reap);
    }
    auto ended = wait_pidfd(pidfd.native_handle(), 0);
    if (ended && !ended->has_value()) return false;
    // An error means the child was reaped elsewhere: it counts as gone, so its group
    // is never signalled again.
    reaped = true;
    if (ended) status = **ended;
    return true;
  }

  IoResult<ExitStatus> outcome_locked() const {
    if (status) return *status;
    return std::unexpected(IoError::fixed(IoErrorKind::other, kProcessMissing));
  }

  stream_descriptor pidfd;
  const pid_t pid;
  const bool own_group;
  std::optional<stream_descriptor> stdin_pipe;
  std::optional<stream_descriptor> stdout_pipe;
  std::optional<stream_descriptor> stderr_pipe;

  // Guards `reaped` and `status`: taken around waitid and the group signal (never across
  // a suspension), so the group is signalled only while its id cannot have been reused.
  std::mutex mutex;
  bool reaped = false;
  std::optional<ExitStatus> status;
  int group_signal_at_reap = 0;  // 0: none
};

ChildProcess::State::~State() {
  {
    std::lock_guard lock(mutex);
    if (reaped) return;
    const int fd = pidfd.native_handle();
    if (!has_ended(fd)) {
      if (own_group) kill_group(pid, SIGKILL);
      ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    }
    if (try_reap_locked()) return;
  }
  arm_reaper(std::make_shared<Reaper>(std::move(pidfd)));
}

void ignore_sigpipe() {
  static const bool done = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
  }();
  (void)done;
}

ScopedChildEventObserver::ScopedChildEventObserver(Observer observer)
    : observer_(std::move(observer)) {
  event_observer.store(&observer_);
}

ScopedChildEventObserver::~ScopedChildEventObserver() {
  event_observer.store(nullptr);
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
  return state_->pid;
}
bool ChildProcess::leads_process_group() const {
  return state_->own_group;
}

boost::asio::awaitable<IoResult<ExitStatus>> ChildProcess::async_wait() {
  // A copy keeps the state alive in the wait's start below, which may still run when the
  // wait has already completed on another thread.
  std::shared_ptr<State> state = state_;
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  // Named, not made in the co_await operand (korvel/base/error.hpp).
  auto start_wait = [state](auto handler) {
    state->pidfd.async_wait(stream_descriptor::wait_read, std::move(handler));
    // The reactor is edge-triggered: an end between the check below and the start of
    // this wait would never be reported, so look again now that the wait is queued.
    if (has_ended(state->pidfd.native_handle())) state->pidfd.cancel();
  };
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->try_reap_locked()) co_return state->outcome_locked();
    }
    auto [ec] =
        co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            start_wait, token);
    if (ec == boost::asio::error::operation_aborted) {
      std::lock_guard lock(state->mutex);
      if (state->try_reap_locked()) co_return state->outcome_locked();
      co_return std::unexpected(IoError::from_errno(ECANCELED));
    }
    if (ec) co_return std::unexpected(from_error_code(ec));
    // The pidfd turns readable as the child exits, which can be a moment before waitid
    // sees it; the edge-triggered reactor would not report it again, so look on a timer.
    boost::asio::steady_timer retry(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->try_reap_locked()) co_return state->outcome_locked();
      }
      retry.expires_after(kReapRetry);
      auto [timer_ec] = co_await retry.async_wait(token);
      if (timer_ec) co_return std::unexpected(IoError::from_errno(ECANCELED));
    }
  }
}

IoResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_reap_locked()) return std::nullopt;
  return state_->outcome_locked();
}

void ChildProcess::signal_group_at_reap(int signal) {
  if (!state_->own_group) return;
  std::lock_guard lock(state_->mutex);
  state_->group_signal_at_reap = signal;
}

IoResult<void> ChildProcess::signal(int signal) {
  if (::pidfd_send_signal(state_->pidfd.native_handle(), signal, nullptr, 0) != 0)
    return std::unexpected(IoError::last());
  return {};
}

IoResult<void> ChildProcess::signal_group(int signal) {
  if (!state_->own_group) return std::unexpected(IoError::from_errno(EINVAL));
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return std::unexpected(IoError::from_errno(ESRCH));
  if (kill_group(state_->pid, signal) != 0) return std::unexpected(IoError::last());
  return {};
}

boost::asio::posix::stream_descriptor* ChildProcess::stdin_pipe() {
  return state_->stdin_pipe ? &*state_->stdin_pipe : nullptr;
}
boost::asio::posix::stream_descriptor* ChildProcess::stdout_pipe() {
  return state_->stdout_pipe ? &*state_->stdout_pipe : nullptr;
}
boost::asio::posix::stream_descriptor* ChildProcess::stderr_pipe() {
  return state_->stderr_pipe ? &*state_->stderr_pipe : nullptr;
}

IoResult<ChildProcess> spawn_process(const boost::asio::any_io_executor& executor,
                                     const SpawnOptions& options) {
  ignore_sigpipe();

  // A relative path would be looked up from the child's new working directory.
  const std::string& program = options.program.native();
  if (program.empty() || program.front() != '/')
    return std::unexpected(IoError::fixed(IoErrorKind::other, kInvalidExecutable));
  if (has_nul(program)) return std::unexpected(invalid_input());

  std::vector<std::string> arguments;
  arguments.reserve(options.arguments.size() + 1);
  arguments.push_back(options.argv0.value_or(program));
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment;
  environment.reserve(options.environment.size());
  for (const auto& [name, value] : options.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return std::unexpected(invalid_input());
    environment.push_back(name + "=" + value);
  }
  for (const std::string& text : arguments)
    if (has_nul(text)) return std::unexpected(invalid_input());
  for (const std::string& entry : environment)
    if (has_nul(entry)) return std::unexpected(invalid_input());
  if (options.working_directory && has_nul(options.working_directory->native()))
    return std::unexpected(invalid_input());

  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (std::string& text : texts)
      list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  };
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  std::optional<Pipe> pipes[3];
  int child_ends[3] = {-1, -1, -1};
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] != Stdio::pipe) continue;
    pipes[target] = KORVEL_TRY(make_pipe());
    child_ends[target] = target == 0 ? pipes[target]->read.get() : pipes[target]->write.get();
  }

  const auto started = options.death_signal != 0
                           ? start_forked(program, argv.data(), envp.data(), child_ends, options)
                           : start_spawned(program, argv.data(), envp.data(), child_ends, options);
  const pid_t pid = KORVEL_TRY(started);
  for (int target = 0; target < 3; ++target) {
    if (!pipes[target]) continue;
    (target == 0 ? pipes[target]->read : pipes[target]->write).reset();
  }

  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    const int error = errno;
    // ESRCH: something else reaped the child already, so its pid may be reused.
    if (error == ESRCH) return std::unexpected(IoError::fixed(IoErrorKind::other, kProcessMissing));
    // Still our unreaped child, so the pid is safe to use; SIGKILL makes the wait short.
    if (options.new_process_group) kill_group(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    if (retry_interrupted([&] { return ::waitpid(pid, nullptr, 0); }) == pid)
      report(ChildEvent::reaped, pid);
    return std::unexpected(IoError::from_errno(error));
  }

  boost::system::error_code ec;
  stream_descriptor watched(executor);
  watched.assign(pidfd.get(), ec);
  if (ec) {
    if (options.new_process_group) kill_group(pid, SIGKILL);
    ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
    reap_bounded(pidfd.get());
    return std::unexpected(from_error_code(ec));
  }
  pidfd.release();

  // From here on, leaving early releases the handle, which kills and reaps the child.
  auto state =
      std::make_shared<ChildProcess::State>(std::move(watched), pid, options.new_process_group);
  ChildProcess child(state);
  std::optional<stream_descriptor>* parent_ends[3] = {&state->stdin_pipe, &state->stdout_pipe,
                                                      &state->stderr_pipe};
  for (int target = 0; target < 3; ++target) {
    if (!pipes[target]) continue;
    UniqueFd& end = target == 0 ? pipes[target]->write : pipes[target]->read;
    parent_ends[target]->emplace(executor);
    (*parent_ends[target])->assign(end.get(), ec);
    if (ec) return std::unexpected(from_error_code(ec));
    end.release();
  }
  return child;
}

}  // namespace korvel::platform
