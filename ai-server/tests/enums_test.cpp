// The job enumerations and the TLS default: every spelling in both forms.
#include "korvel/server/jobs/enums.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "korvel/base/json.hpp"
#include "korvel/server/tls/challenge.hpp"

namespace korvel::server {
namespace {

namespace json = base::json;

// An enumerator's value is its index in spellings, so the table must follow the declaration from
// zero without gaps: the word at index 2 has to read as static_cast<E>(2).
template <class E>
void expect_all_spellings(std::size_t count) {
  const auto& spellings = json::Enum<E>::spellings;
  ASSERT_EQ(spellings.size(), count);
  for (std::size_t k = 0; k < spellings.size(); ++k) {
    const std::string word = spellings[k];
    EXPECT_EQ(json::read_json_bytes<E>("\"" + word + "\"").value(), static_cast<E>(k)) << word;
    // The second accepted form is an object with the word as its one key and null as its value.
    // Writing, checked next, gives the plain string.
    EXPECT_EQ(json::read_json_bytes<E>("{\"" + word + "\":null}").value(), static_cast<E>(k))
        << word;
    EXPECT_EQ(json::write_json_compact(static_cast<E>(k)), "\"" + word + "\"");
    // One letter is raised at a time, so matching that ignored case at a single position would be
    // caught. toupper leaves digits and underscores as they are, so this loop needs spellings made
    // of lower-case letters.
    for (std::size_t i = 0; i < word.size(); ++i) {
      std::string upper = word;
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
      const auto refused = json::read_json_bytes<E>("\"" + upper + "\"");
      ASSERT_FALSE(refused.has_value()) << upper;
      EXPECT_EQ(refused.error().kind, json::FailureKind::unknown_variant);
    }
  }
}

TEST(JobEnums, EverySpellingInBothForms) {
  expect_all_spellings<jobs::Trust>(3);
  expect_all_spellings<jobs::Category>(6);
  expect_all_spellings<jobs::JobStatus>(6);
  EXPECT_EQ(json::spelling(jobs::Category::unspecified), "unspecified");
}

TEST(JobEnums, StatusSpellingsAreExact) {
  EXPECT_FALSE(json::read_json_bytes<jobs::JobStatus>("\"canceled\"").has_value());
  EXPECT_EQ(json::read_json_bytes<jobs::JobStatus>(" { \"cancelled\" : null } ").value(),
            jobs::JobStatus::cancelled);
  // The object form demands null: the right key with 1 beside it is refused.
  EXPECT_FALSE(json::read_json_bytes<jobs::JobStatus>(R"({"cancelled":1})").has_value());
  EXPECT_EQ(json::enum_from_spelling<jobs::JobStatus>("failed"), jobs::JobStatus::failed);
}

TEST(TlsDefaults, ChallengeMethod) {
  EXPECT_EQ(tls::default_challenge_method(), "dns-01");
}

}  // namespace
}  // namespace korvel::server
