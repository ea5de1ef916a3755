// The stand-in engine itself, run from an installed copy, where a fault of it would make the
// engine tests lie: a command line the server never gives is refused, only the bearer key
// opens a route, the knobs reach it (device listing, load log, load time, start failure,
// layer limit, grandchild), a stream is framed and broken as configured, and every route
// counts a prompt the same way.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "installed_fixture.hpp"
#include "korvel/base/json.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

using base::json::JsonValue;
using korvel::testing::TempFolder;

// Installed writes this key to the key file with a newline after it, and exchange() sends it
// without one. The 200 answers in these tests therefore also show that the engine drops the line
// end when it reads the file.
constexpr const char* kKey = "stand-in-key";

// Throws on text that is not JSON, so a broken literal or an unexpected answer ends the test with
// the text itself in the message, not with a puzzling mismatch further on.
JsonValue parse(const std::string& text) {
  auto value = base::json::read_json_bytes<JsonValue>(text);
  if (!value) throw std::runtime_error("not JSON: " + text);
  return std::move(*value);
}

std::string compact(const JsonValue& value) {
  return base::json::write_json_compact(value);
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system pick an unused port. The acceptor closes when the function returns,
  // which leaves the number for the engine to bind.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// What came back for one request. A failed connection is an ordinary value here, not an exception,
// because health_becomes() asks again and again while the engine is not listening yet.
struct Reply {
  unsigned status = 0;  // 0: no answer
  std::string body;
  bool complete = false;  // the whole body arrived
};

// Sends one request over a connection of its own and blocks until the answer ends or breaks. The
// key is sent unless the caller says otherwise: std::nullopt leaves the Authorization header out,
// another text sends a wrong key.
Reply exchange(std::uint16_t port, http::verb verb, const std::string& target,
               const std::string& body = "", std::optional<std::string> key = kKey) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  // Nobody listens yet, or no longer: status 0 equals no HTTP status, so a poll simply goes on.
  if (error) return {};
  http::request<http::string_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1");
  if (key) request.set(http::field::authorization, "Bearer " + *key);
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  http::write(socket, request, error);
  if (error) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast caps the size of a body by default; boost::none lifts the cap, so a long stream is not
  // taken for a broken one.
  parser.body_limit(boost::none);
  // On a stream cut short this sets `error`, but the parser keeps what had arrived. That is why
  // the result is taken from the parser below and not thrown away on an error.
  http::read(socket, buffer, parser, error);
  Reply reply;
  // When the connection breaks inside the header there is no status to report, and it stays 0.
  if (parser.is_header_done()) reply.status = parser.get().result_int();
  reply.body = parser.get().body();
  // Only an error-free read saw the end of the body. The cut_after case depends on this: status
  // 200 with complete == false.
  reply.complete = !error;
  return reply;
}

// An installed stand-in with its key file, ready to run.
struct Installed {
  // Installs a model with a projector, although arguments() does not pass it; a test that wants it
  // adds --mmproj itself. The knobs given here are only the first ones, as set_knobs() can change
  // them later, even while an engine runs.
  explicit Installed(JsonValue knobs = JsonValue::object()) {
    fixtures::InstalledOptions options;
    options.projector = true;
    options.knobs = std::move(knobs);
    model = fixtures::install_model(temp / "data", options);
    korvel::testing::write_file(key_file, std::string(kKey) + "\n");
  }

