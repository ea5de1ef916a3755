// Capability documents: the strict policy of the reader and its helpers.
#include "korvel/server/capability_knowledge/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::server::capability_knowledge {
namespace {

namespace json = base::json;

// The inner text sits inside the deepest bracket, so arrays(2, "1") gives [[1]] and the inner
// value adds one level of its own to the depth.
std::string arrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The name serves as the failure message, since several texts are hard to read in a test log.
struct Case {
  std::string name;
  std::string text;
  bool accepted;
};

// The nesting cases work in pairs around one limit. 65 empty arrays pass, and so do 64 arrays
// around a number, but 65 around a number do not: the scalar counts as a level, which makes 65
// levels the most that is accepted.
TEST(CapabilityJson, AcceptsAndRefuses) {
  const std::vector<Case> cases = {
      {"object and white space", "{\"a\":1}  \n", true},
      {"object then letter", "{\"a\":1} x", false},
      {"two values", "{}{}", false},
      {"repeated name", R"({"a":1,"a":1})", false},
      {"repeated name, escaped", R"({"a":1,"\u0061":2})", false},
      {"same name in two objects", R"({"a":{"a":1}})", true},
      {"65 empty arrays", arrays(65), true},
      {"66 arrays", arrays(66), false},
      {"65 arrays around a number", arrays(65, "1"), false},
      {"64 arrays around a number", arrays(64, "1"), true},
      {"64 objects around a number",
       [] {
         // Opens 64 objects, writes the number as the 65th level and then closes all 64, so
         // objects are held to the same limit as arrays.
         std::string t;
         for (int k = 0; k < 64; ++k)
           t += "{\"a\":";
         return t + "1" + std::string(64, '}');
       }(),
       true},
      {"exponent 400", "1e400", false},
      {"empty", "", false},
      {"white space only", " \t\n\r", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"invalid UTF-8", "\"\xFF\"", false},
      {"scalar at top", "\"text\"", true},
      {"NaN", "NaN", false},
      {"comment", "{} // c", false},
  };
  for (const auto& c : cases) {
    // The bound of 1 MiB is far above the longest text here, so no case is refused for its length.
    const auto value = parse_capability_json(c.text, 1 << 20);
    EXPECT_EQ(value.has_value(), c.accepted) << c.name;
    if (!value) {
      EXPECT_EQ(value.error(), (base::Error{"INVALID_CAPABILITY_JSON", 400})) << c.name;
    }
  }
}

// The text has 6 bytes. A maximum of 6 accepts it and 5 refuses it, so the bound is inclusive.
TEST(CapabilityJson, MaximumLengthIsCheckedFirst) {
  const std::string text = "[1, 2]";
  EXPECT_TRUE(parse_capability_json(text, text.size()).has_value());
  EXPECT_FALSE(parse_capability_json(text, text.size() - 1).has_value());
  // Refused for the length even though it would not parse at all.
  EXPECT_FALSE(parse_capability_json("[[[[", 3).has_value());
}

TEST(CapabilityJson, NumberForms) {
  const auto value =
      parse_capability_json("[18446744073709551615,18446744073709551616,-5,1.0,1]", 1024).value();
  // The first number is the largest unsigned 64-bit value. The next is one higher, no longer fits
  // and becomes a floating-point number instead of an error.
  EXPECT_TRUE(value[0].is_number_unsigned());
  EXPECT_TRUE(value[1].is_number_float());
  EXPECT_TRUE(value[2].is_number_integer() && !value[2].is_number_unsigned());
  EXPECT_TRUE(value[3].is_number_float());
  // A number written as 1.0 keeps its floating form and is not equal to 1 here, although the
  // values match.
  EXPECT_FALSE(json::json_equal(value[3], value[4]));
  EXPECT_TRUE(json::json_equal(value[4], json::JsonValue(1u)));
}

TEST(CapabilityJson, MembersKeepDocumentOrder) {
  const auto value = parse_capability_json(R"({"z":1,"a":2,"m":3})", 1024).value();
  std::string keys;
  for (const auto& [key, member] : value.items())
    keys += key;
  // A reader that sorted its keys would give "amz".
  EXPECT_EQ(keys, "zam");
}

TEST(CapabilityJson, MemberArray) {
  const auto doc =
      parse_capability_json(R"({"list":[1,2],"null":null,"text":"a","object":{"list":[3]}})", 1024)
          .value();
  EXPECT_EQ(member_array(doc, "list").size(), 2u);
  EXPECT_EQ(member_array(doc, "list")[1], 2u);
  // Null, a string, an object and a missing name all give an empty array rather than an error. The
  // nested "list" inside "object" is not searched for.
  for (const std::string name : {"null", "text", "object", "missing"}) {
    EXPECT_TRUE(member_array(doc, name).empty()) << name;
  }
  // The container may itself be something other than an object: an array and a null both give an
  // empty result.
  EXPECT_TRUE(member_array(doc["list"], "list").empty());
  EXPECT_TRUE(member_array(json::JsonValue(nullptr), "list").empty());
}

TEST(CapabilityKnowledge, ErrorHelpers) {
  EXPECT_EQ(invalid_capability_knowledge_error().error(),
            (base::Error{"INVALID_CAPABILITY_KNOWLEDGE", 400}));
  EXPECT_TRUE(require_capability_knowledge(true).has_value());
  // The refusal must be the same error as the helper's, so callers see one code whichever way they
  // report it.
  EXPECT_EQ(require_capability_knowledge(false).error(),
            invalid_capability_knowledge_error().error());
}

}  // namespace
}  // namespace korvel::server::capability_knowledge
