// The JSON Schema (draft 2020-12) of the capability-set document, embedded in the program,
// and the small interpreter that checks documents against it. The interpreter knows exactly
// the keywords that schema uses: `$defs`/`$ref` (local), `type`, `const`, `enum`,
// `properties`, `required`, `additionalProperties` (true), `items`, `minItems`, `maxItems`,
// `uniqueItems`, `minLength`/`maxLength` (code points), `pattern` (the schema's own patterns,
// matched by hand-written code rather than a regular-expression engine), `minimum`,
// `maximum`, `oneOf`, `anyOf`, and `format` "uri" and "date-time", asserted; `contentEncoding`,
// `title`, `description`, `$schema` and `$id` are annotations. A schema using anything else
// does not compile.
//
// Draft semantics hold inside the validator: "integer" accepts 1.0, and `const`, `enum` and
// `uniqueItems` compare numbers by value. The capability rules that need the unsigned form
// check it themselves.
//
// A `JsonSchema` is immutable once built; any number of threads may validate with one.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "korvel/base/json.hpp"

namespace korvel::server::capability_knowledge {

class JsonSchema {
 public:
  // The schema compiled, or none when it is not a schema this interpreter can run.
  static std::optional<JsonSchema> compile(base::json::JsonValue schema);

  // Whether `instance` is valid. Recursion follows the instance, whose depth the strict
  // reader bounds, and the schema, which has no recursive reference.
  bool valid(const base::json::JsonValue& instance) const;

 private:
  explicit JsonSchema(std::shared_ptr<const base::json::JsonValue> schema)
      : schema_(std::move(schema)) {}
  std::shared_ptr<const base::json::JsonValue> schema_;
};

// The embedded schema text.
std::string_view capability_set_schema_text();

// The validator of the embedded schema, built on first use (the process stops with "shared
// schema" or "valid shared schema" should the embedded text be broken) and shared after.
const JsonSchema& capability_set_schema();

// The format checks, exposed for their own tests. "uri": an absolute URI by the grammar of
// RFC 3986 (ASCII only). "date-time": RFC 3339's date-time with a real calendar date and a
// leap second only at 23:59 UTC.
bool is_uri_format(std::string_view text);
bool is_date_time_format(std::string_view text);

}  // namespace korvel::server::capability_knowledge
