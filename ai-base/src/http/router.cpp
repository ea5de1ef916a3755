/*
 * Picks the handler for a request by its path and method. Patterns are parsed once, when a route
 * is added, into literal, parameter and rest segments; routes of the same shape share one entry
 * with several methods. A request's path is split at its slashes while still encoded, tried
 * against every route, and the most specific one that serves the method wins. Only the winner's
 * parameters are decoded. A path that no route matches goes to the fallback, and one matched only
 * under other methods gets a 405 listing them.
 */
#include "korvel/base/http/router.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "korvel/base/percent_decoding.hpp"
#include "korvel/base/utf8.hpp"

namespace korvel::base::http {

namespace {

// The numbers are a ranking: more_specific_than compares them, so a literal beats a parameter and
// a parameter beats a rest.
enum class SegmentKind { rest = 0, param = 1, literal = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter's name
};

// The path's segments after the leading '/': "/" is one empty segment, "/a/" is "a" and "".
std::vector<std::string_view> split_path(std::string_view path) {
  // The path must not be empty, since its first character is dropped unchecked. The parts are
  // views into the caller's text, which has to outlive them; match also relies on this to find a
  // part's offset.
  std::vector<std::string_view> parts;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::optional<std::vector<Segment>> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return std::nullopt;
  std::vector<Segment> segments;
  std::vector<std::string_view> names;
  const auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    if (part.starts_with('{')) {
      // At least one character must stand between the braces, so "{}" is refused here; "{*}"
      // passes and is refused below, once its star is removed and the name is empty.
      if (!part.ends_with('}') || part.size() < 3) return std::nullopt;
      auto name = part.substr(1, part.size() - 2);
      SegmentKind kind = SegmentKind::param;
      if (name.starts_with('*')) {
        // A rest takes everything up to the end of the path, so no segment may follow it.
        if (i + 1 != parts.size()) return std::nullopt;
        kind = SegmentKind::rest;
        name.remove_prefix(1);
      }
      if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos) return std::nullopt;
      if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
      names.push_back(name);
      segments.push_back({kind, std::string(name)});
    } else {
      // A brace inside a literal, as in "a{id}", is refused: a parameter takes a whole segment.
      if (part.find_first_of("{}") != std::string_view::npos) return std::nullopt;
      segments.push_back({SegmentKind::literal, std::string(part)});
    }
  }
  return segments;
}

// Stricter than the URL standard: a "%" without two hex digits refuses the parameter.
std::optional<std::string> decode_param(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
    // size 3 and gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked on the whole result, because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// A matched route's raw (still encoded) parameters.
using RawParams = std::vector<std::pair<std::string, std::string_view>>;

// The order in which methods are listed in `allow`.
int method_rank(beast_http::verb method) {
  using beast_http::verb;
  static constexpr verb order[] = {verb::get, verb::head,  verb::post,
                                   verb::put, verb::patch, verb::delete_};
  // Methods outside the list rank from 100 up by their own number, so they sort after the listed
  // ones and equal methods still end up side by side.
  const auto* at = std::find(std::begin(order), std::end(order), method);
  return at != std::end(order) ? static_cast<int>(at - std::begin(order))
                               : 100 + static_cast<int>(method);
}

}  // namespace

// One path shape with the methods registered for it; a body limit left empty leaves the request's
// limit as it is.
struct Router::Route {
  struct Method {
    beast_http::verb verb;
    Handler handler;
    std::optional<std::uint64_t> body_limit;
  };

  std::string pattern;
  std::vector<Segment> segments;
  std::vector<Method> methods;

  // Compares the raw parts with the segments from left to right. The parameters returned are views
  // into the path, so it must outlive them, and `parts` must have been split from that same path
  // for the offset of a rest to hold.
  std::optional<RawParams> match(const std::vector<std::string_view>& parts,
                                 std::string_view path) const {
    RawParams params;
    std::size_t i = 0;
    for (const auto& segment : segments) {
      if (segment.kind == SegmentKind::rest) {
        if (i >= parts.size()) return std::nullopt;
        // The rest runs from this segment to the end of the path, slashes included.
        const auto offset = static_cast<std::size_t>(parts[i].data() - path.data());
        const auto rest = path.substr(offset);
        // A rest needs at least one character: "/files/{*p}" matches "/files/a/b" with "a/b", but
        // neither "/files/" nor "/files".
        if (rest.empty()) return std::nullopt;
        params.emplace_back(segment.text, rest);
        return params;
      }
      if (i >= parts.size()) return std::nullopt;
      if (segment.kind == SegmentKind::literal) {
        if (parts[i] != segment.text) return std::nullopt;
      } else {
        // A parameter never matches an empty segment, so "/users/{id}" does not take "/users/".
        if (parts[i].empty()) return std::nullopt;
        params.emplace_back(segment.text, parts[i]);
      }
      ++i;
    }
    // Parts left over mean that the path is longer than the pattern.
    if (i != parts.size()) return std::nullopt;
    return params;
  }

  const Method* find(beast_http::verb method) const {
    for (const auto& entry : methods)
      if (entry.verb == method) return &entry;
    return nullptr;
  }

