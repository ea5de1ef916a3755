/*
 * Reads processor, memory and host name figures from the text files under a given proc directory.
 * The processor list and core count are read once at construction, memory on each refresh, and
 * processor use as the difference between two readings of the time counters. Unreadable input
 * yields none, zero or NaN depending on the figure, never an exception of its own. The last
 * counter reading is kept as state, so each usage call moves the start of the next interval.
 */
#include "system_info.hpp"

#include <limits>
#include <set>
#include <utility>

#include "korvel/base/utf8.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/platform/fd_io.hpp"
#include "system_text.hpp"

namespace korvel::platform::detail {
namespace {

// /proc texts are small; these bounds only keep a broken file from costing much.
constexpr std::size_t proc_file_limit = 4 * 1024 * 1024;

std::optional<std::string> read_proc_text(const std::filesystem::path& path) {
  auto text = read_file_up_to(path, proc_file_limit);
  if (!text) return std::nullopt;
  return base::decode_utf8_lossy(*text);
}

// "key<white>: value" of a cpuinfo or meminfo line.
bool split_field(std::string_view line, std::string_view& key, std::string_view& value) {
  const std::size_t colon = line.find(':');
  // Leaves both outputs untouched when there is no colon.
  if (colon == std::string_view::npos) return false;
  key = base::trim_unicode_white_space(line.substr(0, colon));
  value = base::trim_unicode_white_space(line.substr(colon + 1));
  return true;
}

}  // namespace

SystemInfo::SystemInfo(std::filesystem::path proc) : proc_(std::move(proc)) {
  if (auto cpuinfo = read_proc_text(proc_ / "cpuinfo")) {
    std::set<std::pair<std::string, std::string>> cores;
    // The ids of the processor block being read; a pair counts once both are seen.
    std::pair<std::string, std::string> ids;
    bool has_physical = false;
    bool has_core = false;
    const auto end_block = [&] {
      // Threads of one core repeat the same pair, and the set counts it once: four processors with
      // the pairs (0,0), (0,1), (0,0), (0,1) give two cores.
      if (has_physical && has_core) cores.insert(ids);
      has_physical = has_core = false;
    };
    for_each_line(*cpuinfo, [&](std::string_view line) {
      std::string_view key;
      std::string_view value;
      if (!split_field(line, key, value)) {
        // A blank line ends a processor block. Other lines without a colon are ignored.
        if (base::trim_unicode_white_space(line).empty()) end_block();
        return true;
      }
      if (key == "processor") {
        // Adds an empty text for every processor, so the size of the list is the thread count even
        // where no model name follows.
        processors_.emplace_back();
      } else if (key == "model name" && !processors_.empty()) {
        processors_.back() = std::string(value);
      } else if (key == "physical id") {
        ids.first = std::string(value);
        has_physical = true;
      } else if (key == "core id") {
        ids.second = std::string(value);
        has_core = true;
      }
      return true;
    });
    // The last block may end with the text instead of a blank line.
    end_block();
    if (!cores.empty()) physical_cores_ = cores.size();
  }
  refresh_memory();
  // The baseline for the first refresh_cpu_usage() call.
  previous_ = read_times();
}

void SystemInfo::refresh_memory() {
  // Cleared first, so a failed read or a missing line leaves 0 rather than an old figure.
  total_memory_ = 0;
  available_memory_ = 0;
  auto meminfo = read_proc_text(proc_ / "meminfo");
  if (!meminfo) return;
  for_each_line(*meminfo, [&](std::string_view line) {
    std::string_view key;
    std::string_view value;
    if (!split_field(line, key, value)) return true;
    std::uint64_t* target = key == "MemTotal"       ? &total_memory_
                            : key == "MemAvailable" ? &available_memory_
                                                    : nullptr;
    if (target == nullptr) return true;
    // Without the " kB" suffix the unit is unknown and the figure stays 0. "16384 kB" becomes
    // 16384 * 1024 = 16777216 bytes.
    if (value.size() > 3 && value.substr(value.size() - 3) == " kB") {
      value.remove_suffix(3);
      if (auto kib = parse_u64_decimal(value);
          kib && *kib <= std::numeric_limits<std::uint64_t>::max() / 1024)
        *target = *kib * 1024;
    }
    return true;
  });
}

std::optional<SystemInfo::Times> SystemInfo::read_times() const {
  auto stat = read_proc_text(proc_ / "stat");
  if (!stat) return std::nullopt;
  std::optional<Times> times;
  for_each_line(*stat, [&](std::string_view line) {
    // Room for the label and eight counters; the guest columns after them are cut off, as adding
    // them would count that time twice.
    std::string_view words[9];
    const std::size_t count = split_words(line, words, 9);
    // Matches the sum over all processors, not the lines "cpu0", "cpu1" and so on.
    if (count == 0 || words[0] != "cpu") return true;
    // user nice system idle iowait irq softirq steal (guest time is inside user and nice).
    Times sum;
    std::size_t index = 0;
    for (; index + 1 < count; ++index) {
      auto value = parse_u64_decimal(words[index + 1]);
      if (!value) return false;
      sum.total += *value;
      // Columns 3 and 4, idle and iowait, count towards the total but not as busy. "cpu 100 0 50
      // 800 50" gives a total of 1000 and 150 busy.
      if (index != 3 && index != 4) sum.busy += *value;
    }
    // At least the first four counters must be present, or no reading is returned.
    if (index >= 4) times = sum;
    return false;
  });
  return times;
}

double SystemInfo::refresh_cpu_usage() {
  const auto now = read_times();
  // The new reading is stored even when it failed, so after a failure the following call has no
  // start point and gives NaN as well.
  const auto before = std::exchange(previous_, now);
  // The counters are unsigned: a total that stood still would divide by zero, and one that went
  // back would wrap. From total 1000 and busy 150 to 1100 and 180, the result is 30.
  if (!now || !before || now->total <= before->total || now->busy < before->busy)
    return std::numeric_limits<double>::quiet_NaN();
  return 100.0 * static_cast<double>(now->busy - before->busy) /
         static_cast<double>(now->total - before->total);
}

std::optional<std::string> SystemInfo::host_name() const {
  auto text = read_proc_text(proc_ / "sys/kernel/hostname");
  if (!text) return std::nullopt;
  std::string_view name = *text;
  // Removes the one newline the kernel appends and leaves other white space alone.
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace korvel::platform::detail
