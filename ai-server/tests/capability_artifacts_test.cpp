// Manifest artifact entries and digest texts.
#include "korvel/server/capability_knowledge/artifact_entries.hpp"

#include <gtest/gtest.h>

#include "capability_fixture.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using fixtures::json;

TEST(Sha256Digest, NormalisedOrRefused) {
  const std::string lower = fixtures::hex64('a');
  EXPECT_EQ(parse_sha256_digest(lower).value(), lower);
  // The prefix is dropped and the digits are lowered, so two spellings of one digest become equal
  // text.
  EXPECT_EQ(parse_sha256_digest("sha256:" + std::string(64, 'A')).value(), lower);
  // 63 and 65 digits sit on either side of the required 64. "SHA256:" shows that the prefix is
  // matched by case although the digits are not, and "sha256" alone lacks its colon.
  for (const std::string& text :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", "SHA256:" + lower,
        "sha256:" + std::string(63, 'a'), std::string("sha256"), std::string()}) {
    const auto digest = parse_sha256_digest(text);
    ASSERT_FALSE(digest) << text;
    EXPECT_EQ(digest.error().code, "INVALID_WEVRA_CATALOG");
    EXPECT_EQ(digest.error().status, 503);
  }
}

TEST(ManifestArtifact, EntriesUnderBothSwitches) {
  const std::string digest = fixtures::hex64('b');
  // The rest follows a comma already written, so it must hold at least one member and no leading
  // comma.
  const auto entry = [&](std::string path, std::string rest = R"("sizeBytes":5)") {
    return json(R"({"path":")" + path + R"(","sha256":")" + digest + R"(",)" + rest + "}");
  };
  // A switch that is on makes its field required and checked; when off, the field is ignored, even
  // with a wrong type or a refused value. The media type switch also moves the lower size bound: 0
  // passes without it and fails with it. The upper bound is inclusive: 200 × 1,073,741,824 =
  // 214,748,364,800 passes and one byte more fails. Modes are decimal, so 420, 493 and 511 are
  // octal 644, 755 and 777.
  const struct {
    const char* name;
    base::json::JsonValue entry;
    bool media_type, mode, accepted;
  } cases[] = {
      {"plain", entry("model/a.gguf"), false, false, true},
      {"a space", entry("model/a b.gguf"), false, false, false},
      {"a plus", entry("model/a+b.gguf"), false, false, false},
      {"non-ASCII", entry("model/\xc3\xa9.gguf"), false, false, false},
      {"dot dot", entry("model/../a"), false, false, false},
      {"media type", entry("a", R"("sizeBytes":5,"mediaType":"application/json")"), true, false,
       true},
      {"upper-case media type", entry("a", R"("sizeBytes":5,"mediaType":"Application/json")"), true,
       false, false},
      {"empty subtype", entry("a", R"("sizeBytes":5,"mediaType":"application/")"), true, false,
       false},
      {"third part", entry("a", R"("sizeBytes":5,"mediaType":"a/b/c")"), true, false, false},
      {"missing media type", entry("a"), true, false, false},
      {"media type not read", entry("a", R"("sizeBytes":0,"mediaType":7)"), false, false, true},
      {"size 0 with media type", entry("a", R"("sizeBytes":0,"mediaType":"a/b")"), true, false,
       false},
      {"200 GiB", entry("a", R"("sizeBytes":214748364800)"), false, false, true},
      {"200 GiB and a byte", entry("a", R"("sizeBytes":214748364801)"), false, false, false},
      {"size as float", entry("a", R"("sizeBytes":5.0)"), false, false, false},
      {"mode 420", entry("a", R"("sizeBytes":5,"mode":420)"), false, true, true},
      {"mode 493", entry("a", R"("sizeBytes":5,"mode":493)"), false, true, true},
      {"mode 511", entry("a", R"("sizeBytes":5,"mode":511)"), false, true, false},
      {"mode 511 not read", entry("a", R"("sizeBytes":5,"mode":511)"), false, false, true},
  };
  for (const auto& c : cases) {
    // Fresh for each row, because many rows reuse the path "a" and a shared set would carry it
    // from one to the next.
    SeenPaths seen;
    const auto artifact = read_manifest_artifact(c.entry, seen, c.media_type, c.mode);
    EXPECT_EQ(artifact.has_value(), c.accepted) << c.name;
    if (artifact) {
      // An accepted entry carries a mode only when the switch asked for it, so "mode 511 not read"
      // must come back without one.
      EXPECT_EQ(artifact->mode.has_value(), c.mode) << c.name;
    }
  }
}

// Paths are compared without regard to case but returned as written, whereas the digest is
// returned in its normalised form.
TEST(ManifestArtifact, PathsDifferingInCaseWithinOneManifest) {
  const std::string digest = "sha256:" + std::string(64, 'C');
  const auto entry = [&](std::string path) {
    return json(R"({"path":")" + path + R"(","sha256":")" + digest + R"(","sizeBytes":1})");
  };
  // Reading an entry records its path here, so the second call with the same set is refused for
  // differing only in case.
  SeenPaths seen;
  const auto first = read_manifest_artifact(entry("Model/A.gguf"), seen, false, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "Model/A.gguf");
  EXPECT_EQ(first->sha256, std::string(64, 'c'));
  EXPECT_FALSE(read_manifest_artifact(entry("model/a.gguf"), seen, false, false));
  // A new set stands for another manifest, where the spelling just refused is accepted.
  SeenPaths other;
  EXPECT_TRUE(read_manifest_artifact(entry("model/a.gguf"), other, false, false));
}

TEST(ModelPackageEntry, Layout) {
  // The three file names are matched whole and the folders by their prefix, so even the bare
  // "notices/" passes.
  for (const char* path : {"qualification.json", "measurements.json", "provenance.json", "model/x",
                           "templates/t", "licenses/l", "notices/", "notices/llama-engine"})
    EXPECT_TRUE(is_model_package_entry(path)) << path;
  // A folder name without its slash is no entry, and neither is a file name with a longer ending.
  // Paths below notices/llama-engine/ are refused although notices/llama-engine itself passes.
  for (const char* path :
       {"notices/llama-engine/x", "qualification.json.bak", "templates", "engine/x", ""})
    EXPECT_FALSE(is_model_package_entry(path)) << path;
}

}  // namespace
}  // namespace korvel::server::capability_knowledge