  // The command line the server gives, with `more` after it.
  std::vector<std::string> arguments(std::uint16_t port, const std::vector<std::string>& more = {},
                                     const std::string& gpu_layers = "0") const {
    // A complete line that the engine accepts, with the port and the layer count as its variable
    // parts. The refusal test makes its bad lines by a single edit of this one, so an option added
    // or dropped here changes what those cases prove.
    std::vector<std::string> out{"--model",
                                 (model.model_dir / *model.model.weights).string(),
                                 "--alias",
                                 model.model.id,
                                 "--host",
                                 "127.0.0.1",
                                 "--port",
                                 std::to_string(port),
                                 "--api-key-file",
                                 key_file.string(),
                                 "--parallel",
                                 "1",
                                 "--ctx-size",
                                 "4096",
                                 "--n-gpu-layers",
                                 gpu_layers,
                                 "--batch-size",
                                 "512",
                                 "--jinja",
                                 "--no-webui",
                                 "--no-context-shift",
                                 "--log-colors",
                                 "off",
                                 "--log-verbosity",
                                 "4"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  // Waits for the program to end, so it fits only starts that end by themselves: a refusal, a
  // device listing, a failed load. An engine meant to serve needs Running.
  korvel::testing::ProgramRun run(const std::vector<std::string>& arguments) const {
    return korvel::testing::run_program(model.program, arguments);
  }

  // Must stay declared before key_file, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  TempFolder temp;
  fs::path key_file = temp / "key";
  fixtures::InstalledModel model;
};

// A running stand-in that leads its own process group, as the server starts engines; the
// group is killed and the engine reaped at the end.
class Running {
 public:
  // Returns once the process is spawned, not once it serves. Callers wait with health_becomes()
  // before they send anything else.
  Running(const Installed& installed, const std::vector<std::string>& more = {})
      : port_(free_port()) {
    const auto arguments = installed.arguments(port_, more);
    std::vector<std::string> owned{installed.model.program.string()};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    // posix_spawn wants mutable char pointers, and these point into the strings of `owned`. They
    // are taken only after `owned` has its final size, because growing the vector would move the
    // strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& argument : owned)
      argv.push_back(argument.data());
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, err_.fd(), STDERR_FILENO);
    // Process group 0 means a new group whose id is the child's own pid. This is what lets stop()
    // reach the engine and its grandchild with one kill of -pid_, and without touching the group
    // of the test program.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawn returns the error number itself and does not report through errno, so the result
    // is kept while the two helper objects are destroyed.
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The destructor does not run when a constructor throws. Nothing is left over, since no child
    // was started and the spawn objects are already destroyed.
    if (spawned != 0) throw std::runtime_error("cannot start the stand-in");
  }
  ~Running() { stop(); }
  // A copy would kill and reap the same pid a second time, when the number may already belong to
  // another process.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string err() const { return err_.contents(); }

  // Waits (bounded: another process is watched) until /health gives `status`.
  bool health_becomes(unsigned status) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      // The key goes along with the poll because /health also answers 401 without it. Status 0
      // from an engine that does not listen yet counts as "not yet", like any other status that
      // differs.
      if (exchange(port_, http::verb::get, "/health").status == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Kills first and reaps second, as waitpid would otherwise block on a live engine. It may be
  // called more than once: a test calls it early to see what dies with the engine, and the
  // destructor then finds nothing to do.
  void stop() {
    // This guard matters for more than a second call. With pid_ at -1 the kill below would go to
    // process 1, and with 0 to the test's own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait, which then has to be repeated or the engine would stay a
    // zombie. Another error ends the loop. Only the engine is waited for, since the grandchild is
    // not a child of this process.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid can be given to a new process, so it must not be used again.
    pid_ = -1;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  // Receives the engine's stderr. As a member it is already open when the constructor body hands
  // its descriptor to the child, and err() can read it while the engine still runs.
  korvel::testing::detail::OutputFile err_;
};

// Waits up to 30 seconds for a process that is not our child, so waitpid cannot be used and /proc
// is read instead.
bool process_gone(pid_t pid) {
  // Reparented once the engine died, the grandchild is reaped by whoever adopted it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string stat = korvel::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // "(no file)" is what read_file gives when the entry is missing. A zombie is dead too, only
    // not reaped yet: the state letter follows the command name in parentheses, as in "123 (name)
    // Z 1", so the search includes the closing parenthesis.
    if (stat == "(no file)" || stat.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StandinEngine, RefusesCommandLinesTheServerNeverGives) {
  const Installed installed;
  // The port is arbitrary: the engine should refuse these lines before it opens one.
  const auto good = installed.arguments(9);
  // `values` is how many arguments follow the option and go with it: 1 for --api-key-file, 0 for
  // --no-context-shift. The option must be in the good line, because erasing from end() is
  // undefined.
  auto without = [&](const std::string& option, std::size_t values) {
    auto out = good;
    const auto at = std::find(out.begin(), out.end(), option);
    out.erase(at, at + 1 + static_cast<long>(values));
    return out;
  };
  auto with = [&](std::vector<std::string> more) {
    auto out = good;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  // Overwrites the argument right after the option, so the option has to be present and must take
  // a value.
  auto replaced = [&](const std::string& option, const std::string& value) {
    auto out = good;
    *(std::find(out.begin(), out.end(), option) + 1) = value;
    return out;
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Some of these are not obvious. A repeated --threads gets the same message as an unknown
  // option, "none" is a valid --device but does not count as a GPU for --split-mode, and
  // --list-devices is refused as soon as anything stands beside it.
  const Case cases[] = {
      {with({"--api-key", kKey}), "error: invalid argument: --api-key"},
      {with({"--bogus"}), "error: invalid argument: --bogus"},
      {with({"--threads", "2", "--threads", "2"}), "error: invalid argument: --threads"},
      {without("--api-key-file", 1), "error: missing argument --api-key-file"},
      {without("--no-context-shift", 0), "error: missing argument --no-context-shift"},
      {replaced("--host", "0.0.0.0"),
       "error while handling argument \"--host\": invalid value: 0.0.0.0"},
      {replaced("--log-verbosity", "3"),
       "error while handling argument \"--log-verbosity\": invalid value: 3"},
      {replaced("--port", "0"), "error while handling argument \"--port\": invalid value: 0"},
      {replaced("--n-gpu-layers", "-1"),
       "error while handling argument \"--n-gpu-layers\": invalid value: -1"},
      {with({"--device", "cuda0"}),
       "error while handling argument \"--device\": invalid value: cuda0"},
      {with({"--device", "none", "--split-mode", "none"}),
       "error: --split-mode without a GPU --device"},
      {with({"--no-mmproj-offload"}), "error: --no-mmproj-offload without --mmproj"},
      {with({"--list-devices"}), "error: --list-devices is given alone"},
      {with({"--threads"}), "error: expected value for argument --threads"},
  };
  // The whole of stderr is compared, so a refused start may print nothing but its one line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto run = installed.run(c.arguments);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.message + "\n");
  }
  // Each was logged as given, so a test can see what a server passed.
  const auto entries = installed.model.requests();
  // A run leaves two entries, its arguments and then its exit, so the 14 cases give 28. Entries 0
  // and 1 belong to the first case. The size is asserted first because the next lines index into
  // the list.
  ASSERT_EQ(entries.size(), 2 * std::size(cases));
  EXPECT_EQ(entries[0]["argv"], JsonValue(cases[0].arguments));
  EXPECT_EQ(entries[1]["exit"], 1);
}

TEST(StandinEngine, ListsDevicesAsTheKnobsSay) {
  const Installed installed(parse(R"({"devices": [
      {"name": "CUDA0", "description": "Card A", "pci": "0000:01:00.0", "total_mib": 8192,
       "free_mib": 8000},
      {"name": "Vulkan1", "description": "Card B"}]})"));
  auto run = installed.run({"--list-devices"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            "Available devices:\n  CUDA0: Card A (8192 MiB, 8000 MiB free)\n"
            "  Vulkan1: Card B (24576 MiB, 23552 MiB free)\n");

  installed.model.set_knobs(
      parse(R"({"list_devices": {"lines": ["  CUDA0: x", "CUDA7"], "exit_code": 3}})"));
  // The same installation now prints the given lines as they are, with no heading and no added
  // indent, and exits with the given code.
  run = installed.run({"--list-devices"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "  CUDA0: x\nCUDA7\n");
}

// Covers three ways a start can go: a load that stays unfinished, a load that runs out of device
// memory, and a failure with a chosen exit code and message.
TEST(StandinEngine, StartsAsTheKnobsSay) {
  const Installed installed(parse(R"({"grandchild": true, "load_ms": 600000,
      "layer_limit": 20, "devices": [{"name": "CUDA0", "pci": "0000:01:00.0"}]})"));
  {
    // Loading for ten minutes: /health answers 503 meanwhile, in the engine's error form.
    Running engine(installed, {"--device", "CUDA0", "--split-mode", "none"});
    // The load time is far beyond the 30 seconds that health_becomes() waits, so the engine cannot
    // turn ready while the checks below run.
    ASSERT_TRUE(engine.health_becomes(503)) << engine.err();
    EXPECT_EQ(exchange(engine.port(), http::verb::get, "/health").body,
              R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})");
    // Read once, so the three searches below look at the same text although the engine is still
    // running.
    const std::string err = engine.err();
    EXPECT_NE(err.find(" I llama_model_load_from_file_impl: using device CUDA0 (Stand-in GPU) "
                       "(0000:01:00.0) - 23552 MiB free\n"),
              std::string::npos)
        << err;
    // arguments() asks for 0 GPU layers unless told otherwise. That is below the layer limit of
    // 20, so this start does not fail even though the limit is set.
    EXPECT_NE(err.find(" I load_tensors: offloaded 0/33 layers to GPU\n"), std::string::npos);
    // The line about the loaded model must not appear while /health still answers 503.
    EXPECT_EQ(err.find("model loaded"), std::string::npos);

    // The grandchild lives in the engine's group and goes with it.
    const auto entries = installed.model.requests();
    const auto grandchild = std::find_if(entries.begin(), entries.end(), [](const JsonValue& e) {
      return e.contains("grandchild");
    });
    // Asserted because the iterator is dereferenced next, and end() must not be.
    ASSERT_NE(grandchild, entries.end());
    const auto pid = (*grandchild)["grandchild"].get<pid_t>();
    // The grandchild has to stay in the engine's group, whose id is the engine's pid. In a group
    // of its own it would survive the kill in stop().
    EXPECT_EQ(::getpgid(pid), engine.pid());
    engine.stop();
    EXPECT_TRUE(process_gone(pid));
  }

  // More layers than fit: the out-of-memory report, then the exit.
  installed.model.set_knobs(parse(R"({"layer_limit": 20, "devices": [{"name": "Vulkan0"}]})"));
  // 999 layers are more than the limit of 20. This start ends by itself, so run() can wait for it
  // and return the exit code with the complete log.
  auto run = installed.run(
      installed.arguments(free_port(), {"--device", "Vulkan0", "--split-mode", "none"}, "999"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(" I load_tensors:     Vulkan0 model buffer size =  3300.00 MiB\n"),
            std::string::npos)
      << run.err;
  // The wording follows the device: a Vulkan name must bring the Vulkan form of the report.
  EXPECT_NE(run.err.find(" E ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory\n"),
            std::string::npos);

  installed.model.set_knobs(parse(R"({"start_failure": {"exit_code": 7, "message": "no way"}})"));
  run = installed.run(installed.arguments(free_port()));
  EXPECT_EQ(run.exit_code, 7);
  // Exact equality: nothing of the normal load log may come before the configured message.
  EXPECT_EQ(run.err, "no way\n");
}

TEST(StandinEngine, EveryRouteWantsTheBearerKey) {
  const Installed installed;
  Running engine(installed);
  ASSERT_TRUE(engine.health_becomes(200)) << engine.err();
  const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
  struct Route {
    http::verb verb;
    std::string path;
    std::string body;
  };
  // The bodies are valid for their routes, so that the last request of a round can succeed and a
  // 401 cannot be mistaken for a complaint about the body.
  const Route routes[] = {{http::verb::get, "/health", ""},
                          {http::verb::get, "/props", ""},
                          {http::verb::get, "/slots", ""},
                          {http::verb::post, "/tokenize", R"({"content":"hi"})"},
                          {http::verb::post, "/apply-template", chat},
                          {http::verb::post, "/v1/chat/completions", chat},
                          {http::verb::post, "/v1/chat/completions/input_tokens", chat}};
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path);
    for (const std::optional<std::string>& key :
         {std::optional<std::string>{}, std::optional<std::string>{"other"}}) {
      // A missing and a wrong key must get the same answer, down to the bytes of the body.
      const Reply refused = exchange(engine.port(), route.verb, route.path, route.body, key);
      EXPECT_EQ(refused.status, 401u);
      EXPECT_EQ(
          refused.body,
          R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})");
    }
    // The same request with the right key succeeds, which pins the two refusals before it on the
    // key alone.
    EXPECT_EQ(exchange(engine.port(), route.verb, route.path, route.body).status, 200u);
  }
  std::vector<std::string> forms;
  // The answers do not tell a missing key from a wrong one, but the request log does. /tokenize
  // was asked three times by the loop above, so its entries must read missing, wrong, bearer in
  // that order.
  for (const auto& entry : installed.model.requests()) {
    if (entry.contains("auth") && entry["path"] == "/tokenize")
      forms.push_back(entry["auth"].get<std::string>());
  }
  EXPECT_EQ(forms, (std::vector<std::string>{"missing", "wrong", "bearer"}));
}

TEST(StandinEngine, StreamsFramedAndBrokenAsConfigured) {
  const Installed installed;
  Running engine(installed);
  ASSERT_TRUE(engine.health_becomes(200)) << engine.err();
  const std::string request = R"({"messages":[{"role":"user","content":"one two"}],"stream":true})";
  const std::string id = "chatcmpl-";
  // Gives the beginning of a content event up to the "id" member and stops before its value, since
  // events are compared by their beginning only. The text goes in unescaped, so it must hold no
  // quotes or backslashes.
  auto content = [](const std::string& text) {
    return R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":")" + text +
           R"("}}],"created":1700000000,"id":)";
  };
  struct Case {
    std::string knobs;
    std::vector<std::string> events;  // each event's beginning, in order
    std::string separator;
    bool complete;
  };
  // The prompt "one two" comes back as three content events: "Echo:", " one" and " two".
  // error_after and cut_after count these and not the role event before them, so error_after 1
  // still lets "Echo:" through. A stream that ends with an error event is complete as HTTP; only
  // the cut one breaks off the body.
  const Case cases[] = {
      {R"({})",
       {"data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"role\"",
        "data: " + content("Echo:"), "data: " + content(" one"), "data: " + content(" two"),
        "data: {\"choices\":[{\"finish_reason\":\"stop\"", "data: [DONE]"},
       "\n\n",
       true},
      {R"({"stream": {"crlf": true, "done": false}})",
       {"data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"role\"",
        "data: " + content("Echo:"), "data: " + content(" one"), "data: " + content(" two"),
        "data: {\"choices\":[{\"finish_reason\":\"stop\""},
       "\r\n\r\n",
       true},
      {R"({"stream": {"error_after": 1}})",
       {"data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"role\"",
        "data: " + content("Echo:"),
        R"(data: {"error":{"code":500,"message":"stand-in stream failure","type":"server_error"}})"},
       "\n\n",
       true},
      {R"({"stream": {"cut_after": 2}})",
       {"data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"delta\":{\"role\"",
        "data: " + content("Echo:"), "data: " + content(" one")},
       "\n\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    // The engine is not restarted between cases, so this also shows that a running engine takes up
    // new stream knobs for the next request.
    installed.model.set_knobs(parse(c.knobs));
    const Reply reply = exchange(engine.port(), http::verb::post, "/v1/chat/completions", request);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.complete, c.complete);
    std::vector<std::string> events;
    // Cuts the body at the separators, and text left without one fails the test. So even the cut
    // stream has to stop right after a whole event, and the CRLF case has to use its own separator
    // throughout.
    for (std::size_t at = 0; at < reply.body.size();) {
      const auto end = reply.body.find(c.separator, at);
      ASSERT_NE(end, std::string::npos) << reply.body.substr(at);
      events.push_back(reply.body.substr(at, end - at));
      at = end + c.separator.size();
    }
    // The counts must agree before the loop, which indexes the expected events by the position of
    // the received ones.
    ASSERT_EQ(events.size(), c.events.size()) << reply.body;
    for (std::size_t k = 0; k < events.size(); ++k)
      EXPECT_TRUE(events[k].starts_with(c.events[k])) << events[k];
  }

  // A padded event is exactly as long as asked.
  installed.model.set_knobs(parse(R"({"stream": {"event_bytes": 1048577}})"));
  const Reply padded = exchange(engine.port(), http::verb::post, "/v1/chat/completions", request);
  // Measures the second event, the first one after the role event: from behind the first blank
  // line to the next. If the first "\n\n" is at 200, the second must be at 200 + 2 + 1048577 =
  // 1048779. The "data: " prefix is part of the length.
  EXPECT_EQ(padded.body.find("\n\n", padded.body.find("\n\n") + 2) - padded.body.find("\n\n") - 2,
            1048577u);
}

