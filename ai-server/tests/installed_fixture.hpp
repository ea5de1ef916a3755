// Data directories with an installed model and engine, as the server's start-up loader
// reads them: "models/<id>" and "engines/<id>" folders, each with its `offer.json` and its
// artifact files (real SHA-256 digests and modes), optionally a profile in `profiles.json`.
// The engine is the stand-in engine (tests/standins/llama-server) with its knob file beside
// it and its request log in the data directory, or the real CPU engine that scripts/engine
// builds, with its tiny model as the weights.
//
// Header-only. `install_model` blocks on the disk; an `InstalledModel` is a plain value
// describing what was written, and its helpers read and write the files again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/targets/profile.hpp"
#include "korvel/server/targets/profiles_file.hpp"
#include "korvel/testing/files.hpp"
#include "korvel/testing/run_program.hpp"

namespace korvel::server::fixtures {

namespace installed_detail {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kFileMode = 0644;
inline constexpr std::uint32_t kProgramMode = 0755;

// SHA-256 of a file, remembered by path, size and change time: the programs are large and
// installed again and again.
inline std::string file_sha256(const fs::path& path) {
  static std::mutex lock;
  static std::map<std::tuple<std::string, std::uintmax_t, std::int64_t>, std::string> known;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot look at " + path.string());
  const auto key = std::make_tuple(
      path.string(), static_cast<std::uintmax_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
  {
    std::lock_guard held(lock);
    if (const auto found = known.find(key); found != known.end()) return found->second;
  }
  std::string digest = base::crypto::sha256_hex(korvel::testing::read_file(path));
  std::lock_guard held(lock);
  known.emplace(key, digest);
  return digest;
}

// Places `content` (or a copy of `source`) at folder/relative with `mode` and returns its
// artifact entry.
inline catalog::Artifact place(const fs::path& folder, const std::string& relative,
                               std::uint32_t mode, const std::string* content,
                               const fs::path* source = nullptr) {
  const fs::path target = folder / relative;
  fs::create_directories(target.parent_path());
  if (source != nullptr) {
    fs::copy_file(*source, target, fs::copy_options::overwrite_existing);
  } else {
    korvel::testing::write_file(target, *content);
  }
  fs::permissions(target, static_cast<fs::perms>(mode), fs::perm_options::replace);
  return catalog::Artifact{relative, fs::file_size(target), file_sha256(target), mode};
}

inline catalog::Offer offer_skeleton(const std::string& id, std::string_view kind) {
  catalog::Offer offer;
  offer.id = id;
  offer.kind = catalog::Kind::from_text(kind);
  offer.name = "Installed " + id;
  offer.version = "1";
  offer.download_url = "https://catalog.example/" + id;
  offer.license = "MIT";
  return offer;
}

// Finishes an offer from its artifacts and writes its offer.json.
inline void write_offer(const fs::path& folder, catalog::Offer& offer) {
  offer.download_bytes = 0;
  for (const auto& artifact : offer.artifacts)
    offer.download_bytes += artifact.bytes;
  offer.sha256 = offer.artifacts.front().sha256;
  auto text = catalog::offer_to_pretty_json(offer);
  if (!text) throw std::runtime_error("offer " + offer.id + " cannot be written");
  korvel::testing::write_file(folder / "offer.json", *text);
}

// Replaces `path` whole, so a program reading it never sees half a file.
inline void replace_file(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.string() + ".new";
  korvel::testing::write_file(temporary, content);
  fs::rename(temporary, path);
}

}  // namespace installed_detail

// The stand-in engine program of this build.
inline std::filesystem::path standin_engine_program() {
  return KORVEL_STANDIN_ENGINE;
}

// The folder holding the real CPU engine `llama-server` and `tiny.gguf`, made by
// scripts/engine (which builds them once per machine, so a first call may take minutes);
// none when that fails.
inline std::optional<std::filesystem::path> real_engine_folder() {
  static const std::optional<std::filesystem::path> folder =
      []() -> std::optional<std::filesystem::path> {
    const auto run = korvel::testing::run_program(KORVEL_SOURCE_DIR "/scripts/engine", {});
    if (run.exit_code != 0) return std::nullopt;
    std::string line = run.out;
    while (!line.empty() && line.back() == '\n')
      line.pop_back();
    if (const auto at = line.rfind('\n'); at != std::string::npos) line.erase(0, at + 1);
    const std::filesystem::path path(line);
    if (!std::filesystem::exists(path / "llama-server") ||
        !std::filesystem::exists(path / "tiny.gguf"))
      return std::nullopt;
    return path;
  }();
  return folder;
}

enum class EngineProgram { standin, real };

struct InstalledOptions {
  std::string model_id = "standin-model";
  std::string engine_id = "standin-engine";
  EngineProgram program = EngineProgram::standin;
  // The model offer.
  std::vector<std::string> capabilities{"text"};
  std::uint32_t context = 4096;
  std::optional<catalog::ModelInfo> model_info;
  std::optional<std::string> distribution;
  bool projector = false;                    // a projector file ("projector/mmproj.gguf")
  std::optional<std::string> chat_template;  // its text, as "chat_template.jinja"
  // The engine offer's `backend`.
  std::optional<std::string> engine_backend;
  // Stored as the model's profile in profiles.json (other models' profiles stay).
  std::optional<targets::Profile> profile;
  // The stand-in's knob file; "log" is set to the request log unless given.
  base::json::JsonValue knobs = base::json::JsonValue::object();
};

struct InstalledModel {
  std::filesystem::path data;
  catalog::Offer model;
  catalog::Offer engine;
  std::filesystem::path model_dir;
  std::filesystem::path engine_dir;
  std::filesystem::path program;  // the installed engine program
  // Stand-in only (empty for the real engine).
  std::filesystem::path knob_file;
  std::filesystem::path request_log;

