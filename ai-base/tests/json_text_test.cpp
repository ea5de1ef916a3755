// Reading JSON text into the value tree: the grammar, strings, numbers, nesting and the
// trailing check, each case with its canonical written form or its failure.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_support.hpp"

namespace korvel::base::json {
namespace {

using testing::nested_arrays;
using testing::nested_objects;
using testing::read_outcome;

// One string column serves accepted and refused texts alike: expected holds the canonical compact
// text, or the failure class, a slash and the failure kind, which is the form read_outcome gives.
struct TextCase {
  std::string name;
  std::string text;
  std::string expected;
};

// Keeps test listings short: the case name instead of its bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class ValueTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueTextTest, ReadsToCanonicalFormOrFails) {
  EXPECT_EQ(read_outcome<JsonValue>(GetParam().text), GetParam().expected) << GetParam().name;
}

// Start of the expected text of each refused case; the failure kind is appended, as in "syntax
// failure/nesting limit".
const std::string kSyntax = "syntax failure/";

// The kind depends on where reading stops: "nul" is a literal so far and runs out of input, while
// "True" is wrong at its first byte. Numbers change form at the edges of 64 bits:
// 18446744073709551615 stays an integer, one more becomes the float 1.8446744073709552e19. Too
// small and too large differ as well: 1e-400 reads as zero and keeps its sign, but 1e400 and an
// integer of 400 nines are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueTextTest,
    ::testing::Values(
        // White space and the trailing check.
        TextCase{"four white-space bytes around", " \t\r\n{} \t\r\n", "{}"},
        TextCase{"line feeds after", "{\"a\":1}\n\n", "{\"a\":1}"},
        TextCase{"letter after", "{} x", kSyntax + "trailing characters"},
        TextCase{"second document", "{}{}", kSyntax + "trailing characters"},
        TextCase{"empty", "", kSyntax + "end of input"},
        TextCase{"white space only", " \n\t\r", kSyntax + "end of input"},
        TextCase{"byte order mark", "\xEF\xBB\xBF{}", kSyntax + "unexpected character"},
        TextCase{"form feed", "\f{}", kSyntax + "unexpected character"},
        TextCase{"no-break space", "\xC2\xA0{}", kSyntax + "unexpected character"},
        // Literals and grammar.
        TextCase{"literals", "[true,false,null]", "[true,false,null]"},
        TextCase{"capital literal", "True", kSyntax + "unexpected character"},
        TextCase{"cut literal", "nul", kSyntax + "end of input"},
        TextCase{"trailing comma in array", "[1,2,]", kSyntax + "unexpected character"},
        TextCase{"trailing comma in object", "{\"a\":1,}", kSyntax + "unexpected character"},
        TextCase{"single quotes", "{'a':1}", kSyntax + "unexpected character"},
        TextCase{"unquoted key", "{a:1}", kSyntax + "unexpected character"},
        TextCase{"comment", "[1 /* c */]", kSyntax + "unexpected character"},
        TextCase{"missing colon", "{\"a\" 1}", kSyntax + "unexpected character"},
        TextCase{"NaN literal", "NaN", kSyntax + "unexpected character"},
        TextCase{"cut array", "[1,", kSyntax + "end of input"},
        TextCase{"cut object", "{\"a\":", kSyntax + "end of input"},
        // Numbers: unsigned, signed, float; integers above 64 bits become floats.
        TextCase{"integers", "[0,1,18446744073709551615,-1,-9223372036854775808]",
                 "[0,1,18446744073709551615,-1,-9223372036854775808]"},
        TextCase{"minus zero integer", "-0", "0"}, TextCase{"minus zero float", "-0.0", "-0.0"},
        TextCase{"u64 overflow becomes float", "18446744073709551616", "1.8446744073709552e19"},
        TextCase{"i64 underflow becomes float", "-9223372036854775809", "-9.223372036854776e18"},
        TextCase{"floats", "[1.5,1E2,1e16,1.5e-7,2.5e300,0.1,0.00001]",
                 "[1.5,100.0,1e16,1.5e-7,2.5e300,0.1,0.00001]"},
        TextCase{"underflow is zero", "[1e-400,-1e-400]", "[0.0,-0.0]"},
        TextCase{"exponent 400", "1e400", kSyntax + "number out of range"},
        TextCase{"long integer overflows float", std::string(400, '9'),
                 kSyntax + "number out of range"},
        TextCase{"leading zero", "01", kSyntax + "invalid number"},
        TextCase{"leading plus", "+1", kSyntax + "unexpected character"},
        TextCase{"bare point", ".5", kSyntax + "unexpected character"},
        TextCase{"no fraction digits", "1.x", kSyntax + "invalid number"},
        TextCase{"no exponent digits", "1e+]", kSyntax + "invalid number"},
        TextCase{"minus alone", "-", kSyntax + "end of input"},
        // Strings.
        TextCase{"escapes", R"(["\"\\\/\b\f\n\r\t"])", R"(["\"\\/\b\f\n\r\t"])"},
        TextCase{"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        TextCase{"lone trailing surrogate", R"("\udc00")", kSyntax + "lone surrogate"},
        TextCase{"lone leading surrogate", R"("\ud83dx")", kSyntax + "lone surrogate"},
        TextCase{"leading then non-trailing", R"("\ud83d\u0041")", kSyntax + "lone surrogate"},
        TextCase{"unknown escape", R"("\x")", kSyntax + "invalid escape"},
        TextCase{"short unicode escape", R"("\u12g4")", kSyntax + "invalid escape"},
        TextCase{"raw tab", "\"a\tb\"", kSyntax + "control character in string"},
        TextCase{"escaped control", R"("\u0001")", R"("\u0001")"},
        TextCase{"unclosed string", "\"abc", kSyntax + "end of input"},
        TextCase{"invalid UTF-8", "\"\xC3\x28\"", kSyntax + "invalid UTF-8"},
        TextCase{"overlong UTF-8", "\"\xC0\xAF\"", kSyntax + "invalid UTF-8"},
        TextCase{"encoded surrogate", "\"\xED\xA0\x80\"", kSyntax + "invalid UTF-8"},
        TextCase{"above U+10FFFF", "\"\xF4\x90\x80\x80\"", kSyntax + "invalid UTF-8"},
        TextCase{"multi-byte kept", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
                 "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
        // Objects keep text order; a repeated key keeps its first position, last value.
        TextCase{"repeated key", R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
        TextCase{"escaped key equals plain", R"({"id":1,"\u0069d":2})", R"({"id":2})"},
        // Nesting: 127 containers read, 128 refused.
        TextCase{"127 arrays", nested_arrays(127), nested_arrays(127)},
        TextCase{"128 arrays", nested_arrays(128), kSyntax + "nesting limit"},
        TextCase{"127 objects", nested_objects(127), nested_objects(127)},
        TextCase{"128 objects", nested_objects(128), kSyntax + "nesting limit"}),
    [](const auto& param_info) {
      std::string name;
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "i64
      // underflow becomes float" turns into "i64_underflow_becomes_float". The results must stay
      // unique: two case names that differ only in punctuation would collide when the tests are
      // registered. The cast is needed because isalnum is undefined for a negative char, which a
      // byte above 0x7F can be.
      for (const char c : param_info.param.name)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ValueText, LargeObjectKeepsFirstPositionsOfRepeatedKeys) {
  // Past the linear lookup the reader indexes member names; the rule must not change.
  std::string text = "{";
  // Forty members share thirty names, so k0 to k9 come twice: k = 30 writes "k0" again with the
  // value 30, and k = 39 writes "k9" with 39. From k10 to k29 each name comes once and keeps its
  // own number.
  for (int k = 0; k < 40; ++k)
    text += "\"k" + std::to_string(k % 30) + "\":" + std::to_string(k) + ",";
  // The loop leaves a comma after the last member; overwriting it closes the object without a
  // trailing comma, which the reader would refuse.
  text.back() = '}';
  const auto value = read_json_bytes<JsonValue>(text);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 30u);
  // The member whose value came with the 31st entry still stands first, so a repeat replaces the
  // value in place instead of moving the member to the end.
  EXPECT_EQ(value->begin().key(), "k0");
  EXPECT_EQ((*value)["k0"], 30u);
  EXPECT_EQ((*value)["k9"], 39u);
  EXPECT_EQ((*value)["k29"], 29u);
}

// The form follows from how the number is written, not from its value alone: 1.0 is whole but
// stays a float, and 18446744073709551616 is 2 to the power 64, one past the unsigned range, so it
// can only be held as a float.
TEST(ValueText, NumberFormsAreKeptApart) {
  const auto value = read_json_bytes<JsonValue>("[1,-1,1.0,18446744073709551616]");
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  // Both halves are needed to pin the signed form, since being an integer does not rule out being
  // an unsigned one.
  EXPECT_TRUE((*value)[1].is_number_integer() && !(*value)[1].is_number_unsigned());
  EXPECT_TRUE((*value)[2].is_number_float());
  EXPECT_TRUE((*value)[3].is_number_float());
}

TEST(ValueText, FailuresTellPositionAndNeverTheText) {
  const auto result = read_json_bytes<JsonValue>("{\n  \"secret\": \"hunter2\",\n  x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (Failure{FailureClass::syntax, FailureKind::unexpected_character, 3, 3}));
  const std::string text = describe(result.error());
  EXPECT_EQ(text, "syntax failure (unexpected character) at line 3, column 3");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// Only the first page of the 30 MiB body may be read: the rest is mapped without access, so
// a reader that looked past the limit (a length scan, a line count to the end) would fault.
TEST(ValueText, HugeBodyOfOpeningBracketsFailsAtTheLimitWithoutReadingOn) {
  // The view passed below has this full length, and the expected failure is the nesting limit, so
  // the default length limit has to admit 30 MiB for this test to reach the parser.
  const std::size_t size = 30 * 1024 * 1024;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With PROT_NONE a single read anywhere in the range ends the process with a fault, so
  // overreading shows as a crash and not as a failed check.
  void* mapped = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // Opens the first page only. A page holds far more than the 128 brackets needed to pass the
  // nesting limit, so a reader that stops there stays inside it.
  ASSERT_EQ(::mprotect(mapped, page, PROT_READ | PROT_WRITE), 0);
  char* body = static_cast<char*>(mapped);
  std::memset(body, '[', page);
  const auto result = read_json_bytes<JsonValue>(std::string_view(body, size));
  ::munmap(mapped, size);
  // The mapping is already gone here, which also holds when this check ends the test early. The
  // failure can still be examined because it consists of a class, a kind and a position, not of a
  // view into the body.
  ASSERT_FALSE(result.has_value());
  // Each bracket opens one container on the same line, so the 128th one, in column 128, is the
  // first beyond the 127 that are allowed.
  EXPECT_EQ(result.error(), (Failure{FailureClass::syntax, FailureKind::nesting_limit, 1, 128}));
}

// The outer object is itself a container: with 127 arrays inside, the depth reaches 128 and
// skipping fails, while 126 arrays make exactly the permitted 127.
TEST(ValueText, SkippedValuesCountTowardTheNestingLimit) {
  // The one rule for every document: nesting counts everywhere, skipped values included.
  const std::string deep = "{\"unknown\":" + nested_arrays(127) + "}";
  TextReader reader(deep, {});
  ASSERT_TRUE(reader.begin_object().has_value());
  std::string key;
  // A true result means that a member name was read into key and that its value comes next, to be
  // read or skipped before the following call.
  ASSERT_TRUE(reader.next_member(key).value());
  const auto skipped = reader.skip_value();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().kind, FailureKind::nesting_limit);

  const std::string within = "{\"unknown\":" + nested_arrays(126) + "}";
  TextReader shallow(within, {});
  ASSERT_TRUE(shallow.begin_object().has_value());
  ASSERT_TRUE(shallow.next_member(key).value());
  ASSERT_TRUE(shallow.skip_value().has_value());
  // False is the regular end of the object and not a failure; only after it can finish check that
  // nothing but white space follows.
  EXPECT_FALSE(shallow.next_member(key).value());
  EXPECT_TRUE(shallow.finish().has_value());
}

TEST(ValueText, LengthLimitIsCheckedBeforeParsing) {
  ReadOptions options;
  // The text "[1] " is four bytes long and just fits. A second space makes five and is refused
  // although it is only white space, so the limit counts bytes of input and not bytes of JSON.
  options.max_length = 4;
  EXPECT_EQ(read_outcome<JsonValue>("[1] ", options), "[1]");
  EXPECT_EQ(read_outcome<JsonValue>("[1]  ", options), "syntax failure/input too long");
}

// Two JSON texts and whether the values read from them count as equal.
struct EqualityCase {
  std::string a;
  std::string b;
  bool equal;
};

// The form of a number is part of its value, so 1 and 1.0 differ. Order matters in arrays but not
// in objects, and an object with an additional member is unequal even if the shared members match.
TEST(ValueEquality, FollowsTheCapabilityRules) {
  const std::vector<EqualityCase> cases = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"1.5", "1.5", true},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"b\"", false},
      {"null", "false", false},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
      {"{\"a\":1}", "{\"b\":1}", false},
  };
  for (const auto& c : cases) {
    const auto a = read_json_bytes<JsonValue>(c.a);
    const auto b = read_json_bytes<JsonValue>(c.b);
    // Stops the test before a text that did not read would be dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json_equal(*a, *b), c.equal) << c.a << " vs " << c.b;
    // Compares the other way round too, because a comparison that looks up only the members of its
    // first argument could miss one that only the second has.
    EXPECT_EQ(json_equal(*b, *a), c.equal) << c.b << " vs " << c.a;
  }
  // Values built by code: a non-negative signed integer is the unsigned number.
  EXPECT_TRUE(json_equal(JsonValue(5), JsonValue(5u)));
  // Large objects compare through an index.
  JsonValue big_a = JsonValue::object(), big_b = JsonValue::object();
  // The two objects are filled in opposite orders: key number k stands at position k in one and 39
  // - k in the other. These are never the same position, so a comparison by position would fail
  // for each member.
  for (int k = 0; k < 40; ++k)
    big_a["k" + std::to_string(k)] = k;
  for (int k = 39; k >= 0; --k)
    big_b["k" + std::to_string(k)] = k;
  EXPECT_TRUE(json_equal(big_a, big_b));
  // Changes one value and leaves names and size alone, so only comparing the values found through
  // the index can tell the objects apart.
  big_b["k7"] = 8;
  EXPECT_FALSE(json_equal(big_a, big_b));
}

}  // namespace
}  // namespace korvel::base::json
