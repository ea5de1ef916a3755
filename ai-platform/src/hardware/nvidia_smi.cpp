/*
 * Runs nvidia-smi under a time and size limit and turns its CSV answer into accelerator records or
 * into a map of free memory by PCI address. The query fixes six columns, and the parser relies on
 * their order. Parsing is all or nothing for the shape of the rows, while a single unusable figure
 * just leaves its field unset. Each step reports failure as none or an empty map, so a machine
 * without the tool needs no special handling by the callers.
 */
#include "korvel/platform/hardware/nvidia_smi.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "../child_output.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/platform/child_process.hpp"
#include "system_text.hpp"

namespace korvel::platform {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view native_program = "/usr/bin/nvidia-smi";
constexpr std::string_view wsl_program = "/usr/lib/wsl/lib/nvidia-smi";
constexpr auto time_limit = std::chrono::seconds(2);
constexpr std::size_t output_limit = 65536;
constexpr std::size_t gpu_limit = 64;
constexpr double mebibyte = 1048576.0;

// A regular file at the native path wins, and stat follows links to it. The WSL path is returned
// unchecked, so its absence shows up when the program is started.
std::string program_path() {
  struct stat info {};
  if (::stat(std::string(native_program).c_str(), &info) == 0 && S_ISREG(info.st_mode))
    return std::string(native_program);
  return std::string(wsl_program);
}

SpawnOptions tool_options() {
  SpawnOptions options;
  options.program = program_path();
  // The order of these fields is the column order parse_nvidia_smi_csv indexes; the bus id must
  // stay last for nvidia_free_memory_from_csv. With "nounits" the memory columns are plain MiB
  // numbers.
  options.arguments = {"--query-gpu=uuid,name,memory.total,memory.used,utilization.gpu,pci.bus_id",
                       "--format=csv,noheader,nounits"};
  // Of these variables, the ones that are unset are skipped rather than passed on as empty.
  for (const char* name : {"SystemRoot", "WINDIR", "PATH", "LD_LIBRARY_PATH"}) {
    if (const char* value = std::getenv(name)) options.environment.emplace_back(name, value);
  }
  options.stdout_mode = Stdio::pipe;
  return options;
}

asio::awaitable<std::optional<std::string>> run_tool(ChildProcess& child,
                                                     const base::Clock& clock) {
  // The two operations race and the first to succeed cancels the other. Index 0 is the output,
  // index 1 the elapsed time limit.
  auto outcome =
      co_await (detail::read_output_to_end(child, output_limit) || clock.sleep_for(time_limit));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// Rust-like `as u64` of a product: the fraction dropped, out-of-range values saturated.
std::uint64_t saturating_u64(double value) {
  // Written as a negation so that NaN also gives 0.
  if (!(value > 0.0)) return 0;
  // This is 2 to the power 64, the first double above the range; converting it or anything larger
  // would be undefined behaviour.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The trimmed pieces of a line cut at every comma.
std::vector<std::string_view> columns_of(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the line closes the final piece.
  // "a,,b" gives three pieces and an empty line gives one empty piece.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != ',') continue;
    pieces.push_back(base::trim_unicode_white_space(line.substr(start, i - start)));
    start = i + 1;
  }
  return pieces;
}

// The non-empty trimmed lines of the tool's output.
std::vector<std::string_view> gpu_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  detail::for_each_line(text, [&](std::string_view line) {
    line = base::trim_unicode_white_space(line);
    if (!line.empty()) lines.push_back(line);
    return true;
  });
  return lines;
}

}  // namespace

// Blocks the calling thread on a private event loop until the tool has ended or been stopped. None
// covers a failed start, a timeout and a read error alike.
std::optional<std::string> query_nvidia_smi(const base::Clock& clock) {
  asio::io_context io;
  // Declared after the loop so that it is destroyed before the loop it runs on.
  std::optional<ChildProcess> child;
  if (auto started = spawn_process(io.get_executor(), tool_options())) {
    child.emplace(std::move(*started));
  } else {
    return std::nullopt;
  }
  std::optional<std::string> output;
  // The completion handler writes to a local by reference, which holds because the loop is run to
  // its end before this function returns.
  asio::co_spawn(io, run_tool(*child, clock),
                 [&](std::exception_ptr error, std::optional<std::string> result) {
                   if (!error) output = std::move(result);
                 });
  io.run();
  // A tool still running is killed here; the loop then runs until it has been reaped.
  child.reset();
  // A loop that has run out of work stays stopped, and without the restart the second run would
  // return at once.
  io.restart();
  io.run();
  return output;
}

