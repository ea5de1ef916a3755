// The fixture keeps itself honest: every manifest verifies under the built-in key and passes
// the maker's contract checks against its entry, every document beside it passes its own,
// every listed file is where the manifest folder says with the listed size and digest, the
// engine archives unpack (unzip) to exactly their files and modes, and the expected offers
// are what the catalog rules accept. Run over a table of fixture options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "fixture.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/capability_knowledge/artifact_entries.hpp"
#include "korvel/server/capability_knowledge/signatures.hpp"
#include "korvel/server/capability_knowledge/wevra_contracts.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::standins::wevra {
namespace {

namespace ck = server::capability_knowledge;
using base::json::JsonValue;
using server::catalog::Artifact;
using server::catalog::Offer;

// Builds the fixture for each row of an options table and walks it as a client would, from listing
// to manifest to signature to files, comparing each step with the expected offers. FixtureCheck
// holds the fixture and the verification key and does the work for one entry; the first test pairs
// listing entries with offers by position, engines before models. The other two tests cover the
// default mix, and caller-supplied input files together with writing the tree to disk.
constexpr std::string_view kOrigin = "https://wevra.test/";

// Unreadable bytes record a failure without stopping the test; the caller then goes on with a null
// value.
JsonValue parse(const std::string& bytes) {
  auto value = base::json::read_json_bytes<JsonValue>(bytes);
  EXPECT_TRUE(value.has_value());
  return value ? *value : JsonValue();
}

// The tree path a service URL names; fails the test for any URL the client would refuse.
std::string tree_path(const JsonValue& url) {
  EXPECT_TRUE(url.is_string());
  if (!url.is_string()) return {};
  const std::string& text = url.get_ref<const std::string&>();
  EXPECT_TRUE(text.starts_with(kOrigin)) << text;
  // EXPECT does not leave the function, so a text shorter than the origin still gets here.
  // Clamping the start gives an empty path, where substr would otherwise throw out_of_range.
  const std::string path = text.substr(std::min(text.size(), kOrigin.size()));
  EXPECT_TRUE(path.starts_with("api/") || path.starts_with("local-ai/") ||
              path.starts_with("downloads/ai-server/"))
      << text;
  return path;
}

// Every URL inside a JSON document.
void check_urls(const JsonValue& value) {
  if (value.is_string() && value.get_ref<const std::string&>().starts_with("https://"))
    tree_path(value);
  if (value.is_structured())
    for (const JsonValue& item : value)
      check_urls(item);
}

// Keeps a reference to the fixture, which must outlive the check. An ASSERT inside a method leaves
// that method alone, so the test's loop carries on with the next entry.
class FixtureCheck {
 public:
  explicit FixtureCheck(const Fixture& fixture) : fixture_(fixture), key_(ck::load_signing_key()) {}

  const std::string& file(const std::string& path) {
    // Static because a reference is returned for a missing path too, and it must stay valid after
    // the call.
    static const std::string none = "(not in the tree)";
    const auto found = fixture_.files.find(path);
    EXPECT_NE(found, fixture_.files.end()) << path;
    return found == fixture_.files.end() ? none : found->second;
  }
  bool has(const std::string& path) const { return fixture_.files.contains(path); }

  // The manifest a reference names, verified as the client verifies it.
  JsonValue verified_manifest(const JsonValue& reference) {
    const std::string& bytes = file(tree_path(reference["url"]));
    EXPECT_EQ(base::crypto::sha256_hex(bytes),
              ck::parse_sha256_digest(reference["sha256"].get<std::string>()).value());
    JsonValue signature;
    // Both signature forms end up as the same object of algorithm, keyId and value: the inline one
    // is assembled from the reference, the other is read from its own document. One verification
    // call then serves both.
    if (reference.contains("signature")) {
      signature = {{"algorithm", "ed25519"},
                   {"keyId", reference["keyId"]},
                   {"value", reference["signature"]}};
    } else {
      signature = parse(file(tree_path(reference["signatureUrl"])));
    }
    EXPECT_TRUE(key_.has_value());
    // Without a key the test has already failed, but the manifest is still returned so that the
    // remaining checks can report.
    if (key_) {
      EXPECT_TRUE(ck::verify_document_signature(*key_, bytes, reference, signature));
    }
    return parse(bytes);
  }

