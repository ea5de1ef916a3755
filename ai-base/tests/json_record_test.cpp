// Typed records: field types and widths, presence rules, closed and open records, the
// positional form, enumerations, the failure classes, and the same rules over a parsed
// value.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_test_support.hpp"

namespace korvel::base::json::testing {
namespace {

// The last enumerator is spelled "dark-blue" in the table, so a test can tell the spelling from
// the C++ name.
enum class Color : std::uint8_t { red, green, dark_blue };

// One field for each scalar kind, all of them defaulted in the table, so a case can set a single
// field and leave the others at zero.
struct Widths {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::int8_t i8 = 0;
  double real = 0.0;
  bool flag = false;
  std::string text;
  Color color = Color::red;
};

struct Closed {
  std::string id;
  std::optional<std::string> note;
  // The member starts at 0 but the table's default is 5. A count missing from the input reads as
  // 5, which shows that the table's default wins over the initializer.
  std::uint64_t count = 0;
};

struct Open {
  std::string id;
  std::optional<std::string> note;
};

struct Two {
  std::string a;
  std::uint64_t b = 0;
};

// The schema test also has an Inner in the same named namespace. The unnamed namespace makes them
// distinct types, and without it the two Record specializations would break the one-definition
// rule when linked together.
struct Inner {
  std::uint8_t n = 0;
};

struct Shapes {
  std::vector<std::string> list;
  std::map<std::string, std::uint32_t> map;
  std::pair<std::string, std::int64_t> pair;
  Inner inner;
  // The only required field, and the fifth positional slot. Cases therefore carry an "any" member
  // even when they test another field, except where its absence is the point.
  JsonValue any;
  std::optional<JsonValue> maybe_any;
  std::optional<std::uint16_t> tail;
};

// Two optionals of the same type that differ only in the omit flag of their table entries.
struct Omitting {
  std::optional<std::string> shown;
  std::optional<std::string> hidden;
};

// A record with a hand-written form: a bare number.
struct Celsius {
  double degrees = 0.0;
};

}  // namespace
}  // namespace korvel::base::json::testing

namespace t = korvel::base::json::testing;

template <>
struct korvel::base::json::Enum<t::Color> {
  // Order matters: a spelling belongs to the enumerator at the same position, so "dark-blue" in
  // third place stands for dark_blue, whose value is 2.
  static constexpr std::array spellings{"red", "green", "dark-blue"};
};

template <>
struct korvel::base::json::Record<t::Widths> {
  using W = t::Widths;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(defaulted("u8", &W::u8), defaulted("u16", &W::u16), defaulted("u32", &W::u32),
                      defaulted("u64", &W::u64), defaulted("i64", &W::i64), defaulted("i8", &W::i8),
                      defaulted("real", &W::real), defaulted("flag", &W::flag),
                      defaulted("text", &W::text), defaulted("color", &W::color));
};

template <>
struct korvel::base::json::Record<t::Closed> {
  static constexpr Unknown unknown = Unknown::refuse;
  // The optional note accepts null and reads as absent when left out. The defaulted count may be
  // left out too, but refuses null as a wrong type.
  static constexpr auto fields =
      std::make_tuple(required("id", &t::Closed::id), optional("note", &t::Closed::note),
                      defaulted("count", &t::Closed::count, std::uint64_t{5}));
};

template <>
struct korvel::base::json::Record<t::Open> {
  // Skipping covers unknown names only: a repeated unknown name passes, while a repeated id is
  // still a duplicate field.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("id", &t::Open::id), optional("note", &t::Open::note));
};

template <>
struct korvel::base::json::Record<t::Two> {
  static constexpr Unknown unknown = Unknown::refuse;
  // The default of 9 differs from the member's initial 0, so an output of 9 proves that the
  // table's default was applied.
  static constexpr auto fields =
      std::make_tuple(required("a", &t::Two::a), defaulted("b", &t::Two::b, std::uint64_t{9}));
};

template <>
struct korvel::base::json::Record<t::Inner> {
  static constexpr Unknown unknown = Unknown::refuse;
  // Turns the array form off for this record, so [1] is a wrong type here. The tables that leave
  // this member out accept arrays.
  static constexpr bool positional = false;
  static constexpr auto fields = std::make_tuple(required("n", &t::Inner::n));
};