// Takes the rendered prompt from /apply-template, counts it with /tokenize, and holds the
// input-token route and the usage of a real completion to that number.
TEST(StandinEngine, EveryRouteCountsAPromptAlike) {
  const Installed installed;
  // The projector is passed here so that the image part below is accepted and /props reports
  // vision.
  Running engine(installed,
                 {"--mmproj", (installed.model.model_dir / "projector/mmproj.gguf").string()});
  ASSERT_TRUE(engine.health_becomes(200)) << engine.err();
  // The request mixes plain text content, content parts, a tool and a letter that takes two bytes
  // in UTF-8, so routes that rendered or counted one of these differently would disagree.
  JsonValue request = parse(R"({
      "messages": [{"role": "system", "content": "be brief"},
                   {"role": "user", "content": [{"type": "text", "text": "héllo"}]}],
      "tools": [{"type": "function", "function": {"name": "f", "parameters": {}}}],
      "max_tokens": 1})");
  request["add_generation_prompt"] = true;
  const JsonValue prompt =
      parse(exchange(engine.port(), http::verb::post, "/apply-template", compact(request)).body);
  // The template's output is plain text. These two flags have it counted with its special tokens,
  // as the other routes count it.
  JsonValue tokenize = JsonValue::object();
  tokenize["content"] = prompt["prompt"];
  tokenize["add_special"] = true;
  tokenize["parse_special"] = true;
  const JsonValue tokens =
      parse(exchange(engine.port(), http::verb::post, "/tokenize", compact(tokenize)).body);
  const std::size_t counted = tokens["tokens"].size();
  EXPECT_EQ(tokens["tokens"][0], 1);  // "<s>"

  const JsonValue input = parse(exchange(engine.port(), http::verb::post,
                                         "/v1/chat/completions/input_tokens", compact(request))
                                    .body);
  EXPECT_EQ(input["input_tokens"], counted);
  EXPECT_EQ(input["object"], "response.input_tokens");
  const JsonValue reply = parse(
      exchange(engine.port(), http::verb::post, "/v1/chat/completions", compact(request)).body);
  EXPECT_EQ(reply["usage"]["prompt_tokens"], counted);
  // With max_tokens at 1 the reply stops after its first piece, so the finish reason is "length"
  // and not "stop".
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "Echo:");
  EXPECT_EQ(reply["choices"][0]["finish_reason"], "length");

  // An image counts its fixed share on the input-token route.
  request["messages"][1]["content"].push_back(
      parse(R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,AA=="}})"));
  const JsonValue with_image = parse(exchange(engine.port(), http::verb::post,
                                              "/v1/chat/completions/input_tokens", compact(request))
                                         .body);
  // The request is otherwise unchanged, so the difference to the earlier count is the image alone:
  // exactly 64 tokens.
  EXPECT_EQ(with_image["input_tokens"], counted + 64);
  const JsonValue props = parse(exchange(engine.port(), http::verb::get, "/props").body);
  EXPECT_EQ(props["modalities"]["vision"], true);
  EXPECT_EQ(props["media_marker"], "<__media__>");
}

}  // namespace
}  // namespace korvel::server