  // Three accounts of one engine must agree: the listing entry, its signed manifest and the
  // expected offer. Size and digest are also measured on the archive bytes themselves, so three
  // matching but wrong records would still fail.
  void engine(const JsonValue& entry, const Offer& offer, const std::filesystem::path& scratch) {
    const JsonValue manifest = verified_manifest(entry["manifest"]);
    const auto artifacts = ck::check_engine_manifest(manifest, entry, "linux");
    ASSERT_TRUE(artifacts.has_value()) << offer.id;
    EXPECT_EQ(*artifacts, offer.artifacts);
    EXPECT_EQ(manifest["archive"]["sizeBytes"], entry["archive"]["sizeBytes"]);
    EXPECT_EQ(offer.download_url, entry["archive"]["url"]);
    const std::string& archive = file(tree_path(entry["archive"]["url"]));
    EXPECT_EQ(archive.size(), offer.download_bytes);
    EXPECT_EQ(entry["archive"]["sizeBytes"], offer.download_bytes);
    EXPECT_EQ(base::crypto::sha256_hex(archive), offer.sha256);
    EXPECT_EQ(entry["archive"]["sha256"], offer.sha256);
    unpacked_archive(archive, offer, scratch / offer.id);
  }

  // unzip takes the archive and gives back exactly the offer's files and modes.
  void unpacked_archive(const std::string& archive, const Offer& offer,
                        const std::filesystem::path& folder) {
    // Each offer unpacks under its own id, so the archives of one case do not mix.
    std::filesystem::create_directories(folder);
    testing::write_file(folder / "engine.zip", archive);
    const auto run = testing::run_program(
        "/usr/bin/unzip",
        {"-qq", (folder / "engine.zip").string(), "-d", (folder / "out").string()});
    // Stops here when unzip fails, since `out` may not exist and the directory iterator below
    // would throw.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::set<std::string> found;
    // Folders are ignored: the archive has no entries for them, and unzip creates them as the
    // paths need.
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder / "out"))
      if (item.is_regular_file())
        found.insert(std::filesystem::relative(item.path(), folder / "out").string());
    std::set<std::string> listed;
    for (const Artifact& artifact : offer.artifacts) {
      listed.insert(artifact.path);
      const auto path = folder / "out" / artifact.path;
      const std::string bytes = testing::read_file(path);
      EXPECT_EQ(bytes.size(), artifact.bytes) << artifact.path;
      EXPECT_EQ(base::crypto::sha256_hex(bytes), artifact.sha256) << artifact.path;
      // The mask leaves the nine permission bits. An artifact without a mode is compared as 0
      // rather than passed over, so engine artifacts are expected to state one.
      EXPECT_EQ(testing::mode_of(path) & 0777, artifact.mode.value_or(0)) << artifact.path;
    }
    // The loop above checks the listed files; comparing the sets also catches a file in the
    // archive that the offer does not list.
    EXPECT_EQ(found, listed);
  }

  // `engines` holds the ids of the engine offers already checked, in listing order. The model must
  // name all of them as compatible, in that same order.
  void model(const JsonValue& entry, const Offer& offer, const std::vector<std::string>& engines) {
    const JsonValue& reference = entry["artifact"]["manifest"];
    const JsonValue manifest = verified_manifest(reference);
    const auto listed = ck::check_model_manifest(manifest, entry);
    ASSERT_TRUE(listed.has_value()) << offer.id;
    const std::string manifest_url = reference["url"].get<std::string>();
    // Keeps the last slash so that artifact paths can be appended directly: a URL ending in
    // x86_64/m.json becomes one ending in x86_64/. With no slash, npos + 1 wraps to 0 and the
    // folder is empty.
    const std::string folder_url = manifest_url.substr(0, manifest_url.rfind('/') + 1);
    EXPECT_EQ(offer.download_url, folder_url);
    EXPECT_EQ(offer.sha256,
              ck::parse_sha256_digest(reference["sha256"].get<std::string>()).value());

    std::vector<Artifact> kept;
    std::uint64_t total = 0;
    for (const Artifact& artifact : *listed) {
      const std::string& bytes = file(tree_path(JsonValue(folder_url + artifact.path)));
      EXPECT_EQ(bytes.size(), artifact.bytes) << artifact.path;
      EXPECT_EQ(base::crypto::sha256_hex(bytes), artifact.sha256) << artifact.path;
      // This comes after the size and digest checks on purpose: files outside the model package
      // must still be served correctly, but they count neither towards the offer's artifacts nor
      // towards its download size.
      if (!ck::is_model_package_entry(artifact.path)) continue;
      kept.push_back(artifact);
      total += artifact.bytes;
    }
    EXPECT_EQ(offer.artifacts, kept);
    EXPECT_EQ(offer.download_bytes, total);
    EXPECT_EQ(offer.compatible_engines, engines);

    const std::string folder = tree_path(JsonValue(folder_url));
    const JsonValue qualification = parse(file(folder + "qualification.json"));
    EXPECT_TRUE(ck::check_qualification_document(qualification, manifest)) << offer.id;
    // The context length is followed from the qualification document to the listing entry and from
    // there to the offer, so all three must be equal.
    EXPECT_EQ(qualification["capabilities"]["contextLength"],
              entry["artifact"]["qualification"]["contextLength"]);
    EXPECT_EQ(entry["artifact"]["qualification"]["contextLength"], offer.context);
    // Guards the dereferences of model_info below.
    ASSERT_TRUE(offer.model_info.has_value());
    EXPECT_EQ(offer.model_info->qualification, qualification);
    // The kind serves as file name, as the argument of the document check and as the key in the
    // offer's evidence documents.
    for (const char* kind : {"measurements", "provenance"}) {
      const JsonValue document = parse(file(folder + kind + ".json"));
      EXPECT_TRUE(ck::check_evidence_document(document, kind, manifest)) << offer.id << " " << kind;
      EXPECT_EQ(offer.model_info->evidence_documents.at(kind), document);
    }
  }

 private:
  const Fixture& fixture_;
  base::Result<ck::SigningKey> key_;
};

