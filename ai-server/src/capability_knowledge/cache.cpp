#include "korvel/server/capability_knowledge/cache.hpp"

#include "korvel/base/utf8.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"

namespace korvel::server::capability_knowledge {

namespace json = base::json;

json::JsonResult<Cache> read_knowledge_cache(const json::JsonValue& value) {
  return json::read_json_value<Cache>(value);
}

base::Result<Cache> parse_capability_cache_json(std::string_view bytes) {
  // The strict reader's own refusal (INVALID_CAPABILITY_JSON) is kept; only a value that is
  // not a cache record is invalid knowledge.
  const auto value = KORVEL_TRY(parse_capability_json(bytes, kCapabilityCacheFileLimit));
  auto cache = read_knowledge_cache(value);
  if (!cache) return invalid_capability_knowledge_error();
  return std::move(*cache);
}

base::Result<std::string> capability_cache_to_pretty_json(const Cache& cache) {
  std::string text = json::write_json_pretty(cache);
  // String bytes are copied as they are; text that is not UTF-8 could not be read back.
  if (!base::is_valid_utf8(text)) return base::fail("STORAGE_UNAVAILABLE", 500);
  return text;
}

}  // namespace korvel::server::capability_knowledge
