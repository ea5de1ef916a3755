/*
 * Turns an engine's text output into a record of its devices, memory buffers, offloaded layers and
 * memory errors. engine_output_reader takes bytes from the pipe, cuts them into lines and passes
 * each to parse_engine_log under the shared log's lock. Once the record is marked ready, later
 * lines can only add an out-of-memory report. backend_from_log and device_memory_exceeded draw
 * conclusions from the finished record and change nothing in it.
 */
#include "korvel/server/engine/engine_log.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/text_case.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/server/engine/output_text.hpp"

namespace korvel::server::engine {
namespace {

constexpr std::string_view buffer_marker = "buffer size =";
constexpr std::string_view device_marker = "using device ";
constexpr std::uint64_t mib = 1048576;
// Sizes stay below 1048576 MiB, which is 2^40 bytes, so the conversion from double to a 64-bit
// integer cannot overflow.
constexpr double largest_mib = 1048576.0;

constexpr std::array<std::string_view, 9> component_words{
    "load_tensors:",      "mtmd_context:",        "llama_context:",
    "sched_reserve:",     "llama_kv_cache:",      "clip_model_load:",
    "clip_model_loader:", "llama_kv_cache_iswa:", "llama_memory_recurrent:"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Without the colour and cursor sequences: ESC "[" up to and with the first byte from 0x40
// to 0x7E. Such bytes are ASCII, so a multi-byte character is never cut.
std::string strip_ansi(std::string_view line) {
  std::string clean;
  clean.reserve(line.size());
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] == '\x1b' && at + 1 < line.size() && line[at + 1] == '[') {
      // Stops on the final byte, which the for loop then steps over, so ESC "[32mok" becomes "ok".
      // A sequence without a final byte swallows the rest of the line.
      at += 2;
      while (at < line.size() && (line[at] < 0x40 || line[at] > 0x7e))
        ++at;
      continue;
    }
    clean.push_back(line[at]);
  }
  return clean;
}

// The device name a word stands for, by the device-name rule.
std::optional<std::string> device_word(std::string_view word) {
  // Completes the bare word to the form of a device list line, so one parser decides what a device
  // name is.
  return parse_device_name(std::string(word) + ": device");
}

// The word "model" is ambiguous: the component decides between the weights and the projector. The
// other words mean the same for each component.
std::optional<std::string> buffer_kind(std::string_view word, std::string_view component) {
  if (word == "model") {
    if (component == "load_tensors:") return "weights";
    if (component == "clip_model_load:" || component == "clip_model_loader:") return "projector";
    return std::nullopt;
  }
  if (word == "KV") return "kv";
  if (word == "RS") return "recurrent";
  if (word == "output") return "output";
  if (word == "compute") return "compute";
  return std::nullopt;
}

// " 512.50 MiB" gives 537395200. Another unit or leftover characters give nothing rather than a
// wrong size.
std::optional<std::uint64_t> buffer_bytes(std::string_view after_marker) {
  std::string_view size = base::trim_unicode_white_space(after_marker);
  constexpr std::string_view unit = " MiB";
  if (!size.ends_with(unit)) return std::nullopt;
  size = base::trim_unicode_white_space(size.substr(0, size.size() - unit.size()));
  // std::from_chars does not accept a leading plus sign.
  if (size.starts_with('+')) size.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value);
  if (size.empty() || error != std::errc() || end != size.data() + size.size()) return std::nullopt;
  // std::from_chars also reads "inf" and "nan", hence the test for a finite value.
  if (!std::isfinite(value) || value < 0 || value >= largest_mib) return std::nullopt;
  return static_cast<std::uint64_t>(value * static_cast<double>(mib));
}

// Takes the first device name on the line, the word after it as the kind, and a known component
// from anywhere before the marker. If one of them is missing, the line is ignored.
void read_buffer(EngineLog& log, std::string_view clean) {
  const std::size_t marker = clean.find(buffer_marker);
  const auto words = base::split_unicode_white_space(clean.substr(0, marker));
  std::size_t device_at = words.size();
  std::optional<std::string> device;
  for (std::size_t k = 0; k < words.size() && !device; ++k) {
    device = device_word(words[k]);
    device_at = k;
  }
  if (!device || device_at + 1 >= words.size()) return;
  const std::string_view* component = nullptr;
  for (const auto& word : words) {
    for (const auto candidate : component_words) {
      if (word == candidate) {
        component = &word;
        break;
      }
    }
    if (component != nullptr) break;
  }
  if (component == nullptr) return;
  const auto kind = buffer_kind(words[device_at + 1], *component);
  if (!kind) return;
  const auto bytes = buffer_bytes(clean.substr(marker + buffer_marker.size()));
  if (!bytes) return;
  std::uint64_t& kept = log.buffers[{*device, *kind}];
  // A repeated line for the same device and kind keeps the larger size instead of adding up: 100
  // MiB and then 80 MiB stays 100 MiB.
  kept = std::max(kept, *bytes);
}

// A 32-bit decimal number with an optional "+".
std::optional<std::uint32_t> layer_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects a lower-case line in which the caller has already found "offloaded"; the 9 is the length
// of that word. "offloaded 20/33 layers to gpu" gives 20 of 33.
void read_offload(EngineLog& log, std::string_view lower) {
  const std::string_view after = lower.substr(lower.find("offloaded") + 9);
  const auto words = base::split_unicode_white_space(after);
  if (words.empty()) return;
  const std::string_view word = words.front();
  const std::size_t slash = word.find('/');
  if (slash == std::string_view::npos) return;
  const auto offloaded = layer_count(word.substr(0, slash));
  const auto total = layer_count(word.substr(slash + 1));
  // Counts that contradict each other, such as 34/33 or 0/0, are dropped; 0/33 is valid and marks
  // the offload as seen.
  if (!offloaded || !total || *total == 0 || *offloaded > *total) return;
  log.offloaded_layers = std::max(log.offloaded_layers, *offloaded);
  log.offload_seen = true;
}