template <>
struct korvel::base::json::Record<t::Shapes> {
  using S = t::Shapes;
  static constexpr Unknown unknown = Unknown::refuse;
  // The order gives the array slots. Both maybe_any and tail may be missing from an object, but in
  // an array only tail may be left off: optional_defaulted allows it, plain optional does not.
  static constexpr auto fields = std::make_tuple(
      defaulted("list", &S::list), defaulted("map", &S::map), defaulted("pair", &S::pair),
      defaulted("inner", &S::inner), required("any", &S::any), optional("maybe_any", &S::maybe_any),
      optional_defaulted("tail", &S::tail));
};

template <>
struct korvel::base::json::Record<t::Omitting> {
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(optional("shown", &t::Omitting::shown),
                      optional("hidden", &t::Omitting::hidden, omit_when_absent));
};

template <>
struct korvel::base::json::Record<t::Celsius> {
  // A record with its own read and write needs no field table. Handing the work to the double
  // codec brings its rules along: the integer 1 is accepted, and a string fails as a wrong type.
  static JsonResult<void> read(Reader& in, t::Celsius& out) {
    return Codec<double>::read(in, out.degrees);
  }
  static void write(Writer& out, const t::Celsius& value) { out.floating(value.degrees); }
};

namespace korvel::base::json::testing {
namespace {

// The expected text is either the value written back in compact form or a failure as "class/kind",
// so one comparison covers both success and refusal.
struct RecordCase {
  std::string text;
  std::string expected;
};

const std::string kSyntax = "syntax failure/";
const std::string kStructure = "structure failure/";

// EXPECT_EQ does not stop the loop, so a failing case leaves the later ones running, and the
// streamed input tells which case it was.
template <class T>
void expect_cases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(read_outcome<T>(c.text), c.expected) << c.text;
}

TEST(RecordRead, IntegerWidthsAndTypes) {
  const std::string zeros =
      R"("u8":0,"u16":0,"u32":0,"u64":0,"i64":0,"i8":0,"real":0.0,"flag":false,"text":"","color":"red")";
  // Builds the expected output by replacing one value in the all-zero record. For u8 and 255 the
  // needle "u8": starts at index 1 and is 5 long, so the value starts at 6 and ends before the
  // comma at 7. The key must be present in zeros, and no value there may hold a comma or brace, or
  // the cut would land wrong. The lambda returns a copy, although replace yields a reference to
  // the local string.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string text = "{" + zeros + "}";
    const std::string needle = "\"" + std::string(key) + "\":";
    const std::size_t at = text.find(needle) + needle.size();
    const std::size_t end = text.find_first_of(",}", at);
    return text.replace(at, end - at, value);
  };
  // Each width is tried at its limit and one past it. The failure kind depends on whether the
  // number fits a 64-bit integer at all: 9223372036854775808 still fits an unsigned one, so for
  // i64 it is out of range, whereas 18446744073709551616 and -9223372036854775809 fit neither kind
  // and are refused as a wrong type, just like 1.0. A real field takes integers and writes them
  // back as 1.0, but 1e400 overflows a double and fails as syntax.
  expect_cases<Widths>({
      {R"({"u16":65535})", with("u16", "65535")},
      {R"({"u16":65536})", kStructure + "value out of range"},
      {R"({"u16":-1})", kStructure + "value out of range"},
      {R"({"u8":255})", with("u8", "255")},
      {R"({"u8":256})", kStructure + "value out of range"},
      {R"({"u32":4294967295})", with("u32", "4294967295")},
      {R"({"u32":4294967296})", kStructure + "value out of range"},
      {R"({"u64":18446744073709551615})", with("u64", "18446744073709551615")},
      {R"({"u64":18446744073709551616})", kStructure + "wrong type"},
      {R"({"u64":1.0})", kStructure + "wrong type"},
      {R"({"u64":1e3})", kStructure + "wrong type"},
      {R"({"u64":"1"})", kStructure + "wrong type"},
      {R"({"u64":-0})", with("u64", "0")},
      {R"({"i64":-9223372036854775808})", with("i64", "-9223372036854775808")},
      {R"({"i64":9223372036854775807})", with("i64", "9223372036854775807")},
      {R"({"i64":9223372036854775808})", kStructure + "value out of range"},
      {R"({"i64":-9223372036854775809})", kStructure + "wrong type"},
      {R"({"i8":-128})", with("i8", "-128")},
      {R"({"i8":-129})", kStructure + "value out of range"},
      {R"({"real":1})", with("real", "1.0")},
      {R"({"real":-3})", with("real", "-3.0")},
      {R"({"real":1e400})", kSyntax + "number out of range"},
      {R"({"flag":true})", with("flag", "true")},
      {R"({"flag":"true"})", kStructure + "wrong type"},
      {R"({"flag":1})", kStructure + "wrong type"},
      {R"({"text":null})", kStructure + "wrong type"},
      {R"({"text":5})", kStructure + "wrong type"},
      {R"({"color":"dark-blue"})", with("color", "\"dark-blue\"")},
      {R"({"color":{"green":null}})", with("color", "\"green\"")},
  });
}

