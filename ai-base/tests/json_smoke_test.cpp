/*
 * Checks that JSON text reads into a free value tree and into a described record, and that both
 * write back: the compact form reproduces the input, the pretty form indents by two spaces. The
 * Record specialization has to be declared before the test first reads or writes Two.
 */
#include <gtest/gtest.h>

#include "korvel/base/json.hpp"

namespace korvel::base::json {
namespace {
struct Two {
  std::uint16_t a = 0;
  std::optional<std::string> b;
};
}  // namespace
}  // namespace korvel::base::json

// Stands outside the anonymous namespace because a template can be specialized only in a namespace
// that encloses it.
template <>
struct korvel::base::json::Record<korvel::base::json::Two> {
  using T = korvel::base::json::Two;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("a", &T::a), optional("b", &T::b));
};

namespace korvel::base::json {
namespace {
TEST(JsonSmoke, Reads) {
  auto v = read_json_bytes<JsonValue>(R"({"x":[1,-2,3.5,"s",true,null],"y":{}})");
  ASSERT_TRUE(v.has_value()) << describe(v.error());
  EXPECT_EQ(write_json_compact(*v), R"({"x":[1,-2,3.5,"s",true,null],"y":{}})");
  auto t = read_json_bytes<Two>(R"({"a":5,"b":"q"})");
  ASSERT_TRUE(t.has_value()) << describe(t.error());
  EXPECT_EQ(write_json_pretty(*t), "{\n  \"a\": 5,\n  \"b\": \"q\"\n}");
}
}  // namespace
}  // namespace korvel::base::json