// One record per non-empty line, in line order, or none at all. nvidia_free_memory_from_csv pairs
// records with lines by index, so a bad line must never be skipped on its own.
std::optional<std::vector<Accelerator>> parse_nvidia_smi_csv(std::string_view text) {
  std::vector<Accelerator> records;
  for (std::string_view line : gpu_lines(text)) {
    const auto columns = columns_of(line);
    // Commas are not unquoted, so a product name containing one makes seven columns and refuses
    // the whole output.
    if (columns.size() != 6) return std::nullopt;
    const std::string_view uuid = columns[0];
    if (uuid.size() < 4 || uuid.size() > 100 || uuid.substr(0, 4) != "GPU-" || columns[1].empty())
      return std::nullopt;
    Accelerator record =
        new_accelerator(std::string(uuid), "gpu", std::string(columns[1]), "nvidia-smi");
    record.vendor = "NVIDIA";
    record.metrics_scope = "machine";
    record.memory_measurement = "driver_used";
    // The total is in MiB and must stay below 1048576 of them, that is 1 TiB. 8192 becomes
    // 8589934592 bytes; text such as "[N/A]" does not parse and leaves the field unset.
    if (auto total = detail::parse_double(columns[2]);
        total && std::isfinite(*total) && *total > 0.0 && *total < mebibyte)
      record.memory_bytes = saturating_u64(*total * mebibyte);
    // Used memory depends on the total accepted just above, and a figure larger than it is
    // dropped.
    if (auto used = detail::parse_double(columns[3]);
        used && std::isfinite(*used) && !(*used < 0.0) && record.memory_bytes) {
      const std::uint64_t bytes = saturating_u64(*used * mebibyte);
      if (bytes <= *record.memory_bytes) record.used_memory_bytes = bytes;
    }
    if (auto busy = detail::parse_double(columns[4]);
        busy && std::isfinite(*busy) && !(*busy < 0.0) && *busy <= 100.0)
      record.utilization_percent = *busy;
    records.push_back(std::move(record));
    // Checked after the append, so 64 records pass and the 65th refuses the output.
    if (records.size() > gpu_limit) return std::nullopt;
  }
  if (records.empty()) return std::nullopt;
  return records;
}

// Free bytes by normalized PCI address: a total of 8192 and a use of 1024 give 7168 MiB, or
// 7516192768 bytes. GPUs lacking an address or either figure are left out.
std::map<std::string, std::uint64_t> nvidia_free_memory_from_csv(std::string_view text) {
  auto records = parse_nvidia_smi_csv(text);
  if (!records) return {};
  const auto lines = gpu_lines(text);
  std::map<std::string, std::uint64_t> free;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const Accelerator& record = (*records)[i];
    std::string_view rest = lines[i];
    // Cutting past five commas leaves the sixth column. The parser has already required exactly
    // six, so each search finds its comma.
    for (int comma = 0; comma < 5; ++comma)
      rest = rest.substr(rest.find(',') + 1);
    const auto address = normalize_pci_address(base::trim_unicode_white_space(rest));
    if (!address || !record.memory_bytes || !record.used_memory_bytes) continue;
    // Two rows with one address make the mapping ambiguous, and the whole result is discarded
    // rather than one row chosen.
    if (!free.emplace(*address, *record.memory_bytes - *record.used_memory_bytes).second) return {};
  }
  return free;
}

// An empty map also stands for a failed query, so a missing address means "unknown", not "no free
// memory".
std::map<std::string, std::uint64_t> nvidia_free_memory_by_pci(const base::Clock& clock) {
  auto text = query_nvidia_smi(clock);
  if (!text) return {};
  return nvidia_free_memory_from_csv(*text);
}

// Makes room for the records of nvidia-smi, which would otherwise list the same cards again under
// other ids. Call it once those records are in hand, or the cards vanish from the list.
void drop_sysfs_nvidia_gpus(std::vector<Accelerator>& accelerators) {
  std::erase_if(accelerators,
                [](const Accelerator& a) { return a.kind == "gpu" && a.vendor == "NVIDIA"; });
}

}  // namespace korvel::platform
