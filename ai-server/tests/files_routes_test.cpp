// The files routes through the real router and request guard over a temporary data directory:
// uploads as multipart bodies (whole, in pieces, held back), their refusals in the order the
// steps come, what each leaves in `user-files`, the slots, the time limit, and retrieval and
// deletion by the owner alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "folder_names.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/files/loading.hpp"
#include "korvel/server/files/store.hpp"
#include "korvel/server/startup/routes.hpp"
#include "korvel/testing/files.hpp"
#include "route_answer.hpp"
#include "server_fixtures.hpp"

namespace korvel::server::files {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace fs = std::filesystem;
using base::http::Request;
using base::http::Response;
using base::json::JsonValue;

// Seconds since the Unix epoch, where the manual clock starts. Expected times derive from it: with
// the default lifetime of 86400 seconds a file expires at 1700086400.
constexpr std::uint64_t kNow = 1700000000;
constexpr std::string_view kBoundary = "----korvel-boundary";
// `header` compares its token with `kSessionToken` to choose between cookie and bearer
// authentication, so the three tokens must stay distinct.
constexpr const char* kToken = "writer-token";
constexpr const char* kOtherToken = "other-token";
constexpr const char* kSessionToken = "administrator-session-token";

using fixtures::Answer;

// One part of a form: its header lines and its bytes.
struct Part {
  // Each header line carries its own CRLF. `form` adds the empty line that ends the headers, so it
  // must not be included here.
  std::string headers;
  std::string bytes;
};

Part text(std::string_view name, std::string value) {
  return {"Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n",
          std::move(value)};
}
// The name is placed between the quotes without escaping, so names with quotes or backslashes need
// a hand-written header instead. Without `type` the part has no Content-Type line at all.
Part file(std::string_view filename, std::string content,
          std::optional<std::string_view> type = std::nullopt) {
  std::string headers = "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                        std::string(filename) + "\"\r\n";
  if (type) headers += "Content-Type: " + std::string(*type) + "\r\n";
  return {std::move(headers), std::move(content)};
}

// Puts the delimiter before each part and the closing delimiter after the last one. An empty list
// gives just the closing delimiter, which is how a form without purpose and file is made.
std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& part : parts)
    body += "--" + std::string(kBoundary) + "\r\n" + part.headers + "\r\n" + part.bytes + "\r\n";
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// A body handed to the handler in fixed pieces; it can hold back before the piece at `hold_at`
// until `gate` opens (a client that stalls), telling `held` once it waits there.
class ScriptedBody final : public base::http::BodySource {
 public:
  // `hold_at` counts bytes but takes effect between pieces: with pieces of 16 and a hold at 32,
  // two pieces are handed out and the third read waits.
  ScriptedBody(std::string body, std::size_t piece, std::optional<std::size_t> hold_at = {})
      : body_(std::move(body)), piece_(piece), hold_at_(hold_at) {}

  // Fails on purpose: an upload that tried to read its whole body at once would be refused, so the
  // tests using this source pass only through `read_piece`.
  asio::awaitable<base::Result<std::string>> read_all(std::uint64_t) override {
    co_return base::fail("INVALID_REQUEST", 400);
  }
  // Returns views into `body_`, so they stay valid only while this object lives. An empty optional
  // marks the end of the body; the limit passed in is ignored, and faults are scripted instead.
  asio::awaitable<base::Result<std::optional<std::string_view>>> read_piece(
      std::uint64_t) override {
    using Piece = std::optional<std::string_view>;
    // Checked before the end of the body, so a hold at exactly `body_.size()` still works: the
    // whole form is delivered, then the fault comes where the end would have been.
    if (hold_at_ && at_ >= *hold_at_) {
      // Cleared before waiting so that later reads go straight on. A second pass would call
      // `set_value` again, which throws on a promise already fulfilled.
      hold_at_.reset();
      held.set_value();
      co_await gate.token().wait();
      // Looked at only after the gate has opened, so a test must set `fault` before it cancels
      // `gate`.
      if (fault) co_return std::unexpected(*fault);
    }
    if (at_ >= body_.size()) co_return Piece();
    const std::string_view piece = std::string_view(body_).substr(at_, piece_);
    at_ += piece.size();
    co_return Piece(piece);
  }

