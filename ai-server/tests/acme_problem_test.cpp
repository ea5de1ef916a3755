// The translation of the authority's problems and of our client's failures into ACME_* codes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel/server/tls/acme/problem.hpp"

namespace korvel::server::tls::acme {
namespace {

const std::string prefix = "urn:ietf:params:acme:error:";

TEST(AcmeProblemTypeCode, EveryRowOfTheTableAndTheStatusFallback) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::uint16_t> status;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {prefix + "dns", std::nullopt, "ACME_DNS_FAILED"},
      {prefix + "tls", std::nullopt, "ACME_VALIDATION_FAILED"},
      {prefix + "connection", std::nullopt, "ACME_VALIDATION_FAILED"},
      {prefix + "unauthorized", std::nullopt, "ACME_VALIDATION_FAILED"},
      {prefix + "incorrectResponse", std::nullopt, "ACME_VALIDATION_FAILED"},
      {prefix + "caa", std::nullopt, "ACME_CONFIGURATION_INVALID"},
      {prefix + "badCSR", std::nullopt, "ACME_CONFIGURATION_INVALID"},
      {prefix + "malformed", std::nullopt, "ACME_CONFIGURATION_INVALID"},
      {prefix + "rejectedIdentifier", std::nullopt, "ACME_CONFIGURATION_INVALID"},
      {prefix + "unsupportedIdentifier", std::nullopt, "ACME_CONFIGURATION_INVALID"},
      {prefix + "rateLimited", 400, "ACME_RATE_LIMITED"},
      {prefix + "invalidContact", std::nullopt, "ACME_ACCOUNT_INVALID"},
      {prefix + "unsupportedContact", std::nullopt, "ACME_ACCOUNT_INVALID"},
      {prefix + "userActionRequired", std::nullopt, "ACME_ACCOUNT_INVALID"},
      {prefix + "accountDoesNotExist", std::nullopt, "ACME_ACCOUNT_INVALID"},
      {prefix + "externalAccountRequired", std::nullopt, "ACME_ACCOUNT_INVALID"},
      {prefix + "serverInternal", 400, "ACME_CA_UNAVAILABLE"},
      // A known type wins over the status.
      {prefix + "dns", 503, "ACME_DNS_FAILED"},
      // Unknown types, other spellings and the bare prefix fall back to the status.
      {prefix + "badNonce", 400, "ACME_REQUEST_FAILED"},
      {prefix + "DNS", 400, "ACME_REQUEST_FAILED"},
      {prefix + "dnsx", 500, "ACME_CA_UNAVAILABLE"},
      {prefix, 429, "ACME_RATE_LIMITED"},
      {"urn:ietf:params:acme:error", 429, "ACME_RATE_LIMITED"},
      {"urn:other:dns", std::nullopt, "ACME_REQUEST_FAILED"},
      {std::nullopt, std::nullopt, "ACME_REQUEST_FAILED"},
      {std::nullopt, 429, "ACME_RATE_LIMITED"},
      {std::nullopt, 499, "ACME_REQUEST_FAILED"},
      {std::nullopt, 500, "ACME_CA_UNAVAILABLE"},
      {std::nullopt, 503, "ACME_CA_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acme_problem_type_code(c.type, c.status), c.code)
        << c.type.value_or("(none)") << " " << (c.status ? *c.status : 0);
  }
}

TEST(AcmeErrorCode, SubproblemsDecideOnlyWhenTheDocumentGivesTheFallback) {
  struct Case {
    Problem problem;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      // The first subproblem the table knows decides.
      {{prefix + "somethingNew", 400, {{prefix + "badNonce"}, {prefix + "caa"}, {prefix + "dns"}}},
       "ACME_CONFIGURATION_INVALID"},
      // A status of its own wins; the subproblems are not read.
      {{std::nullopt, 503, {{prefix + "dns"}}}, "ACME_CA_UNAVAILABLE"},
      // Subproblems without a type or of another namespace never decide.
      {{std::nullopt, 400, {{std::nullopt}, {"urn:other:dns"}}}, "ACME_REQUEST_FAILED"},
      {{std::nullopt, std::nullopt, {}}, "ACME_REQUEST_FAILED"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acme_error_code(c.problem), c.code);
}

TEST(MapAcmeError, EveryFailureKindIs503WithItsCode) {
  struct Case {
    Failure failure;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {{FailureKind::problem, Problem{prefix + "rateLimited", 400, {}}}, "ACME_RATE_LIMITED"},
      {{FailureKind::poll_timeout, {}}, "ACME_REQUEST_TIMEOUT"},
      {{FailureKind::transport, {}}, "ACME_CONNECTION_FAILED"},
      {{FailureKind::request_build, {}}, "ACME_CONNECTION_FAILED"},
      {{FailureKind::account_key, {}}, "ACME_ACCOUNT_INVALID"},
      {{FailureKind::crypto, {}}, "ACME_REQUEST_FAILED"},
      {{FailureKind::invalid_url, {}}, "ACME_REQUEST_FAILED"},
      {{FailureKind::json, {}}, "ACME_REQUEST_FAILED"},
      {{FailureKind::unsupported, {}}, "ACME_REQUEST_FAILED"},
      {{FailureKind::missing_data, {}}, "ACME_REQUEST_FAILED"},
      {{FailureKind::other, {}}, "ACME_REQUEST_FAILED"},
  };
  for (const auto& c : cases) {
    const base::Error error = map_acme_error(c.failure);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.status, 503);
  }
}

TEST(ParseProblem, ReadsTypeStatusAndSubproblemsAndNothingElse) {
  const auto problem = parse_problem(
      R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"secret text",)"
      R"("status":400,"subproblems":[{"type":"urn:ietf:params:acme:error:caa",)"
      R"("identifier":{"type":"dns","value":"a.example"}},{"detail":"no type"}]})");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->type, prefix + "rejectedIdentifier");
  EXPECT_EQ(problem->status, 400);
  ASSERT_EQ(problem->subproblems.size(), 2u);
  EXPECT_EQ(problem->subproblems[0].type, prefix + "caa");
  EXPECT_FALSE(problem->subproblems[1].type);
  EXPECT_FALSE(parse_problem("<html>bad gateway</html>"));
  EXPECT_FALSE(parse_problem("[1]"));
}

}  // namespace
}  // namespace korvel::server::tls::acme
