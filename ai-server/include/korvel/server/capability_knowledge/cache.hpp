// The cached capability knowledge of one installed model, `capabilities/<offer id>.json`:
// the descriptor as received, the root document and every referenced document (Base64,
// the references keyed by their SHA-256 text) and the entity tag of the answer. An open
// record: unknown keys are skipped. It is read from a value that the strict capability
// parser produced. Plain value; every function is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::capability_knowledge {

// A cache file larger than this is refused.
inline constexpr std::size_t kCapabilityCacheFileLimit = 16'777'216;

struct Cache {
  base::json::JsonValue descriptor;
  std::string root;
  std::map<std::string, std::string> references;
  std::optional<std::string> etag;

  friend bool operator==(const Cache&, const Cache&) = default;
};

// The record from a parsed value: an object, or an array of exactly four elements.
base::json::JsonResult<Cache> read_knowledge_cache(const base::json::JsonValue& value);

// The bytes of a cache file read strictly (parse_capability_json at the file limit), then
// as a `Cache`: the strict reader's refusal keeps its code (INVALID_CAPABILITY_JSON, 400),
// a value that is no `Cache` is invalid_capability_knowledge_error().
base::Result<Cache> parse_capability_cache_json(std::string_view bytes);

// The file text: four keys in order, `references` in byte order of its keys, `etag` null
// when absent; Error{"STORAGE_UNAVAILABLE", 500} when a text is not UTF-8.
base::Result<std::string> capability_cache_to_pretty_json(const Cache& cache);

}  // namespace korvel::server::capability_knowledge

template <>
struct korvel::base::json::Record<korvel::server::capability_knowledge::Cache> {
  using C = korvel::server::capability_knowledge::Cache;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("descriptor", &C::descriptor), required("root", &C::root),
                      required("references", &C::references), optional("etag", &C::etag));
};
