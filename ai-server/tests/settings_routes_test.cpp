// The settings routes through the real router over a temporary data directory: reading,
// replacing under the revision, the default-model and TLS checks, a failed file write, the
// order of body, scope and validation, and the wait for the network configuration lock held
// by another process, with time moved by hand.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "korvel/core/validation.hpp"
#include "korvel/server/core_state/settings_file.hpp"
#include "korvel/server/http/front.hpp"
#include "korvel/server/network/configuration_lock.hpp"
#include "korvel/server/network/exposure.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/server/tls/record_files.hpp"
#include "korvel/server/tls/validation.hpp"
#include "korvel/testing/files.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::admin {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace fs = std::filesystem;
using base::http::Request;
using base::http::Response;
using base::json::JsonValue;
using namespace std::chrono_literals;

// Holds the configuration lock in a child process until released: the lock really belongs
// to another process, as when the firewall command runs.
class LockHolder {
 public:
  // Two pipes steer the child: it writes one byte to `ready` once it has the lock, and it lives
  // until the write end of `release` closes. The constructor waits for that byte, so the lock is
  // held as soon as the object exists.
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    // After the fork the child keeps to plain system calls and leaves through `_exit`, so it runs
    // no destructors and no test teardown that belong to the parent.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The child opens the file itself. An flock lock belongs to the open file, and a descriptor
      // inherited over the fork would share that lock with the parent. There is no O_CREAT, so the
      // lock file must exist before a holder is made.
      const int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 'x';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      // `read` gives 0 once no write end of the pipe is open. The child closed its own copy of
      // `release[1]` above; with that copy open it would never see the end and would keep the lock
      // for good.
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent keeps just the write end; closing it is the signal to let go. If the test process
    // dies, the kernel closes it too and the child ends.
    release_ = release[1];
    char byte = 0;
    // A child that fails to open or lock the file exits without writing. The parent has closed its
    // own write end of `ready`, so this read then returns 0 instead of blocking.
    const bool held = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!held) std::abort();
  }
  ~LockHolder() { release(); }

  // Ends the child; its lock is gone once this returns.
  void release() {
    // A second call does nothing: `pid_` is -1 after the first, so the destructor may follow an
    // explicit `release()` without closing the descriptor or waiting twice.
    if (pid_ <= 0) return;
    ::close(release_);
    // Closing the pipe just asks the child to end. Waiting for its exit is what makes the promise
    // above hold, since the kernel drops the lock when the child's descriptors close.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// A port nothing listens on at the moment (the kernel's choice for port 0 on loopback).
std::uint16_t free_port() {
  // The probe closes on return, which leaves the port free for the server's own attempt to bind
  // it.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Keeps the handler and the request alive in the frame while the handler runs.
asio::awaitable<Response> serve(base::http::Handler handler, std::shared_ptr<Request> request) {
  co_return co_await handler(*request);
}

// The defaults make `call({})` a plain GET of the settings.
struct Call {
  beast_http::verb method = beast_http::verb::get;
  std::string body;
};

// Drives the routes from the test's own thread: a call makes progress while `settle` or `tick`
// runs `io`, and time passes in it when `tick` moves `clock`. The settings in memory, the files
// under `dir` and the router all belong to one fixture, so each test starts from the same record.
class SettingsRoutes : public ::testing::Test {
 protected:
  SettingsRoutes() {
    core_state::CoreState records;
    records.settings = core::default_settings();
    // A revision in the middle of the range lets tests offer a lower and a higher one. This record
    // exists in memory alone: `settings.json` appears with the first successful save.
    records.settings.revision = 7;
    catalog::Offer model;
    model.id = "tiny-model";
    model.kind = catalog::OfferKind::model;
    catalog::Offer engine;
    engine.id = "cpu-engine";
    engine.kind = catalog::OfferKind::engine;
    records.installed = {model, engine};
    catalog::Catalog listed;
    catalog::Offer only_listed;
    only_listed.id = "listed-model";
    only_listed.kind = catalog::OfferKind::model;
    listed.offers = {only_listed};
    records.catalog = listed;
    // The state gets the manual clock, so a wait inside a route lasts until a test advances it.
    // The router is built from this state and therefore comes second.
    state.emplace(fixtures::make_state(dir.path(), std::move(records), clock));
    app = startup::build_router(*state);
  }

  // Queues the call and returns at once. Nothing of the handler has run yet, so a test can note
  // the time or change files before the first `settle` or `tick`.
  std::future<Response> start(const Call& c) {
    Request::Header header;
    header.method(c.method);
    header.target("/api/v1/settings");
    header.version(11);
    header.insert("host", "localhost");
    if (c.method == beast_http::verb::put) header.insert("content-type", "application/json");
    auto request = std::make_shared<Request>(std::move(header), asio::ip::make_address("127.0.0.1"),
                                             secure, c.body);
    return asio::co_spawn(io, serve(app, request), asio::use_future);
  }

  // Runs the context until `future` is ready or a few real seconds passed, without moving the
  // clock: records are written on the blocking pool, whose answers come back through it. The
  // call changes only in a handler of the context, so each one that runs is a moment to look.
  template <class T>
  void settle(std::future<T>& future) {
    // The limit is in real time because the manual clock stands still here; it turns a call that
    // never answers into a failure instead of a hang.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    io.poll();
    while (future.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      // Runs one handler, or blocks until one arrives, and then looks at the future again. Running
      // without that check would wait on after the answer is there.
      io.run_one_until(give_up);
    }
  }

  // Moves the clock by `step` and lets the call run until it answers or sleeps again.
  // A zero step lets a call just started run until it first sleeps.
  template <class T>
  void tick(std::future<T>& future, std::chrono::steady_clock::duration step = 50ms) {
    // The clock moves before the handlers run, so a sleeper whose time has come resumes within
    // this same tick. The loop below then stops at the answer or at the next sleep, whichever
    // comes first.
    clock.advance(step);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    io.poll();
    while (future.wait_for(0s) != std::future_status::ready && clock.sleepers() == 0 &&
           std::chrono::steady_clock::now() < give_up) {
      io.run_one_until(give_up);
    }
  }

  // Runs the call without moving the clock: it must answer without waiting on it.
  Response call(const Call& c) {
    auto future = start(c);
    settle(future);
    // Nothing else runs `io`, so `get()` on an unready future would block forever. The failure is
    // recorded first, then the process stops, because a function that returns a value cannot use a
    // fatal assertion.
    if (future.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "the call waits";
      std::abort();
    }
    return future.get();
  }

  // Puts status and error code in one text, such as "409 REVISION_CONFLICT", so that a table row
  // needs one expected string. A body without an `error` member gives the status alone, such as
  // "200".
  static std::string outcome_of(const Response& response) {
    std::string text = std::to_string(static_cast<unsigned>(response.status));
    auto parsed = base::json::read_json_bytes<JsonValue>(response.body);
    if (parsed && parsed->is_object() && parsed->contains("error")) {
      text += " " + (*parsed)["error"]["code"].get<std::string>();
    }
    return text;
  }
  std::string outcome(const Call& c) { return outcome_of(call(c)); }

  // Reads through the GET route, so the result carries the stored revision and can be changed in
  // one field and sent back. After a successful save it must be read again, or the next PUT
  // conflicts.
  JsonValue current() {
    Response response = call({});
    EXPECT_EQ(response.status, beast_http::status::ok);
    return base::json::read_json_bytes<JsonValue>(response.body).value();
  }

  static Call put(const JsonValue& body) {
    return {.method = beast_http::verb::put, .body = body.dump()};
  }

  // Returns a copy; the temporary guard is gone at the end of the statement, so no test holds the
  // records while a route needs them.
  core::Settings stored_in_memory() { return state.value()->records.lock()->settings; }
  std::string settings_file() { return testing::read_file(dir / "settings.json"); }

  // Writes the state to disk after the router was built. The saves read it from there, so a test
  // can change TLS between two calls.
  void write_tls(bool enabled, const tls::TlsConfig& config) {
    tls::TlsState tls_state;
    tls_state.enabled = enabled;
    tls_state.config = config;
    ASSERT_TRUE(tls::write_tls_state(dir.path(), tls_state));
  }

  // The file stays empty, since its existence and the flock on it are what count. Without the file
  // a save finds nothing to lock and goes straight on.
  void make_lock_file() {
    fs::create_directories(dir / "firewall-plans");
    testing::write_file(dir / network::configuration_lock_file, "");
  }

  // Members are destroyed in reverse order: the router first, then the state, the context and the
  // clock, and the folder with its files last.
  testing::TempFolder dir;
  base::ManualClock clock;
  asio::io_context io;
  // Keeps the context from stopping when it has no handler for a moment, for example while a write
  // is on the blocking pool. A stopped context would run nothing more until restarted.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::optional<state::AppState> state;
  base::http::Handler app;
  bool secure = false;  // over HTTPS, which an enabled TLS requires
};

TEST_F(SettingsRoutes, GetAnswersTheRecordInItsOrder) {
  Response response = call({});
  EXPECT_EQ(response.status, beast_http::status::ok);
  EXPECT_EQ(response.headers[beast_http::field::content_type], "application/json");
  // Compares the text and not parsed values, so the order of the keys counts.
  EXPECT_EQ(response.body, core::settings_to_value(stored_in_memory()).dump());
}

TEST_F(SettingsRoutes, SaveRaisesTheRevisionOnceAndRefusesTheSameRevisionAgain) {
  JsonValue body = current();
  body["name"] = "Renamed";
  Response saved = call(put(body));
  ASSERT_EQ(saved.status, beast_http::status::ok) << saved.body;
  JsonValue answer = base::json::read_json_bytes<JsonValue>(saved.body).value();
  // The size and the first key together fix the shape of the answer: `settings`, then
  // `listener_change`, and nothing else.
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer.begin().key(), "settings");
  EXPECT_EQ(answer["listener_change"], "applied_after_response");
  EXPECT_EQ(answer["settings"]["revision"], 8);
  EXPECT_EQ(answer["settings"]["name"], "Renamed");
  // The answer, a fresh GET, the record in memory and the file on disk must all agree after one
  // save.
  EXPECT_EQ(answer["settings"], current());
  auto on_disk = core::parse_settings_json(settings_file());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, stored_in_memory());

  // The same body again carries the old revision; nothing changes.
  const std::string file_before = settings_file();
  // The body still says 7 while the stored revision is now 8.
  EXPECT_EQ(outcome(put(body)), "409 REVISION_CONFLICT");
  EXPECT_EQ(settings_file(), file_before);
  EXPECT_EQ(stored_in_memory().revision, 8u);
}

