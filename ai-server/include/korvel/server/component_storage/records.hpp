// The records of the component storage: the `Layout` of `component-storage.json` and the
// relocation journal `Journal` of `component-migration.json` with its `Entry` and `File`
// records (all open: unknown keys are skipped, so a file a newer version wrote still reads), the
// request bodies of the storage routes
// (`Browse`, `Create`, `Preview`, `Change`; closed) and the written-only
// `ServerFolderVolume`. Readers check JSON types, widths and presence only; the storage
// code checks the values. Paths are held as their bytes: one taken from the file system
// may be any bytes, and the text writers refuse a path that is not UTF-8. Plain values;
// every function is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"

namespace korvel::server::component_storage {

// Where installed components live: `root` holds every component whose key ("models/<id>"
// or "engines/<id>") is not in `locations`. `transaction` is the id of the relocation
// journal of a storage change under way.
struct Layout {
  std::uint64_t revision = 0;
  std::string root;
  std::map<std::string, std::string> locations;
  std::optional<std::string> transaction;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// One file of a component: its path relative to the component folder (for a cache file, a
// plain name inside its downloads folder), size and SHA-256 text.
struct File {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const File&, const File&) = default;
};

// One component that a relocation moves: its key, its folder before the move, its files,
// and its cached downloads as (downloads folder, file) pairs.
struct Entry {
  std::string key;
  std::string source;
  std::vector<File> files;
  std::vector<std::pair<std::string, File>> caches;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A relocation under way: the layouts before and after it and one entry per component.
struct Journal {
  std::string id;
  Layout previous;
  Layout next;
  std::vector<Entry> entries;

  friend bool operator==(const Journal&, const Journal&) = default;
};

// Body of POST /api/v1/component-storage/folders.
struct Browse {
  std::optional<std::string> path;

  friend bool operator==(const Browse&, const Browse&) = default;
};

// Body of POST /api/v1/component-storage/folders/create.
struct Create {
  std::string parent;
  std::string name;

  friend bool operator==(const Create&, const Create&) = default;
};

// Body of POST /api/v1/component-storage/preview.
struct Preview {
  std::string root;

  friend bool operator==(const Preview&, const Preview&) = default;
};

// Body of PUT /api/v1/component-storage.
struct Change {
  std::string root;
  std::uint64_t revision = 0;
  std::string plan_token;
  std::optional<bool> move_existing;

  friend bool operator==(const Change&, const Change&) = default;
};

// The volume of a server folder, as written into folder entries.
struct ServerFolderVolume {
  std::optional<std::string> display_name;
  std::optional<std::string> label;
  std::optional<std::string> mount_path;

  friend bool operator==(const ServerFolderVolume&, const ServerFolderVolume&) = default;
};

// The bytes of `component-storage.json` and of `component-migration.json`.
base::json::JsonResult<Layout> parse_storage_layout_json(std::string_view bytes);
base::json::JsonResult<Journal> parse_migration_journal_json(std::string_view bytes);

// The written forms: keys in table order, `locations` in byte order of its keys,
// `transaction` null when absent. Each fails with Error{"STORAGE_UNAVAILABLE", 500} when a
// path or text is not UTF-8 ("path contains invalid UTF-8 characters"); the plain
// write_json_* functions must not be used for these records for that reason.
base::Result<base::json::JsonValue> layout_to_value(const Layout& layout);
base::Result<std::string> layout_to_pretty_json(const Layout& layout);
base::Result<std::string> journal_to_pretty_json(const Journal& journal);

// {"display_name", "label", "mount_path"}, each null when absent.
base::json::JsonValue server_folder_volume_to_value(std::optional<std::string> display_name,
                                                    std::optional<std::string> label,
                                                    std::optional<std::string> mount_path);

}  // namespace korvel::server::component_storage

template <>
struct korvel::base::json::Record<korvel::server::component_storage::Layout> {
  using L = korvel::server::component_storage::Layout;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("revision", &L::revision), required("root", &L::root),
      defaulted("locations", &L::locations), optional_defaulted("transaction", &L::transaction));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::File> {
  using F = korvel::server::component_storage::File;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("path", &F::path), required("bytes", &F::bytes), required("sha256", &F::sha256));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::Entry> {
  using E = korvel::server::component_storage::Entry;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("key", &E::key), required("source", &E::source),
                      required("files", &E::files), required("caches", &E::caches));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::Journal> {
  using J = korvel::server::component_storage::Journal;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("id", &J::id), required("previous", &J::previous),
                      required("next", &J::next), required("entries", &J::entries));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::Browse> {
  using B = korvel::server::component_storage::Browse;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(optional("path", &B::path));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::Create> {
  using C = korvel::server::component_storage::Create;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(required("parent", &C::parent), required("name", &C::name));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::Preview> {
  using P = korvel::server::component_storage::Preview;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(required("root", &P::root));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::Change> {
  using C = korvel::server::component_storage::Change;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("root", &C::root), required("revision", &C::revision),
      required("plan_token", &C::plan_token), optional("move_existing", &C::move_existing));
};

template <>
struct korvel::base::json::Record<korvel::server::component_storage::ServerFolderVolume> {
  using V = korvel::server::component_storage::ServerFolderVolume;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(optional("display_name", &V::display_name), optional("label", &V::label),
                      optional("mount_path", &V::mount_path));
};
