// Sealed reasoning state: tokens that round-trip, and every forged, truncated, foreign,
// stale or oversized token refused with its code, the size bound checked on the token's
// length and not on what it decodes to.
#include "korvel/server/responses/reasoning_state.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "korvel/base/crypto/aes_gcm.hpp"
#include "korvel/base/crypto/base64url.hpp"

namespace korvel::server::responses {
namespace {

using base::json::JsonValue;

// Equals the created_at that record() writes by default, so opening a token at kIssued gives an
// age of zero and kIssued + n an age of n seconds.
constexpr std::uint64_t kIssued = 1'800'000'000;

// The result is unwrapped without a check, so the text passed in has to be valid JSON.
JsonValue parse(std::string_view text) {
  return base::json::read_json_bytes<JsonValue>(text).value();
}

// created_at is spliced in unquoted, as raw JSON. That lets a case pass "-1" for a negative number
// or "1800000000.0" for a fractional one.
JsonValue record(std::string_view created_at = "1800000000") {
  return parse(
      R"({"id":"rs_j1","created_at":)" + std::string(created_at) +
      R"(,"owner":"key:k1","fingerprint":"fp","prefix":"p","assistant":{"role":"assistant"},"items":[]})");
}

// Folds success and refusal into one string, so a table row can expect either. The lower-case
// "opened" cannot be mistaken for one of the upper-case error codes.
std::string code_of(const base::Result<JsonValue>& opened) {
  return opened ? "opened" : opened.error().code;
}

// A token sealed directly with the cipher, whatever the plaintext's size.
std::string raw_token(const ReasoningKey& key, std::string_view plaintext) {
  // Going around seal_reasoning_state allows plaintexts that are empty, not JSON or too long,
  // still under a genuine tag. The text "korvel.responses.v1" has to match what opening expects,
  // or every such token would be refused for its tag and not for the reason under test.
  const std::string sealed =
      base::crypto::aes_gcm_seal(key, "korvel.responses.v1", plaintext).value();
  return std::string(reasoning_token_prefix) +
         base::crypto::base64url_encode(
             std::span(reinterpret_cast<const std::byte*>(sealed.data()), sealed.size()));
}

// A record whose compact text is exactly `size` bytes.
std::string padded_record(std::size_t size) {
  // Ends just inside the opening quote of "pad", so the filler can follow directly.
  const std::string head =
      R"({"owner":"key:k1","fingerprint":"fp","created_at":1800000000,"pad":")";
  // The 2 stands for the closing quote and brace. The head is 68 bytes, so a size of 100 takes 30
  // filler bytes: 68 + 30 + 2. A size under 70 would wrap the unsigned subtraction.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(ReasoningState, RoundTripAndFreshNonces) {
  const ReasoningKey key = new_reasoning_key();
  const std::string token = seal_reasoning_state(key, record()).value();
  // The prefix is spelled out here, not taken from reasoning_token_prefix, so a change of the
  // constant fails the test.
  EXPECT_TRUE(token.starts_with("korvel-rs1."));
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  const auto opened = open_reasoning_state(key, token, "key:k1", "fp", kIssued);
  ASSERT_TRUE(opened) << opened.error().code;
  EXPECT_EQ(base::json::write_json_compact(*opened), base::json::write_json_compact(record()));
  // Same key and same record, yet another token: each seal needs a nonce of its own, since AES-GCM
  // loses its protection when a nonce repeats under one key.
  EXPECT_NE(seal_reasoning_state(key, record()).value(), token);
}

TEST(ReasoningState, OpeningRefusals) {
  const ReasoningKey key = new_reasoning_key();
  const std::string token = seal_reasoning_state(key, record()).value();
  const std::string body = token.substr(reasoning_token_prefix.size());
  // Uses the regular sealing function, which accepts records with missing or mistyped members.
  // Finding those faults is left to opening, which is what these cases exercise.
  const auto seal = [&](std::string_view text) {
    return seal_reasoning_state(key, parse(text)).value();
  };
  // The defaults are all correct for `token`, so a case changes only the argument it is about and
  // a refusal has a single cause.
  const auto attempt = [&](const std::string& t, std::string owner = "key:k1",
                           std::string fingerprint = "fp", std::uint64_t now = kIssued) {
    return code_of(open_reasoning_state(key, t, owner, fingerprint, now));
  };
  // The attempts run while the table is being built; the loop below only compares. Two numbers in
  // it: 36 body characters decode to 27 bytes, one less than the 12-byte nonce and 16-byte tag
  // need, and a token opens at an age of 1799 s but not at 1800 s, so the lifetime excludes its
  // end.
  const struct {
    std::string name;
    std::string outcome;
    std::string code;
  } cases[] = {
      {"empty", attempt(""), "INVALID_REASONING_STATE"},
      {"prefix only", attempt("korvel-rs1."), "INVALID_REASONING_STATE"},
      {"prefix in another case", attempt("Korvel-rs1." + body), "INVALID_REASONING_STATE"},
      {"prefix without its dot", attempt("korvel-rs1" + body), "INVALID_REASONING_STATE"},
      {"padded body", attempt(token + "="), "INVALID_REASONING_STATE"},
      {"standard alphabet", attempt("korvel-rs1.+" + body.substr(1)), "INVALID_REASONING_STATE"},
      {"cut by one character", attempt(token.substr(0, token.size() - 1)),
       "INVALID_REASONING_STATE"},
      {"cut by one group", attempt(token.substr(0, token.size() - 4)), "INVALID_REASONING_STATE"},
      {"cut below nonce and tag", attempt(token.substr(0, 11 + 36)), "INVALID_REASONING_STATE"},
      {"another key", attempt(seal_reasoning_state(new_reasoning_key(), record()).value()),
       "INVALID_REASONING_STATE"},
      {"another owner", attempt(token, "key:k2"), "INVALID_REASONING_STATE"},
      {"an administrator", attempt(token, "administrator"), "INVALID_REASONING_STATE"},
      {"another model configuration", attempt(token, "key:k1", "fp2"),
       "REASONING_STATE_INCOMPATIBLE"},
      {"1799 s old", attempt(token, "key:k1", "fp", kIssued + 1799), "opened"},
      {"1800 s old", attempt(token, "key:k1", "fp", kIssued + 1800), "REASONING_STATE_EXPIRED"},
      {"issued ahead of now", attempt(token, "key:k1", "fp", kIssued - 1),
       "REASONING_STATE_EXPIRED"},
      {"record not an object", attempt(seal("[1]")), "INVALID_REASONING_STATE"},
      {"record without owner", attempt(seal(R"({"fingerprint":"fp","created_at":1800000000})")),
       "INVALID_REASONING_STATE"},
      {"owner not a text",
       attempt(seal(R"({"owner":["key:k1"],"fingerprint":"fp","created_at":1800000000})")),
       "INVALID_REASONING_STATE"},
      {"record without fingerprint", attempt(seal(R"({"owner":"key:k1","created_at":1800000000})")),
       "REASONING_STATE_INCOMPATIBLE"},
      {"no creation time", attempt(seal(R"({"owner":"key:k1","fingerprint":"fp"})")),
       "REASONING_STATE_EXPIRED"},
      {"negative creation time", attempt(seal_reasoning_state(key, record("-1")).value()),
       "REASONING_STATE_EXPIRED"},
      {"fractional creation time",
       attempt(seal_reasoning_state(key, record("1800000000.0")).value()),
       "REASONING_STATE_EXPIRED"},
      {"empty plaintext", attempt(raw_token(key, "")), "INVALID_REASONING_STATE"},
      {"plaintext not JSON", attempt(raw_token(key, "{\"owner\":")), "INVALID_REASONING_STATE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.outcome, c.code) << c.name;
  // The table compares codes only; the HTTP status of a fingerprint mismatch is checked here.
  const auto incompatible = open_reasoning_state(key, token, "key:k1", "other", kIssued);
  EXPECT_EQ(incompatible.error().status, 409);
}

TEST(ReasoningState, EverySingleCharacterChangeIsRefused) {
  const ReasoningKey key = new_reasoning_key();
  const std::string token = seal_reasoning_state(key, record()).value();
  // Starts behind the prefix, whose variations are covered by the table of refusals.
  for (std::size_t k = reasoning_token_prefix.size(); k < token.size(); ++k) {
    std::string changed = token;
    // The replacement always differs from the old character and stays within the base64url
    // alphabet, so the token is not refused merely for an illegal character.
    changed[k] = changed[k] == 'A' ? 'B' : 'A';
    EXPECT_EQ(code_of(open_reasoning_state(key, changed, "key:k1", "fp", kIssued)),
              "INVALID_REASONING_STATE")
        << k;
  }
}

TEST(ReasoningState, TokenLengthBoundBeforeDecoding) {
  const ReasoningKey key = new_reasoning_key();
  // 1,048,583 bytes of plaintext seal to 1,048,611 bytes: a body of exactly 1,398,148
  // characters, which is decoded and opens. One byte more gives 1,398,150 characters, refused
  // for its length although it is just as authentic.
  const std::string longest = raw_token(key, padded_record(1'048'583));
  // Guards the arithmetic: 1,048,611 bytes are 349,537 groups of three, hence 1,398,148
  // characters. If the length were off, the next expectation would not be testing the bound.
  ASSERT_EQ(longest.size() - reasoning_token_prefix.size(), max_reasoning_token_body);
  EXPECT_EQ(code_of(open_reasoning_state(key, longest, "key:k1", "fp", kIssued)), "opened");
  const std::string over = raw_token(key, padded_record(1'048'584));
  // Two more, not one: a single leftover byte takes two characters in unpadded base64url.
  ASSERT_EQ(over.size() - reasoning_token_prefix.size(), max_reasoning_token_body + 2);
  EXPECT_EQ(code_of(open_reasoning_state(key, over, "key:k1", "fp", kIssued)),
            "INVALID_REASONING_STATE");
  EXPECT_EQ(code_of(open_reasoning_state(
                key, "korvel-rs1." + std::string(max_reasoning_token_body + 1, 'A'), "key:k1", "fp",
                kIssued)),
            "INVALID_REASONING_STATE");
}

TEST(ReasoningState, RecordSizeLimit) {
  const ReasoningKey key = new_reasoning_key();
  // The record is parsed and written again when sealed. padded_record has no spaces, so its
  // compact text keeps the requested size.
  const auto at_limit = seal_reasoning_state(key, parse(padded_record(max_reasoning_record_bytes)));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(code_of(open_reasoning_state(key, *at_limit, "key:k1", "fp", kIssued)), "opened");
  const auto over = seal_reasoning_state(key, parse(padded_record(max_reasoning_record_bytes + 1)));
  ASSERT_FALSE(over);
  // An oversized record is refused at sealing with a code of its own, while an oversized token is
  // refused at opening as invalid.
  EXPECT_EQ(over.error(), (base::Error{"REASONING_STATE_TOO_LARGE", 400}));
}

}  // namespace
}  // namespace korvel::server::responses