  // Cancelling means opening here: `cancel()` lets the waiting read go on. It may also come before
  // the read gets there, in which case the read does not stall.
  base::CancellationSource gate;
  std::promise<void> held;
  // What the read answers instead of going on: the client went away, say.
  std::optional<base::Error> fault;

 private:
  std::string body_;
  std::size_t piece_;
  std::optional<std::size_t> hold_at_;
  // Bytes handed out so far, which is also where the next piece starts.
  std::size_t at_ = 0;
};

// Requests run as coroutines on `io`, driven by the `runner` thread, while the test thread starts
// them and waits on futures. Time moves only when a test advances `clock`, so lifetimes and limits
// can be checked to the second.
class FilesRoutes : public ::testing::Test {
 protected:
  FilesRoutes()
      : clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))),
        work(asio::make_work_guard(io)) {
    core_state::CoreState records;
    records.settings.access = core::Access::local;
    // The Host header built in `header` names this same port; change both together.
    records.settings.port = 32180;
    records.security.revision = 1;
    records.security.secret = std::string(43, 's');
    records.security.admin_username = "admin";
    records.security.password_hash =
        "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // The record keeps only the SHA-256 of the token, while requests carry the token itself. The
    // id doubles as the display name.
    const auto key = [](std::string id, const char* token, std::vector<std::string> scopes) {
      security::ClientKey stored;
      stored.id = id;
      stored.name = id;
      stored.hash = base::crypto::sha256_hex(token);
      stored.scopes = std::move(scopes);
      return stored;
    };
    records.security.clients["writer"] = key("writer", kToken, {"inference"});
    // This key has the `admin` scope but does not own the writer's files, so the ownership tests
    // also show that the scope opens no one else's file.
    records.security.clients["other"] = key("other", kOtherToken, {"admin"});
    state.emplace(fixtures::make_state(dir.path(), std::move(records), clock));
    (*state)->files = load_file_store(dir.path(), clock).value();
    // A fatal assertion cannot be used in a constructor, because it returns from the function; a
    // failure here is recorded and the setup goes on.
    EXPECT_TRUE((*state)->sessions.start_session(kSessionToken, "csrf", 1, "127.0.0.1", kNow));
    app = startup::build_router(*state);
    // Started last, when the state, the store and the router are complete. The work guard keeps
    // `run()` from returning while no request is pending.
    runner = std::thread([this] { io.run(); });
  }

  // Dropping the guard lets `run()` return once its remaining work is done. The join must come
  // before the members are destroyed, since the thread uses them and destroying a joinable
  // `std::thread` ends the process.
  ~FilesRoutes() override {
    work.reset();
    runner.join();
  }

  fs::path root() const { return (*state)->files->root(); }
  // Folders are named by file id, so a test can compare this list directly with the id from an
  // answer.
  std::vector<std::string> folders() const { return fixtures::entry_names(root()); }

  static Request::Header header(beast_http::verb method, std::string target,
                                std::optional<std::string> content_type,
                                std::optional<std::string> bearer) {
    Request::Header fields;
    fields.method(method);
    fields.target(target);
    fields.version(11);
    fields.insert("host", "localhost:32180");
    if (content_type) fields.insert("content-type", *content_type);
    if (bearer) {
      // The administrator's session travels as a cookie together with its CSRF token, which
      // matches the one given to `start_session`. Other tokens go into the Authorization header.
      if (*bearer == kSessionToken) {
        fields.insert("cookie", "korvel_session=" + *bearer);
        fields.insert("x-csrf-token", "csrf");
      } else {
        fields.insert("authorization", "Bearer " + *bearer);
      }
    }
    return fields;
  }

  // Starts the request on the server's context; the answer comes through the future.
  std::future<Response> start(std::shared_ptr<Request> request) {
    // The lambda holds the shared pointer, so the request outlives the caller's scope and stays
    // valid for the handler, which gets it by reference. An exception in the handler reaches the
    // test through the future.
    return asio::co_spawn(
        io, [this, request]() -> asio::awaitable<Response> { co_return co_await app(*request); },
        asio::use_future);
  }

  // The wait is in real time, not on the manual clock. A handler that does not finish shows up as
  // status 0 with the body "hung" instead of blocking the test forever. The future is used up by
  // `get()`, so call this once per request.
  static Answer answer_of(std::future<Response>& future) {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {0, "hung"};
    Response response = future.get();
    return {static_cast<unsigned>(response.status), response.body};
  }

  // Sends the body as given, malformed or not. The default content type names `kBoundary`; pass
  // another one to test the header itself.
  Answer upload_body(std::string body, const char* bearer = kToken,
                     std::optional<std::string> content_type = std::nullopt) {
    auto request = std::make_shared<Request>(
        header(beast_http::verb::post, "/v1/files",
               content_type.value_or("multipart/form-data; boundary=" + std::string(kBoundary)),
               std::string(bearer)),
        asio::ip::make_address("127.0.0.1"), false, std::move(body));
    auto future = start(request);
    return answer_of(future);
  }
  Answer upload(const std::vector<Part>& parts, const char* bearer = kToken) {
    return upload_body(form(parts), bearer);
  }

  // An upload whose body comes through `source`.
  std::future<Response> start_upload(ScriptedBody& source, const char* bearer = kToken) {
    // The request gets a plain pointer to the source, so the source must stay alive and at the
    // same address until the answer has come.
    auto request = std::make_shared<Request>(
        header(beast_http::verb::post, "/v1/files",
               "multipart/form-data; boundary=" + std::string(kBoundary), std::string(bearer)),
        asio::ip::make_address("127.0.0.1"), false, base::http::kDefaultBodyLimit, &source);
    return start(request);
  }

  Answer send(beast_http::verb method, const std::string& id, const char* bearer = kToken) {
    auto request = std::make_shared<Request>(
        header(method, "/v1/files/" + id, std::nullopt, std::string(bearer)),
        asio::ip::make_address("127.0.0.1"), false, std::string());
    auto future = start(request);
    return answer_of(future);
  }

  // The order of the members matters. `io` must exist before `work` is built from it, and
  // destruction runs backwards: the context goes, with any coroutines left in it, while the
  // router, the state and the clock still exist, and the folder on disk goes last.
  korvel::testing::TempFolder dir;
  base::ManualClock clock;
  std::optional<state::AppState> state;
  base::http::Handler app;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread runner;
};