TEST_F(SettingsRoutes, UnchangedRecordStillAnswersTheListenerNote) {
  Response saved = call(put(current()));
  ASSERT_EQ(saved.status, beast_http::status::ok);
  EXPECT_EQ(base::json::read_json_bytes<JsonValue>(saved.body).value()["listener_change"],
            "applied_after_response");
}

TEST_F(SettingsRoutes, RevisionOtherThanTheStoredOneConflicts) {
  // The check is for equality, not for age: 6 is behind, 8 is the number the next save would get,
  // and both conflict just as 0 does.
  for (const std::uint64_t revision : {6u, 8u, 0u}) {
    JsonValue body = current();
    body["revision"] = revision;
    EXPECT_EQ(outcome(put(body)), "409 REVISION_CONFLICT") << revision;
  }
  EXPECT_EQ(stored_in_memory().revision, 7u);
  // None of the refused saves created the file.
  EXPECT_EQ(settings_file(), "(no file)");
}

TEST_F(SettingsRoutes, DefaultModelMustBeAnInstalledModel) {
  const struct {
    JsonValue model;
    std::string expected;
  } cases[] = {
      {"tiny-model", "200"},
      {"listed-model", "400 MODEL_NOT_INSTALLED"},  // in the catalog only
      {"cpu-engine", "400 MODEL_NOT_INSTALLED"},    // an installed engine
      {"Tiny-model", "400 MODEL_NOT_INSTALLED"},    // compared byte for byte
      {nullptr, "200"},
  };
  // Each row reads the record anew because a success raises the revision: "tiny-model" takes it
  // from 7 to 8, the three refusals leave it there, and null takes it to 9. A body built once
  // would conflict from the second row on.
  for (const auto& c : cases) {
    JsonValue body = current();
    body["default_model"] = c.model;
    EXPECT_EQ(outcome(put(body)), c.expected) << c.model.dump();
  }
  // The last row replaced the stored "tiny-model" with null, so null really clears the choice.
  EXPECT_EQ(stored_in_memory().default_model, std::nullopt);
}

