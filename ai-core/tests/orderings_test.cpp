// The orders of folder entries, capability values and reply items.
#include "korvel/core/orderings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvel::core {
namespace {

namespace json = base::json;
using json::JsonValue;

JsonValue parse(std::string_view text) {
  return json::read_json_bytes<JsonValue>(text).value();
}

std::vector<JsonValue> parse_list(std::string_view text) {
  return parse(text).get<std::vector<JsonValue>>();
}

// Writes the whole list as one JSON text, so a single comparison covers both order and content.
std::string compact(const std::vector<JsonValue>& values) {
  return json::write_json_compact(JsonValue(values));
}

// Entries with no usable name share the empty key, so they come first and keep their input order.
// "B" sorts as "b", after "ab". The accented names come last because their first byte is above
// every ASCII letter.
TEST(PrecedesByName, UnicodeLowerCaseKeysAndStableTies) {
  auto entries = parse_list(R"([{"name":"B"},{"name":"a"},{"name":"A"},{"name":"ab"},
      {"path":"/x"},{"name":"\u00c9t\u00e9"},{"name":"\u00e9t\u00e9"},{"name":7},"loose",
      {"name":""}])");
  // The sort must be stable: "a" and "A" have equal keys, and only their input order puts "a"
  // first.
  std::ranges::stable_sort(entries, precedes_by_name);
  EXPECT_EQ(compact(entries),
            R"([{"path":"/x"},{"name":7},"loose",{"name":""},{"name":"a"},{"name":"A"},)"
            R"({"name":"ab"},{"name":"B"},{"name":"Été"},{"name":"été"}])");
}

TEST(PrecedesByName, Keys) {
  EXPECT_EQ(name_sort_key(parse(R"({"name":"\u0130STANBUL"})")), "i\xCC\x87stanbul");
  // The sharp s is already lower case and is not expanded to "ss". The literal is split so that
  // the final e is not read as part of the \x9F escape.
  EXPECT_EQ(name_sort_key(parse(R"({"name":"Stra\u00dfe"})")),
            "stra\xC3\x9F"
            "e");
  EXPECT_EQ(name_sort_key(parse(R"(["name"])")), "");
  JsonValue broken = JsonValue::object();
  broken["name"] = std::string("A\xff");
  EXPECT_EQ(name_sort_key(broken), "A\xff");  // not UTF-8: the bytes as they are
  // Neither name precedes the other, which is how a strict ordering expresses a tie.
  EXPECT_FALSE(precedes_by_name(parse(R"({"name":"a"})"), parse(R"({"name":"A"})")));
  EXPECT_FALSE(precedes_by_name(parse(R"({"name":"A"})"), parse(R"({"name":"a"})")));
}

// Values are compared by their compact text, byte by byte: 10 comes before 9 because '1' is below
// '9', and [1] before [] because '1' is below ']'.
TEST(PrecedesByJsonText, TextOrderNotValueOrder) {
  auto values = parse_list(R"([10,9,{"b":1,"a":2},true,null,false,[1],-3,"9",{"a":2,"b":1},
      1.5,"",[],10])");
  std::ranges::stable_sort(values, precedes_by_json_text);
  EXPECT_EQ(compact(values),
            R"(["","9",-3,1.5,10,10,9,[1],[],false,null,true,{"a":2,"b":1},{"b":1,"a":2}])");
  // "1.5" comes before "10": a dot is below every digit. Equal texts end up side by side, so
  // removing each element JSON-equal to the one before leaves no repeat.
  const auto last = std::ranges::unique(values, json::json_equal).begin();
  // unique only moves the kept values forward, so the leftover tail has to be erased. The second
  // 10 goes, and so does {"b":1,"a":2}, which equals its neighbour despite the different key
  // order.
  values.erase(last, values.end());
  EXPECT_EQ(compact(values), R"(["","9",-3,1.5,10,9,[1],[],false,null,true,{"a":2,"b":1}])");
}

TEST(PositionOfItemId, KindStrictMatchesAndSort) {
  const auto order = parse_list(R"(["m1",1.0,"m3",1,null,{"k":[1,2]}])");
  EXPECT_EQ(position_of_item_id(order, parse(R"({"id":"m3"})")), 2u);
  EXPECT_EQ(position_of_item_id(order, parse(R"({"id":1})")), 3u);  // not 1.0
  EXPECT_EQ(position_of_item_id(order, parse(R"({"id":1.0})")), 1u);
  EXPECT_EQ(position_of_item_id(order, parse(R"({"type":"x"})")), 4u);  // no id: null
  EXPECT_EQ(position_of_item_id(order, parse(R"("m1")")), 4u);          // no object: null
  EXPECT_EQ(position_of_item_id(order, parse(R"({"id":{"k":[1,2]}})")), 5u);
  // An unknown id gets the list's size, one past the last valid index, and so sorts after every
  // known id.
  EXPECT_EQ(position_of_item_id(order, parse(R"({"id":"absent"})")), order.size());

  const auto stream_order = parse_list(R"(["c","a","b"])");
  auto items = parse_list(R"([{"id":"a","n":1},{"id":"b","n":2},{"id":"c","n":3}])");
  // Sorts by position in the stream order: c is 0, a is 1 and b is 2. The member n shows that
  // whole items move, not just their ids.
  std::ranges::stable_sort(items, [&](const JsonValue& x, const JsonValue& y) {
    return position_of_item_id(stream_order, x) < position_of_item_id(stream_order, y);
  });
  EXPECT_EQ(compact(items), R"([{"id":"c","n":3},{"id":"a","n":1},{"id":"b","n":2}])");
}

}  // namespace
}  // namespace korvel::core