const Part kPurpose = text("purpose", "user_data");

// The id is taken from the answer, since it is not known beforehand, and then put into the
// expected text.
TEST_F(FilesRoutes, UploadAnswersTheFileObject) {
  const Answer stored = upload({kPurpose, file("notes.md", "0123456789")});
  ASSERT_EQ(stored.outcome(), "200") << stored.body;
  const JsonValue object = stored.json();
  const std::string id = object["id"].get<std::string>();
  // Compared as text, so the order of the keys is fixed along with their values. The expiry is the
  // creation time plus 86400, the lifetime of an upload that asks for none.
  EXPECT_EQ(object.dump(), R"({"id":")" + id +
                               R"(","object":"file","filename":"notes.md","bytes":10,)"
                               R"("created_at":1700000000,"expires_at":1700086400,)"
                               R"("purpose":"user_data","status":"processed"})");
  EXPECT_EQ(folders(), std::vector<std::string>{id});
  EXPECT_EQ(korvel::testing::read_file(root() / id / "content"), "0123456789");
  // Private like every other record file, whatever the umask.
  EXPECT_EQ(fs::status(root() / id / "content").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// The rows share one fixture, so each must leave the store empty for the next: accepted files are
// deleted again and refused ones must leave no folder.
TEST_F(FilesRoutes, UploadsAreCheckedInTheOrderOfTheirSteps) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string body;
    std::string expected;  // "200 <bytes> <lifetime>" or the refusal
  };
  // Names the parameter type, so that the braced lists in the table are read as lists of parts.
  const auto with = [&](std::vector<Part> parts) { return form(parts); };
  // Rows with two faults fix the order of the checks: with neither purpose nor file, the purpose
  // is reported. Lifetimes run from 3600 to 2592000 seconds (30 times 86400), both included, and
  // need the anchor. A text part may hold 4096 bytes, so that row fails only on its purpose, while
  // 4097 bytes break the form. The cut at 150 bytes falls inside the header line of the file part,
  // right after `name="file"`.
  const std::vector<Case> cases = {
      {"a lifetime of 3600",
       with({kPurpose, text("expires_after[anchor]", "created_at"),
             text("expires_after[seconds]", "3600"), file("a.txt", "x")}),
       "200 1 3600"},
      {"a plus sign",
       with({kPurpose, text("expires_after[anchor]", "created_at"),
             text("expires_after[seconds]", "+3600"), file("a.txt", "x")}),
       "200 1 3600"},
      {"thirty days",
       with({text("expires_after[seconds]", "2592000"), file("a.txt", "x"),
             text("expires_after[anchor]", "created_at"), kPurpose}),
       "200 1 2592000"},
      {"the file first", with({file("b.py", "print()", "text/x-python; charset=UTF-8"), kPurpose}),
       "200 7 86400"},
      {"a byte-order mark is kept", with({kPurpose, file("a.csv", bom + "a,b")}), "200 6 86400"},
      {"an empty file", with({kPurpose, file("a.txt", "")}), "200 0 86400"},
      {"the largest file", with({kPurpose, file("a.txt", std::string(kFileBytes, 'a'))}),
       "200 4194304 86400"},
      {"3599 seconds",
       with({kPurpose, text("expires_after[anchor]", "created_at"),
             text("expires_after[seconds]", "3599"), file("a.txt", "x")}),
       "400 INVALID_FILE_EXPIRATION"},
      {"one past thirty days",
       with({kPurpose, text("expires_after[anchor]", "created_at"),
             text("expires_after[seconds]", "2592001"), file("a.txt", "x")}),
       "400 INVALID_FILE_EXPIRATION"},
      {"a minus sign",
       with({kPurpose, text("expires_after[anchor]", "created_at"),
             text("expires_after[seconds]", "-3600"), file("a.txt", "x")}),
       "400 INVALID_FILE_EXPIRATION"},
      {"a leading space",
       with({kPurpose, text("expires_after[anchor]", "created_at"),
             text("expires_after[seconds]", " 3600"), file("a.txt", "x")}),
       "400 INVALID_FILE_EXPIRATION"},
      {"a decimal point",
       with({kPurpose, text("expires_after[anchor]", "created_at"),
             text("expires_after[seconds]", "3600.0"), file("a.txt", "x")}),
       "400 INVALID_FILE_EXPIRATION"},
      {"seconds without anchor",
       with({kPurpose, text("expires_after[seconds]", "3600"), file("a.txt", "x")}),
       "400 INVALID_FILE_EXPIRATION"},
      {"another anchor",
       with({kPurpose, text("expires_after[anchor]", "last_active_at"),
             text("expires_after[seconds]", "3600"), file("a.txt", "x")}),
       "400 INVALID_FILE_EXPIRATION"},
      {"purpose in upper case", with({text("purpose", "USER_DATA"), file("a.txt", "x")}),
       "400 UNSUPPORTED_FILE_PURPOSE"},
      {"purpose with a space", with({text("purpose", "user_data "), file("a.txt", "x")}),
       "400 UNSUPPORTED_FILE_PURPOSE"},
      {"neither purpose nor file", with({}), "400 UNSUPPORTED_FILE_PURPOSE"},
      {"no file", with({kPurpose}), "400 FILE_REQUIRED"},
      {"an unknown part", with({kPurpose, file("a.txt", "x"), text("model", "m")}),
       "400 UNSUPPORTED_FILE_PARAMETER"},
      {"a part without a name",
       with({kPurpose, file("a.txt", "x"), {"Content-Disposition: form-data\r\n", "v"}}),
       "400 UNSUPPORTED_FILE_PARAMETER"},
      {"purpose twice", with({kPurpose, kPurpose, file("a.txt", "x")}),
       "400 UNSUPPORTED_FILE_PARAMETER"},
      {"a second file", with({kPurpose, file("a.txt", "x"), file("b.txt", "y")}),
       "400 INVALID_MULTIPART"},
      {"a file without a name",
       with({kPurpose, {"Content-Disposition: form-data; name=\"file\"\r\n", "x"}}),
       "400 INVALID_FILENAME"},
      {"an empty file name", with({kPurpose, file("", "x")}), "400 INVALID_FILENAME"},
      {"a path as file name", with({kPurpose, file("../a.txt", "x")}), "400 INVALID_FILENAME"},
      {"an unknown type", with({kPurpose, file("a.exe", "x")}), "400 UNSUPPORTED_FILE_TYPE"},
      {"a type that does not fit", with({kPurpose, file("a.txt", "x", "text/markdown")}),
       "400 UNSUPPORTED_FILE_TYPE"},
      {"another charset", with({kPurpose, file("a.txt", "x", "text/plain; charset=latin-1")}),
       "400 UNSUPPORTED_FILE_ENCODING"},
      {"one byte past the largest file",
       with({kPurpose, file("a.txt", std::string(kFileBytes + 1, 'a'))}), "413 FILE_SIZE_LIMIT"},
      {"a zero byte", with({kPurpose, file("a.txt", std::string("a\0b", 3))}),
       "400 INVALID_FILE_ENCODING"},
      {"not UTF-8", with({kPurpose, file("a.txt", "\xFF")}), "400 INVALID_FILE_ENCODING"},
      {"a text part of 4096 bytes",
       with({text("purpose", std::string(4096, 'p')), file("a.txt", "x")}),
       "400 UNSUPPORTED_FILE_PURPOSE"},
      {"a text part of 4097 bytes",
       with({text("purpose", std::string(4097, 'p')), file("a.txt", "x")}),
       "400 INVALID_MULTIPART"},
      {"a text part not UTF-8", with({text("purpose", "\xC3"), file("a.txt", "x")}),
       "400 INVALID_MULTIPART"},
      {"no closing delimiter", form({kPurpose, file("a.txt", "x")}).substr(0, 150),
       "400 INVALID_MULTIPART"},
      {"junk after a delimiter", "--" + std::string(kBoundary) + "junk\r\n",
       "400 INVALID_MULTIPART"},
  };
  for (const auto& c : cases) {
    const Answer answer = upload_body(c.body);
    std::string outcome = answer.outcome();
    if (answer.status == 200) {
      const JsonValue object = answer.json();
      // The lifetime is the difference of the two times, so the rows do not depend on the clock:
      // 1700003600 less 1700000000 gives the 3600 in "200 1 3600".
      outcome += " " + std::to_string(object["bytes"].get<std::uint64_t>()) + " " +
                 std::to_string(object["expires_at"].get<std::uint64_t>() -
                                object["created_at"].get<std::uint64_t>());
      const std::string id = object["id"].get<std::string>();
      // Exactly one folder, the one just answered, which also shows that the rows before it left
      // none behind.
      EXPECT_EQ(folders(), std::vector<std::string>{id}) << c.what;
      EXPECT_EQ(send(beast_http::verb::delete_, id).outcome(), "200") << c.what;
    }
    EXPECT_EQ(outcome, c.expected) << c.what;
    // Holds for both outcomes: after a refusal nothing was kept, and after a success the deletion
    // above removed the folder.
    EXPECT_TRUE(folders().empty()) << c.what;
  }
}