TEST_F(SettingsRoutes, BodyIsReadBeforeTheScopeAndValidationBeforeTheLock) {
  JsonValue unknown = current();
  unknown["surprise"] = true;
  JsonValue missing = current();
  missing.erase("port");
  const struct {
    std::string body;
    std::string expected;
  } anonymous[] = {
      {"{not json", "400 INVALID_REQUEST"},
      {unknown.dump(), "422 INVALID_REQUEST"},
      {missing.dump(), "422 INVALID_REQUEST"},
      {current().dump(), "401 ACCESS_DENIED"},
  };
  {
    // The password is set after the bodies are built, because from here on `current()` would be
    // refused as well. The inner block ends the guard before the calls below need the same
    // records.
    auto records = state.value()->records.lock();
    records->security.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  }
  // Text that is not JSON gives 400, and JSON with an unknown or a missing field gives 422, even
  // to a caller without access. The complete body alone gets as far as the 401.
  for (const auto& c : anonymous) {
    EXPECT_EQ(outcome({.method = beast_http::verb::put, .body = c.body}), c.expected) << c.body;
  }
  EXPECT_EQ(outcome({}), "401 ACCESS_DENIED");
}

TEST_F(SettingsRoutes, InvalidRecordIsRefusedAtOnceWhileTheLockIsHeld) {
  make_lock_file();
  // `outcome` never moves the clock and aborts on a call that waits. Getting an answer at all
  // while the child holds the lock shows that validation comes first.
  LockHolder holder(dir / network::configuration_lock_file);
  JsonValue body = current();
  body["port"] = 0;
  EXPECT_EQ(outcome(put(body)), "400 INVALID_SETTINGS");
  body = current();
  // One above the queue size: a single client may not be allowed more places than the whole queue
  // has.
  body["max_per_client"] = body["max_queue"].get<std::uint64_t>() + 1;
  EXPECT_EQ(outcome(put(body)), "400 INVALID_SETTINGS");
}

