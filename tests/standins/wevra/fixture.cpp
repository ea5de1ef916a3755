// Assembles the listings from the engine and model parts. Names and numbers follow the
// entry's index so that every fixture of the same options has the same bytes (apart from
// the given files): tier names first, then other names; one build of two or more with a
// GPU runtime library; the skipped entries between and after the used ones, so a client
// that skips them keeps the order of the rest.
#include "fixture.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "engine_builds.hpp"
#include "model_builds.hpp"

namespace korvel::standins::wevra {
namespace {

// Builds an in-memory file tree plus the catalog expected from it, then writes both to disk.
// build_fixture reads the two inputs once, makes the engines, then the models, and puts the two
// listings last, when both arrays are complete. Engines must come first because make_model takes
// their ids for the offers' compatible engines. Each build's entry goes to a listing and its offer
// to the expected catalog in the same pass, so the two keep the same order.
constexpr const char* kDefaultProgram =
    "#!/bin/sh\necho 'fixture engine: not a real engine' >&2\nexit 1\n";
constexpr const char* kDefaultWeights = "GGUF fixture weights\n";

// The fallback serves only for an absent path; a given file that is empty yields an empty string.
// Binary mode keeps the bytes, and so their digest, unchanged.
base::Result<std::string> read_input(const std::optional<std::filesystem::path>& path,
                                     std::string_view fallback) {
  if (!path) return std::string(fallback);
  std::ifstream in(*path, std::ios::binary);
  if (!in) return base::fail("FIXTURE_INPUT_UNREADABLE");
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return base::fail("FIXTURE_INPUT_UNREADABLE");
  return bytes;
}

// For two engines this gives 1.0.0 build 4000 with the GPU library and 1.1.0 build 4001 without
// it. A single engine never gets the library.
EngineSpec engine_spec(std::size_t index, std::size_t count, const std::string& program) {
  return {"llama-cpp", "1." + std::to_string(index) + ".0", 4000 + index, count >= 2 && index == 0,
          program};
}

constexpr std::array<const char*, 4> kTiers{"mini", "basic", "medium", "advanced"};

ModelSpec model_spec(std::size_t index, std::size_t count, const std::string& weights) {
  ModelSpec spec;
  // Tier names while they last, but the last model of two or more is never one.
  const bool tier = index < kTiers.size() && (count < 2 || index + 1 < count);
  // Three models become mini, basic and model-2; six become the four tiers, model-4 and model-5; a
  // single one is mini.
  spec.model = tier ? kTiers[index] : "model-" + std::to_string(index);
  spec.version = index % 5 + 1;
  spec.name = "Fixture " + spec.model;
  spec.context = index % 2 == 0 ? 4096 : 2048;
  switch (index % 3) {
    case 0:
      spec.minimum_ram_bytes = 1'073'741'824;
      // Zero is a stated minimum and is written as 0, whereas the next case leaves the optional
      // empty, which is written as null.
      spec.minimum_vram_bytes = 0;
      break;
    case 1:
      spec.minimum_ram_bytes = 805'306'368;
      break;  // no VRAM minimum: null
    default:
      spec.memory_members = false;
  }
  spec.weights = weights;
  return spec;
}

JsonValue listing(JsonValue data) {
  return {{"schemaVersion", "1.0"}, {"data", std::move(data)}};
}

base::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return base::fail("FIXTURE_WRITE_FAILED");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the test below; a failed open also
  // ends up there.
  out.close();
  if (!out) return base::fail("FIXTURE_WRITE_FAILED");
  return {};
}

}  // namespace

base::Result<Fixture> build_fixture(const FixtureOptions& options) {
  const std::string program = KORVEL_TRY(read_input(options.engine_program, kDefaultProgram));
  const std::string weights = KORVEL_TRY(read_input(options.weights, kDefaultWeights));
  Fixture fixture;
  fixture.expected.schema_version = 1;
  fixture.expected.program = "AI-Server";
  TreeBuilder tree{options, fixture.files};

  JsonValue engines = JsonValue::array();
  std::vector<std::string> engine_ids;
  for (std::size_t i = 0; i < options.engines; ++i) {
    // The position passed is the entry's place in the listing, skipped entries included: by
    // default the two engines get 0 and 2. Under the mixed style it picks how the signature is
    // carried.
    EngineBuild build =
        KORVEL_TRY(make_engine(tree, engine_spec(i, options.engines, program), engines.size()));
    engines.push_back(std::move(build.entry));
    // The id is copied before the next line moves the offer away.
    engine_ids.push_back(build.offer.id);
    fixture.expected.offers.push_back(std::move(build.offer));
    if (i == 0 && options.skipped_entries)
      engines.push_back(unqualified_engine_entry(tree, {"llama-cpp", "0.9.0", 3999, false, ""}));
  }
  if (options.engines == 0 && options.skipped_entries)
    engines.push_back(unqualified_engine_entry(tree, {"llama-cpp", "0.9.0", 3999, false, ""}));

  JsonValue models = JsonValue::array();
  // Index and count only pick the other fields here. Replacing the tier name keeps this entry's
  // folder apart from that of the real mini model.
  ModelSpec retired = model_spec(0, 1, weights);
  retired.model = "retired";
  retired.name = "Fixture retired";
  ModelSpec pending = model_spec(1, 1, weights);
  pending.model = "pending";
  pending.name = "Fixture pending";
  for (std::size_t i = 0; i < options.models; ++i) {
    ModelBuild build = KORVEL_TRY(
        make_model(tree, model_spec(i, options.models, weights), engine_ids, models.size()));
    models.push_back(std::move(build.entry));
    fixture.expected.offers.push_back(std::move(build.offer));
    if (i == 0 && options.skipped_entries)
      models.push_back(skipped_model_entry(tree, retired, SkippedModel::archived));
  }
  if (options.skipped_entries) {
    if (options.models == 0)
      models.push_back(skipped_model_entry(tree, retired, SkippedModel::archived));
    models.push_back(skipped_model_entry(tree, pending, SkippedModel::unavailable));
  }

  tree.put("api/local-ai/models", document_text(listing(std::move(models))));
  tree.put("api/local-ai/engines", document_text(listing(std::move(engines))));
  return fixture;
}

base::Result<void> write_fixture(const Fixture& fixture, const std::filesystem::path& folder) {
  // Stops at the first failure and leaves the files already written in place.
  for (const auto& [path, bytes] : fixture.files)
    KORVEL_TRY(write_file(folder / path, bytes));
  return write_file(
      folder / "expected.json",
      base::json::write_json_pretty(server::catalog::catalog_to_value(fixture.expected)) + "\n");
}

}  // namespace korvel::standins::wevra