// A file name reaches the name rules as the client wrote it: refused or stored, never changed.
TEST_F(FilesRoutes, FileNamesAreStoredAsSentOrRefused) {
  struct Case {
    const char* what;
    std::string disposition;  // after `form-data; `
    std::string expected;     // "200 <stored name>" or the refusal
  };
  // 251 letters and the 4 bytes of ".txt" make 255 bytes, the longest name accepted. The row for
  // 256 puts one more letter in front.
  const std::string longest = std::string(251, 'a') + ".txt";
  // Backslashes are where the outcomes differ. One inside a file name refuses the name, but in
  // `"C:\dir\"` the last one escapes the closing quote, so the value has no end and the whole form
  // is malformed. In a part name, `fi\le` is not taken for `file` and counts as an unknown part.
  const std::vector<Case> cases = {
      {"percent escapes are text", R"(name="file"; filename="a%22b%0A%5c.txt")",
       "200 a%22b%0A%5c.txt"},
      {"raw UTF-8", "name=\"file\"; filename=\"\xC3\xA9t\xC3\xA9.txt\"",
       "200 \xC3\xA9t\xC3\xA9.txt"},
      {"a bare name", "name=file; filename=a%22.txt", "200 a%22.txt"},
      {"255 bytes", R"(name="file"; filename=")" + longest + "\"", "200 " + longest},
      {"256 bytes", R"(name="file"; filename="a)" + longest + "\"", "400 INVALID_FILENAME"},
      {"backslashes", R"(name="file"; filename="..\..\x.txt")", "400 INVALID_FILENAME"},
      {"an escaped quote", R"(name="file"; filename="a\"b.txt")", "400 INVALID_FILENAME"},
      {"an escaped letter", R"(name="file"; filename="\a.txt")", "400 INVALID_FILENAME"},
      {"a backslash in a bare name", R"(name=file; filename=a\b.txt)", "400 INVALID_FILENAME"},
      {"a quote escaped by the last backslash", R"(name="file"; filename="C:\dir\")",
       "400 INVALID_MULTIPART"},
      {"an escaped part name", R"(name="fi\le"; filename="a.txt")",
       "400 UNSUPPORTED_FILE_PARAMETER"},
  };
  for (const auto& c : cases) {
    // The header is put together here rather than by `file`, so that the quoting is exactly what
    // the row says.
    const Answer answer =
        upload({kPurpose, {"Content-Disposition: form-data; " + c.disposition + "\r\n", "x"}});
    std::string outcome = answer.outcome();
    if (answer.status == 200) {
      const JsonValue object = answer.json();
      outcome += " " + object["filename"].get<std::string>();
      EXPECT_EQ(send(beast_http::verb::delete_, object["id"].get<std::string>()).outcome(), "200")
          << c.what;
    }
    EXPECT_EQ(outcome, c.expected) << c.what;
    EXPECT_TRUE(folders().empty()) << c.what;
  }
}

