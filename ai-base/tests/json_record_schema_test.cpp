// Schemas made from field tables: every field type, presence, closed and open records, and
// named records published once and referred to.
#include "korvel/base/json/record_schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::base::json::testing {
namespace {

enum class Mode : std::uint8_t { local, network };

struct Inner {
  std::string name;
};

struct Outer {
  std::string id;
  std::optional<std::uint32_t> limit;
  std::int64_t offset = 0;
  double ratio = 0;
  bool enabled = false;
  Mode mode = Mode::local;
  std::vector<Inner> items;
  // The optional sits inside the map, so the null alternative belongs to the schema of the map's
  // values and not to by_name itself.
  std::map<std::string, std::optional<Inner>> by_name;
  std::pair<std::string, std::uint8_t> pair;
  JsonValue extra;
};

}  // namespace
}  // namespace korvel::base::json::testing

template <>
struct korvel::base::json::Enum<korvel::base::json::testing::Mode> {
  // Spellings stand in enumerator order, and the schema lists them in that same order.
  static constexpr std::array spellings{"local", "network"};
};

template <>
struct korvel::base::json::Record<korvel::base::json::testing::Inner> {
  // An open record gets no additionalProperties entry in its schema, which is why kInner has none.
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("name", &korvel::base::json::testing::Inner::name));
};

template <>
struct korvel::base::json::Record<korvel::base::json::testing::Outer> {
  using O = korvel::base::json::testing::Outer;
  // Refusing unknown fields is what puts "additionalProperties": false into the expected schema.
  static constexpr Unknown unknown = Unknown::refuse;
  // Only the two required entries, id and pair, reach the schema's "required" list. The optional
  // limit becomes an anyOf with null, while a defaulted field keeps its plain type and is merely
  // not required.
  static constexpr auto fields = std::make_tuple(
      required("id", &O::id), optional("limit", &O::limit), defaulted("offset", &O::offset),
      defaulted("ratio", &O::ratio), defaulted("enabled", &O::enabled), defaulted("mode", &O::mode),
      defaulted("items", &O::items), defaulted("by_name", &O::by_name), required("pair", &O::pair),
      defaulted("extra", &O::extra));
};

namespace korvel::base::json::testing {
namespace {

// Serves both as the inline form spliced twice into Outer's expected schema and as the published
// component once Inner is named.
constexpr std::string_view kInner =
    R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})";

TEST(RecordSchema, EveryFieldTypeAndPresence) {
  SchemaSet schemas;
  // The first piece is wrapped in std::string because operator+ does not join two literals or a
  // literal with a string_view. Unsigned fields carry a minimum of 0 but no maximum, so the width
  // of a uint8 or uint32 does not show in the schema; a JsonValue field accepts anything and
  // yields {}.
  const JsonValue expected = JsonValue::parse(std::string(R"({
    "type": "object",
    "properties": {
      "id": {"type": "string"},
      "limit": {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]},
      "offset": {"type": "integer"},
      "ratio": {"type": "number"},
      "enabled": {"type": "boolean"},
      "mode": {"type": "string", "enum": ["local", "network"]},
      "items": {"type": "array", "items": )") +
                                              std::string(kInner) + R"(},
      "by_name": {"type": "object", "additionalProperties": {"anyOf": [)" +
                                              std::string(kInner) + R"(, {"type": "null"}]}},
      "pair": {"type": "array", "prefixItems": [{"type": "string"}, {"type": "integer", "minimum": 0}],
               "minItems": 2, "maxItems": 2},
      "extra": {}
    },
    "required": ["id", "pair"],
    "additionalProperties": false})");
  EXPECT_EQ(schemas.schema<Outer>(), expected);
  // Nothing was named, so nothing is published.
  EXPECT_TRUE(schemas.components().empty());
}

TEST(RecordSchema, NamedRecordsArePublishedOnceAndReferredTo) {
  SchemaSet schemas;
  // With the name given first, later uses of Inner inside Outer turn into a $ref instead of the
  // inline object.
  schemas.name<Inner>("Inner");
  const JsonValue reference = JsonValue::parse(R"({"$ref": "#/components/schemas/Inner"})");
  const JsonValue outer = schemas.schema<Outer>();
  EXPECT_EQ(outer.at("properties").at("items").at("items"), reference);
  EXPECT_EQ(outer.at("properties").at("by_name").at("additionalProperties"),
            SchemaSet::nullable(reference));
  EXPECT_EQ(schemas.schema<std::optional<Inner>>(), SchemaSet::nullable(reference));
  // Inner was reached through items, by_name and the direct optional request, yet it is still
  // published a single time.
  ASSERT_EQ(schemas.components().size(), 1u);
  EXPECT_EQ(schemas.components().at("Inner"), JsonValue::parse(kInner));

  // A schema given by hand replaces the table's.
  SchemaSet given;
  // The hand-given schema deliberately differs from the table's object form, so the component
  // shows which of the two was used, while uses of Inner still yield the same reference.
  given.name<Inner>("Inner", JsonValue::parse(R"({"type": "string"})"));
  EXPECT_EQ(given.schema<Inner>(), reference);
  EXPECT_EQ(given.components().at("Inner"), JsonValue::parse(R"({"type": "string"})"));
}

}  // namespace
}  // namespace korvel::base::json::testing
