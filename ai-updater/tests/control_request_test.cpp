// One connection of the control socket, with this test process as the peer (the systemctl
// stand-in names it as the server's main process, its executable and user are the
// configured ones) and a recording journal in place of the real one: the identity table, the
// frame table with a refused peer left unread, and the commands' order of checks, their
// journal calls, the staging abort and the worker start.
#include "ipc/control_request.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "korvel/base/uuid.hpp"
#include "korvel/testing/files.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempFolder;
using korvel::testing::write_file;

template <class T>
std::string code_of(const base::Result<T>& result) {
  // Turns any result into one string, so a comparison that fails shows the error code instead of
  // just true or false.
  return result ? "ok" : result.error().code;
}

Transaction transaction_in(std::string phase,
                           std::string id = "0f8e2b7c-4b1a-4c2e-9d3f-5a6b7c8d9e0f") {
  // Fields not set here, such as the byte counts and the worker's pid, keep their defaults.
  Transaction transaction;
  transaction.id = std::move(id);
  transaction.previous_version = "1.0.4";
  transaction.version = "1.0.5";
  transaction.channel = "stable";
  transaction.phase = std::move(phase);
  transaction.health_timeout_seconds = 120;
  return transaction;
}

// The journal as a map of results; every call is logged.
class RecordingActions final : public ControlActions {
 public:
  // The flag is true for as long as the hold lives, which lets a write record whether it happened
  // under the lock. The owner must outlive the hold, as the destructor writes to it.
  struct Hold final : JournalHold {
    explicit Hold(RecordingActions& owner) : owner(owner) { owner.held = true; }
    ~Hold() override { owner.held = false; }
    RecordingActions& owner;
  };

  base::Result<std::optional<Transaction>> read_active_transaction() override {
    // As in the other logged calls, the entry is made before the error is looked at, so a failing
    // call still shows in the list.
    calls.push_back("read");
    if (!read_error.empty()) return base::fail(read_error);
    return active;
  }
  base::Result<std::unique_ptr<JournalHold>> lock_journal() override {
    calls.push_back("lock");
    if (!lock_error.empty()) return base::fail(lock_error);
    return std::make_unique<Hold>(*this);
  }
  base::Result<void> write_active_transaction(const Transaction& transaction) override {
    // The word "held" or "unheld" is how a test sees a write made after the lock was given back,
    // or without it.
    calls.push_back(held ? "write held" : "write unheld");
    if (!write_error.empty()) return base::fail(write_error);
    // Reached only without a write error, so a failed write leaves the old transaction in place,
    // as later reads will show.
    active = transaction;
    return {};
  }
  // Stands in for a download that does not end by itself. The id is taken by value, so it lives in
  // the coroutine for as long as the task waits.
  asio::awaitable<void> stage_release(std::string id) override {
    staged.push_back(id);
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    try {
      // Cancelling the task makes this wait throw, and the handler below notes the id. An id in
      // staged but not in aborted is therefore a task that still waits.
      co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      aborted.push_back(id);
    }
  }
  // Gives back a cancelled transaction but leaves `active` as it was. The tests judge the handler
  // by its answer and its calls, not by the state here.
  base::Result<Transaction> cancel_transaction(std::string_view id) override {
    calls.push_back("cancel " + std::string(id));
    if (!transition_error.empty()) return base::fail(transition_error);
    return transaction_in("cancelled", std::string(id));
  }
  base::Result<Transaction> begin_apply(std::string_view id) override {
    calls.push_back("begin_apply " + std::string(id));
    if (!transition_error.empty()) return base::fail(transition_error);
    return transaction_in("applying", std::string(id));
  }
  // Fails on purpose on every call, so a passing apply proves that the handler does not depend on
  // the pid being recorded.
  base::Result<void> record_worker_pid(std::string_view id, std::uint32_t pid) override {
    calls.push_back("record_worker_pid " + std::string(id) + " " + std::to_string(pid));
    return base::fail("UPDATE_JOURNAL_FAILED");  // ignored by apply
  }
  base::Result<void> mark_transaction_failed(std::string_view id, std::string_view code) override {
    calls.push_back("failed " + std::string(id) + " " + std::string(code));
    if (!mark_error.empty()) return base::fail(mark_error);
    return {};
  }
  asio::awaitable<base::Result<void>> reconcile_network(const Config&) override {
    calls.push_back("reconcile");
    if (!reconcile_error.empty()) co_return base::fail(reconcile_error);
    co_return base::Result<void>{};
  }