  // Parameter names are left out of the comparison: "/a/{x}" and "/a/{y}" match the same paths and
  // so have the same shape.
  bool same_shape(const std::vector<Segment>& other) const {
    if (other.size() != segments.size()) return false;
    for (std::size_t i = 0; i < other.size(); ++i) {
      if (other[i].kind != segments[i].kind) return false;
      if (other[i].kind == SegmentKind::literal && other[i].text != segments[i].text) return false;
    }
    return true;
  }

  // True when this route is preferred to `other` for a path both match.
  bool more_specific_than(const Route& other) const {
    // The first segment of a different kind decides. For "/a/b", the route "/a/{x}" beats
    // "/{y}/b", because its literal comes first.
    const auto n = std::min(segments.size(), other.segments.size());
    for (std::size_t i = 0; i < n; ++i)
      if (segments[i].kind != other.segments[i].kind)
        return segments[i].kind > other.segments[i].kind;
    return segments.size() > other.segments.size();
  }
};

Router::Router(Handler fallback, std::function<Response()> method_not_allowed)
    : fallback_(std::move(fallback)), method_not_allowed_(std::move(method_not_allowed)) {}
// Defined here because destroying or moving the routes needs the complete Route type, which the
// header only declares.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Result<void> Router::add(beast_http::verb method, std::string_view pattern, Handler handler,
                         std::optional<std::uint64_t> body_limit) {
  auto segments = parse_pattern(pattern);
  if (!segments || !handler) return fail("INVALID_ROUTE");
  Route::Method entry{method, std::move(handler), body_limit};
  for (auto& route : routes_) {
    if (!route.same_shape(*segments)) continue;
    // A second method may join a route only under the identical pattern text; the same shape with
    // other parameter names is refused, as is a method registered twice.
    if (route.pattern != pattern || route.find(method) != nullptr) return fail("DUPLICATE_ROUTE");
    route.methods.push_back(std::move(entry));
    return {};
  }
  Route route{std::string(pattern), std::move(*segments), {}};
  route.methods.push_back(std::move(entry));
  routes_.push_back(std::move(route));
  return {};
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  const auto path = request.path();
  // These pointers lead into `routes_` and are used across awaits, so no route may be added while
  // a request is being handled.
  const Route* chosen = nullptr;
  const Route::Method* served = nullptr;
  RawParams chosen_params;
  std::vector<const Route*> matched;
  if (path.starts_with('/')) {
    const auto parts = split_path(path);
    const auto method = request.method();
    for (const auto& route : routes_) {
      auto params = route.match(parts, path);
      if (!params) continue;
      // Noted before the method is looked up, so that a path known only under other methods ends
      // in a 405 and not in the fallback.
      matched.push_back(&route);
      const Route::Method* found = route.find(method);
      // HEAD runs the GET handler unless the route has its own for HEAD.
      if (found == nullptr && method == beast_http::verb::head)
        found = route.find(beast_http::verb::get);
      // A route without the method does not compete: with GET on "/a/b" and POST on "/{x}/b", a
      // POST to "/a/b" goes to the second.
      if (found == nullptr) continue;
      if (chosen == nullptr || route.more_specific_than(*chosen)) {
        chosen = &route;
        served = found;
        chosen_params = std::move(*params);
      }
    }
  }

  if (served != nullptr) {
    Request::Params decoded;
    for (const auto& [name, raw] : chosen_params) {
      auto value = decode_param(raw);
      // A parameter that cannot be decoded ends in a 400; no less specific route is tried instead.
      if (!value)
        co_return Response(beast_http::status::bad_request, "Invalid URL: path parameter",
                           "text/plain; charset=utf-8");
      decoded.emplace(name, std::move(*value));
    }
    request.params() = std::move(decoded);
    // Set before the handler runs, so the route's limit is already in force when it starts.
    if (served->body_limit) request.set_body_limit(*served->body_limit);
    co_return co_await served->handler(request);
  }

  if (matched.empty()) co_return co_await fallback_(request);

  std::vector<beast_http::verb> allowed;
  for (const auto* route : matched) {
    for (const auto& entry : route->methods) {
      allowed.push_back(entry.verb);
      // HEAD is listed wherever GET is, as the lookup above serves it; if it was also registered
      // itself, the duplicate goes below.
      if (entry.verb == beast_http::verb::get) allowed.push_back(beast_http::verb::head);
    }
  }
  std::sort(allowed.begin(), allowed.end(),
            [](auto a, auto b) { return method_rank(a) < method_rank(b); });
  // Removes only neighbours that are equal, so the sort has to come first. Routes with POST and
  // GET give "GET,HEAD,POST".
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto method : allowed) {
    if (!allow.empty()) allow += ',';
    allow += beast_http::to_string(method);
  }
  Response response = method_not_allowed_ ? method_not_allowed_() : Response();
  // Status and `allow` are set last, over whatever the hook put there; its other headers and its
  // body stay.
  response.status = beast_http::status::method_not_allowed;
  response.headers.set(beast_http::field::allow, allow);
  co_return response;
}

Handler router_handler(std::shared_ptr<const Router> router) {
  // The lambda keeps the router alive, but the awaitable it returns does not: the handler, or
  // another owner of the router, must outlive the call.
  return [router = std::move(router)](Request& request) { return router->handle(request); };
}

}  // namespace korvel::base::http