// Formats whose integers take no minus sign refuse "-0" where others read it as zero.
TEST(RecordRead, NegativeZeroAsNegative) {
  ReadOptions options;
  // By default -0 reads as 0 into u64. With this option it counts as negative and so falls outside
  // an unsigned range; a plain 0 and the floating -0.0 must read as before.
  options.negative_zero_is_negative = true;
  EXPECT_EQ(read_outcome<Widths>(R"({"u64":-0})", options), kStructure + "value out of range");
  EXPECT_EQ(read_outcome<Widths>(R"({"u8":0})", options), read_outcome<Widths>(R"({"u8":0})"));
  EXPECT_EQ(read_outcome<Widths>(R"({"real":-0.0})", options),
            read_outcome<Widths>(R"({"real":-0.0})"));
}

TEST(RecordRead, ClosedAndOpenRecordsAndPresence) {
  expect_cases<Closed>({
      {R"({"id":"x"})", R"({"id":"x","note":null,"count":5})"},
      {R"({"\u0069d":"x"})", R"({"id":"x","note":null,"count":5})"},
      {R"({"id":"x","note":null})", R"({"id":"x","note":null,"count":5})"},
      {R"({"id":"x","note":""})", R"({"id":"x","note":"","count":5})"},
      {R"({"id":"x","count":null})", kStructure + "wrong type"},
      {R"({"note":"n"})", kStructure + "missing field"},
      {R"({})", kStructure + "missing field"},
      {R"({"id":"x","extra":1})", kStructure + "unknown field"},
      {R"({"ID":"x"})", kStructure + "unknown field"},
      {R"({"id":"x","id":"x"})", kStructure + "duplicate field"},
      {R"({"note":null,"id":"x","note":null})", kStructure + "duplicate field"},
      {R"("x")", kStructure + "wrong type"},
      {R"(null)", kStructure + "wrong type"},
      {R"(7)", kStructure + "wrong type"},
  });
  // A skipped value is still parsed, so the broken array under the unknown name "extra" fails as
  // syntax.
  expect_cases<Open>({
      {R"({"id":"x","extra":[1,{"y":2}],"extra":null})", R"({"id":"x","note":null})"},
      {R"({"extra":1,"id":"x","id":"y"})", kStructure + "duplicate field"},
      {R"({"id":"x","extra":[1,})", kSyntax + "unexpected character"},
  });
}

TEST(RecordRead, PositionalForm) {
  // Slots left off at the end take their defaults, so ["x"] gives b the value 9, while [] lacks
  // the required a. An element beyond the last field is a syntax failure here, although too few
  // elements is a structure failure.
  expect_cases<Two>({
      {R"(["x",3])", R"({"a":"x","b":3})"},
      {R"(["x"])", R"({"a":"x","b":9})"},
      {R"([])", kStructure + "too few elements"},
      {R"(["x",3,4])", kSyntax + "too many elements"},
      {R"([3])", kStructure + "wrong type"},
  });
  // The null must be written out to reach count: ["x",null] is complete because only the defaulted
  // count is missing, but ["x"] stops before note.
  expect_cases<Closed>({
      // An optional field without default may not be left out of the array form.
      {R"(["x",null,1])", R"({"id":"x","note":null,"count":1})"},
      {R"(["x",null])", R"({"id":"x","note":null,"count":5})"},
      {R"(["x"])", kStructure + "too few elements"},
  });
  // A record may turn the positional form off.
  expect_cases<Shapes>({{R"({"any":1,"inner":[1]})", kStructure + "wrong type"}});
}