  std::optional<Transaction> active;
  // An empty string means success. A test sets a code to make that one step fail, and the code
  // stays until it is cleared.
  std::string read_error, lock_error, write_error, transition_error, mark_error, reconcile_error;
  bool held = false;
  std::vector<std::string> calls, staged, aborted;
};

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  // The mode has to be set after writing, since the handler starts these files as programs.
  fs::permissions(path, static_cast<fs::perms>(0755));
}

class ControlRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests put the pid and failure files next to this copy and read its log there, so each
    // test has a service manager of its own. The small script below gives it the path of an
    // executable program.
    fs::copy_file(fs::path(KORVEL_STANDINS_DIR) / "systemctl", tools_ / "systemctl.sh");
    write_script(system_.systemctl,
                 "exec /bin/sh " + (tools_ / "systemctl.sh").string() + " \"$@\"\n");
    name_main_pid(::getpid());
    fs::create_directory(system_.state_directory);
    // The link names the running test program, so this process passes as the configured server
    // until a test changes the pid or the configuration.
    config_.server_executable = fs::read_symlink("/proc/self/exe").string();
    config_.data_directory = (tools_ / "data").string();
    fs::create_directory(config_.data_directory);
    config_.server_uid = ::getuid();
    config_.server_gid = ::getgid();
  }

  void name_main_pid(pid_t pid) {
    write_file(tools_ / "systemctl.pid", std::to_string(pid) + "\n");
  }

  // The command as the handler runs it, the io_context then run until nothing is left but
  // the staging tasks.
  CommandAnswer run(const Command& command, const Config* config = nullptr) {
    // Once a context has run out of work it counts as stopped and would run nothing more without
    // this.
    io_.restart();
    auto done = asio::co_spawn(io_, handler_.run_command(command, config ? *config : config_),
                               asio::use_future);
    // Handlers are run one at a time until the answer is there. A plain run() would also wait for
    // the one-hour timer of a staging task.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io_.run_one();
    // Runs what is ready without waiting. A new staging task gets to note its id and a cancelled
    // one its abort before the test looks at the lists.
    io_.poll();
    return done.get();
  }

  // A script standing in for the installed server's --version.
  Config with_installed(const std::string& version) {
    // The version is part of the file name, so scripts for several versions can stand side by side
    // in one test.
    const fs::path script = tools_ / ("server-" + version);
    // The script prints the version whatever its arguments are; it does not check that it was
    // asked for one.
    write_script(script, "echo " + version + "\n");
    Config config = config_;
    config.server_executable = script.string();
    return config;
  }

  // Sends `bytes` (then closes the sending side when `close`), lets the handler serve the
  // other end, and gives what came back and how many request bytes were left unread.
  struct Exchange {
    std::string reply;
    std::size_t unread = 0;
  };
  // Runs in one thread: the request is written whole, then the handler runs to its end, then the
  // reply is read. Request and reply must therefore fit into the socket buffers, or a write would
  // wait for a reader that never comes.
  Exchange exchange(const std::string& bytes, bool close = false) {
    std::array<int, 2> ends{};
    // Both ends are made by this process, so the credentials read from the server end are its own
    // pid and user.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    // From here the socket objects own the two descriptors and close them.
    ControlSocket server(io_, asio::local::stream_protocol(), ends[0]);
    ControlSocket client(io_, asio::local::stream_protocol(), ends[1]);
    boost::system::error_code error;
    if (!bytes.empty()) asio::write(client, asio::buffer(bytes), error);
    // Ends only the sending direction. The handler sees the end of the input, while the reply can
    // still come back.
    if (close) client.shutdown(asio::socket_base::shutdown_send, error);
    const PeerCredentials peer = *read_peer_credentials(server);
    io_.restart();
    auto done = asio::co_spawn(io_, handler_.handle(server, config_, peer), asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io_.run_one();
    done.get();
    Exchange result;
    // Must be asked before the close below, which throws the unread bytes away.
    result.unread = server.available(error);
    // Without this the read loop would block after the last byte of the reply; the closed end is
    // what gives it the error it stops on.
    server.close();
    std::array<char, 65536> buffer{};
    for (;;) {
      const std::size_t n = client.read_some(asio::buffer(buffer), error);
      if (error) break;
      result.reply.append(buffer.data(), n);
    }
    return result;
  }

  // The order of these members matters. The paths in system_ come from tools_, and the handler is
  // built from members above it. A staging task still waiting at the end is destroyed with io_,
  // and it refers to actions_, which must be declared before io_ to outlive it.
  TempFolder tools_;
  ControlSystem system_{tools_ / "systemctl", tools_ / "state"};
  Config config_;
  RecordingActions actions_;
  asio::io_context io_;
  ControlHandler handler_{actions_, system_};
};