// Whatever stops the body: the upload's folder goes, its slot is free, and the answer carries
// the body's own fault, as on every other route.
TEST_F(FilesRoutes, AFailedBodyReadAnswersByItsCode) {
  // The file's content starts at byte 172 and is 1000 bytes long, so a fault at 400 strikes in the
  // middle of the file.
  const std::string body = form({kPurpose, file("a.txt", std::string(1000, 'a'))});
  struct Case {
    const char* what;
    base::Error fault;
    std::size_t at;  // bytes read before it
    std::string expected;
  };
  // A fault at 0 comes before any byte of the form. One at `body.size()` comes after the closing
  // delimiter, so even a complete form must not be stored when the body then fails.
  const std::vector<Case> cases = {
      {"a declared length past the limit", {"BODY_TOO_LARGE", 413}, 0, "413 BODY_TOO_LARGE"},
      {"past the limit in the file", {"BODY_TOO_LARGE", 413}, 400, "413 BODY_TOO_LARGE"},
      {"past the limit after the form",
       {"BODY_TOO_LARGE", 413},
       body.size(),
       "413 BODY_TOO_LARGE"},
      {"cut off or stalled", {"INVALID_REQUEST", 400}, 400, "400 INVALID_REQUEST"},
      {"malformed framing at once", {"INVALID_REQUEST", 400}, 0, "400 INVALID_REQUEST"},
      {"no memory for the body", {"SERVER_BUSY", 503}, 0, "503 SERVER_BUSY"},
      {"no memory half-way", {"SERVER_BUSY", 503}, 400, "503 SERVER_BUSY"},
  };
  for (const auto& c : cases) {
    ScriptedBody source(body, 100, c.at);
    source.fault = c.fault;
    // Opened before the upload starts: the read reaches its hold, passes the gate and answers the
    // fault at once.
    source.gate.cancel();
    auto future = start_upload(source);
    EXPECT_EQ(answer_of(future).outcome(), c.expected) << c.what;
    EXPECT_TRUE(folders().empty()) << c.what;
    // The maps are read under the store's lock. The guard ends with this turn of the loop, before
    // the next upload goes to the store.
    const auto held = (*state)->files->lock();
    EXPECT_TRUE((*state)->files->maps().pending.empty()) << c.what;
  }
  // Every slot came back.
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(upload({kPurpose, file("a.txt", "x")}).outcome(), "200");
}