TEST(RecordRead, ContainersPairsAndAnyValues) {
  // Repeated keys keep the later value in both containers, but the order differs. A JsonValue
  // keeps the place of the first appearance, so b, a, b becomes b:3, a:2, while std::map sorts, so
  // z, a, z becomes a:2, z:3. A pair has no defaults and needs exactly two elements.
  expect_cases<Shapes>({
      {R"({"any":null})",
       R"({"list":[],"map":{},"pair":["",0],"inner":{"n":0},"any":null,"maybe_any":null,"tail":null})"},
      {R"({"any":{"b":1,"a":2,"b":3},"maybe_any":null,"tail":7})",
       R"({"list":[],"map":{},"pair":["",0],"inner":{"n":0},"any":{"b":3,"a":2},"maybe_any":null,"tail":7})"},
      {R"({"any":0,"map":{"z":1,"a":2,"z":3}})",
       R"({"list":[],"map":{"a":2,"z":3},"pair":["",0],"inner":{"n":0},"any":0,"maybe_any":null,"tail":null})"},
      {R"({"any":0,"list":["b","a","b"],"pair":["p",-4],"inner":{"n":3}})",
       R"({"list":["b","a","b"],"map":{},"pair":["p",-4],"inner":{"n":3},"any":0,"maybe_any":null,"tail":null})"},
      {R"({"any":0,"maybe_any":[null]})",
       R"({"list":[],"map":{},"pair":["",0],"inner":{"n":0},"any":0,"maybe_any":[null],"tail":null})"},
      {R"({})", kStructure + "missing field"},
      {R"({"any":0,"list":"a"})", kStructure + "wrong type"},
      {R"({"any":0,"list":[1]})", kStructure + "wrong type"},
      {R"({"any":0,"pair":["p"]})", kStructure + "too few elements"},
      {R"({"any":0,"pair":["p",1,2]})", kSyntax + "too many elements"},
      {R"({"any":0,"inner":{"n":1,"m":2}})", kStructure + "unknown field"},
      // The record's positional form still covers a record left short at its defaults.
      {R"([[],{},["q",1],{"n":1},true,null])",
       R"({"list":[],"map":{},"pair":["q",1],"inner":{"n":1},"any":true,"maybe_any":null,"tail":null})"},
      // An optional field without default may not be left out of the array form.
      {R"([[],{},["q",1],{"n":1},true])", kStructure + "too few elements"},
  });
}

TEST(RecordRead, NullOrOneRecord) {
  // Whitespace around null is allowed. Anything else goes to the record's own rules, so "[]" is a
  // record with too few elements and not an absent one.
  EXPECT_EQ(read_outcome<std::optional<Two>>(" null \n"), "null");
  EXPECT_EQ(read_outcome<std::optional<Two>>(R"({"a":"x"})"), R"({"a":"x","b":9})");
  EXPECT_EQ(read_outcome<std::optional<Two>>("nul"), kSyntax + "end of input");
  EXPECT_EQ(read_outcome<std::optional<Two>>("[]"), kStructure + "too few elements");
}

TEST(RecordRead, MapOfRecordsKeepsTheLaterValueOfARepeatedKey) {
  using Profiles = std::map<std::string, Two>;
  // Map keys are data, so a repeat replaces the earlier entry, unlike a repeated record field,
  // which is refused. The entry for k still gets the default b of 9.
  EXPECT_EQ(read_outcome<Profiles>(R"({"m":{"a":"1"},"k":{"a":"2"},"m":{"a":"3","b":1}})"),
            R"({"k":{"a":"2","b":9},"m":{"a":"3","b":1}})");
}

TEST(RecordRead, HandWrittenRecord) {
  // Reading through a vector shows that the hand-written form also works as an element type. The
  // integer 1 comes back as 1.0 because write always goes through floating.
  EXPECT_EQ(read_outcome<std::vector<Celsius>>("[1, 2.5]"), "[1.0,2.5]");
  EXPECT_EQ(read_outcome<std::vector<Celsius>>("[\"hot\"]"), kStructure + "wrong type");
}

