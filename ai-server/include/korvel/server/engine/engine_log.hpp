// What an engine reports about itself while it loads a model, read from its standard output
// and standard error: the GPU devices it uses (with their PCI addresses), the layers it put on
// the GPU, the memory of each buffer on each device, and allocation failures. The server
// trusts these reports, not the configuration it asked for.
//
// `EngineLog` is the evidence of one engine start. The two output readers of the engine, the
// engine start and calibration share it as a `SharedEngineLog`, whose lock is held for one
// line or one look at a time and never across a wait. Once the engine is ready only
// out-of-memory reports still change the record. The parsing functions are pure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::server::engine {

// The longest line kept from an engine's output; further bytes of the line are dropped.
inline constexpr std::size_t engine_log_line_limit = 65536;
// How much one read of an output pipe takes at most.
inline constexpr std::size_t engine_output_read_size = 4096;

struct EngineLog {
  std::vector<std::string> devices;  // from "using device " lines, each once, first seen first
  std::optional<std::string> last_device;
  // Per device the one PCI address its lines named; none once they disagreed.
  std::map<std::string, std::optional<std::string>> device_addresses;
  // (device, kind) to the largest size seen; kinds "weights", "projector", "kv", "recurrent",
  // "output", "compute".
  std::map<std::pair<std::string, std::string>, std::uint64_t> buffers;
  std::uint32_t offloaded_layers = 0;
  bool out_of_memory = false;  // never reset
  bool offload_seen = false;
  bool ready = false;  // set by the engine start once the engine answered its health route
};

// One start's log behind its own lock.
class SharedEngineLog {
 public:
  // Calls `look` with the record, under the lock.
  template <class F>
  auto with(F look) {
    std::lock_guard held(mutex_);
    return look(log_);
  }

 private:
  std::mutex mutex_;
  EngineLog log_;
};

std::shared_ptr<SharedEngineLog> new_engine_log();

// Interprets one line of engine output (see the source for the message forms).
void parse_engine_log(EngineLog& log, std::string_view line);

// The backend the engine loaded on, and its device when it used exactly one: ("cuda", ...)
// or ("vulkan", ...) when layers were offloaded and every device is of that kind, else
// ("unknown", none).
std::pair<std::string, std::optional<std::string>> backend_from_log(const EngineLog& log);

// Whether the buffers on `device` take more than the free memory of its PCI address in
// `free_by_address` (canonical PCI address to bytes). False when either is not known.
bool device_memory_exceeded(const EngineLog& log, std::string_view device,
                            const std::map<std::string, std::uint64_t>& free_by_address);

// Cuts a byte stream into lines at every "\n" and "\r" (so "\r\n" gives one empty line
// more), keeping at most `engine_log_line_limit` bytes of each; lines are decoded as UTF-8
// with bad sequences replaced. One per stream; not thread-safe.
class EngineLineCutter {
 public:
  // Calls `line` for every line that `bytes` completes.
  template <class F>
  void feed(std::string_view bytes, F line) {
    for (const char c : bytes) {
      if (c == '\n' || c == '\r') {
        line(take());
      } else if (pending_.size() < engine_log_line_limit) {
        pending_.push_back(c);
      }
    }
  }
  // What is left at the end of the stream (possibly empty).
  std::string take();

 private:
  std::string pending_;
};

// Reads an engine's output pipe to its end (or a read error), feeding every line to
// `parse_engine_log` of `log`. Owns the pipe; ends at the end of the stream.
boost::asio::awaitable<void> engine_output_reader(boost::asio::posix::stream_descriptor pipe,
                                                  std::shared_ptr<SharedEngineLog> log);

}  // namespace korvel::server::engine
