// The written forms: float and string rules, compact and pretty layout, and reading then
// writing giving the canonical bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json_test_support.hpp"

namespace korvel::base::json {
namespace {

// Plain notation covers magnitudes from 0.00001 up to just below 1e16: 9999999999999998.0 is
// written out, 1e16 gets an exponent, and 0.0000099 becomes 9.9e-6. Whole values in plain notation
// keep ".0", so they read back as floats and not as integers. NaN and the infinities have no JSON
// number and are written as null.
TEST(JsonWriter, Floats) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1e16, "1e16"},
      {123456.0, "123456.0"},
      {0.1, "0.1"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {3.0, "3.0"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {0.0000099, "9.9e-6"},
      {1234567.0, "1234567.0"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e300"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345678901234567e16, "1.2345678901234568e16"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {100.5, "100.5"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_json_float(out, value);
    EXPECT_EQ(out, text) << text;
    // A null no longer carries the number, so only finite values can be read back.
    if (std::isfinite(value)) {
      // Shortest round trip: the text reads back to the same double.
      const auto back = read_json_bytes<double>(out);
      ASSERT_TRUE(back.has_value()) << text;
      // The sign needs its own check because -0.0 and 0.0 compare equal.
      EXPECT_EQ(std::signbit(*back), std::signbit(value));
      EXPECT_EQ(*back, value) << text;
    }
  }
}

// Only what JSON demands is escaped: the slash, the byte 0x7F and U+2028 are written raw. The
// string with the zero byte is given its length of 3, since it would otherwise end at that byte.
// The expected é stands in an ordinary literal because a raw one would not turn \xC3 into a byte.
TEST(JsonWriter, Strings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\t\x01\xC3\xA9", R"("\t\u0001)"
                         "\xC3\xA9\""},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(write_json_compact(text), written);
    EXPECT_EQ(read_json_bytes<std::string>(written).value(), text);
  }
}

// Empty containers stay closed on one line in the pretty form, also when nested, while a filled
// one puts each element on its own line, two spaces deeper.
TEST(JsonWriter, CompactAndPrettyLayout) {
  const JsonValue example = read_json_bytes<JsonValue>(R"({"a":1,"b":[],"c":[2]})").value();
  EXPECT_EQ(write_json_compact(example), R"({"a":1,"b":[],"c":[2]})");
  EXPECT_EQ(write_json_pretty(example),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    2\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_json_pretty(std::vector<std::string>{}), "[]");
  EXPECT_EQ(write_json_pretty(JsonValue::object()), "{}");
  EXPECT_EQ(write_json_pretty(JsonValue(7u)), "7");
  EXPECT_EQ(write_json_pretty(read_json_bytes<JsonValue>(R"([{"x":{}},[[]],null])").value()),
            "[\n  {\n    \"x\": {}\n  },\n  [\n    []\n  ],\n  null\n]");
  EXPECT_EQ(write_json_compact(JsonValue{{"k", -5}, {"f", 1.0}, {"t", true}}),
            R"({"k":-5,"f":1.0,"t":true})");
}

// The entry list follows the reader's rule for repeated names: b keeps the first place and ends
// with the value 3.
TEST(JsonValueBuild, ObjectFromEntriesKeepsFirstPositionLastValue) {
  const JsonValue object = object_from_entries({{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(write_json_compact(object), R"({"b":3,"a":2})");
  EXPECT_EQ(write_json_compact(float_value(std::nan(""))), "null");
  EXPECT_EQ(write_json_compact(float_value(2.0)), "2.0");
}

// Taking b out of a, b, c, d puts d into the second place, giving a, d, c, so the order of the
// remaining members is not kept. Removing the last member moves nothing. An unknown name, or a
// value that is not an object, gives false.
TEST(JsonValueBuild, RemovingAMemberMovesTheLastOneIntoItsPlace) {
  struct Case {
    std::string key;
    std::string after;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"b", R"({"a":1,"d":4,"c":3})", true},
      {"a", R"({"d":4,"b":2,"c":3})", true},
      {"d", R"({"a":1,"b":2,"c":3})", true},
      {"x", R"({"a":1,"b":2,"c":3,"d":4})", false},
  };
  for (const Case& c : cases) {
    // Read afresh for each case because the removal changes the object.
    JsonValue object = read_json_bytes<JsonValue>(R"({"a":1,"b":2,"c":3,"d":4})").value();
    EXPECT_EQ(remove_member_moving_last(object, c.key), c.removed) << c.key;
    EXPECT_EQ(write_json_compact(object), c.after) << c.key;
  }
  JsonValue single = read_json_bytes<JsonValue>(R"({"only":[1]})").value();
  EXPECT_TRUE(remove_member_moving_last(single, "only"));
  EXPECT_EQ(write_json_compact(single), "{}");
  JsonValue array = JsonValue::array({1});
  EXPECT_FALSE(remove_member_moving_last(array, "0"));
}

// Reading any text that is accepted, then writing it, gives the canonical bytes; reading
// those again gives the same value.
TEST(JsonWriter, ReadThenWriteIsCanonical) {
  // In the inputs -0 is an integer and loses its sign, while 1E+2 has an exponent and so becomes
  // the float 100.0. 12345678901234567890 still fits 64 unsigned bits and keeps its digits; the
  // number with 21 digits does not and is written as a float.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" { \"b\" : [ 1 , 2.50 , -0 , 1E+2 ] ,\n\t\"a\" : \"\\u00e9\\/\" } ",
       "{\"b\":[1,2.5,0,100.0],\"a\":\"\xC3\xA9/\"}"},
      {"[1e-5, 1e-6, 12345678901234567890]", "[0.00001,1e-6,12345678901234567890]"},
      {"[123456789012345678901]", "[1.2345678901234568e20]"},
  };
  for (const auto& [text, canonical] : cases) {
    const auto value = read_json_bytes<JsonValue>(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(write_json_compact(*value), canonical);
    EXPECT_TRUE(json_equal(read_json_bytes<JsonValue>(canonical).value(), *value));
    // Going through the pretty form must end in the same compact bytes, so the layout adds only
    // white space.
    EXPECT_EQ(write_json_compact(read_json_bytes<JsonValue>(write_json_pretty(*value)).value()),
              canonical);
  }
}

}  // namespace
}  // namespace korvel::base::json