struct Case {
  const char* name;
  FixtureOptions options;
};

// Starts from the default options, so a table row states just what it changes.
FixtureOptions with(auto change) {
  FixtureOptions options;
  change(options);
  return options;
}

const Case kCases[] = {
    {"defaults", {}},
    {"inline signatures", with([](auto& o) { o.signatures = SignatureStyle::inline_value; })},
    {"signatures by URL", with([](auto& o) { o.signatures = SignatureStyle::url; })},
    {"no engines", with([](auto& o) { o.engines = 0; })},
    {"one of each, none skipped", with([](auto& o) {
       o.models = 1;
       o.engines = 1;
       o.skipped_entries = false;
     })},
    {"the benchmark's size", with([](auto& o) {
       o.models = 100;
       o.engines = 16;
       o.skipped_entries = false;
     })},
};

TEST(WevraFixture, EveryDocumentPassesItsChecksAndEveryOfferItsRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto fixture = build_fixture(c.options);
    ASSERT_TRUE(fixture.has_value());
    FixtureCheck check(*fixture);
    // Made anew for each case, because engine ids may recur from one case to the next.
    testing::TempFolder scratch;

    for (const auto& [path, bytes] : fixture->files)
      if (path.starts_with("api/") || path.ends_with(".json") || path.ends_with(".sig"))
        check_urls(parse(bytes));

    const std::vector<Offer>& offers = fixture->expected.offers;
    // Runs on across both loops: the offers must list the engines first and then the models, each
    // in listing order. Skipped entries do not advance it.
    std::size_t next = 0;
    std::size_t skipped = 0;
    std::vector<std::string> engine_ids;
    const JsonValue engines = parse(check.file("api/local-ai/engines"));
    EXPECT_EQ(engines["schemaVersion"], "1.0");
    for (const JsonValue& entry : engines["data"]) {
      if (entry["qualification"]["status"] != "qualified") {
        // An entry to be skipped names a manifest that is not in the tree, so a client that
        // fetched it anyway would find nothing there.
        EXPECT_FALSE(check.has(tree_path(entry["manifest"]["url"])));
        ++skipped;
        continue;
      }
      // Ends the test before offers[next] could read past the end, when a listing has more usable
      // entries than there are offers.
      ASSERT_LT(next, offers.size());
      check.engine(entry, offers[next], scratch.path());
      engine_ids.push_back(offers[next++].id);
    }
    EXPECT_EQ(engine_ids.size(), c.options.engines);

    const JsonValue models = parse(check.file("api/local-ai/models"));
    EXPECT_EQ(models["schemaVersion"], "1.0");
    for (const JsonValue& entry : models["data"]) {
      // Any one of the three conditions is enough to rule a model out.
      if (entry["status"] != "available" || entry["storageStatus"] != "available" ||
          entry["archived"] != false) {
        EXPECT_FALSE(check.has(tree_path(entry["artifact"]["manifest"]["url"])));
        ++skipped;
        continue;
      }
      ASSERT_LT(next, offers.size());
      check.model(entry, offers[next++], engine_ids);
    }
    // Catches the opposite mismatch, offers left over with no listing entry.
    EXPECT_EQ(next, offers.size());
    EXPECT_EQ(offers.size(), c.options.engines + c.options.models);
    // Counts both listings together. The three extra entries depend on the flag alone, so the case
    // with no engines expects them under the same rule.
    EXPECT_EQ(skipped, c.options.skipped_entries ? 3u : 0u);

    for (const Offer& offer : offers)
      EXPECT_TRUE(server::catalog::validate_offer(offer)) << offer.id;
    EXPECT_TRUE(server::catalog::validate_catalog(fixture->expected));
  }
}