bool reports_out_of_memory(std::string_view lower) {
  if (contains(lower, "erroroutofdevicememory") || contains(lower, "out of device memory"))
    return true;
  if (contains(lower, "device memory allocation") && contains(lower, "failed")) return true;
  // General allocation errors count only when the line names a GPU backend, so a shortage of host
  // memory is not taken for one on the device.
  return (contains(lower, "cuda") || contains(lower, "vulkan")) &&
         (contains(lower, "out of memory") || contains(lower, "not enough memory") ||
          contains(lower, "failed to allocate"));
}

void read_device(EngineLog& log, std::string_view clean) {
  std::string_view rest = clean.substr(clean.find(device_marker) + device_marker.size());
  // Two messages can share a line; the text from a second marker on is cut away, so its address is
  // not credited to the first device.
  rest = rest.substr(0, rest.find(device_marker));
  const auto words = base::split_unicode_white_space(rest);
  const auto name = device_word(words.empty() ? std::string_view() : words.front());
  if (!name) return;
  log.last_device = *name;
  if (std::find(log.devices.begin(), log.devices.end(), *name) == log.devices.end())
    log.devices.push_back(*name);
  const auto addresses = pci_addresses_in_line(rest);
  if (addresses.empty()) return;
  const auto [entry, added] = log.device_addresses.try_emplace(*name, addresses.front());
  // Several addresses on one line, or one that differs from an earlier line, make the address
  // unknown. It stays unknown, because an empty value differs from each later address too.
  if (addresses.size() > 1 || (!added && entry->second != addresses.front()))
    entry->second = std::nullopt;
}

}  // namespace

std::shared_ptr<SharedEngineLog> new_engine_log() {
  return std::make_shared<SharedEngineLog>();
}

void parse_engine_log(EngineLog& log, std::string_view line) {
  const std::string clean = strip_ansi(line);
  const std::string lower = base::ascii_lower(clean);
  if (!log.ready && contains(clean, buffer_marker)) read_buffer(log, clean);
  if (!log.ready && contains(lower, "load_tensors:") && contains(lower, "offloaded") &&
      contains(lower, "layers to gpu"))
    read_offload(log, lower);
  // Stands before the ready check, since memory can also run out while the engine is serving.
  if (reports_out_of_memory(lower)) log.out_of_memory = true;
  if (log.ready) return;
  if (contains(clean, device_marker)) read_device(log, clean);
}

// Names a backend only when layers were offloaded and all devices share its prefix. CUDA0 with
// CUDA1 gives "cuda" without a device; CUDA0 with Vulkan0 gives "unknown".
std::pair<std::string, std::optional<std::string>> backend_from_log(const EngineLog& log) {
  if (log.offloaded_layers == 0 || log.devices.empty()) return {"unknown", std::nullopt};
  for (const auto& [prefix, backend] :
       {std::pair<std::string_view, std::string_view>{"CUDA", "cuda"}, {"Vulkan", "vulkan"}}) {
    const bool all = std::all_of(log.devices.begin(), log.devices.end(),
                                 [&](const std::string& name) { return name.starts_with(prefix); });
    if (!all) continue;
    std::optional<std::string> device;
    if (log.devices.size() == 1) device = log.devices.front();
    return {std::string(backend), std::move(device)};
  }
  return {"unknown", std::nullopt};
}

// Answers false whenever the comparison cannot be made: address unknown, no measured free memory
// for it, or a sum that would overflow.
bool device_memory_exceeded(const EngineLog& log, std::string_view device,
                            const std::map<std::string, std::uint64_t>& free_by_address) {
  const auto address = log.device_addresses.find(std::string(device));
  if (address == log.device_addresses.end() || !address->second) return false;
  const auto free = free_by_address.find(*address->second);
  if (free == free_by_address.end()) return false;
  std::uint64_t used = 0;
  for (const auto& [key, bytes] : log.buffers) {
    if (key.first != device) continue;
    if (bytes > std::numeric_limits<std::uint64_t>::max() - used) return false;
    used += bytes;
  }
  // With 8 GiB free, buffers of 7 and 2 GiB exceed it; a sum of exactly 8 GiB does not.
  return free->second < used;
}

std::string EngineLineCutter::take() {
  std::string line = base::decode_utf8_lossy(pending_);
  pending_.clear();
  return line;
}

// Owns the pipe and a share of the log, so both last until the output ends.
boost::asio::awaitable<void> engine_output_reader(boost::asio::posix::stream_descriptor pipe,
                                                  std::shared_ptr<SharedEngineLog> log) {
  EngineLineCutter cutter;
  const auto parse = [&](const std::string& line) {
    if (!line.empty()) log->with([&](EngineLog& record) { parse_engine_log(record, line); });
  };
  std::array<char, engine_output_read_size> chunk{};
  for (;;) {
    // as_tuple returns an error as a value, so the end of the stream reaches the code below
    // instead of throwing past it.
    const auto [error, read] = co_await pipe.async_read_some(
        boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    // Fed before the error check, so bytes that arrive together with an error still count.
    cutter.feed(std::string_view(chunk.data(), read), parse);
    if (error) break;
  }
  // The last line may lack a line break and would otherwise be lost.
  parse(cutter.take());
}

}  // namespace korvel::server::engine
