// Client metadata and the provenance a request is stored with.
#include "korvel/core/chat_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat_request_cases.hpp"
#include "korvel/base/json.hpp"

namespace korvel::core {
namespace {

using namespace chat_request_cases;

// Turns a validation result into one string, so that the table below can hold refusals and
// accepted values side by side: the error code on failure, "none" for a success without metadata,
// else both fields with "-" for an absent one.
std::string metadata_verdict(const char* text) {
  const JsonValue value = parse(text);
  const auto result = validate_request_metadata(&value);
  // The order of the two checks matters: a failed result holds no optional, so the error has to be
  // ruled out before `*result` is looked at.
  if (!result) return result.error().code;
  if (!*result) return "none";
  // The first dereference opens the result, the second the optional inside it; both were checked
  // above. `m` refers into `result`, which lives until the function returns.
  const RequestMetadata& m = **result;
  std::string out = "application=" + m.application.value_or("-");
  out += " category=";
  out += m.category ? std::string(json::spelling(*m.category)) : "-";
  return out;
}

TEST(ValidateRequestMetadata, Cases) {
  // A null pointer is not an error. It succeeds with an empty optional, as the JSON null in the
  // table does.
  EXPECT_EQ(validate_request_metadata(nullptr), std::nullopt);
  // Metadata in which nothing usable remains collapses to "none": nulls, a blank application and
  // the category "unspecified" all count as absent. One usable field is enough to keep the
  // metadata. The array form assigns by position, application first. Trimming also removes U+00A0
  // and U+3000, but control characters are refused even at the end of the name. Unknown keys and
  // other spellings of a category are errors, not ignored.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "none"},
      {"{}", "none"},
      {R"({"category":"unspecified"})", "none"},
      {R"({"application":null,"category":null})", "none"},
      {R"({"application":"   "})", "none"},
      {R"({"application":"  Notes  ","category":"summary"})", "application=Notes category=summary"},
      {R"({"application":"\u00a0Notes\u3000"})", "application=Notes category=-"},
      {R"({"category":"analysis"})", "application=- category=analysis"},
      {R"({"application":"Notes","category":"unspecified"})", "application=Notes category=-"},
      {R"(["Notes","conversation"])", "application=Notes category=conversation"},
      {R"({"application":"a/b"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":"a\\b"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":"a\u0007b"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":"a\u0085"})", "INVALID_CLIENT_METADATA"},
      // A trailing line feed is a control character, even though trimming would drop it.
      {R"({"application":"Notes\n"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":1})", "INVALID_CLIENT_METADATA"},
      {R"({"category":"Summary"})", "INVALID_CLIENT_METADATA"},
      {R"({"category":"chat"})", "INVALID_CLIENT_METADATA"},
      {R"({"application":"x","user":"u"})", "INVALID_CLIENT_METADATA"},
      {R"("Notes")", "INVALID_CLIENT_METADATA"},
      {"[]", "INVALID_CLIENT_METADATA"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(metadata_verdict(text), expected) << text;
}

// Two limits apply to the trimmed name, 64 characters and 128 bytes, and the inputs are chosen to
// reach them separately.
TEST(ValidateRequestMetadata, ApplicationLengthsAfterTrimming) {
  // Sets the value directly instead of going through JSON text, so the bytes need no escaping. It
  // tells only accepted from refused, not which limit was hit.
  const auto verdict_for = [](const std::string& application) {
    JsonValue value = JsonValue::object();
    value["application"] = application;
    const auto result = validate_request_metadata(&value);
    return result.has_value();
  };
  EXPECT_TRUE(verdict_for(std::string(64, 'a')));
  EXPECT_FALSE(verdict_for(std::string(65, 'a')));
  EXPECT_TRUE(verdict_for("  " + std::string(64, 'a') + "  "));  // spaces are trimmed first
  // Two bytes per character put this name on both limits at once: 64 characters and 64 * 2 = 128
  // bytes.
  std::string e64;
  for (int k = 0; k < 64; ++k)
    e64 += "\xC3\xA9";  // 64 characters, 128 bytes
  EXPECT_TRUE(verdict_for(e64));
  EXPECT_FALSE(verdict_for(e64 + "a"));  // 65 characters
  // With 43 characters the name is well under the character limit, so the refusal can come only
  // from the bytes: 43 * 3 = 129, one more than allowed.
  std::string euro43;
  for (int k = 0; k < 43; ++k)
    euro43 += "\xE2\x82\xAC";  // 43 characters, 129 bytes
  EXPECT_FALSE(verdict_for(euro43));
}

// The first argument is the name of the stored key, the second what the client said about itself.
// A key name wins and gives `verified`; without a key, a client's own name is only `declared`, and
// no name at all is `unknown`. The category is taken from the metadata in each case.
TEST(ResolveProvenance, Cases) {
  using V = ApplicationVerification;
  const RequestMetadata notes{"Notes", Category::summary};
  const RequestMetadata category_only{std::nullopt, Category::analysis};

  EXPECT_EQ(resolve_provenance("Notes", notes),
            (Provenance{"Notes", V::verified, Category::summary}));
  // The stored key name is kept untrimmed; only the comparison trims it.
  EXPECT_EQ(resolve_provenance(" Notes\t", notes),
            (Provenance{" Notes\t", V::verified, Category::summary}));
  // The comparison ignores surrounding blanks but not case, so "notes" and "Notes" are different
  // applications.
  EXPECT_EQ(resolve_provenance("notes", notes).error().code, "APPLICATION_IDENTITY_MISMATCH");
  // The client named no application, so there is nothing to compare and the key name stands by
  // itself.
  EXPECT_EQ(resolve_provenance("Other", category_only),
            (Provenance{"Other", V::verified, Category::analysis}));
  EXPECT_EQ(resolve_provenance("Other", std::nullopt),
            (Provenance{"Other", V::verified, Category::unspecified}));
  EXPECT_EQ(resolve_provenance(std::nullopt, notes),
            (Provenance{"Notes", V::declared, Category::summary}));
  EXPECT_EQ(resolve_provenance(std::nullopt, category_only),
            (Provenance{std::nullopt, V::unknown, Category::analysis}));
  EXPECT_EQ(resolve_provenance(std::nullopt, std::nullopt),
            (Provenance{std::nullopt, V::unknown, Category::unspecified}));
}

// The stored record is read more leniently than client metadata: keys may come in another order, a
// missing application becomes an empty optional, and the unknown key "later" is skipped, where the
// request check refuses an unknown "user".
TEST(Provenance, StoredForm) {
  const Provenance p{"Notes", ApplicationVerification::declared, Category::conversation};
  EXPECT_EQ(json::write_json_compact(p),
            R"({"application":"Notes","application_verification":"declared",)"
            R"("category":"conversation"})");
  const auto back = json::read_json_bytes<Provenance>(
      R"({"category":"unspecified","application_verification":"unknown","later":1})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back,
            (Provenance{std::nullopt, ApplicationVerification::unknown, Category::unspecified}));
}

}  // namespace
}  // namespace korvel::core