TEST_F(SettingsRoutes, MemoryLimitBelow32MiBCannotBeSetButAStoredOneStillLoads) {
  // 32 MiB is 33554432 bytes, so the second row is one byte short and the third is exactly at the
  // limit. The first is 1 MiB, which the record itself still permits.
  const struct {
    std::uint64_t memory;
    std::string expected;
  } cases[] = {
      {1048576, "400 INVALID_SETTINGS"},
      {33554431, "400 INVALID_SETTINGS"},
      {33554432, "200"},
  };
  for (const auto& c : cases) {
    JsonValue body = current();
    body["max_memory_bytes"] = c.memory;
    EXPECT_EQ(outcome(put(body)), c.expected) << c.memory;
  }
  EXPECT_EQ(stored_in_memory().max_memory_bytes, 33554432u);

  // A file written with the smallest value the record allows is still read at start.
  core::Settings small = core::default_settings();
  small.max_memory_bytes = 1048576;
  // Writes the file directly, past the route and its stricter limit.
  ASSERT_TRUE(core_state::write_settings(dir.path(), small));
  const auto loaded = core_state::load_settings_or_default(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().code;
  EXPECT_EQ(loaded->max_memory_bytes, 1048576u);
}

TEST_F(SettingsRoutes, OptionalFieldsTakeTheirDefaults) {
  // These four may be left out, unlike `port`, whose absence gives 422.
  JsonValue body = current();
  body.erase("update_prereleases");
  body.erase("diagnostic_logs");
  body.erase("update_drain_timeout_seconds");
  body.erase("update_health_timeout_seconds");
  Response saved = call(put(body));
  ASSERT_EQ(saved.status, beast_http::status::ok) << saved.body;
  EXPECT_EQ(stored_in_memory().update_drain_timeout_seconds, 900u);
  EXPECT_EQ(stored_in_memory().diagnostic_logs, false);
}

TEST_F(SettingsRoutes, FailedWriteKeepsTheOldRecord) {
  // A folder where the file belongs: the rename of the new file onto it fails.
  fs::create_directories(dir / "settings.json" / "inside");
  const JsonValue before = current();
  JsonValue body = before;
  body["name"] = "Never saved";
  // Memory takes the new record after the file is written. A failed write thus leaves the name and
  // the revision as they were, and the same body could be sent again.
  EXPECT_EQ(outcome(put(body)), "500 STORAGE_UNAVAILABLE");
  EXPECT_EQ(current(), before);
}

TEST_F(SettingsRoutes, PortThatCannotBeBoundIsRefusedBeforeItIsStored) {
  asio::io_context io_of_holder;
  // A listening socket of this same process is enough to make the server's trial bind fail.
  asio::ip::tcp::acceptor holder(io_of_holder, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t taken = holder.local_endpoint().port();
  const std::string file_before = settings_file();
  struct Case {
    std::string name;
    std::string access;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"held by another socket", "local", taken, "409 PORT_UNAVAILABLE"},
      // The wildcard address cannot be had while another socket listens on loopback.
      {"held, network access", "network", taken, "409 PORT_UNAVAILABLE"},
      {"revision checked first", "local", taken, "409 REVISION_CONFLICT"},
  };
  for (const Case& c : cases) {
    JsonValue body = current();
    body["access"] = c.access;
    body["port"] = c.port;
    // With 6 instead of 7 the answer is the conflict although the port is taken too, so the
    // revision is compared before the port is tried.
    if (c.expected.ends_with("REVISION_CONFLICT")) body["revision"] = 6;
    EXPECT_EQ(outcome(put(body)), c.expected) << c.name;
    EXPECT_EQ(stored_in_memory().revision, 7u) << c.name;
    EXPECT_EQ(settings_file(), file_before) << c.name;
  }
  // Root may bind port 80, so the case would prove nothing there.
  if (::geteuid() != 0) {
    JsonValue body = current();
    body["port"] = 80;  // a privileged port for an unprivileged server
    EXPECT_EQ(outcome(put(body)), "409 PORT_UNAVAILABLE");
  }
  // The same port with another access is not tried: our own listeners hold it.
  JsonValue body = current();
  body["access"] = "network";
  EXPECT_EQ(outcome(put(body)), "200");
}

TEST_F(SettingsRoutes, SaveLogsWhenDiagnosticsAreOnAndWakesTheJobRunner) {
  JsonValue body = current();
  body["diagnostic_logs"] = true;
  ASSERT_EQ(outcome(put(body)), "200");
  const std::string log = testing::read_file(dir / "diagnostics" / "server.jsonl");
  // Matches the raw text of the line, including the order of its fields and the nulls.
  EXPECT_NE(log.find(R"("event":"settings_saved","model":null,"engine":null,"code":null)"),
            std::string::npos)
      << log;

  // The save left a wake-up pending: a waiter returns without another notify.
  auto wait = [this]() -> asio::awaitable<void> { co_await state.value()->jobs.runner_signal().wait(); };
  // `wait` is a named closure because the coroutine reads the captured `this` through it and must
  // not outlive it.
  auto woken = asio::co_spawn(io, wait(), asio::use_future);
  // `poll` does not block: without a pending wake-up the future stays unready and the test fails
  // instead of hanging.
  io.poll();
  EXPECT_EQ(woken.wait_for(0s), std::future_status::ready);

  // With diagnostics off, nothing is added.
  body = current();
  body["diagnostic_logs"] = false;
  ASSERT_EQ(outcome(put(body)), "200");
  // The save that turns diagnostics off is itself not logged, while the one that turned them on
  // was. The new record decides, not the one it replaces.
  EXPECT_EQ(testing::read_file(dir / "diagnostics" / "server.jsonl"), log);
}

TEST_F(SettingsRoutes, ExposureIsCheckedAgainstTheStoredTls) {
  tls::TlsConfig proxy;
  proxy.mode = tls::TlsMode::reverse_proxy;
  proxy.domain = "ai.example.org";
  tls::TlsConfig http01;
  http01.mode = tls::TlsMode::letsencrypt;
  http01.domain = "ai.example.org";
  http01.challenge_method = "http-01";
  http01.terms_accepted = true;
  http01.email = "admin@example.org";
  tls::TlsConfig external;
  external.mode = tls::TlsMode::external;
  external.domain = "ai.example.org";
  // The stored HTTP port: a clash with it needs no other port, which would have to be free.
  external.https_port = 32180;
  external.certificate_file = "/etc/korvel/cert.pem";
  external.key_file = "/etc/korvel/key.pem";

  // The reverse proxy rule holds even with TLS off, as the first row shows. The http-01 and HTTPS
  // port rules apply just while TLS is enabled.
  const struct {
    bool enabled;
    tls::TlsConfig config;
    std::string access;
    std::uint16_t port;
    std::string expected;
  } cases[] = {
      {false, proxy, "network", 32180, "400 REVERSE_PROXY_REQUIRES_LOCAL"},
      {true, proxy, "network", 32180, "400 REVERSE_PROXY_REQUIRES_LOCAL"},
      {true, proxy, "local", 32180, "200"},
      {true, http01, "local", 32180, "400 HTTP01_REQUIRES_NETWORK"},
      {false, http01, "local", 32180, "200"},  // HTTPS off: no check
      {true, http01, "network", 32180, "200"},
      {true, external, "local", 32180, "400 INVALID_HTTPS_PORT"},
      {false, external, "local", 32180, "200"},
  };
  secure = true;
  for (const auto& c : cases) {
    write_tls(c.enabled, c.config);
    JsonValue body = current();
    body["access"] = c.access;
    // The port is the stored one in each row, so no trial bind can fail and the answers depend on
    // TLS and access alone.
    body["port"] = c.port;
    EXPECT_EQ(outcome(put(body)), c.expected)
        << c.config.mode << " enabled=" << c.enabled << " " << c.access;
  }
}

TEST_F(SettingsRoutes, UnreadableTlsStateIsAnswered) {
  // The guard reads the TLS state too: spoil it while the save waits for the lock.
  make_lock_file();
  // The lock is taken in this process through another open file, which is enough to make the save
  // wait.
  auto holder = network::lock_network_configuration(dir.path());
  ASSERT_TRUE(holder && holder->has_value());
  auto answer = start(put(current()));
  // Lets the save pass the guard, with the TLS state still readable, and stop at its first sleep.
  // Spoiling the file earlier would have the guard answer instead.
  tick(answer, 0s);
  ASSERT_NE(answer.wait_for(0s), std::future_status::ready);
  testing::write_file(dir / "tls" / "state.json", "{not json");
  holder->reset();
  // The 50 ms step wakes the save for another try at the lock; it gets it, and then reads the
  // spoiled state.
  tick(answer);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(outcome_of(answer.get()), "503 STORAGE_CORRUPT");
  EXPECT_EQ(stored_in_memory().revision, 7u);
}

TEST_F(SettingsRoutes, LockFileStatesDecideAtOnce) {
  JsonValue body = current();
  // No lock file: nothing to take.
  body["revision"] = 7;
  ASSERT_EQ(outcome(put(body)), "200");

  make_lock_file();
  body["revision"] = 8;
  // Only the revision differs from the stored record, yet the save counts: the revision goes from
  // 8 to 9.
  ASSERT_EQ(outcome(put(body)), "200");  // a free lock file

  const fs::path lock = dir / network::configuration_lock_file;
  fs::create_hard_link(lock, dir / "second-name");
  // The body still carries 8 while 9 is stored, so this and the following answers also show that
  // the lock file is checked before the revision.
  EXPECT_EQ(outcome(put(body)), "400 FIREWALL_PLAN_UNSAFE");
  fs::remove(dir / "second-name");

  fs::remove(lock);
  // The link leads to an ordinary file, written next; being a link is enough to be refused.
  fs::create_symlink(dir / "elsewhere", lock);
  testing::write_file(dir / "elsewhere", "");
  EXPECT_EQ(outcome(put(body)), "400 FIREWALL_PLAN_UNSAFE");
  fs::remove(lock);

  fs::create_directory(lock);
  EXPECT_EQ(outcome(put(body)), "400 FIREWALL_PLAN_UNSAFE");
  fs::remove(lock);
  // Opening a FIFO for reading normally blocks until a writer comes. There is none here, so the
  // answer must not depend on one.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  EXPECT_EQ(outcome(put(body)), "400 FIREWALL_PLAN_UNSAFE");
  EXPECT_EQ(stored_in_memory().revision, 9u);
}

TEST_F(SettingsRoutes, WaitsForALockReleasedWithinTenSeconds) {
  make_lock_file();
  LockHolder holder(dir / network::configuration_lock_file);
  JsonValue body = current();
  const std::uint16_t port = free_port();
  body["port"] = port;
  auto answer = start(put(body));
  const auto began = clock.monotonic_now();
  tick(answer, 0s);
  // 3 s in steps of 50 ms are 60 further tries, and the save must still be waiting before each
  // one.
  while (clock.monotonic_now() - began < 3s) {
    ASSERT_NE(answer.wait_for(0s), std::future_status::ready) << outcome_of(answer.get());
    tick(answer);
  }
  // Nothing of the new record shows in memory while the save waits.
  EXPECT_EQ(stored_in_memory().port, 32180);
  // Returns after the child has ended, so the very next try finds the lock free.
  holder.release();
  tick(answer);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(outcome_of(answer.get()), "200");
  EXPECT_EQ(stored_in_memory().port, port);

  // The answer gave the lock back.
  auto again = network::lock_network_configuration(dir.path());
  ASSERT_TRUE(again);
  // A value means a lock was really taken; success without a value would mean there was no lock
  // file.
  EXPECT_TRUE(again->has_value());
}

TEST_F(SettingsRoutes, LockHeldPastTenSecondsIsBusy) {
  make_lock_file();
  LockHolder holder(dir / network::configuration_lock_file);
  auto answer = start(put(current()));
  const auto began = clock.monotonic_now();
  tick(answer, 0s);
  // The 12 s bound ends the loop if the save never gives up.
  while (answer.wait_for(0s) != std::future_status::ready && clock.monotonic_now() - began < 12s) {
    tick(answer);
  }
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  // Exact because the clock moves in whole steps: 200 steps of 50 ms are 10 s, and the save
  // answers within the tick that reaches them.
  EXPECT_EQ(clock.monotonic_now() - began, 10s);
  EXPECT_EQ(outcome_of(answer.get()), "409 NETWORK_CONFIGURATION_BUSY");
  EXPECT_EQ(stored_in_memory().revision, 7u);
}

TEST(ConfigurationLock, FirewallFolderThroughALinkIsRefusedByThePathCheck) {
  testing::TempFolder dir;
  fs::create_directories(dir / "real");
  testing::write_file(dir / "real" / "configuration.lock", "");
  fs::create_symlink(dir / "real", dir / "firewall-plans");
  // The lock file behind the link is an ordinary one. The link in the folder's place is what is
  // refused, with another code than an unsuitable lock file gets.
  auto taken = network::lock_network_configuration(dir.path());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "INVALID_COMPONENT_LOCATION");
}

