// The model side of the fixture: for one model version its listing entry, its signed
// manifest, every file the manifest lists (weights, template, licence and notice texts, the
// qualification and evidence documents) in the manifest's folder, and the model offer a
// client builds from them. Internal to the fixture library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/server/catalog/records.hpp"
#include "tree_builder.hpp"

namespace korvel::standins::wevra {

struct ModelSpec {
  std::string model;  // a tier name or another identifier
  std::uint64_t version = 1;
  std::string name;                  // display name
  std::uint32_t context = 4096;      // the qualified context
  std::uint32_t llm_context = 4096;  // what the model supports
  // The entry's memory minima; `memory_members` false leaves both members out.
  bool memory_members = true;
  std::optional<std::uint64_t> minimum_ram_bytes;
  std::optional<std::uint64_t> minimum_vram_bytes;
  std::string weights;  // bytes of model/<model>.gguf
};

struct ModelBuild {
  JsonValue entry;
  server::catalog::Offer offer;
};

inline constexpr const char* kModelPlatform = "windows";  // what the models listing asks for

base::Result<ModelBuild> make_model(TreeBuilder& tree, const ModelSpec& spec,
                                    const std::vector<std::string>& engine_ids,
                                    std::size_t listing_index);

// An entry the client must not use: archived, or not available from storage. Its manifest
// is not in the tree.
enum class SkippedModel { archived, unavailable };
JsonValue skipped_model_entry(const TreeBuilder& tree, const ModelSpec& spec, SkippedModel why);

// The documents beside a model manifest (model_documents.cpp).
JsonValue qualification_document(const ModelSpec& spec);
struct ListedFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};
JsonValue measurements_document(const ModelSpec& spec, const std::vector<ListedFile>& measured);
JsonValue provenance_document(const ModelSpec& spec, const std::string& source_url,
                              const std::string& weights_sha256);

}  // namespace korvel::standins::wevra
