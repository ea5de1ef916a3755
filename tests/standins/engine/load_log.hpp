// What the stand-in prints while it loads a model, in the forms a GPU build of the engine
// prints them: the devices it uses with their PCI addresses, the layers it offloaded, the
// buffer sizes per device and, when the layers do not fit, the out-of-memory report. Also
// the text of a device listing. Pure functions over the options and knobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "knobs.hpp"

namespace korvel::standin {

// Writes whole lines to one descriptor, each with the engine's time and level prefix.
class LinePrinter {
 public:
  explicit LinePrinter(int fd) : fd_(fd), started_(std::chrono::steady_clock::now()) {}
  // `level` is the engine's level letter: 'I' for information, 'E' for errors.
  void line(std::string_view text, char level = 'I') const;
  void lines(const std::vector<std::string>& texts, char level = 'I') const;

 private:
  int fd_;
  std::chrono::steady_clock::time_point started_;
};

// Which GPUs a start uses and how many layers go there.
struct LoadPlan {
  std::vector<DeviceKnob> devices;  // in use; empty for a CPU start
  std::uint32_t offloaded = 0;
  bool fits = true;  // false: more layers than the layer limit
};

// The plan of a start, or the error line of a "--device" the stand-in does not have.
std::expected<LoadPlan, std::string> plan_load(const EngineOptions& options, const Knobs& knobs);

// From the model's path to its last buffer; stops before the buffers that did not fit.
std::vector<std::string> loading_lines(const EngineOptions& options, const Knobs& knobs,
                                       const LoadPlan& plan);
// The lines once the model is loaded and the engine listens.
std::vector<std::string> ready_lines(const EngineOptions& options);
// The allocation failure for `device` (the first GPU in use, or the first known one).
std::vector<std::string> out_of_memory_lines(const std::string& device, double mib);
// The failure after which the engine exits.
std::vector<std::string> load_failure_lines(const EngineOptions& options);

// The GPU that out-of-memory lines name.
std::string memory_device(const Knobs& knobs, const LoadPlan& plan);

// The device listing, one text per line.
std::vector<std::string> listing_lines(const Knobs& knobs);

// "12.34" for a size in MiB.
std::string mib_text(double mib);

}  // namespace korvel::standin
