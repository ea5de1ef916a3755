// A catalog of the maker's service as files: the two listings, signed engine and model
// manifests, the documents beside each model manifest, every listed model file and a ZIP
// archive per engine build, all keyed by URL path ("api/local-ai/models", no leading
// slash); plus the catalog that a client following the catalog rules builds from it. Unit
// tests use the tree in memory; the `wevra-fixture` program writes it to a folder for the
// stand-in service.
//
// Every manifest is signed with the test build's key under the built-in key id. Every URL
// in a document names `host` (port 443 implied) and a path under "/api/", "/local-ai/"
// (manifests and documents) or "/downloads/ai-server/" (engine archives).
//
// Plain values and pure functions (apart from reading the given files and writing the
// folder); any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::standins::wevra {

// How a manifest reference carries its signature.
enum class SignatureStyle {
  inline_value,  // "signature" in the reference
  url,           // "signatureUrl" naming a signature object in the tree
  mixed,         // inline for even entries of a listing, by URL for odd ones
};

struct FixtureOptions {
  std::size_t models = 3;   // model offers; the listing adds the skipped entries
  std::size_t engines = 2;  // engine offers; the listing adds the skipped entry
  std::string host = "wevra.test";
  // The program put at runtime/llama-server in each engine archive; a small script when
  // absent.
  std::optional<std::filesystem::path> engine_program;
  // The weights file of every model; a few bytes when absent.
  std::optional<std::filesystem::path> weights;
  SignatureStyle signatures = SignatureStyle::mixed;
  // One unqualified engine entry, one archived and one unavailable model entry, none of
  // which the client may use (their manifests are not in the tree).
  bool skipped_entries = true;
};

struct Fixture {
  std::map<std::string, std::string> files;  // URL path without its leading "/" -> bytes
  server::catalog::Catalog expected;         // engine offers first, then models
};

// Error{"FIXTURE_INPUT_UNREADABLE"} when a given file cannot be read, or the signer's or the
// archive's error.
base::Result<Fixture> build_fixture(const FixtureOptions& options);

// Writes every file under `folder` (created as needed) and the expected catalog, in its JSON
// form, as "expected.json" at its root. Error{"FIXTURE_WRITE_FAILED"} on any failure.
base::Result<void> write_fixture(const Fixture& fixture, const std::filesystem::path& folder);

}  // namespace korvel::standins::wevra
