// The capability cache record: read from a value of the strict capability parser (object
// or array of four), written with sorted references and a null entity tag, golden file.
#include "korvel/server/capability_knowledge/cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::server::capability_knowledge {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::golden;
using korvel::testing::run_cases;

// Parsing and reading are kept apart, so that broken JSON gives "not JSON" and is not mistaken for
// a failure of the record's structure. This path uses the record reader directly, without the
// error codes that parse_capability_cache_json adds.
std::string cache_outcome(const std::string& text) {
  const auto value = json::read_json_bytes<json::JsonValue>(text);
  if (!value) return "not JSON";
  return korvel::testing::outcome(read_knowledge_cache(*value));
}

TEST(CapabilityCacheRead, Cases) {
  // The written form of several inputs below: a missing etag, a null one and an array all end in
  // the same text, with the null etag spelled out.
  const std::string minimal = R"({"descriptor":null,"root":"","references":{},"etag":null})";
  // In an object the etag may be left out, but in an array the position counts: descriptor, root,
  // references, etag, with all four present even if the last is null. The descriptor may be any
  // JSON value, null included, while the root must be a string and each reference must map to one.
  const std::vector<Case> cases = {
      {"null descriptor, no etag", R"({"descriptor":null,"root":"","references":{}})", minimal},
      {"no descriptor and no root", R"({"references":{}})", "structure failure/missing field"},
      {"extra member skipped", R"({"descriptor":null,"root":"","references":{},"v":[{}]})",
       minimal},
      {"references b then a", R"({"descriptor":1,"root":"r","references":{"b":"2","a":"1"}})",
       R"({"descriptor":1,"root":"r","references":{"a":"1","b":"2"},"etag":null})"},
      {"reference a number", R"({"descriptor":1,"root":"r","references":{"a":1}})",
       "structure failure/wrong type"},
      {"etag a number", R"({"descriptor":1,"root":"r","references":{},"etag":1})",
       "structure failure/wrong type"},
      {"root null", R"({"descriptor":1,"root":null,"references":{}})",
       "structure failure/wrong type"},
      {"array of four", R"([null,"",{},null])", minimal},
      {"array of four with etag", R"([{"a":[]},"r",{},"e"])",
       R"({"descriptor":{"a":[]},"root":"r","references":{},"etag":"e"})"},
      {"array of three", R"([null,"",{}])", "structure failure/too few elements"},
      {"array of five", R"([null,"",{},null,1])", "structure failure/too many elements"},
      {"a string", R"("cache")", "structure failure/wrong type"},
  };
  run_cases(cases, cache_outcome);
}

TEST(CapabilityCacheRead, FileTextIsReadStrictly) {
  // What the strict reader refuses keeps its code; a value that is no cache is invalid
  // knowledge.
  const base::Error invalid_json{"INVALID_CAPABILITY_JSON", 400};
  // Both errors carry status 400, so the code alone tells text the strict reader refused from
  // valid JSON that does not have the shape of a cache.
  const base::Error invalid{"INVALID_CAPABILITY_KNOWLEDGE", 400};
  // Depth counts the outer object as a level: 64 arrays inside it make 65, one above the limit.
  // Repeated names are refused at any level, even inside the descriptor, whose content is
  // otherwise free.
  const std::vector<std::tuple<std::string, std::string, base::Error>> refused = {
      {"repeated member", R"({"descriptor":1,"root":"","references":{},"root":""})", invalid_json},
      {"repeated name inside the descriptor",
       R"({"descriptor":{"a":1,"a":2},"root":"","references":{}})", invalid_json},
      {"a value deeper than 64",
       R"({"descriptor":)" + std::string(64, '[') + "1" + std::string(64, ']') +
           R"(,"root":"","references":{}})",
       invalid_json},
      {"not JSON", "{", invalid_json},
      {"not a cache", R"({"root":""})", invalid},
  };
  for (const auto& [name, text, error] : refused)
    EXPECT_EQ(parse_capability_cache_json(text).error(), error) << name;
  // The other side of the depth limit: 63 arrays and the outer object make exactly 64, which is
  // accepted.
  const std::string accepted = R"({"descriptor":)" + std::string(63, '[') + "1" +
                               std::string(63, ']') + R"(,"root":"","references":{}})";
  EXPECT_TRUE(parse_capability_cache_json(accepted).has_value());
}

TEST(CapabilityCacheWrite, GoldenFile) {
  const std::string pretty = golden("capability-cache.json");
  ASSERT_FALSE(pretty.empty());
  // The first file is the written form itself, so reading and writing it must change nothing. The
  // second holds the same record in another form and must produce the same bytes.
  for (const std::string name : {"capability-cache.json", "capability-cache.input.json"}) {
    const auto cache = parse_capability_cache_json(golden(name));
    ASSERT_TRUE(cache.has_value()) << name;
    EXPECT_EQ(capability_cache_to_pretty_json(*cache).value(), pretty) << name;
  }
  // An empty map stays on one line as {}, a missing etag is written as null, and no newline
  // follows the closing brace.
  Cache cache{json::JsonValue(nullptr), "", {}, std::nullopt};
  EXPECT_EQ(capability_cache_to_pretty_json(cache).value(),
            "{\n  \"descriptor\": null,\n  \"root\": \"\",\n  \"references\": {},\n"
            "  \"etag\": null\n}");
  // The byte 0xFF cannot occur in UTF-8, so the record has no JSON text. The failure must come
  // back as an error value and not as an exception.
  cache.references["\xFF"] = "";
  EXPECT_EQ(capability_cache_to_pretty_json(cache).error(),
            (base::Error{"STORAGE_UNAVAILABLE", 500}));
}

}  // namespace
}  // namespace korvel::server::capability_knowledge