// Puts the length of the body in front as four bytes, highest first: a body of 258 bytes gets 0,
// 0, 1, 2.
std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  // The braces make a string of exactly these four characters, so zero bytes are kept; a C string
  // would end at the first of them.
  std::string head{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8), static_cast<char>(n)};
  return head + body;
}

// Announces a body without sending one, for the lengths that must be refused from these four bytes
// alone.
std::string length_only(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// An error reply carries the transaction as null and is framed like any other answer.
std::string error_reply(const std::string& code) {
  return frame(R"({"protocol":2,"transaction":null,"error":")" + code + R"("})");
}

TEST_F(ControlRequest, PeerIdentity) {
  const std::string required = "UPDATER_SERVICE_REQUIRED";
  // The base for the rest: process, user and executable all match. Each refusal below changes one
  // thing, so it can have no other cause.
  EXPECT_EQ(code_of(check_peer_identity(::getpid(), ::getuid(), config_, system_.systemctl)), "ok");
  // Another process, another user, another executable.
  EXPECT_EQ(code_of(check_peer_identity(::getppid(), ::getuid(), config_, system_.systemctl)),
            required);
  // The pid is still right here, so the user is checked in its own right and not just through the
  // process.
  EXPECT_EQ(code_of(check_peer_identity(::getpid(), ::getuid() + 1, config_, system_.systemctl)),
            required);
  Config other = config_;
  // This is a real program, but not the one this process runs.
  other.server_executable = "/bin/sh";
  EXPECT_EQ(code_of(check_peer_identity(::getpid(), ::getuid(), other, system_.systemctl)),
            required);
  // The group is not looked at.
  other = config_;
  other.server_gid += 1;
  EXPECT_EQ(code_of(check_peer_identity(::getpid(), ::getuid(), other, system_.systemctl)), "ok");
  // A stopped server (MainPID 0), or no service manager to ask.
  name_main_pid(0);
  EXPECT_EQ(code_of(check_peer_identity(::getpid(), ::getuid(), config_, system_.systemctl)),
            required);
  // There is no program at this path. Not being able to ask counts as a refusal, with the same
  // code as a wrong peer.
  EXPECT_EQ(code_of(check_peer_identity(::getpid(), ::getuid(), config_, tools_ / "none")),
            required);
}

TEST_F(ControlRequest, FrameTable) {
  // With an active transaction a status reply differs from an empty one, so the frames that pass
  // are told apart from a default answer.
  actions_.active = transaction_in("ready");
  const std::string status = R"({"protocol":2,"request":{"command":"status"}})";
  const std::string with_transaction =
      frame(R"({"protocol":2,"transaction":)" + serialize_transaction(*actions_.active) +
            R"(,"error":null})");
  // Padding after the document is white space, so a body of exactly the limit reads.
  const std::string full = status + std::string(kMessageLimit - status.size(), ' ');
  struct Case {
    std::string name, bytes;
    // True where the client ends its sending side, so that the handler meets the end of the input
    // inside a frame.
    bool close;
    std::string reply;
  };
  // For length 32769 nothing follows and the connection stays open, so a handler that waited for
  // the body would hang the test. The 20 bytes in "closed inside the body" are the 4 of the length
  // and 16 of the document. Both neighbours of protocol 2 are refused.
  const std::vector<Case> cases = {
      {"status", frame(status), false, with_transaction},
      {"a body of 32768 bytes", frame(full), false, with_transaction},
      {"length 32769, body unsent", length_only(kMessageLimit + 1), false,
       error_reply("UPDATER_MESSAGE_TOO_LARGE")},
      {"length 0", length_only(0), false, error_reply("UPDATER_MESSAGE_TOO_LARGE")},
      {"closed inside the length", std::string("\0\0", 2), true,
       error_reply("UPDATER_CONNECTION_FAILED")},
      {"closed inside the body", frame(status).substr(0, 20), true,
       error_reply("UPDATER_CONNECTION_FAILED")},
      {"protocol 1", frame(R"({"protocol":1,"request":{"command":"status"}})"), false,
       error_reply("UPDATER_PROTOCOL_INVALID")},
      {"protocol 3", frame(R"({"protocol":3,"request":{"command":"status"}})"), false,
       error_reply("UPDATER_PROTOCOL_INVALID")},
      {"not JSON", frame("status"), false, error_reply("UPDATER_PROTOCOL_INVALID")},
      {"two documents", frame(status + status), false, error_reply("UPDATER_PROTOCOL_INVALID")},
      {"a byte order mark", frame("\xEF\xBB\xBF" + status), false,
       error_reply("UPDATER_PROTOCOL_INVALID")},
      {"reconcile", frame(R"({"protocol":2,"request":{"command":"reconcile_network"}})"), false,
       frame(R"({"protocol":2,"transaction":null,"error":null})")},
  };
  for (const Case& c : cases) {
    // Each case has its own pair of sockets, but the handler is the same throughout, so an earlier
    // bad frame must not affect a later one.
    const Exchange result = exchange(c.bytes, c.close);
    EXPECT_EQ(result.reply, c.reply) << c.name;
  }
}

TEST_F(ControlRequest, RefusedPeerIsAnsweredUnread) {
  const std::string request = frame(R"({"protocol":2,"request":{"command":"status"}})");
  // The parent is a living process but not the peer, so the request is well formed and only the
  // identity is wrong.
  name_main_pid(::getppid());
  const Exchange result = exchange(request);
  EXPECT_EQ(result.reply, error_reply("UPDATER_SERVICE_REQUIRED"));
  // The count includes the four length bytes: not even these were taken before the peer was
  // refused.
  EXPECT_EQ(result.unread, request.size());
  EXPECT_TRUE(actions_.calls.empty());
}

TEST_F(ControlRequest, StageChecksInOrder) {
  // The version the requests are compared with comes from this script, not from the journal.
  const Config installed = with_installed("1.0.4");
  const auto stage = [&](std::string version, std::string channel, std::uint64_t timeout) {
    return code_of(run(Stage{std::move(version), std::move(channel), timeout}, &installed));
  };
  // The timeout of 5000 is wrong too, here and in the next line. The codes show that the version
  // is checked before the channel, and the channel before the timeout.
  EXPECT_EQ(stage("1.0", "stable", 5000), "UPDATE_VERSION_INVALID");
  EXPECT_EQ(stage("1.0.5", "beta", 5000), "UPDATE_CHANNEL_INVALID");
  // 29 and 601 lie just outside the range. The next two requests use 30 and 600 and get past this
  // check, to be refused for their version.
  EXPECT_EQ(stage("1.0.5", "stable", 29), "UPDATE_TIMEOUT_INVALID");
  EXPECT_EQ(stage("1.0.5", "stable", 601), "UPDATE_TIMEOUT_INVALID");
  // Staging the installed version again is refused with the same code as an older one.
  EXPECT_EQ(stage("1.0.4", "stable", 30), "UPDATE_DOWNGRADE_REFUSED");
  EXPECT_EQ(stage("1.0.3", "stable", 600), "UPDATE_DOWNGRADE_REFUSED");
  // All the refusals so far came before the journal was locked or read.
  EXPECT_TRUE(actions_.calls.empty());
  // An installed program that gives no version, or is not there.
  const Config broken = with_installed("not-a-version");
  // Text that is no version, printed by the installed program, gives the same code as a bad
  // version in the request.
  EXPECT_EQ(code_of(run(Stage{"1.0.5", "stable", 60}, &broken)), "UPDATE_VERSION_INVALID");
  Config missing = config_;
  missing.server_executable = (tools_ / "none").string();
  EXPECT_EQ(code_of(run(Stage{"1.0.5", "stable", 60}, &missing)),
            "UPDATE_INSTALLED_VERSION_UNAVAILABLE");
  // The journal held elsewhere, then a transaction in each kind of phase.
  actions_.lock_error = "UPDATE_IN_PROGRESS";
  EXPECT_EQ(stage("1.0.5", "stable", 600), "UPDATE_IN_PROGRESS");
  // The lock is the first journal call, and without it nothing is read. The list also shows that
  // the two failed version queries above did not get as far as the journal.
  EXPECT_EQ(actions_.calls, std::vector<std::string>{"lock"});
  actions_.lock_error.clear();
  for (const std::string phase :
       {"ready", "downloading", "applying", "recovery_required", "reboot_required"}) {
    // In these phases the old transaction is still open, and a new stage must not replace it.
    actions_.active = transaction_in(phase);
    EXPECT_EQ(stage("1.0.5", "stable", 600), "UPDATE_IN_PROGRESS") << phase;
  }
  actions_.write_error = "UPDATE_JOURNAL_FAILED";
  // A finished phase lets the request go on to the write, which is the step meant to fail here.
  actions_.active = transaction_in("completed");
  EXPECT_EQ(stage("1.0.5", "development", 30), "UPDATE_JOURNAL_FAILED");
  // No staging may start for a transaction that was not written. run() polls after the answer, so
  // a task started anyway would have noted its id by now.
  EXPECT_TRUE(actions_.staged.empty());
}

TEST_F(ControlRequest, StageWritesAndStartsStagingAbortingTheLastOne) {
  const Config installed = with_installed("1.0.4");
  // These are the phases that let a new stage take the place of the old transaction.
  for (const std::string phase : {"completed", "failed", "cancelled", "recovered"}) {
    actions_.active = transaction_in(phase);
    const auto answer = run(Stage{"1.0.5-rc.1", "development", 45}, &installed);
    ASSERT_TRUE(answer.has_value()) << phase << " " << answer.error().code;
    // The first star opens the result, the second the optional transaction in it. The reference is
    // good until `answer` goes at the end of the round.
    const Transaction& made = **answer;
    EXPECT_TRUE(base::is_uuid_text(made.id));
    EXPECT_EQ(made.id.size(), 36u);
    // Comes from the installed program's output, while the version in the next line is the one
    // asked for.
    EXPECT_EQ(made.previous_version, "1.0.4");
    EXPECT_EQ(made.version, "1.0.5-rc.1");
    EXPECT_EQ(made.channel, "development");
    EXPECT_EQ(made.phase, "downloading");
    EXPECT_EQ(made.bytes, 0u);
    EXPECT_EQ(made.total, 0u);
    EXPECT_EQ(made.health_timeout_seconds, 45u);
    EXPECT_GT(made.created_at, 0u);
    EXPECT_EQ(made.worker_pid, std::nullopt);
    // The answer and the written record are the same transaction, with the same id and creation
    // time.
    EXPECT_EQ(actions_.active, made);
    EXPECT_EQ(actions_.staged.back(), made.id);
  }
  // Each stage aborted the task before it; the last one still runs.
  EXPECT_EQ(actions_.staged.size(), 4u);
  // All ids but the last are expected, in the order they were staged. The last task is missing
  // because it still waits on its timer.
  EXPECT_EQ(actions_.aborted,
            std::vector<std::string>(actions_.staged.begin(), actions_.staged.end() - 1));
  // The third entry belongs to the first round and shows that its write was made under the lock.
  EXPECT_EQ(actions_.calls.at(2), "write held");
  // The hold must end with the command, although the staging task goes on after it.
  EXPECT_FALSE(actions_.held);
}

TEST_F(ControlRequest, CancelAbortsStagingOnlyWhenItCancelled) {
  const Config installed = with_installed("1.0.4");
  // Leaves a staging task waiting, which is what the cancels below act on or leave alone.
  ASSERT_TRUE(run(Stage{"1.0.5", "stable", 60}, &installed).has_value());
  const std::string id = actions_.staged.at(0);
  actions_.transition_error = "UPDATE_TRANSACTION_UNKNOWN";
  EXPECT_EQ(code_of(run(Cancel{"other"})), "UPDATE_TRANSACTION_UNKNOWN");
  // A cancel that the journal refused must not stop the download of the transaction that is really
  // active.
  EXPECT_TRUE(actions_.aborted.empty());
  actions_.transition_error.clear();
  const auto cancelled = run(Cancel{id});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ((*cancelled)->phase, "cancelled");
  // The abort is noted when the cancelled task runs again, which the poll at the end of run() sees
  // to.
  EXPECT_EQ(actions_.aborted, std::vector<std::string>{id});
}

TEST_F(ControlRequest, ApplyStartsTheWorkerOrFailsTheTransaction) {
  const std::string id = "0f8e2b7c-4b1a-4c2e-9d3f-5a6b7c8d9e0f";
  const auto applied = run(Apply{id});
  ASSERT_TRUE(applied.has_value()) << applied.error().code;
  EXPECT_EQ((*applied)->phase, "applying");
  // The answer is the transaction from begin_apply, and the failure to record the pid does not
  // turn it into an error.
  EXPECT_EQ((*applied)->worker_pid, std::nullopt);
  EXPECT_EQ(actions_.calls,
            (std::vector<std::string>{"begin_apply " + id, "record_worker_pid " + id + " 0"}));
  // Searched for and not compared whole, so other lines in the log do not matter.
  EXPECT_NE(read_file(tools_ / "systemctl.log")
                .find("start --no-block korvel-ai-update-worker@" + id + ".service"),
            std::string::npos);

  // The failure file stays for the rest of the test, so the later applies meet it as well.
  actions_.calls.clear();
  write_file(tools_ / "systemctl.fail", "start korvel-ai-update-worker@" + id + ".service\n");
  EXPECT_EQ(code_of(run(Apply{id})), "UPDATE_WORKER_UNAVAILABLE");
  // The transaction is already applying when the start fails, so it has to be marked as failed
  // with the code that is also the answer.
  EXPECT_EQ(actions_.calls,
            (std::vector<std::string>{"begin_apply " + id,
                                      "failed " + id + " UPDATE_WORKER_UNAVAILABLE"}));
  actions_.mark_error = "UPDATE_JOURNAL_FAILED";
  // When the marking fails as well, its code is answered in place of the worker's.
  EXPECT_EQ(code_of(run(Apply{id})), "UPDATE_JOURNAL_FAILED");
  actions_.transition_error = "UPDATE_NOT_READY";
  // The worker and the marking are both still set to fail, yet the code is that of begin_apply, so
  // a refused transition ends the command there.
  EXPECT_EQ(code_of(run(Apply{id})), "UPDATE_NOT_READY");
}

TEST_F(ControlRequest, ProbeStatusAndReconcile) {
  // The folder named here is not the configured data directory, and the journal is not asked about
  // it.
  EXPECT_EQ(code_of(run(Probe{(tools_ / "elsewhere").string()})),
            "UPDATE_DATA_DIRECTORY_UNSUPPORTED");
  EXPECT_TRUE(actions_.calls.empty());
  fs::create_directory_symlink(config_.data_directory, tools_ / "link");
  // Neither path is spelled like the configured one: a slash at the end, and a link to the folder.
  // Both pass, so the folders are compared and not the text.
  for (const fs::path& same : {fs::path(config_.data_directory + "/"), tools_ / "link"}) {
    const auto probed = run(Probe{same.string()});
    ASSERT_TRUE(probed.has_value()) << same;
    // A successful probe carries no transaction.
    EXPECT_EQ(*probed, std::nullopt);
  }
  actions_.active = transaction_in("failed");
  // Status gives the stored transaction as it is; one that failed is still a successful answer.
  EXPECT_EQ(run(Status{}).value(), actions_.active);
  actions_.read_error = "UPDATE_JOURNAL_INVALID";
  EXPECT_EQ(code_of(run(Status{})), "UPDATE_JOURNAL_INVALID");
  // read_error is still set, so this answer does not depend on the journal being readable.
  EXPECT_EQ(run(ReconcileNetwork{}).value(), std::nullopt);
  actions_.reconcile_error = "UPDATE_FIREWALL_BUSY";
  EXPECT_EQ(code_of(run(ReconcileNetwork{})), "UPDATE_FIREWALL_BUSY");
}

// The broker's own actions over a journal: what a state directory without a transaction
// answers, and the reconcile that has no firewall state to work on yet.
TEST(JournalCommands, AnswerFromTheJournal) {
  // The folder is empty: no journal, no state, and the systemctl path below leads nowhere.
  TempFolder state;
  JournalActions actions{Journal(state.path())};
  asio::io_context io;
  ControlHandler handler(actions, ControlSystem{state / "no-systemctl", state.path()});
  const auto answer = [&](const Command& command) {
    auto done = asio::co_spawn(io, handler.run_command(command, Config{}), asio::use_future);
    // Plain run() is enough, as none of these commands leaves a staging task behind. The restart
    // after it prepares the context for the next command.
    io.run();
    io.restart();
    return done.get();
  };
  EXPECT_EQ(code_of(answer(ReconcileNetwork{})), "UPDATER_NOT_INSTALLED");
  // No transaction is a normal state and a successful answer, while the cancel and apply below
  // name an id and so get an error.
  EXPECT_EQ(answer(Status{}).value(), std::nullopt);
  EXPECT_EQ(code_of(answer(Cancel{"x"})), "UPDATE_TRANSACTION_UNKNOWN");
  EXPECT_EQ(code_of(answer(Apply{"x"})), "UPDATE_TRANSACTION_UNKNOWN");
}

}  // namespace
}  // namespace korvel::updater
