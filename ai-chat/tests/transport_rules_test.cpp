/*
 * Checks the rules for talking to a server without sending anything: how a typed address is
 * normalized, how client failures and server error codes become chat errors, how a whole reply is
 * judged, which credentials go on which request, and how a response stream is cut into events.
 * Most tests are tables that turn a result into a string, with "!" before an error code, so one
 * comparison covers success and refusal. The stream tests feed a reader piece by piece and empty
 * it after each piece, as a caller must.
 */
#include <gtest/gtest.h>

#include "korvel/base/json.hpp"
#include "korvel/chat/transport/event_stream.hpp"
#include "korvel/chat/transport/http_errors.hpp"
#include "korvel/chat/transport/live_connection.hpp"
#include "korvel/chat/transport/server_url.hpp"

namespace korvel::chat::transport {
namespace {

using base::json::JsonValue;

std::string outcome(const Result<std::string>& result) {
  return result ? *result : "!" + result.error().code;
}

TEST(ServerUrl, AddressTable) {
  const std::string refused = "!INVALID_SERVER_URL";
  // The part before the filler has 17 bytes, so the whole address has 2048.
  const std::string path_2048 = "http://a.example/" + std::string(2048 - 17, 'p');
  struct Case {
    std::string typed;
    std::string expected;
  };
  // An accepted address comes back as scheme, host and port only: lower case, without the scheme's
  // default port or a closing slash. Port 80 is dropped for http but kept for https. Short IPv4
  // and IPv6 forms are written out in their usual form, and a host with other letters becomes its
  // xn-- name. A path, an empty query or fragment, user data, another scheme or a missing host is
  // refused and not cut away.
  const std::vector<Case> cases = {
      {"  HTTPS://Chat.Example:443/ \t", "https://chat.example"},
      {"http://chat.example:80", "http://chat.example"},
      {"http://chat.example:8080/", "http://chat.example:8080"},
      {"https://chat.example:80", "https://chat.example:80"},
      {"http://127.1:9000", "http://127.0.0.1:9000"},
      {"http://0x7f.1", "http://127.0.0.1"},
      {"http://[0:0::1]:8080", "http://[::1]:8080"},
      {"http://b\u00fccher.example", "http://xn--bcher-kva.example"},
      {"http://ch\tat.example", "http://chat.example"},
      {"http:\\\\chat.example\\", "http://chat.example"},
      {"\u3000http://chat.example\u3000", "http://chat.example"},
      {"http://chat.example/v1", refused},
      {"http://chat.example//", refused},
      {"http://chat.example/?", refused},
      {"http://chat.example/#", refused},
      {"http://chat.example?a=1", refused},
      {"http://user@chat.example", refused},
      {"http://user:pw@chat.example", refused},
      {"http://:pw@chat.example", refused},
      {"ftp://chat.example", refused},
      {"file:///etc", refused},
      {"chat.example", refused},
      {"", refused},
      {"http://", refused},
      {"http://chat.example:99999", refused},
      {"http://xn--a.example", refused},
      // 2048 bytes pass the length rule (and fail the path rule); the rule counts before trimming.
      {path_2048, refused},
      {"http://" + std::string(2049 - 7, 'a'), refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_server_url(c.typed)), c.expected) << c.typed;
  // The length rule itself: 2048 bytes of a good address pass, 2049 do not.
  const std::string padded = std::string(2048 - 18, ' ') + "http://a.example/";
  // 2030 blanks and 17 bytes of address. One blank more makes 2048 and passes, two make 2049 and
  // fail, although the address inside is the same.
  ASSERT_EQ(padded.size(), 2047u);
  EXPECT_EQ(outcome(check_server_url(padded + " ")), "http://a.example");
  EXPECT_EQ(outcome(check_server_url(padded + "  ")), refused);
}

TEST(HttpErrors, EveryClientCodeMapsToItsPhase) {
  // A refused certificate and timeouts keep codes of their own. Failures while resolving,
  // connecting or setting up TLS or the proxy mean unreachable, and what remains counts as
  // interrupted. The status stays 0 on both sides.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TLS_CERTIFICATE_REFUSED", "SERVER_TLS_REJECTED"},
      {"CONNECT_TIMEOUT", "SERVER_TIMEOUT"},
      {"REQUEST_TIMEOUT", "SERVER_TIMEOUT"},
      {"RESOLVE_FAILED", "SERVER_UNREACHABLE"},
      {"CONNECT_FAILED", "SERVER_UNREACHABLE"},
      {"TLS_FAILED", "SERVER_UNREACHABLE"},
      {"PROXY_FAILED", "SERVER_UNREACHABLE"},
      {"CONNECTION_FAILED", "CONNECTION_INTERRUPTED"},
      {"INVALID_RESPONSE", "CONNECTION_INTERRUPTED"},
      {"INVALID_URL", "CONNECTION_INTERRUPTED"},
      {"INVALID_REQUEST", "CONNECTION_INTERRUPTED"},
  };
  for (const auto& [client, chat] : cases)
    EXPECT_EQ(map_http_error(Error{client, 0}), (Error{chat, 0})) << client;
}

TEST(ErrorValue, CodeRuleAndJsonForm) {
  // A code has 1 to 128 characters, each an ASCII letter, a digit or an underscore. Anything else
  // from a server is replaced by the general code and so never shown.
  EXPECT_EQ(error_from_code("").code, "SERVER_REQUEST_FAILED");
  EXPECT_EQ(error_from_code(std::string(128, 'A')).code, std::string(128, 'A'));
  EXPECT_EQ(error_from_code(std::string(129, 'A')).code, "SERVER_REQUEST_FAILED");
  for (const char* bad : {"A-B", "A.B", "A B", "\u00c4B"})
    EXPECT_EQ(error_from_code(bad).code, "SERVER_REQUEST_FAILED") << bad;
  EXPECT_EQ(error_from_code("lower_Case9").code, "lower_Case9");
  // Status 0 stands for no HTTP answer and is written as null, while a real status stays a number.
  EXPECT_EQ(base::json::write_json_compact(error_to_json(Error{"INVALID_DATA", 0})),
            R"({"code":"INVALID_DATA","status":null})");
  EXPECT_EQ(base::json::write_json_compact(error_to_json(Error{"NOT_FOUND", 404})),
            R"({"code":"NOT_FOUND","status":404})");
}

TEST(BoundedReply, StatusJudgedOnTheWholeBody) {
  struct Case {
    unsigned status;
    std::string body;
    std::string expected;  // the compact JSON, or "!CODE status"
  };
  // With status 200 the body must be exactly one JSON value: blanks after it pass; an empty body,
  // further text or a byte order mark does not. With an error status a valid error.code wins, even
  // on a redirect; without one, 302 has its own code and the others get the general one. Nesting
  // passes at 128 levels and fails at 129.
  const std::vector<Case> cases = {
      {200, R"({"a":1} )", R"({"a":1})"},
      {200, "", "!INVALID_SERVER_RESPONSE 200"},
      {204, "", "!INVALID_SERVER_RESPONSE 204"},
      {200, R"({"a":1} x)", "!INVALID_SERVER_RESPONSE 200"},
      {302, "<html>moved</html>", "!SERVER_REDIRECT_REFUSED 302"},
      {302, R"({"error":{"code":"MOVED"}})", "!MOVED 302"},
      {409, R"({"error":{"code":7}})", "!SERVER_REQUEST_FAILED 409"},
      {409, R"({"error":{"code":""}})", "!SERVER_REQUEST_FAILED 409"},
      {409, R"({"error":"REVISION_CONFLICT"})", "!SERVER_REQUEST_FAILED 409"},
      {409, R"({"error":{"code":"REVISION_CONFLICT","message":"x"}})", "!REVISION_CONFLICT 409"},
      {500, "[]", "!SERVER_REQUEST_FAILED 500"},
      {200, std::string(128, '[') + std::string(128, ']'),
       std::string(128, '[') + std::string(128, ']')},
      {200, std::string(129, '[') + std::string(129, ']'), "!INVALID_SERVER_RESPONSE 200"},
      {200, "\xef\xbb\xbf{}", "!INVALID_SERVER_RESPONSE 200"},
  };
  for (const auto& c : cases) {
    const auto judged = judge_reply(c.status, c.body);
    const std::string got =
        judged ? base::json::write_json_compact(*judged)
               : "!" + judged.error().code + " " + std::to_string(judged.error().status);
    EXPECT_EQ(got, c.expected) << c.status << ' ' << c.body.substr(0, 40);
  }
}

TEST(Credentials, KeyOnTheApiClientSessionOnTheAdminClient) {
  namespace bhttp = boost::beast::http;
  // 8192 bytes is the longest key. A line break is refused because the key goes into a header,
  // where it would start a new line.
  EXPECT_TRUE(build_http_client({"c", "http://h", true, false}, std::string(8192, 'k')));
  for (const std::string& key : {std::string(8193, 'k'), std::string("a\rb"), std::string("a\nb")})
    EXPECT_EQ(build_http_client({"c", "http://h", true, false}, key).error().code,
              "INVALID_CLIENT_KEY");

  auto live = *build_http_client({"c", "http://h:1", true, false}, "secret-key");
  // Two clients, so that the API key and the admin session are never sent together.
  EXPECT_NE(live->api_client(), live->admin_client());
  // The session ends at 1000, on the same clock as the time passed to with_csrf_header.
  live->set_session(AdminSession{"tok", "csrf", 1000});
  // Builds a request without sending it, checks its client and address, and gives the headers as
  // text in their order, so that an extra or missing header also fails.
  const auto headers = [&](bhttp::verb method, bool admin, std::int64_t now) {
    const auto out = with_csrf_header(*live, method, "/api/v1/status", admin, now);
    EXPECT_EQ(out.client, admin ? live->admin_client().get() : live->api_client().get());
    EXPECT_EQ(out.request.url, "http://h:1/api/v1/status");
    std::string text;
    for (const auto& field : out.request.headers)
      text += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    return text;
  };
  const std::string agent = "User-Agent: Korvel-AI-Chat/1.0.4\n";
  EXPECT_EQ(headers(bhttp::verb::get, false, 10), agent + "Authorization: Bearer secret-key\n");
  // Reading needs the cookie alone; the CSRF token is added only for the methods that change
  // something.
  EXPECT_EQ(headers(bhttp::verb::get, true, 10), agent + "Cookie: korvel_session=tok\n");
  for (const auto method : {bhttp::verb::post, bhttp::verb::put, bhttp::verb::delete_})
    EXPECT_EQ(headers(method, true, 999),
              agent + "Cookie: korvel_session=tok\nX-CSRF-Token: csrf\n");
  // The session is still good at 999 and over at 1000 itself. The request is then built without
  // cookie and token, not refused.
  EXPECT_EQ(headers(bhttp::verb::post, true, 1000), agent);
  EXPECT_EQ(headers(bhttp::verb::post, true, 1001), agent);

  auto keyless = *build_http_client({"c", "http://h:1", false, false}, "");
  EXPECT_EQ(with_csrf_header(*keyless, bhttp::verb::get, "/v1/models", false, 0)
                .request.headers.count(bhttp::field::authorization),
            0u);

  // A snapshot keeps the clients and the session, with the new stored fields.
  const auto saved = snapshot_connection(*live, {"c", "http://h:1", true, true});
  // The very same client object, not a new one with equal settings.
  EXPECT_EQ(saved->api_client(), live->api_client());
  EXPECT_EQ(saved->session()->token, "tok");
  EXPECT_TRUE(saved->stored().remembered);
}

// Feeds the pieces in turn and takes out all finished events after each. An error replaces
// everything collected so far, so a test that expects one sees just its code.
std::vector<std::string> frames(std::initializer_list<std::string_view> pieces) {
  ResponseEventReader reader;
  std::vector<std::string> out;
  for (const auto piece : pieces) {
    auto fed = reader.feed(piece);
    if (!fed) return {"!" + fed.error().code};
    // One piece can hold several events, so next() is asked until it gives an empty value, which
    // means that more bytes are needed.
    for (;;) {
      auto next = reader.next();
      if (!next) return {"!" + next.error().code};
      if (!*next) break;
      out.push_back(**next);
    }
  }
  return out;
}

TEST(EventStream, Framing) {
  using V = std::vector<std::string>;
  EXPECT_EQ(frames({"data: {\"a\":1}\n\ndata:\t{\"b\":2}\r\n\r\n"}), (V{"{\"a\":1}", "{\"b\":2}"}));
  // An event without data gives nothing, and several data lines become one event joined by a
  // newline.
  EXPECT_EQ(frames({"event: x\nid: 3\n\n", "data: one\ndata: two\n\n"}), (V{"one\ntwo"}));
  // Separators are cut in two by the pieces, so the reader must keep the end of one piece and look
  // again when the next arrives.
  EXPECT_EQ(frames({"data: a\r\n\r", "\n", "data: b\n", "\n"}), (V{"a", "b"}));
  // The earlier separator wins: here the CRLF pair begins first.
  EXPECT_EQ(frames({"data: a\r\n\r\ndata: b\n\n"}), (V{"a", "b"}));
  // Blanks beyond ASCII are trimmed as well, and the comment line does not reach the event.
  EXPECT_EQ(frames({"data:\u00a0\u2003x\r\n: comment\n\n"}), (V{"x"}));
  // Empty data is passed over and does not end the stream.
  EXPECT_EQ(frames({"data:\n\n", "data: z\n\n"}), (V{"z"}));
  EXPECT_EQ(frames({"data: \xff\n\n"}), (V{"!INVALID_RESPONSE_STREAM"}));
  // Six bytes for "data: " and the filler make exactly kMaxEventBytes. That passes, so the closing
  // separator is not counted; one byte more is refused.
  const std::string big(kMaxEventBytes - 6, 'x');
  EXPECT_EQ(frames({"data: " + big + "\n\n"}).size(), 1u);
  EXPECT_EQ(frames({"data: " + big + "y\n\n"}), (V{"!INVALID_RESPONSE_STREAM"}));
  // No separator follows here: an event that is too long is refused while it is still open, so the
  // buffer cannot grow without end.
  EXPECT_EQ(frames({"data: " + big + "yy"}), (V{"!INVALID_RESPONSE_STREAM"}));

  // 32 MiB in all, whatever the events.
  ResponseEventReader reader;
  // 6 bytes, the filler of 1 MiB less 8, and 2 for the separator make 1 MiB, so 32 rounds reach
  // the total exactly.
  const std::string event = "data: " + std::string(1024 * 1024 - 8, 'e') + "\n\n";
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(reader.feed(event));
    ASSERT_TRUE(*reader.next());
  }
  // Every event has been taken out by now, so the limit counts the bytes received and not those
  // still held.
  EXPECT_EQ(reader.feed("x").error().code, "RESPONSE_TOO_LARGE");
}

}  // namespace
}  // namespace korvel::chat::transport
