// The records around the installed programs: `bundle.json` beside them (`Bundle` with its
// `Component` entries: which version the programs belong to and each file's SHA-256), and the
// index `chat.json` of a program-file backup (one optional `BackupFile` per program file, by
// position). Readers take keys in any order, skip unknown keys, require every key, refuse a
// repeated one and accept the array of the values in key order. The bundle check and the
// backup itself use them. Plain values; the functions read only the file they are given and
// may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::updater {

struct Component {
  std::string name;
  std::string version;
  std::string filename;
  std::string sha256;
  friend bool operator==(const Component&, const Component&) = default;
};

struct Bundle {
  std::uint32_t schema_version = 0;
  std::string version;
  std::uint32_t history_schema = 0;
  std::vector<Component> components;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// One backed-up program file: its content's SHA-256, owner and permission bits (mode & 0777).
struct BackupFile {
  std::string sha256;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

// The positions of `chat.json`, null for a file that did not exist.
using ProgramBackup = std::vector<std::optional<BackupFile>>;

inline constexpr std::size_t kBundleReadLimit = 16384;
inline constexpr std::size_t kProgramBackupReadLimit = 4096;

// At most `limit` bytes of the open file are read (it is closed on every path); the caller
// reports a failure with its own code (UPDATE_BUNDLE_INVALID, UPDATE_BACKUP_INVALID).
base::json::JsonResult<Bundle> parse_bundle_file(base::UniqueFd file,
                                                 std::size_t limit = kBundleReadLimit);
base::json::JsonResult<ProgramBackup> parse_program_backup_file(
    base::UniqueFd file, std::size_t limit = kProgramBackupReadLimit);

}  // namespace korvel::updater

template <>
struct korvel::base::json::Record<korvel::updater::Component> {
  using C = korvel::updater::Component;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("name", &C::name), required("version", &C::version),
                      required("filename", &C::filename), required("sha256", &C::sha256));
};

template <>
struct korvel::base::json::Record<korvel::updater::Bundle> {
  using B = korvel::updater::Bundle;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("schema_version", &B::schema_version), required("version", &B::version),
      required("history_schema", &B::history_schema), required("components", &B::components));
};

template <>
struct korvel::base::json::Record<korvel::updater::BackupFile> {
  using F = korvel::updater::BackupFile;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(required("sha256", &F::sha256), required("uid", &F::uid),
                      required("gid", &F::gid), required("mode", &F::mode));
};
