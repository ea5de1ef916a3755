// Weight files of a model package, reasoning efforts of tested profiles and the two walks.
#include "korvel/core/selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/base/error.hpp"

namespace korvel::core {
namespace {

namespace json = base::json;
using json::JsonValue;

// The text must be a JSON array; its elements may have any shape, which lets a test mix
// well-formed profiles with broken ones.
std::vector<JsonValue> parse_list(std::string_view text) {
  return json::read_json_bytes<JsonValue>(text).value().get<std::vector<JsonValue>>();
}

// A path counts when it starts with exactly "model/", ends in lower-case ".gguf" and its file name
// does not start with "mmproj-". Subfolders are allowed, "models/" and "a/model/" are not, and
// matching is case-sensitive. Nothing needs to stand before the extension. The result keeps the
// input order.
TEST(ModelWeightFiles, OnlyGgufUnderModelWithoutProjectors) {
  const std::vector<std::string> paths = {
      "model/a.gguf", "model/sub/b.gguf",  "model/mmproj-a.gguf", "models/a.gguf",
      "model/a.GGUF", "model/a.gguf.part", "Model/a.gguf",        "model/x-MMPROJ.gguf",
      "model/.gguf",  "a/model/a.gguf",
  };
  EXPECT_EQ(model_weight_files(paths),
            (std::vector<std::string>{"model/a.gguf", "model/sub/b.gguf", "model/x-MMPROJ.gguf",
                                      "model/.gguf"}));
  EXPECT_TRUE(model_weight_files({}).empty());
}

// An effort is collected only when the capability is exactly "supported" and the effort is text.
// Profiles of another shape, even a bare string, are skipped without failing the call.
TEST(ReasoningEfforts, SupportedProfilesWithTextEfforts) {
  const auto profiles = parse_list(R"([
      {"capabilities":{"reasoning":"supported"},"settings":{"reasoning_effort":"medium"}},
      {"capabilities":{"reasoning":"supported"},"settings":{"reasoning_effort":"low"}},
      {"capabilities":{"reasoning":"supported"},"settings":{"reasoning_effort":"medium"}},
      {"capabilities":{"reasoning":"supported"},"settings":{"reasoning_effort":3}},
      {"capabilities":{"reasoning":"unsupported"},"settings":{"reasoning_effort":"high"}},
      {"capabilities":{"reasoning":"Supported"},"settings":{"reasoning_effort":"xhigh"}},
      {"capabilities":{},"settings":{"reasoning_effort":"max"}},
      {"capabilities":{"reasoning":"supported"}},
      {"capabilities":{"reasoning":"supported"},"settings":["none"]},
      "not a profile"])");
  const auto efforts = reasoning_efforts(profiles);
  // "medium" occurs in two supported profiles but once in the set.
  EXPECT_EQ(efforts, (std::set<std::string>{"low", "medium"}));
  // `listed_efforts` narrows the set: "low" is dropped here and "max" below. Its order is not that
  // of the set, which would put "medium" before "none".
  EXPECT_EQ(listed_efforts(efforts), (std::vector<std::string>{"medium"}));
  EXPECT_EQ(listed_efforts({"none", "max", "medium"}),
            (std::vector<std::string>{"none", "medium"}));
  EXPECT_TRUE(reasoning_efforts({}).empty());
  EXPECT_TRUE(listed_efforts({}).empty());
}

// `seen` records which elements the step was called with. The results alone could not show whether
// the walk went on after the failure.
TEST(CollectInOrder, FirstFailureEndsTheWalk) {
  const std::vector<int> entries = {1, -2, -3, 4};
  std::vector<int> seen;
  const auto step = [&](const int& n) -> base::Result<int> {
    seen.push_back(n);
    // The two negative entries fail with different codes, so the error tells which of them ended
    // the walk.
    if (n < 0) return base::fail(n == -2 ? "SECOND" : "THIRD", 503);
    return n * 10;
  };
  const auto failed = collect_in_order(std::span<const int>(entries), step);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (base::Error{"SECOND", 503}));
  EXPECT_EQ(seen, (std::vector<int>{1, -2}));

  // Unsorted input shows that results follow the position of their elements, not their value.
  const std::vector<int> good = {3, 1, 2};
  EXPECT_EQ(collect_in_order(std::span<const int>(good), step).value(),
            (std::vector<int>{30, 10, 20}));
}

TEST(KeepInOrder, CopiesAcceptedElements) {
  // "a" is rejected between two accepted words, so a rejection must skip one element and not end
  // the walk.
  const std::vector<std::string> words = {"b", "a", "bb", "c"};
  EXPECT_EQ(keep_in_order(std::span<const std::string>(words),
                          [](const std::string& w) { return w.starts_with('b'); }),
            (std::vector<std::string>{"b", "bb"}));
}

}  // namespace
}  // namespace korvel::core
