/*
 * Turns ACME failures into short error codes carried by a base::Error with status 503. A reply
 * body or an already parsed JSON value becomes a Problem; its type and status, and after them the
 * types of its subproblems, are matched against one fixed table. ACME_REQUEST_FAILED doubles as
 * the "nothing more specific known" result, and seeing it is what makes the lookup go on to the
 * next candidate.
 */
#include "korvel/server/tls/acme/problem.hpp"

#include <array>
#include <utility>

#include "korvel/base/json.hpp"

namespace korvel::server::tls::acme {
namespace {

constexpr std::string_view problem_prefix = "urn:ietf:params:acme:error:";
constexpr std::string_view request_failed = "ACME_REQUEST_FAILED";

// Names are compared exactly, case included, after the prefix is cut off. Keep the array size
// equal to the number of rows: a size that is too large leaves empty pairs, and an empty name
// would match a type made of the prefix alone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> problem_codes{{
    {"dns", "ACME_DNS_FAILED"},
    {"tls", "ACME_VALIDATION_FAILED"},
    {"connection", "ACME_VALIDATION_FAILED"},
    {"unauthorized", "ACME_VALIDATION_FAILED"},
    {"incorrectResponse", "ACME_VALIDATION_FAILED"},
    {"caa", "ACME_CONFIGURATION_INVALID"},
    {"badCSR", "ACME_CONFIGURATION_INVALID"},
    {"malformed", "ACME_CONFIGURATION_INVALID"},
    {"rejectedIdentifier", "ACME_CONFIGURATION_INVALID"},
    {"unsupportedIdentifier", "ACME_CONFIGURATION_INVALID"},
    {"rateLimited", "ACME_RATE_LIMITED"},
    {"invalidContact", "ACME_ACCOUNT_INVALID"},
    {"unsupportedContact", "ACME_ACCOUNT_INVALID"},
    {"userActionRequired", "ACME_ACCOUNT_INVALID"},
    {"accountDoesNotExist", "ACME_ACCOUNT_INVALID"},
    {"externalAccountRequired", "ACME_ACCOUNT_INVALID"},
    {"serverInternal", "ACME_CA_UNAVAILABLE"},
}};

std::optional<std::string> text_member(const base::json::JsonValue& object, std::string_view key) {
  const auto* member = base::json::find_member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

// A known type wins over the status: "caa" with status 500 gives ACME_CONFIGURATION_INVALID, while
// an unknown type with 500 gives ACME_CA_UNAVAILABLE. The returned view points at a literal, so it
// stays valid after the arguments are gone.
std::string_view acme_problem_type_code(const std::optional<std::string>& type,
                                        std::optional<std::uint16_t> status) {
  if (type && type->starts_with(problem_prefix)) {
    const std::string_view rest = std::string_view(*type).substr(problem_prefix.size());
    for (const auto& [name, code] : problem_codes) {
      if (name == rest) return code;
    }
  }
  if (!status) return request_failed;
  if (*status == 429) return "ACME_RATE_LIMITED";
  if (*status >= 500) return "ACME_CA_UNAVAILABLE";
  return request_failed;
}

std::string_view acme_error_code(const Problem& problem) {
  const std::string_view code = acme_problem_type_code(problem.type, problem.status);
  // A status of 429 or 500 and up on the outer problem already counts as specific, so the
  // subproblems are then not consulted.
  if (code != request_failed) return code;
  for (const auto& sub : problem.subproblems) {
    // No status is passed, so only the type can decide here; the first subproblem with a known
    // type wins.
    const std::string_view found = acme_problem_type_code(sub.type, std::nullopt);
    if (found != request_failed) return found;
  }
  return request_failed;
}

base::Error map_acme_error(Failure failure) {
  std::string_view code = request_failed;
  switch (failure.kind) {
    case FailureKind::problem:
      // A failure of this kind without a Problem attached keeps the general code.
      if (failure.problem) code = acme_error_code(*failure.problem);
      break;
    case FailureKind::poll_timeout:
      code = "ACME_REQUEST_TIMEOUT";
      break;
    case FailureKind::transport:
    case FailureKind::request_build:
      code = "ACME_CONNECTION_FAILED";
      break;
    case FailureKind::account_key:
      code = "ACME_ACCOUNT_INVALID";
      break;
    default:
      break;
  }
  return base::Error{std::string(code), 503};
}

std::optional<Problem> parse_problem(std::string_view body) {
  auto parsed = base::json::read_json_bytes<base::json::JsonValue>(body);
  if (!parsed) return std::nullopt;
  return problem_from_value(*parsed);
}

std::optional<Problem> problem_from_value(const base::json::JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  const base::json::JsonValue* parsed = &value;
  Problem problem;
  problem.type = text_member(*parsed, "type");
  if (const auto* status = base::json::find_member(*parsed, "status")) {
    const auto number = base::json::non_negative_integer(*status);
    // Larger numbers are dropped, not cut to 16 bits: 65965 would otherwise turn into 429 and read
    // as a rate limit.
    if (number && *number <= 0xffff) problem.status = static_cast<std::uint16_t>(*number);
  }
  if (const auto* subs = base::json::find_member(*parsed, "subproblems");
      subs != nullptr && subs->is_array()) {
    for (const auto& sub : *subs) {
      if (!sub.is_object()) continue;
      problem.subproblems.push_back(Subproblem{text_member(sub, "type")});
    }
  }
  return problem;
}

}  // namespace korvel::server::tls::acme
