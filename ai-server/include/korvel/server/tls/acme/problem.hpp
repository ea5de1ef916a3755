// What went wrong in a conversation with the ACME certificate authority, and its translation
// into the server's own codes: the problem document an authority answers with (its `detail`
// is never read), the kinds of failure of our ACME client, and the mapping of both onto the
// ACME_* codes, always with status 503. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::tls::acme {

struct Subproblem {
  std::optional<std::string> type;
};

struct Problem {
  std::optional<std::string> type;
  std::optional<std::uint16_t> status;
  std::vector<Subproblem> subproblems;
};

enum class FailureKind : std::uint8_t {
  problem,        // the authority answered with a problem document
  poll_timeout,   // a polled order did not reach the awaited state in time
  transport,      // connection, name resolution, TLS, input/output, protocol
  request_build,  // an HTTP request could not be built
  account_key,    // the stored account key was refused
  crypto,         // making a key pair or signing failed
  invalid_url,    // a URL given by the authority is not a valid URL
  json,           // a body could not be written, or an answer is not the expected JSON
  unsupported,    // the authority lacks a feature the request needs
  missing_data,   // an answer lacks required data or the order forbids the step
  other,
};

struct Failure {
  FailureKind kind = FailureKind::other;
  std::optional<Problem> problem;  // with FailureKind::problem
};

template <class T>
using AcmeResult = std::expected<T, Failure>;

inline std::unexpected<Failure> acme_fail(FailureKind kind) {
  return std::unexpected(Failure{kind, std::nullopt});
}

// The code of a problem type and status: a type of the ACME namespace that the table knows
// decides; otherwise 429 is "ACME_RATE_LIMITED", 500 and above "ACME_CA_UNAVAILABLE", anything
// else (no status included) "ACME_REQUEST_FAILED".
std::string_view acme_problem_type_code(const std::optional<std::string>& type,
                                        std::optional<std::uint16_t> status);

// The code of a problem document: its own type and status, or, when those give only
// "ACME_REQUEST_FAILED", the first subproblem whose type the table knows.
std::string_view acme_error_code(const Problem& problem);

// The error of a client failure: the code chosen for its kind, status 503.
base::Error map_acme_error(Failure failure);

// Reads a problem document (RFC 7807 with ACME subproblems); none for a body that is not one
// JSON object. Members of the wrong type are taken as absent.
std::optional<Problem> parse_problem(std::string_view body);
std::optional<Problem> problem_from_value(const base::json::JsonValue& value);

}  // namespace korvel::server::tls::acme
