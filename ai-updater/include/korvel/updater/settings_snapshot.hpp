// The index `snapshot.json` of a settings snapshot: one `Entry` per common settings file, by
// position, saying whether the file existed and with which owner, permission bits and
// SHA-256. The reader takes keys in any order, skips unknown keys, requires every key,
// refuses a repeated one and accepts the array of the six values in key order. Plain value;
// the function reads only the file it is given and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::updater {

struct Entry {
  std::string name;  // as in the data directory, "tls/" included
  bool existed = false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0600;  // mode & 0777; 0600 for a file that did not exist
  std::string sha256;         // empty for a file that did not exist
  friend bool operator==(const Entry&, const Entry&) = default;
};

inline constexpr std::size_t kSnapshotReadLimit = 65536;

// At most `limit` bytes of the open file are read (it is closed on every path); the caller
// reports a failure as UPDATE_BACKUP_INVALID. The list is not checked against the six names.
base::json::JsonResult<std::vector<Entry>> parse_snapshot_file(
    base::UniqueFd file, std::size_t limit = kSnapshotReadLimit);

}  // namespace korvel::updater

template <>
struct korvel::base::json::Record<korvel::updater::Entry> {
  using E = korvel::updater::Entry;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("name", &E::name), required("existed", &E::existed), required("uid", &E::uid),
      required("gid", &E::gid), required("mode", &E::mode), required("sha256", &E::sha256));
};
