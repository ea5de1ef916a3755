// The description of one uploaded file (`Record`, the `record.json` beside its `content`).
// Open: keys it does not know are skipped on reading. The reader checks types, widths and
// presence only; the file store checks the values (that `id` names the folder, the owner,
// the digest, the expiry). The file is written compact, unlike the other record files.
// Plain value: copies are independent; the functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/json.hpp"

namespace korvel::server::files {

struct Record {
  std::string id;
  std::string owner;
  std::string filename;
  std::size_t bytes = 0;  // length of the stored content
  std::string sha256;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint64_t expires_at = 0;  // Unix seconds
  bool deleted = false;          // deleted; only the removal from disk is pending

  friend bool operator==(const Record&, const Record&) = default;
};

// One `record.json` held in memory.
base::json::JsonResult<Record> parse_file_record_json(std::string_view bytes);

// The compact bytes of `record.json`, all eight keys in order.
std::string write_file_record_json(const Record& record);

}  // namespace korvel::server::files

template <>
struct korvel::base::json::Record<korvel::server::files::Record> {
  using R = korvel::server::files::Record;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("owner", &R::owner), required("filename", &R::filename),
      required("bytes", &R::bytes), required("sha256", &R::sha256),
      required("created_at", &R::created_at), required("expires_at", &R::expires_at),
      defaulted("deleted", &R::deleted, false));
};
