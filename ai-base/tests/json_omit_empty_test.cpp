// A defaulted container declared with omit_when_empty: absent reads as empty, null is
// refused, and the written forms leave it out exactly while it is empty.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json_test_support.hpp"

namespace korvel::base::json::testing {
namespace {

struct Sparse {
  std::string id;
  std::map<std::string, JsonValue> extras;
  std::vector<std::string> tags;
};

}  // namespace
}  // namespace korvel::base::json::testing

// C++ allows this specialization only in a namespace that encloses the template, so the testing
// namespace is closed before it and reopened after it.
template <>
struct korvel::base::json::Record<korvel::base::json::testing::Sparse> {
  using S = korvel::base::json::testing::Sparse;
  static constexpr Unknown unknown = Unknown::refuse;
  // Table order sets the positional slots and the written order: ["a",{},["x"]] fills id, extras
  // and tags in turn.
  static constexpr auto fields =
      std::make_tuple(required("id", &S::id), defaulted("extras", &S::extras, omit_when_empty),
                      defaulted("tags", &S::tags, omit_when_empty));
};

namespace korvel::base::json::testing {
namespace {

TEST(RecordOmitWhenEmpty, ReadAndWrite) {
  // Each pair holds an input and either the text written back or the failure class and kind.
  // Extras given as b then a come back as a then b, because std::map sorts its keys.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"a"})", R"({"id":"a"})"},
      {R"({"id":"a","extras":{},"tags":[]})", R"({"id":"a"})"},
      {R"({"id":"a","tags":["x"]})", R"({"id":"a","tags":["x"]})"},
      {R"({"id":"a","extras":{"b":1,"a":null}})", R"({"id":"a","extras":{"a":null,"b":1}})"},
      {R"({"id":"a","extras":null})", "structure failure/wrong type"},
      {R"(["a"])", R"({"id":"a"})"},
      {R"(["a",{},["x"]])", R"({"id":"a","tags":["x"]})"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(read_outcome<Sparse>(text), expected) << text;
  // The tree form must drop an empty container just as the text forms do.
  const JsonValue value = to_json_value(Sparse{"a", {}, {"x"}});
  EXPECT_FALSE(value.contains("extras"));
  EXPECT_EQ(write_json_pretty(Sparse{"a", {}, {}}), "{\n  \"id\": \"a\"\n}");
}

}  // namespace
}  // namespace korvel::base::json::testing