  // Replaces the knob file; the request log stays where it was unless `knobs` names another.
  void set_knobs(base::json::JsonValue knobs) const {
    if (!knobs.contains("log")) knobs["log"] = request_log.string();
    installed_detail::replace_file(knob_file, base::json::write_json_pretty(knobs));
  }

  // The entries of the request log so far, oldest first.
  std::vector<base::json::JsonValue> requests() const {
    std::vector<base::json::JsonValue> entries;
    std::ifstream in(request_log);
    for (std::string line; std::getline(in, line);) {
      auto entry = base::json::read_json_bytes<base::json::JsonValue>(line);
      if (!entry) throw std::runtime_error("unreadable request log line: " + line);
      entries.push_back(std::move(*entry));
    }
    return entries;
  }
};

// Installs a model and its engine in `data` (created when missing) and returns what it wrote.
// An engine of the same id is installed again. Throws when a file cannot be written.
inline InstalledModel install_model(const std::filesystem::path& data,
                                    const InstalledOptions& options = {}) {
  namespace fs = std::filesystem;
  using installed_detail::kFileMode;
  using installed_detail::kProgramMode;
  using installed_detail::place;

  InstalledModel out;
  out.data = data;
  out.engine_dir = data / "engines" / options.engine_id;
  out.model_dir = data / "models" / options.model_id;
  fs::remove_all(out.engine_dir);
  fs::remove_all(out.model_dir);

  fs::path program = standin_engine_program();
  std::optional<fs::path> weights;
  if (options.program == EngineProgram::real) {
    const auto folder = real_engine_folder();
    if (!folder) throw std::runtime_error("the real engine is not available (scripts/engine)");
    program = *folder / "llama-server";
    weights = *folder / "tiny.gguf";
  }

  // The engine.
  out.engine = installed_detail::offer_skeleton(options.engine_id, "engine");
  out.engine.backend = options.engine_backend;
  out.engine.executable = "bin/llama-server";
  out.engine.artifacts.push_back(
      place(out.engine_dir, *out.engine.executable, kProgramMode, nullptr, &program));
  installed_detail::write_offer(out.engine_dir, out.engine);
  out.program = out.engine_dir / *out.engine.executable;
  if (options.program == EngineProgram::standin) {
    out.knob_file = out.program.string() + ".knobs.json";
    out.request_log = data / (options.engine_id + "-requests.jsonl");
    out.set_knobs(options.knobs);
  }

  // The model.
  out.model = installed_detail::offer_skeleton(options.model_id, "model");
  out.model.compatible_engines = {options.engine_id};
  out.model.capabilities = options.capabilities;
  out.model.context = options.context;
  out.model.model_info = options.model_info;
  out.model.distribution = options.distribution;
  out.model.weights = "weights/model.gguf";
  const std::string dummy_weights = "GGUF stand-in weights of " + options.model_id + "\n";
  out.model.artifacts.push_back(
      weights ? place(out.model_dir, *out.model.weights, kFileMode, nullptr, &*weights)
              : place(out.model_dir, *out.model.weights, kFileMode, &dummy_weights));
  if (options.projector) {
    out.model.projector = "projector/mmproj.gguf";
    const std::string projector = "GGUF stand-in projector\n";
    out.model.artifacts.push_back(
        place(out.model_dir, *out.model.projector, kFileMode, &projector));
  }
  if (options.chat_template) {
    out.model.chat_template = "chat_template.jinja";
    out.model.artifacts.push_back(
        place(out.model_dir, *out.model.chat_template, kFileMode, &*options.chat_template));
  }
  installed_detail::write_offer(out.model_dir, out.model);

  if (options.profile) {
    auto profiles = targets::load_profiles(data);
    if (!profiles) throw std::runtime_error("profiles.json cannot be read");
    (*profiles)[options.model_id] = *options.profile;
    if (!targets::write_profiles(data, *profiles))
      throw std::runtime_error("profiles.json cannot be written");
  }
  return out;
}

}  // namespace korvel::server::fixtures
