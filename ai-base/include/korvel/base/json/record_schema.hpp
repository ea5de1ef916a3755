// JSON Schemas (draft 2020-12, the dialect of OpenAPI 3.1) of typed records, made from the
// same field tables as their readers and writers, so a published schema cannot drift from
// what the program reads and writes.
//
// A `SchemaSet` collects the schemas of one document. Records given a name with `name<T>()`
// are published under that name (whether used or not) and referred to as
// "#/components/schemas/<name>";
// other records are written inline where they are used. A field is listed as required when
// its table says `required`; an optional field also takes null; a closed record
// (`Unknown::refuse`) admits no other member. Records with a reader and writer of their own
// have no field table: they are published as any value unless given a schema by hand.
//
// Not thread-safe: one thread builds a set.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/base/json/open_enum.hpp"
#include "korvel/base/json/record.hpp"
#include "korvel/base/json/value.hpp"

namespace korvel::base::json {

namespace detail {
template <class T>
inline constexpr bool is_string_map = false;
template <class T>
inline constexpr bool is_string_map<std::map<std::string, T>> = true;
template <class T>
inline constexpr bool is_pair = false;
template <class A, class B>
inline constexpr bool is_pair<std::pair<A, B>> = true;
template <class T>
inline constexpr bool is_open_enum = false;
template <class E>
inline constexpr bool is_open_enum<OpenEnum<E>> = true;
}  // namespace detail

class SchemaSet {
 public:
  // Publishes `T` under `schema_name`; `given` replaces the schema made from its table (for
  // records without one, or whose written form is not their table's).
  template <class T>
  void name(std::string schema_name, std::optional<JsonValue> given = std::nullopt) {
    names_[key<T>()] = schema_name;
    if (given) {
      components_[schema_name] = std::move(*given);
    } else {
      makers_.emplace_back(schema_name, [](SchemaSet& set) { return set.make<T>(); });
    }
  }

  // Adds a schema written by hand under `schema_name`.
  void add(const std::string& schema_name, JsonValue schema) {
    components_[schema_name] = std::move(schema);
  }

  // The schema of `T`'s JSON form, or a reference to it when `T` has a name.
  template <class T>
  JsonValue schema() {
    if constexpr (detail::is_optional<T>) {
      return nullable(schema<typename T::value_type>());
    } else {
      const auto named = names_.find(key<T>());
      if (named == names_.end()) return make<T>();
      if (!components_.contains(named->second)) {
        components_[named->second] = JsonValue::object();  // a record that refers to itself
        components_[named->second] = make<T>();
      }
      return reference(named->second);
    }
  }

  // Every named schema (for "components": {"schemas": ...}).
  const JsonValue& components() {
    for (std::size_t k = 0; k < makers_.size(); ++k) {
      const std::string schema_name = makers_[k].first;
      if (!components_.contains(schema_name)) {
        components_[schema_name] = JsonValue::object();
        components_[schema_name] = makers_[k].second(*this);
      }
    }
    return components_;
  }

  static JsonValue reference(const std::string& schema_name) {
    return JsonValue{{"$ref", "#/components/schemas/" + schema_name}};
  }
  static JsonValue nullable(JsonValue schema) {
    return JsonValue{{"anyOf", JsonValue::array({std::move(schema), {{"type", "null"}}})}};
  }

 private:
  template <class T>
  static const void* key() {
    static const char tag = 0;
    return &tag;
  }

  template <class T>
  JsonValue make() {
    if constexpr (std::is_same_v<T, std::string>) {
      return {{"type", "string"}};
    } else if constexpr (std::is_same_v<T, bool>) {
      return {{"type", "boolean"}};
    } else if constexpr (std::is_unsigned_v<T>) {
      return {{"type", "integer"}, {"minimum", 0}};
    } else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
      return {{"type", "integer"}};
    } else if constexpr (std::is_floating_point_v<T>) {
      return {{"type", "number"}};
    } else if constexpr (Enumeration<T>) {
      JsonValue spellings = JsonValue::array();
      for (const auto& text : Enum<T>::spellings)
        spellings.push_back(std::string_view(text));
      return {{"type", "string"}, {"enum", std::move(spellings)}};
    } else if constexpr (detail::is_open_enum<T>) {
      // Spellings this build does not know are kept, so any text is one.
      return {{"type", "string"}};
    } else if constexpr (Sequence<T>) {
      return {{"type", "array"}, {"items", schema<typename T::value_type>()}};
    } else if constexpr (detail::is_string_map<T>) {
      return {{"type", "object"}, {"additionalProperties", schema<typename T::mapped_type>()}};
    } else if constexpr (detail::is_pair<T>) {
      return {{"type", "array"},
              {"prefixItems", JsonValue::array({schema<typename T::first_type>(),
                                                schema<typename T::second_type>()})},
              {"minItems", 2},
              {"maxItems", 2}};
    } else if constexpr (std::is_same_v<T, JsonValue>) {
      return JsonValue::object();
    } else if constexpr (TableRecord<T>) {
      return table<T>();
    } else {
      static_assert(CustomRecord<T>, "no JSON form for this type");
      return JsonValue::object();
    }
  }

  template <class T>
  JsonValue table() {
    JsonValue properties = JsonValue::object();
    JsonValue required = JsonValue::array();
    std::apply([&](const auto&... field) { (add_field(properties, required, field), ...); },
               Record<T>::fields);
    JsonValue out{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) out["required"] = std::move(required);
    if (Record<T>::unknown == Unknown::refuse) out["additionalProperties"] = false;
    return out;
  }

  template <class F>
  void add_field(JsonValue& properties, JsonValue& required, const F& field) {
    using Member = typename F::Member;
    properties[std::string(field.key)] = schema<Member>();
    if (field.presence == Presence::required) required.push_back(std::string(field.key));
  }

  std::map<const void*, std::string> names_;
  std::vector<std::pair<std::string, std::function<JsonValue(SchemaSet&)>>> makers_;
  JsonValue components_ = JsonValue::object();
};

}  // namespace korvel::base::json