// The body is a valid form throughout, so each refusal comes from the content type or the
// credentials. A missing or repeated boundary is a malformed multipart request, while another
// media type gets its own status, 415.
TEST_F(FilesRoutes, TheRequestItselfIsCheckedFirst) {
  const std::string body = form({kPurpose, file("a.txt", "x")});
  EXPECT_EQ(upload_body(body, kToken, "multipart/form-data").outcome(), "400 INVALID_MULTIPART");
  EXPECT_EQ(upload_body(body, kToken, "multipart/form-data; boundary=a; boundary=b").outcome(),
            "400 INVALID_MULTIPART");
  EXPECT_EQ(upload_body(body, kToken, "application/json").outcome(), "415 MULTIPART_REQUIRED");
  // Only a client key owns files, also with a session of the administrator.
  EXPECT_EQ(upload_body(body, kSessionToken).outcome(), "401 FILE_CLIENT_KEY_REQUIRED");
  EXPECT_TRUE(folders().empty());
}

// The content holds the delimiter without its last character and ends in a line break and one
// dash. The parser has to hold such bytes back as a possible delimiter and then give them out
// unchanged when they turn out to be content.
TEST_F(FilesRoutes, PiecesOfAnySizeMakeTheSameFile) {
  // Near misses of the delimiter, which a cut can split anywhere.
  const std::string content = "line one\r\n--" +
                              std::string(kBoundary.substr(0, kBoundary.size() - 1)) +
                              "\r\nline two\r\n-";
  // With size 1 each byte comes alone, so each possible cut through the delimiters is made; with
  // 65536 the whole form arrives in one piece.
  for (const std::size_t piece : {1, 2, 7, 64, 65536}) {
    ScriptedBody source(form({file("a.txt", content), kPurpose}), piece);
    auto future = start_upload(source);
    const Answer answer = answer_of(future);
    ASSERT_EQ(answer.outcome(), "200") << piece;
    const std::string id = answer.json()["id"].get<std::string>();
    EXPECT_EQ(korvel::testing::read_file(root() / id / "content"), content);
  }
  // One folder for each of the five sizes, since none of these uploads is deleted.
  EXPECT_EQ(folders().size(), 5u);
}

