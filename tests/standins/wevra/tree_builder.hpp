// What the engine and model parts of the fixture share while they fill the tree: URLs on the
// service host, the files written so far, and signed manifest references. Internal to the
// fixture library.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "fixture.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::standins::wevra {

using base::json::JsonValue;

struct TreeBuilder {
  const FixtureOptions& options;
  std::map<std::string, std::string>& files;

  // "https://<host>/<path>".
  std::string url(std::string_view path) const;
  // Puts `bytes` at `path` and returns the bytes' SHA-256 digits.
  std::string put(const std::string& path, std::string bytes);
  // Puts the manifest at `path` and returns the reference that the entry at `index` of its
  // listing carries: url, digest, algorithm, key id and an inline signature or a
  // "signatureUrl" naming the signature object put at `path` + ".sig".
  base::Result<JsonValue> signed_manifest(const std::string& path, std::string bytes,
                                          std::size_t index);
};

// Pretty JSON with a final line feed: the exact bytes served and signed.
std::string document_text(const JsonValue& value);

// A manifest reference to a document that is not in the tree, for entries the client must
// skip without fetching.
JsonValue absent_reference(const TreeBuilder& tree, const std::string& path);

}  // namespace korvel::standins::wevra
