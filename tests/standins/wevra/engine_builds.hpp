// The engine side of the fixture: for one engine build its listing entry, its signed
// manifest (schema 1.1.0, files with modes), the ZIP archive holding exactly those files,
// and the engine offer a client builds from them. Internal to the fixture library.
#pragma once

#include <cstddef>
#include <string>

#include "korvel/server/catalog/records.hpp"
#include "tree_builder.hpp"

namespace korvel::standins::wevra {

struct EngineSpec {
  std::string engine;   // "llama-cpp"
  std::string version;  // a semantic version
  std::uint64_t build_number = 1;
  bool gpu_runtime = false;  // adds runtime/libggml-cuda.so
  std::string program;       // bytes of runtime/llama-server
};

struct EngineBuild {
  JsonValue entry;
  server::catalog::Offer offer;
};

base::Result<EngineBuild> make_engine(TreeBuilder& tree, const EngineSpec& spec,
                                      std::size_t listing_index);

// An entry whose qualification is not "qualified"; its manifest is not in the tree.
JsonValue unqualified_engine_entry(const TreeBuilder& tree, const EngineSpec& spec);

}  // namespace korvel::standins::wevra