TEST(WevraFixture, DefaultsMixTiersBackendsAndSignatureForms) {
  const auto fixture = build_fixture({});
  ASSERT_TRUE(fixture.has_value());
  std::multiset<std::string> tiers;
  std::multiset<std::string> backends;
  for (const Offer& offer : fixture->expected.offers) {
    if (offer.model_info) tiers.insert(offer.model_info->tier.value_or("(none)"));
    if (offer.backend) backends.insert(*offer.backend);
  }
  // Multisets compare counts as well as values: the defaults must give exactly three model offers,
  // one of them without a tier, and exactly two offers that name a backend.
  EXPECT_EQ(tiers, (std::multiset<std::string>{"mini", "basic", "(none)"}));
  EXPECT_EQ(backends, (std::multiset<std::string>{"auto", "cpu"}));

  std::size_t inline_signatures = 0;
  std::size_t by_url = 0;
  for (const char* listing : {"api/local-ai/engines", "api/local-ai/models"}) {
    const JsonValue entries = parse(fixture->files.at(listing))["data"];
    for (const JsonValue& entry : entries) {
      // Engine entries carry the manifest reference at the top level, model entries under
      // "artifact".
      const JsonValue& reference =
          entry.contains("manifest") ? entry["manifest"] : entry["artifact"]["manifest"];
      inline_signatures += reference.contains("signature");
      by_url += reference.contains("signatureUrl");
    }
  }
  EXPECT_GT(inline_signatures, 0u);
  EXPECT_GT(by_url, 0u);
}

TEST(WevraFixture, GivenProgramAndWeightsAreServedAndTheTreeIsWrittenWhole) {
  testing::TempFolder folder;
  testing::write_file(folder / "engine", "#!/bin/sh\nexit 0\n");
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "GGUF".
  testing::write_file(folder / "weights.gguf", std::string("GGUF\0\1\2", 7));
  FixtureOptions options;
  options.engines = 1;
  options.models = 1;
  options.engine_program = folder / "engine";
  options.weights = folder / "weights.gguf";
  const auto fixture = build_fixture(options);
  ASSERT_TRUE(fixture.has_value());
  // With one engine and one model, the engine is offer 0 and the model offer 1.
  const Offer& engine = fixture->expected.offers.at(0);
  EXPECT_EQ(engine.artifacts.at(0).sha256,
            base::crypto::sha256_hex(testing::read_file(folder / "engine")));
  const Offer& model = fixture->expected.offers.at(1);
  EXPECT_EQ(fixture->files.at("local-ai/mini/1/windows/x86_64/" + *model.weights),
            testing::read_file(folder / "weights.gguf"));

  ASSERT_TRUE(write_fixture(*fixture, folder / "tree"));
  for (const auto& [path, bytes] : fixture->files)
    EXPECT_EQ(testing::read_file(folder / "tree" / path), bytes) << path;
  // expected.json is written next to the served files; reading it back must give an equal catalog.
  const auto expected = base::json::read_json_bytes<server::catalog::Catalog>(
      testing::read_file(folder / "tree" / "expected.json"));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*expected, fixture->expected);

  // The engine program is still readable here, so the error must come from the weights.
  options.weights = folder / "missing.gguf";
  EXPECT_EQ(build_fixture(options).error().code, "FIXTURE_INPUT_UNREADABLE");
}

}  // namespace
}  // namespace korvel::standins::wevra