TEST(ConfigurationLock, HeldLockIsBusyForEveryOtherOpenFile) {
  testing::TempFolder dir;
  auto none = network::lock_network_configuration(dir.path());
  ASSERT_TRUE(none);
  // No lock file is a success without a value, which callers must tell apart from a held lock.
  EXPECT_FALSE(none->has_value());

  testing::write_file(dir / network::configuration_lock_file, "");
  auto first = network::lock_network_configuration(dir.path());
  ASSERT_TRUE(first && first->has_value());
  // flock works per open file and not per process, so a second attempt in the same process is
  // refused, and at once: any waiting is up to the caller.
  auto second = network::lock_network_configuration(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (base::Error{"NETWORK_CONFIGURATION_BUSY", 409}));
  first->reset();
  EXPECT_TRUE(network::lock_network_configuration(dir.path()));
}

TEST(TlsValidation, RulesInTheirOrder) {
  // Builds a fresh configuration that passes, so a row's verdict comes from its own change and no
  // row affects the next.
  const auto config = [] {
    tls::TlsConfig c;
    c.mode = tls::TlsMode::letsencrypt;
    c.domain = "ai.example.org";
    c.https_port = 8443;
    c.terms_accepted = true;
    c.email = "admin@example.org";
    // The zone must be the domain itself or a parent of it at a dot: "ai.example.org" lies in
    // "example.org", but "aiexample.org" merely ends with the same letters and is refused. The 60
    // seconds lie between the refused 9 and 901.
    c.dns = tls::DnsConfig{"cloudflare", "example.org", "/etc/korvel/dns.ini", 60};
    return c;
  };
  using Change = std::function<void(tls::TlsConfig&)>;
  const struct {
    const char* name;
    Change change;
    std::string expected;
  } cases[] = {
      {"valid dns-01", [](auto&) {}, ""},
      {"hsts low", [](auto& c) { c.hsts_max_age_seconds = 86399; }, "INVALID_TLS_CONFIGURATION"},
      {"hsts high", [](auto& c) { c.hsts_max_age_seconds = 31536001; },
       "INVALID_TLS_CONFIGURATION"},
      {"hsts bounds", [](auto& c) { c.hsts_max_age_seconds = 31536000; }, ""},
      {"hsts before domain",
       [](auto& c) {
         // Both fields are wrong, so the code that comes back tells which check runs first.
         c.hsts_max_age_seconds = 1;
         c.domain = "BAD";
       },
       "INVALID_TLS_CONFIGURATION"},
      {"upper case", [](auto& c) { c.domain = "Ai.example.org"; }, "INVALID_DOMAIN"},
      {"one label", [](auto& c) { c.domain = "localhost"; }, "INVALID_DOMAIN"},
      {"empty label", [](auto& c) { c.domain = "ai..example.org"; }, "INVALID_DOMAIN"},
      {"hyphen edge", [](auto& c) { c.domain = "-ai.example.org"; }, "INVALID_DOMAIN"},
      {"final dot", [](auto& c) { c.domain = "ai.example.org."; }, "INVALID_DOMAIN"},
      {"ipv4", [](auto& c) { c.domain = "192.168.1.2"; }, "INVALID_DOMAIN"},
      {"label 64", [](auto& c) { c.domain = std::string(64, 'a') + ".org"; }, "INVALID_DOMAIN"},
      {"https equals http", [](auto& c) { c.https_port = 32180; }, "INVALID_HTTPS_PORT"},
      {"https 0", [](auto& c) { c.https_port = 0; }, "INVALID_HTTPS_PORT"},
      {"public 0", [](auto& c) { c.public_https_port = 0; }, "INVALID_HTTPS_PORT"},
      {"public same", [](auto& c) { c.public_https_port = 8443; }, ""},
      {"terms", [](auto& c) { c.terms_accepted = false; }, "INVALID_TLS_CONFIGURATION"},
      {"email line feed", [](auto& c) { c.email = "a@b\n"; }, "INVALID_TLS_CONFIGURATION"},
      {"tls-alpn", [](auto& c) { c.challenge_method = "tls-alpn-01"; },
       "INVALID_ACME_CHALLENGE_METHOD"},
      {"http-01 ignores dns",
       [](auto& c) {
         c.challenge_method = "http-01";
         // The same removal under the default challenge gives DNS_CONFIGURATION_REQUIRED; http-01
         // does not look at these settings.
         c.dns.reset();
       },
       ""},
      {"no dns", [](auto& c) { c.dns.reset(); }, "DNS_CONFIGURATION_REQUIRED"},
      {"propagation 9", [](auto& c) { c.dns->propagation_seconds = 9; },
       "INVALID_DNS_CONFIGURATION"},
      {"propagation 901", [](auto& c) { c.dns->propagation_seconds = 901; },
       "INVALID_DNS_CONFIGURATION"},
      {"zone is domain", [](auto& c) { c.dns->zone = "ai.example.org"; }, ""},
      {"suffix without dot", [](auto& c) { c.domain = "aiexample.org"; },
       "INVALID_DNS_CONFIGURATION"},
      {"provider", [](auto& c) { c.dns->provider = "route53"; }, "INVALID_DNS_CONFIGURATION"},
      {"relative credentials", [](auto& c) { c.dns->credentials_file = "dns.ini"; },
       "INVALID_DNS_CONFIGURATION"},
      {"external without key",
       [](auto& c) {
         c.mode = tls::TlsMode::external;
         c.certificate_file = "/c.pem";
       },
       "INVALID_TLS_CONFIGURATION"},
      {"external",
       [](auto& c) {
         c.mode = tls::TlsMode::external;
         c.certificate_file = "/c.pem";
         c.key_file = "/k.pem";
       },
       ""},
      {"external relative chain",
       [](auto& c) {
         c.mode = tls::TlsMode::external;
         c.certificate_file = "/c.pem";
         c.key_file = "/k.pem";
         // The chain may be absent, as in the row before, but a given one needs an absolute path.
         c.chain_file = "chain.pem";
       },
       "INVALID_TLS_CONFIGURATION"},
      {"reverse proxy", [](auto& c) { c.mode = tls::TlsMode::reverse_proxy; }, ""},
      {"unknown mode",
       [](auto& c) { c.mode = base::json::OpenEnum<tls::TlsMode>::from_text("manual"); },
       "INVALID_TLS_CONFIGURATION"},
  };
  for (const auto& c : cases) {
    tls::TlsConfig value = config();
    c.change(value);
    // 32180 is the HTTP port that the HTTPS port must differ from; the base value 8443 does.
    auto verdict = tls::validate_tls_config(value, 32180);
    EXPECT_EQ(verdict ? std::string() : verdict.error().code, c.expected) << c.name;
    if (!verdict) {
      EXPECT_EQ(verdict.error().status, 400) << c.name;
    }
  }
  // A label may have 63 characters; the row with 64 is refused.
  EXPECT_TRUE(tls::is_valid_domain_name(std::string(63, 'a') + ".org"));
  EXPECT_FALSE(tls::is_valid_domain_name(std::string(250, 'a') + ".org"));
}

TEST(Exposure, SettingsFirstThenTheConfiguration) {
  core::Settings settings = core::default_settings();
  settings.port = 0;
  tls::TlsConfig proxy;
  proxy.mode = tls::TlsMode::reverse_proxy;
  proxy.domain = "ai.example.org";
  EXPECT_EQ(network::validate_exposure_settings(settings, proxy).error().code, "INVALID_SETTINGS");
  settings.port = 32180;
  settings.access = core::Access::network;
  // Without a TLS configuration network access is fine; the same settings fail below once the
  // reverse proxy is given.
  EXPECT_TRUE(network::validate_exposure_settings(settings, std::nullopt));
  EXPECT_EQ(network::validate_exposure_settings(settings, proxy).error().code,
            "REVERSE_PROXY_REQUIRES_LOCAL");
}

}  // namespace
}  // namespace korvel::server::admin