// Every spelling in both forms; letter case, stray spaces and other shapes refused.
TEST(EnumRead, SpellingsAndForms) {
  // The object form is one spelling as key with null as its value. An empty object has no spelling
  // to match and counts as an unknown variant; a non-null value is a wrong type, and a second key
  // is too many elements.
  expect_cases<Color>({
      {R"("red")", R"("red")"},
      {R"("green")", R"("green")"},
      {R"("dark-blue")", R"("dark-blue")"},
      {R"({"red":null})", R"("red")"},
      {"{ \"dark-blue\" \t:\n null }", R"("dark-blue")"},
      {R"("Red")", kStructure + "unknown variant"},
      {R"(" red")", kStructure + "unknown variant"},
      {R"("")", kStructure + "unknown variant"},
      {R"({"red":1})", kStructure + "wrong type"},
      {R"({"red":{}})", kStructure + "wrong type"},
      {R"({})", kStructure + "unknown variant"},
      {R"({"blue":null})", kStructure + "unknown variant"},
      {R"({"red":null,"green":null})", kSyntax + "too many elements"},
      {"0", kStructure + "wrong type"},
      {"true", kStructure + "wrong type"},
      {"[]", kStructure + "wrong type"},
      {"null", kStructure + "wrong type"},
  });
  EXPECT_EQ(enum_from_spelling<Color>("green"), Color::green);
  EXPECT_EQ(enum_from_spelling<Color>("Green"), std::nullopt);
  EXPECT_EQ(spelling(Color::dark_blue), "dark-blue");
}

TEST(EnumRead, ObjectFormCountsOneNestingLevel) {
  ReadOptions shallow;
  // The array takes the first level and the enumeration's object the second, so a limit of 2 just
  // suffices and a limit of 1 fails on the inner brace.
  shallow.max_depth = 2;
  EXPECT_EQ(read_outcome<std::vector<Color>>(R"([{"red":null}])", shallow), R"(["red"])");
  shallow.max_depth = 1;
  EXPECT_EQ(read_outcome<std::vector<Color>>(R"([{"red":null}])", shallow),
            kSyntax + "nesting limit");
}

// The first problem met from left to right decides the class.
TEST(FailureClass, FirstProblemDecides) {
  // A duplicate or unknown name is reported at the key, before its missing value is noticed, and [
  // is enough to refuse count. An unfinished token such as tru has no type yet, so the end of
  // input comes first. A missing id is only known at the closing brace, which is why the cut-off
  // notes fail as syntax.
  expect_cases<Closed>({
      {R"({"id":"x","id":)", kStructure + "duplicate field"},
      {R"({"id":"x","id":"y")", kStructure + "duplicate field"},
      {R"({"note":"n",)", kSyntax + "end of input"},
      {R"({"note":"n")", kSyntax + "end of input"},
      {R"({"id":"x","bad":)", kStructure + "unknown field"},
      {R"({"count":"x",)", kStructure + "wrong type"},
      {R"({"count":[1,)", kStructure + "wrong type"},
      {R"({"count":tru)", kSyntax + "end of input"},
      {R"({"count":"unterminated)", kSyntax + "end of input"},
      {R"({"id":"x"} {)", kSyntax + "trailing characters"},
      {R"({"id":"x","count":1e999})", kSyntax + "number out of range"},
  });
  // The record's own object takes one level of the default limit, so 126 nested arrays fit below
  // it and 127 do not.
  expect_cases<Shapes>({
      {"{\"any\":" + nested_arrays(126) + "}",
       R"({"list":[],"map":{},"pair":["",0],"inner":{"n":0},"any":)" + nested_arrays(126) +
           R"(,"maybe_any":null,"tail":null})"},
      {"{\"any\":" + nested_arrays(127) + "}", kSyntax + "nesting limit"},
      {"{\"any\":" + nested_objects(127) + "}", kSyntax + "nesting limit"},
  });
}

