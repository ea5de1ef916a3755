// The updater's configuration (`config.json` in its state directory): which server program it
// serves, that server's data directory, and the user and group the server runs as. Written
// once when the updater is set up, read by every mode that must recognise or act on the
// server. A closed record of four required fields; the values are not checked against the
// installation here. Plain value; the functions are pure apart from reading the given file,
// and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::updater {

struct Config {
  std::string server_executable;  // an absolute path, as text
  std::string data_directory;     // an absolute path, as text
  std::uint32_t server_uid = 0;
  std::uint32_t server_gid = 0;

  friend bool operator==(const Config&, const Config&) = default;
};

// At most this many bytes of `config.json` are read; the document must end within them.
inline constexpr std::size_t kConfigReadLimit = 32768;

// The record of an open `config.json`, of which at most kConfigReadLimit bytes are read (the
// file is closed on every path), or the reading failure, which callers report as
// UPDATE_CONFIG_INVALID. The array form of the four values reads too.
base::json::JsonResult<Config> parse_config_file(base::UniqueFd file);
// The updater's state directory on the installed system.
inline constexpr std::string_view kUpdaterStateDirectory = "/var/lib/korvel-ai-updater";

// Reads "config.json" of the state directory as root trusts it: the folder and the file must
// exist (UPDATER_NOT_INSTALLED), be no symbolic link and belong to root without group or other
// permissions (UPDATE_STORAGE_UNSAFE); the file is opened through the folder's descriptor
// and must be a regular file with one link; a document that does not read as `Config`
// within kConfigReadLimit bytes is UPDATE_CONFIG_INVALID. Blocks on the file system.
base::Result<Config> load_updater_config(
    const std::filesystem::path& state_directory = kUpdaterStateDirectory);
// The compact form: the four keys in order.
std::string serialize_config(const Config& config);

}  // namespace korvel::updater

template <>
struct korvel::base::json::Record<korvel::updater::Config> {
  using T = korvel::updater::Config;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      required("server_executable", &T::server_executable),
      required("data_directory", &T::data_directory), required("server_uid", &T::server_uid),
      required("server_gid", &T::server_gid));
};
