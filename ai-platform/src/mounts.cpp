/*
 * Reads the mount table to list the mount points and to find the volume that holds a path. Both
 * questions go through read_table, which keeps the raw fields, and mount_point_of, which decodes
 * one when it is needed. The volume lookup also takes the device number of the chosen line to
 * udev's data to find a label. The table lines are views, so the text they were cut from must stay
 * alive and unchanged while they are used.
 */
#include "korvel/platform/mounts.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "hardware/system_text.hpp"
#include "korvel/base/text_lines.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/platform/fd_io.hpp"

namespace korvel::platform {
namespace {

constexpr std::size_t table_byte_limit = 4 * 1024 * 1024;
constexpr std::size_t table_line_limit = 32768;

// One line of the table: the device number text (field 3) and the mount point (field 5),
// still escaped.
struct TableLine {
  std::string_view device;
  std::string_view mount_point;
};

// The lines with at least five fields, of the first 32768; none when the table cannot be
// read or is not UTF-8. The views point into `text`.
std::optional<std::vector<TableLine>> read_table(const MountSources& sources, std::string& text) {
  auto read = read_file_up_to(sources.mountinfo, table_byte_limit);
  if (!read || !base::is_valid_utf8(*read)) return std::nullopt;
  // Moved into the caller's string before any view is made, since the views must point at the copy
  // that stays.
  text = std::move(*read);
  std::vector<TableLine> lines;
  std::size_t count = 0;
  base::for_each_line(text, [&](std::string_view line) {
    // Short lines count towards the limit too; returning false ends the scan and keeps what was
    // gathered.
    if (count++ == table_line_limit) return false;
    std::string_view fields[5];
    // A line such as "29 1 8:2 / /data rw" gives the device "8:2" and the mount point "/data".
    if (detail::split_words(line, fields, 5) == 5) lines.push_back({fields[2], fields[4]});
    return true;
  });
  return lines;
}

// The mount point of a line, decoded, when it is absolute.
std::optional<std::string> mount_point_of(const TableLine& line) {
  auto decoded = unescape_mount_field(line.mount_point);
  // The empty test has to come before front(), which is undefined on an empty string.
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  return decoded;
}

// Whether `mount` holds `path` by whole components: /mnt/data holds /mnt/data/x, not
// /mnt/data2.
bool holds(std::string_view mount, std::string_view path) {
  // substr stops at the end of the path, so a mount longer than the path simply fails to match.
  // The mount must not be empty, or back() below is undefined; mount_point_of sees to that.
  if (path.substr(0, mount.size()) != mount) return false;
  return mount.size() == path.size() || mount.back() == '/' || path[mount.size()] == '/';
}

std::optional<std::string> label_of(const MountSources& sources, std::string_view device) {
  // The device text becomes part of a file name, so it may hold nothing but digits and colons;
  // "8:2" leads to the file "b8:2".
  if (!std::all_of(device.begin(), device.end(),
                   [](char c) { return (c >= '0' && c <= '9') || c == ':'; }))
    return std::nullopt;
  auto file = read_file(sources.udev_data / ("b" + std::string(device)));
  if (!file || !base::is_valid_utf8(*file)) return std::nullopt;
  constexpr std::string_view prefix = "E:ID_FS_LABEL=";
  std::optional<std::string> label;
  base::for_each_line(*file, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return true;
    // The first label line settles the answer: an empty value ends the scan with no label.
    if (line.size() > prefix.size()) label = std::string(line.substr(prefix.size()));
    return false;
  });
  return label;
}

}  // namespace

// Turns each backslash with three octal digits back into its byte: "\040" is 0, 4, 0, so 4 << 3 =
// 32, a space. A malformed escape rejects the whole field.
std::optional<std::string> unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // A backslash needs three characters after it; this keeps the reads below inside the field.
    if (field.size() - i < 4) return std::nullopt;
    const char a = field[i + 1];
    const char b = field[i + 2];
    const char c = field[i + 3];
    const auto octal = [](char d) { return d >= '0' && d <= '7'; };
    // A first digit of at most 3 keeps the value within one byte, as "\377" is 255.
    if (a < '0' || a > '3' || !octal(b) || !octal(c)) return std::nullopt;
    out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
    // Skips the three digits; the loop's own step then moves past the backslash.
    i += 3;
  }
  // Checked after decoding, because escapes can spell bytes that are not UTF-8.
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::vector<std::string> list_mounts(const MountSources& sources) {
  std::string text;
  auto lines = read_table(sources, text);
  // The root stands in for a table that could not be read; a table that was read but has no usable
  // line gives an empty list.
  if (!lines) return {"/"};
  std::vector<std::string> mounts;
  for (const TableLine& line : *lines) {
    if (auto point = mount_point_of(line)) mounts.push_back(std::move(*point));
  }
  // unique drops neighbouring duplicates only, so the list has to be sorted first.
  std::sort(mounts.begin(), mounts.end());
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  return mounts;
}

std::optional<MountVolume> volume_of_path(const std::filesystem::path& path,
                                          const MountSources& sources) {
  // realpath follows symbolic links and fails on a missing path, so the path is compared by its
  // real location. It allocates the result with malloc, hence free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  const std::string_view canonical = resolved.get();

  std::string text;
  auto lines = read_table(sources, text);
  if (!lines) return std::nullopt;
  // The longest mount point that holds the path wins: for /mnt/data/x, "/mnt/data" beats "/mnt",
  // which beats "/".
  std::optional<std::string> chosen;
  std::string_view chosen_device;
  for (const TableLine& line : *lines) {
    auto point = mount_point_of(line);
    if (!point || !holds(*point, canonical)) continue;
    // Equal lengths: the later line is mounted over the earlier one.
    if (chosen && point->size() < chosen->size()) continue;
    chosen = std::move(point);
    chosen_device = line.device;
  }
  if (!chosen) return std::nullopt;
  MountVolume volume;
  volume.mount_path = std::move(*chosen);
  volume.label = label_of(sources, chosen_device);
  // Shown as "Backup (/mnt/data)" with a label, and as the bare mount path without one.
  volume.display_name =
      volume.label ? *volume.label + " (" + volume.mount_path + ")" : volume.mount_path;
  return volume;
}

}  // namespace korvel::platform
