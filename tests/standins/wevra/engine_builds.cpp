// Engine manifests live at local-ai/engines/<engine>/<version>/linux/x86_64/manifest.json,
// archives at downloads/ai-server/engines/<id>.zip.
#include "engine_builds.hpp"

#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "zip_archive.hpp"

namespace korvel::standins::wevra {
namespace {

// Decimal because the modes go into the manifest as JSON numbers, which have no octal form: 7*64 +
// 5*8 + 5 = 493.
constexpr std::uint32_t kProgramMode = 493;  // 0755
constexpr std::uint32_t kFileMode = 420;     // 0644

// Engine "demo" at version "1.2" gives "demo-1.2-linux-x86_64". The id names the offer and the
// archive file, and also seeds the recipe and commit hashes in the manifest.
std::string engine_id(const EngineSpec& spec) {
  return spec.engine + "-" + spec.version + "-linux-x86_64";
}

std::string manifest_path(const EngineSpec& spec) {
  return "local-ai/engines/" + spec.engine + "/" + spec.version + "/linux/x86_64/manifest.json";
}

std::string archive_path(const EngineSpec& spec) {
  return "downloads/ai-server/engines/" + engine_id(spec) + ".zip";
}

// The one list of archive contents: make_engine both zips it and describes it in the manifest and
// offer, so a file added here appears in all three. The GPU library is present only when the spec
// asks for it.
std::vector<ZipEntry> archive_files(const EngineSpec& spec) {
  std::vector<ZipEntry> files;
  files.push_back({"runtime/llama-server", spec.program, kProgramMode});
  if (spec.gpu_runtime)
    files.push_back({"runtime/libggml-cuda.so", "fixture GPU runtime library\n", kFileMode});
  files.push_back(
      {"licenses/LICENSE", "MIT License\n\nFixture engine " + spec.version + ".\n", kFileMode});
  files.push_back(
      {"notices/qualification.json",
       document_text({{"engine", spec.engine}, {"version", spec.version}, {"status", "qualified"}}),
       kFileMode});
  return files;
}

}  // namespace

// Works from the inside out: the archive comes first because its URL, size and hash go into both
// the offer and the manifest, and the manifest must be complete before it is signed, since the
// entry carries the reference that signing returns.
base::Result<EngineBuild> make_engine(TreeBuilder& tree, const EngineSpec& spec,
                                      std::size_t listing_index) {
  const std::vector<ZipEntry> files = archive_files(spec);
  std::string archive = KORVEL_TRY(make_zip(files));
  // Taken before the archive is moved into the tree below; a moved-from string has no dependable
  // size.
  const std::uint64_t archive_bytes = archive.size();
  const std::string archive_url = tree.url(archive_path(spec));
  const std::string archive_sha256 = tree.put(archive_path(spec), std::move(archive));

  server::catalog::Offer offer;
  offer.id = engine_id(spec);
  offer.kind = server::catalog::Kind::from_text("engine");
  offer.name = spec.engine;
  offer.version = spec.version;
  offer.platform = "linux";
  offer.architecture = "x86_64";
  offer.download_url = archive_url;
  offer.download_bytes = archive_bytes;
  offer.sha256 = archive_sha256;
  offer.executable = "runtime/llama-server";
  offer.license = "MIT";
  offer.distribution = "wevra-engine";

  JsonValue artifacts = JsonValue::array();
  for (const ZipEntry& file : files) {
    // Size and digest are those of the unpacked file, whereas archive_sha256 covers the zip as a
    // whole.
    const std::string digest = base::crypto::sha256_hex(file.bytes);
    artifacts.push_back({{"path", file.path},
                         {"mode", file.mode},
                         {"sizeBytes", file.bytes.size()},
                         {"sha256", digest}});
    offer.artifacts.push_back({file.path, file.bytes.size(), digest, file.mode});
  }
  // engine_backend receives the offer as filled so far, so this stays after the loop that adds the
  // artifacts. "cpu" is only the provisional value during that call; the result replaces it.
  offer.backend = "cpu";
  offer.backend = server::catalog::engine_backend(offer);

  // Every value follows from the spec or is fixed, the build time included, so the manifest does
  // not vary with the clock. Build number 5000 gives the tag "b5000". The commit is the first 40
  // of the 64 hex digits of a SHA-256, the length of a Git SHA-1 id.
  const JsonValue manifest = {
      {"schemaVersion", "1.1.0"},
      {"identity",
       {{"id", spec.engine},
        {"version", spec.version},
        {"platform", "linux"},
        {"architecture", "x86_64"}}},
      {"qualification", {{"status", "qualified"}, {"report", "notices/qualification.json"}}},
      {"archive",
       {{"path", "engine.zip"}, {"sha256", archive_sha256}, {"sizeBytes", archive_bytes}}},
      {"recipeSha256", base::crypto::sha256_hex("recipe " + offer.id)},
      {"upstream",
       {{"tag", "b" + std::to_string(spec.build_number)},
        {"version", "b" + std::to_string(spec.build_number)},
        {"commit", base::crypto::sha256_hex(offer.id).substr(0, 40)},
        {"buildNumber", spec.build_number}}},
      {"builtAt", "2026-01-01T00:00:00Z"},
      {"artifacts", artifacts}};

  JsonValue reference =
      KORVEL_TRY(tree.signed_manifest(manifest_path(spec), document_text(manifest), listing_index));
  EngineBuild build;
  build.entry = {
      {"engine", spec.engine},
      {"version", spec.version},
      {"platform", "linux"},
      {"architecture", "x86_64"},
      {"qualification", {{"status", "qualified"}}},
      {"manifest", std::move(reference)},
      {"archive",
       {{"url", archive_url}, {"sha256", archive_sha256}, {"sizeBytes", archive_bytes}}}};
  // Moved only now, because the manifest above still reads the offer's id.
  build.offer = std::move(offer);
  return build;
}

// Describes an engine without building it: no archive is made and nothing is put into the tree,
// which is const here. The URL is formed as for a real build, but with no archive bytes to hash,
// the digest is taken over the path text and the size is set to 1. The status "testing" sets the
// entry apart from the "qualified" ones of make_engine.
JsonValue unqualified_engine_entry(const TreeBuilder& tree, const EngineSpec& spec) {
  return {{"engine", spec.engine},
          {"version", spec.version},
          {"platform", "linux"},
          {"architecture", "x86_64"},
          {"qualification", {{"status", "testing"}}},
          {"manifest", absent_reference(tree, manifest_path(spec))},
          {"archive",
           {{"url", tree.url(archive_path(spec))},
            {"sha256", base::crypto::sha256_hex(archive_path(spec))},
            {"sizeBytes", 1}}}};
}

}  // namespace korvel::standins::wevra