TEST_F(FilesRoutes, AFifthUploadIsRefusedAtOnce) {
  // Held by pointer because each request keeps the address of its source, which must not change
  // when the vector grows.
  std::vector<std::unique_ptr<ScriptedBody>> sources;
  std::vector<std::future<Response>> uploads;
  const std::string body = form({kPurpose, file("a.txt", "four at once")});
  for (int k = 0; k < 4; ++k) {
    sources.push_back(std::make_unique<ScriptedBody>(body, 16, 32));
    uploads.push_back(start_upload(*sources.back()));
    // Waiting for each upload to reach its hold makes sure it has taken its slot. Without this the
    // fifth request could overtake one of the four and be accepted.
    ASSERT_EQ(sources.back()->held.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
  }
  // The sources stop after 32 bytes, inside the header of the first part, so the folder exists
  // before the file part has even arrived.
  EXPECT_EQ(folders().size(), 4u);
  // Refused while the other four still wait, not queued behind them, and the refusal creates no
  // folder.
  EXPECT_EQ(upload({kPurpose, file("a.txt", "fifth")}).outcome(), "429 FILE_UPLOAD_BUSY");
  EXPECT_EQ(folders().size(), 4u);

  // One client goes away: its folder and its slot are free again at once.
  sources[0]->fault = base::Error{"INVALID_REQUEST", 400};
  sources[0]->gate.cancel();
  EXPECT_EQ(answer_of(uploads[0]).outcome(), "400 INVALID_REQUEST");
  EXPECT_EQ(folders().size(), 3u);
  // Takes the slot just given back and completes while the other three are still held.
  EXPECT_EQ(upload({kPurpose, file("a.txt", "next")}).outcome(), "200");
  for (int k = 1; k < 4; ++k) {
    sources[k]->gate.cancel();
    EXPECT_EQ(answer_of(uploads[k]).outcome(), "200");
  }
  // The three held uploads and "next"; the failed and the refused one left nothing.
  EXPECT_EQ(folders().size(), 4u);
}

TEST_F(FilesRoutes, AnUploadPastItsTimeIsStoppedAndLeavesNothing) {
  // Held at byte 300, in the middle of the file's content, so there is a partly received file to
  // clear away.
  ScriptedBody source(form({kPurpose, file("a.txt", std::string(1000, 'a'))}), 100, 300);
  auto future = start_upload(source);
  ASSERT_EQ(source.held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Waits until something sleeps on the manual clock. Advancing earlier could move the time before
  // the limit began to count, and the seconds below would no longer add up.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(folders().size(), 1u);
  clock.advance(std::chrono::seconds(119));
  // Still waiting for its time: a limit already over would have ended the wait and answered.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // A wait of zero only asks whether the answer is there, so the test does not block on an upload
  // that is still running.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // 119 seconds and this one make 120, the time limit of an upload.
  clock.advance(std::chrono::seconds(1));
  // The gate is not opened in this test, so the answer can come only from the limit ending the
  // stalled read.
  EXPECT_EQ(answer_of(future).outcome(), "408 FILE_UPLOAD_TIMEOUT");
  EXPECT_TRUE(folders().empty());
  const auto held = (*state)->files->lock();
  EXPECT_TRUE((*state)->files->maps().pending.empty());
}

TEST_F(FilesRoutes, AKeyRevokedDuringTheUploadGetsNothing) {
  // The hold comes after the first piece of 50 bytes, so the request has already been let through
  // and its body is being read when the key is revoked.
  ScriptedBody source(form({kPurpose, file("a.txt", "abc")}), 50, 50);
  auto future = start_upload(source);
  ASSERT_EQ(source.held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  (*state)->records.lock()->security.clients["writer"].revoked = true;
  source.gate.cancel();
  // The form arrives complete and valid, so this refusal shows that the key is checked again after
  // the body, before the file is kept.
  EXPECT_EQ(answer_of(future).outcome(), "401 FILE_CLIENT_KEY_REQUIRED");
  EXPECT_TRUE(folders().empty());
}

TEST_F(FilesRoutes, OnlyTheOwnerRetrievesAndDeletes) {
  const Answer stored = upload({kPurpose, file("notes.md", "abc")});
  ASSERT_EQ(stored.outcome(), "200");
  const std::string id = stored.json()["id"].get<std::string>();

  const Answer got = send(beast_http::verb::get, id);
  ASSERT_EQ(got.outcome(), "200");
  // Retrieval gives the same bytes as the upload's answer, so both describe the file in the same
  // way.
  EXPECT_EQ(got.body, stored.body);
  // Another client's file gets the same answer as an id that does not exist, so the answer does
  // not tell whether the file is there.
  EXPECT_EQ(send(beast_http::verb::get, id, kOtherToken).outcome(), "404 FILE_NOT_FOUND");
  EXPECT_EQ(send(beast_http::verb::get, "file-nope").outcome(), "404 FILE_NOT_FOUND");
  EXPECT_EQ(send(beast_http::verb::get, id, kSessionToken).outcome(),
            "401 FILE_CLIENT_KEY_REQUIRED");
  // The refused deletions must also leave the file alone; the owner's retrieval after the clock
  // moves on confirms it.
  EXPECT_EQ(send(beast_http::verb::delete_, id, kOtherToken).outcome(), "404 FILE_NOT_FOUND");
  EXPECT_EQ(send(beast_http::verb::delete_, id, kSessionToken).outcome(),
            "401 FILE_CLIENT_KEY_REQUIRED");

  // One second before it expires it is there; at its expiry it is not, folder or no folder.
  clock.advance(std::chrono::seconds(86399));
  EXPECT_EQ(send(beast_http::verb::get, id).outcome(), "200");
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(send(beast_http::verb::get, id).outcome(), "404 FILE_NOT_FOUND");
  // The folder outlasts the expiry, so the 404 above and the one below come from the time alone
  // and do not depend on the folder having been removed.
  EXPECT_TRUE(fs::exists(root() / id));
  EXPECT_EQ(send(beast_http::verb::delete_, id).outcome(), "404 FILE_NOT_FOUND");
}

TEST_F(FilesRoutes, DeletionAnswersOnceAndRemovesTheFolder) {
  const std::string id =
      upload({kPurpose, file("notes.md", "abc")}).json()["id"].get<std::string>();
  const Answer deleted = send(beast_http::verb::delete_, id);
  ASSERT_EQ(deleted.outcome(), "200");
  EXPECT_EQ(deleted.body, R"({"id":")" + id + R"(","object":"file","deleted":true})");
  EXPECT_TRUE(folders().empty());
  // Deleting again is not repeated as a success: the id is now unknown, for deletion and retrieval
  // alike.
  EXPECT_EQ(send(beast_http::verb::delete_, id).outcome(), "404 FILE_NOT_FOUND");
  EXPECT_EQ(send(beast_http::verb::get, id).outcome(), "404 FILE_NOT_FOUND");
  // A key revoked after its upload reaches its files no more.
  const std::string kept =
      upload({kPurpose, file("notes.md", "abc")}).json()["id"].get<std::string>();
  (*state)->records.lock()->security.clients["writer"].revoked = true;
  // The file still exists and belongs to this key, so the refusal is 401 for the key and not 404
  // for the file.
  EXPECT_EQ(send(beast_http::verb::get, kept).outcome(), "401 FILE_CLIENT_KEY_REQUIRED");
  EXPECT_EQ(send(beast_http::verb::delete_, kept).outcome(), "401 FILE_CLIENT_KEY_REQUIRED");
}

}  // namespace
}  // namespace korvel::server::files
