// The processors, memory and host name of the machine from /proc: what the hardware snapshot
// needs of a system-information source. Not thread-safe; the snapshot's lock guards it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform::detail {

class SystemInfo {
 public:
  // Loads the processor list, the memory figures and the processor times to measure from.
  explicit SystemInfo(std::filesystem::path proc);

  // MemTotal and MemAvailable of meminfo, in bytes (0 when unknown).
  void refresh_memory();
  std::uint64_t total_memory() const { return total_memory_; }
  std::uint64_t available_memory() const { return available_memory_; }

  // The busy share of all processors, in percent, since the previous call (or the creation);
  // not finite when no time has passed or the times cannot be read.
  double refresh_cpu_usage();

  // The brand text of each logical processor, in order.
  const std::vector<std::string>& processors() const { return processors_; }
  // Distinct (physical id, core id) pairs of cpuinfo; none when cpuinfo names none.
  std::optional<std::uint64_t> physical_cores() const { return physical_cores_; }
  std::optional<std::string> host_name() const;

 private:
  struct Times {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  std::optional<Times> read_times() const;

  std::filesystem::path proc_;
  std::vector<std::string> processors_;
  std::optional<std::uint64_t> physical_cores_;
  std::uint64_t total_memory_ = 0;
  std::uint64_t available_memory_ = 0;
  std::optional<Times> previous_;
};

}  // namespace korvel::platform::detail