TEST(FailureClass, PositionsOfStructureFailures) {
  const auto missing = read_json_bytes<Closed>("{\n  \"note\": \"n\"\n}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (Failure{FailureClass::structure, FailureKind::missing_field, 3, 1}));
  const auto duplicate = read_json_bytes<Closed>(R"({"id":"x", "id":"x"})");
  ASSERT_FALSE(duplicate.has_value());
  // Columns count from 1, and column 12 is the opening quote of the second "id".
  EXPECT_EQ(duplicate.error(),
            (Failure{FailureClass::structure, FailureKind::duplicate_field, 1, 12}));
}

// read_json_value: the same rules over a parsed tree; every failure is structure.
TEST(RecordValue, SameRulesAndEveryFailureIsStructure) {
  auto tree = [](std::string_view text) { return read_json_bytes<JsonValue>(text).value(); };
  EXPECT_EQ(value_outcome<Two>(tree(R"({"a":"x"})")), R"({"a":"x","b":9})");
  EXPECT_EQ(value_outcome<Two>(tree(R"(["x",3])")), R"({"a":"x","b":3})");
  // The same surplus element is a syntax failure when read from text. The tree has already been
  // parsed, so it can only be a structure failure.
  EXPECT_EQ(value_outcome<Two>(tree(R"(["x",3,4])")), kStructure + "too many elements");
  EXPECT_EQ(value_outcome<Two>(tree(R"([])")), kStructure + "too few elements");
  // A key repeated in the text was already reduced to its last value.
  EXPECT_EQ(value_outcome<Two>(tree(R"({"a":"x","a":"y"})")), R"({"a":"y","b":9})");
  EXPECT_EQ(value_outcome<Two>(tree(R"({"a":"x","c":1})")), kStructure + "unknown field");
  // Elements are checked in order before the count: the 1 in the string slot fails first. In the
  // next case the first two elements fit, and only then does the third one count as too many.
  EXPECT_EQ(value_outcome<Shapes>(tree(R"({"any":0,"pair":[1,2,3]})")), kStructure + "wrong type");
  EXPECT_EQ(value_outcome<Shapes>(tree(R"({"any":0,"pair":["a",2,3]})")),
            kStructure + "too many elements");
  EXPECT_EQ(value_outcome<Color>(tree(R"({"red":null,"green":null})")),
            kStructure + "too many elements");
  EXPECT_EQ(value_outcome<Widths>(tree(R"({"u16":65536})")), kStructure + "value out of range");
  // The tree keeps 1.0 as a floating number, so an integer field refuses it even though its value
  // is whole.
  EXPECT_EQ(value_outcome<Widths>(tree(R"({"u16":1.0})")), kStructure + "wrong type");
  // Number kinds kept from the text; a value built by code with a signed positive is fine.
  EXPECT_EQ(value_outcome<Widths>(JsonValue{{"u16", 7}, {"i64", -3}}),
            read_outcome<Widths>(R"({"u16":7,"i64":-3})"));
  // Code can put an infinity into a tree, so the range check has to hold here as well, with the
  // structure class in place of syntax.
  EXPECT_EQ(value_outcome<Widths>(JsonValue{{"real", std::numeric_limits<double>::infinity()}}),
            kStructure + "number out of range");
  const auto failure = read_json_value<Two>(tree("[]")).error();
  EXPECT_EQ(failure.line, 0u);
}

TEST(RecordWrite, OrderNullsAndOmission) {
  // Both optionals are absent, but only the one marked omit_when_absent disappears; the other is
  // written as null.
  EXPECT_EQ(write_json_compact(Omitting{}), R"({"shown":null})");
  EXPECT_EQ(write_json_compact(Omitting{"a", "b"}), R"({"shown":"a","hidden":"b"})");
  // The omission flag concerns absent values only, so hidden stays here, and the tree keeps the
  // table's field order.
  const JsonValue value = to_json_value(Omitting{std::nullopt, "b"});
  EXPECT_EQ(write_json_compact(value), R"({"shown":null,"hidden":"b"})");
  EXPECT_EQ(write_json_pretty(Closed{"i", std::nullopt, 2}),
            "{\n  \"id\": \"i\",\n  \"note\": null,\n  \"count\": 2\n}");
  // to_json_value: signed fields hold unsigned numbers when not negative; NaN is null.
  Widths widths;
  widths.i64 = 4;
  // JSON has no spelling for NaN. The tree and the text writer must agree on null, so both are
  // checked below.
  widths.real = std::nan("");
  const JsonValue w = to_json_value(widths);
  EXPECT_TRUE(w["i64"].is_number_unsigned());
  EXPECT_TRUE(w["real"].is_null());
  EXPECT_NE(write_json_compact(widths).find("\"real\":null"), std::string::npos);
}

}  // namespace
}  // namespace korvel::base::json::testing
