/*
 * Checks the router over a real loopback connection, where a method and target go in and a status,
 * body and `allow` header come out, and by direct calls to `add`, whose errors are compared by
 * code. The handlers echo what they were given (the route's tag, its captured parameters, the body
 * limit), so the answer's text shows which route was chosen. Routes are registered before the
 * router is wrapped by `router_handler` and served.
 */
#include "korvel/base/http/router.hpp"

#include <gtest/gtest.h>

#include "http_test_support.hpp"

namespace korvel::base::http {
namespace {

using namespace testing;
using beast_http::status;
using beast_http::verb;

// Answers with the route's name and the parameters it received.
Handler tagged(std::string tag) {
  // The tag is copied because the handler outlives this call. The coroutine reads it through the
  // closure, so the stored handler has to live until the response is made.
  return [tag](Request& request) -> asio::awaitable<Response> {
    std::string text = tag;
    for (const auto& [name, value] : request.params())
      text += " " + name + "=" + value;
    co_return Response(status::ok, text, "text/plain");
  };
}

std::shared_ptr<const Router> make_router() {
  auto fallback = [](Request&) -> asio::awaitable<Response> {
    co_return Response(status::not_found, R"({"error":{"code":"NOT_FOUND"}})", "application/json");
  };
  // Carries status 200 and no `allow` header, so the 405 and the header that the cases expect
  // cannot come from here.
  auto not_allowed = [] { return Response(status::ok, "method not allowed", "text/plain"); };
  auto router = std::make_shared<Router>(fallback, not_allowed);
  // `/models/{id}/backends` is registered before `/models/mine/backends`, and both match the
  // second path. The cases expect the literal segment to win, so precedence may not depend on
  // registration order.
  const std::vector<std::tuple<verb, std::string, std::string>> routes = {
      {verb::get, "/", "root"},
      {verb::get, "/health", "health"},
      {verb::get, "/overview", "overview"},
      {verb::get, "/api/v1/jobs/{id}", "job"},
      {verb::delete_, "/api/v1/jobs/{id}", "cancel"},
      {verb::post, "/api/v1/jobs", "submit"},
      {verb::get, "/api/v1/jobs/{id}/events", "events"},
      {verb::get, "/models/{id}/backends", "backends"},
      {verb::get, "/models/mine/backends", "mine"},
      {verb::get, "/assets/{*path}", "asset"},
      {verb::put, "/settings", "save"},
  };
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
  // function that returns one.
  for (const auto& [method, pattern, tag] : routes)
    EXPECT_TRUE(router->add(method, pattern, tagged(tag)).has_value()) << pattern;
  return router;
}

// One request and the answer it must get. `body` is not compared for a 400, nor for a HEAD whose
// status is not 200.
struct RouteCase {
  verb method;
  std::string target;
  unsigned status;
  std::string body;   // for HEAD: the content-length of the GET answer
  std::string allow;  // expected `allow` header, when 405
};

// Every case travels over one keep-alive connection.
TEST(HttpRouterTest, RoutesOverOneKeepAliveConnection) {
  TestServer server(router_handler(make_router()));
  Client client(server.port);
  ASSERT_TRUE(client.connected);
  const std::string not_found = R"({"error":{"code":"NOT_FOUND"}})";
  // Escapes are decoded after the path is split: `a%20b%2Fc` stays one segment and reaches `{id}`
  // as `a b/c`. `%FF` is not UTF-8, `%zz` is not hexadecimal and `%4` is cut short, so each gives
  // 400. A GET route also answers HEAD, hence `GET,HEAD` for `/health` but only `PUT` for
  // `/settings`. The HEAD lengths are those of `health` (6) and `job id=abc` (10).
  const std::vector<RouteCase> cases = {
      {verb::get, "/", 200, "root", ""},
      {verb::get, "/health", 200, "health", ""},
      {verb::get, "/health?verbose=1", 200, "health", ""},
      {verb::get, "/overview/", 404, not_found, ""},
      {verb::get, "/Overview", 404, not_found, ""},
      {verb::get, "/api/v1/jobs/abc", 200, "job id=abc", ""},
      {verb::delete_, "/api/v1/jobs/abc", 200, "cancel id=abc", ""},
      {verb::post, "/api/v1/jobs", 200, "submit", ""},
      {verb::get, "/api/v1/jobs/a%20b%2Fc", 200, "job id=a b/c", ""},
      {verb::get, "/api/v1/jobs/%C3%A9t%C3%A9", 200, "job id=\xC3\xA9t\xC3\xA9", ""},
      {verb::get, "/api/v1/jobs/", 404, not_found, ""},
      {verb::get, "/api/v1/jobs/x/events", 200, "events id=x", ""},
      {verb::get, "/models/mine/backends", 200, "mine", ""},
      {verb::get, "/models/other/backends", 200, "backends id=other", ""},
      {verb::get, "/assets/app.js", 200, "asset path=app.js", ""},
      {verb::get, "/assets/a/b%2Fc.css", 200, "asset path=a/b/c.css", ""},
      {verb::get, "/assets/", 404, not_found, ""},
      {verb::get, "/assets", 404, not_found, ""},
      {verb::get, "/nothing", 404, not_found, ""},
      {verb::post, "/health", 405, "method not allowed", "GET,HEAD"},
      {verb::options, "/api/v1/jobs/1", 405, "method not allowed", "GET,HEAD,DELETE"},
      {verb::get, "/settings", 405, "method not allowed", "PUT"},
      {verb::get, "/api/v1/jobs/%FF", 400, "", ""},
      {verb::get, "/api/v1/jobs/%zz", 400, "", ""},
      {verb::get, "/api/v1/jobs/%4", 400, "", ""},
      {verb::head, "/health", 200, "6", ""},
      {verb::head, "/api/v1/jobs/abc", 200, "10", ""},
      {verb::head, "/settings", 405, "", "PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(beast_http::to_string(c.method)) + " " + c.target);
    auto response = client.exchange(c.method, c.target);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), c.status);
    if (c.method == verb::head) {
      EXPECT_EQ(response->body(), "");
      if (c.status == 200) {
        EXPECT_EQ((*response)[beast_http::field::content_length], c.body);
      }
    } else if (c.status != 400) {
      EXPECT_EQ(response->body(), c.body);
    }
    // Beast gives an empty string for an absent field, so the cases with an empty `allow` also
    // check that no value was sent.
    EXPECT_EQ((*response)[beast_http::field::allow], c.allow);
    // Still one connection after a 400, 404 or 405: an error answer must not cost the client its
    // keep-alive.
    EXPECT_EQ(server.handle->open_connections(), 1u);
  }
}

// Each method route's body limit is the request's before its handler runs, at and one byte
// past it; a route without one keeps the server's, and HEAD has its GET route's.
TEST(HttpRouterTest, EachRouteReadsItsBodyWithinItsOwnLimit) {
  auto read = [](Request& request) -> asio::awaitable<Response> {
    // Taken before the read, so that a refused body still reports the limit it was held to: `413
    // 100`.
    const auto limit = std::to_string(request.body_limit());
    auto body = co_await request.read_body();
    if (!body) co_return Response(static_cast<status>(body.error().status), limit);
    co_return Response(status::ok, limit + " " + std::to_string(request.body().size()));
  };
  // The same handler serves as fallback, which lets `/unknown` report the limit of a request that
  // matched no route.
  auto router = std::make_shared<Router>(read, [] { return Response(); });
  ASSERT_TRUE(router->add(verb::post, "/small", read, 100).has_value());
  ASSERT_TRUE(router->add(verb::post, "/large/{id}", read, 5000).has_value());
  // Shares its pattern with the POST route above but sets no limit, so it must get the server's
  // 1000 and not the 5000 of its neighbour.
  ASSERT_TRUE(router->add(verb::put, "/large/{id}", read).has_value());
  ASSERT_TRUE(router->add(verb::get, "/page", read, 10).has_value());
  TestServer server(router_handler(router), ServeOptions{.body_limit = 1000});
  struct Case {
    verb method;
    std::string target;
    std::size_t size;
    std::string answer;  // status and body
  };
  const std::vector<Case> cases = {
      {verb::post, "/small", 100, "200 100 100"},      {verb::post, "/small", 101, "413 100"},
      {verb::post, "/large/a", 5000, "200 5000 5000"}, {verb::post, "/large/a", 5001, "413 5000"},
      {verb::put, "/large/a", 1000, "200 1000 1000"},  {verb::put, "/large/a", 1001, "413 1000"},
      {verb::get, "/page", 10, "200 10 10"},           {verb::get, "/page", 11, "413 10"},
      {verb::post, "/unknown", 1000, "200 1000 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    // A new connection for each case, so that a refused upload cannot disturb the next one.
    Client client(server.port);
    auto response = client.exchange(c.method, c.target, std::string(c.size, 'x'));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(std::to_string(response->result_int()) + " " + response->body(), c.answer);
  }
  Client client(server.port);
  auto head = client.exchange(verb::head, "/page");
  ASSERT_TRUE(head.has_value());
  // Limit 10, a space and size 0 make four characters. With the server's limit the text would be
  // `1000 0`, six characters.
  EXPECT_EQ((*head)[beast_http::field::content_length], "4");  // "10 0"
}

TEST(HttpRouterTest, RefusesMalformedAndDuplicateRoutes) {
  auto none = [](Request&) -> asio::awaitable<Response> { co_return Response(); };
  Router router(none, [] { return Response(); });
  ASSERT_TRUE(router.add(verb::get, "/a/{id}", none).has_value());
  // Braces must enclose a whole segment and a name, names may not repeat, and `{*rest}` may only
  // come last. `/a/{other}` collides with `/a/{id}` because parameter names do not tell two routes
  // apart.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "INVALID_ROUTE"},          {"a", "INVALID_ROUTE"},
      {"/{}", "INVALID_ROUTE"},       {"/{*rest}/x", "INVALID_ROUTE"},
      {"/x{y}", "INVALID_ROUTE"},     {"/{a}/{a}", "INVALID_ROUTE"},
      {"/a/{id}", "DUPLICATE_ROUTE"}, {"/a/{other}", "DUPLICATE_ROUTE"},
  };
  for (const auto& [pattern, code] : cases) {
    const auto added = router.add(verb::get, pattern, none);
    ASSERT_FALSE(added.has_value()) << pattern;
    EXPECT_EQ(added.error().code, code) << pattern;
  }
  // Duplicates are counted per method, so the pattern refused for GET is accepted for POST. It
  // also shows that the refusals left the router usable.
  EXPECT_TRUE(router.add(verb::post, "/a/{id}", none).has_value());
}

}  // namespace
}  // namespace korvel::base::http
