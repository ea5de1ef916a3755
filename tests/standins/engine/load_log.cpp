#include "load_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace korvel::standin {
namespace {

// write may take only part of the text, so the loop drops what went out and tries again with the
// rest. An interrupted call is repeated; another error or a zero result ends the attempt silently,
// so log output that can't be written doesn't stop the engine.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The number is right-aligned in eight columns, so 12.5 becomes "   12.50 MiB"; a longer number
// widens the field.
std::string padded_mib(double mib) {
  char text[64];
  std::snprintf(text, sizeof text, "%8.2f MiB", mib);
  return text;
}

// A buffer report: "<component>  <device> <kind> buffer size = <size> MiB".
std::string buffer_line(std::string_view component, std::string_view device, std::string_view kind,
                        double mib) {
  std::string line(component);
  // Pads in front of the device name so that the names end in the same column: "CUDA0" gets 7
  // spaces, "CPU" gets 9 and "CPU_Mapped" gets 2.
  line += std::string(std::max<std::size_t>(1, 12 - device.size()), ' ');
  line += device;
  line += ' ';
  line += kind;
  line += " buffer size = ";
  line += padded_mib(mib);
  return line;
}

// With 32 layers and a layer limit of 20, "auto" gives 20, while "all" and "99" both give 32. Only
// "auto" respects the limit; the others can produce a plan that does not fit. No branch returns
// more than knobs.layers, which loading_lines relies on when it subtracts.
std::uint32_t layers_asked(const EngineOptions& options, const Knobs& knobs) {
  if (options.gpu_layers == "all") return knobs.layers;
  if (options.gpu_layers == "auto") {
    // Fits itself to the memory, as the real engine does.
    return knobs.layer_limit ? std::min(knobs.layers, *knobs.layer_limit) : knobs.layers;
  }
  return static_cast<std::uint32_t>(
      std::min<unsigned long>(std::stoul(options.gpu_layers), knobs.layers));
}

}  // namespace

void LinePrinter::line(std::string_view text, char level) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started_)
                           .count();
  char prefix[48];
  std::snprintf(
      prefix, sizeof prefix, "%lld.%02lld.%03lld.%03lld %c ",
      static_cast<long long>(elapsed / 60000000), static_cast<long long>(elapsed / 1000000 % 60),
      static_cast<long long>(elapsed / 1000 % 1000), static_cast<long long>(elapsed % 1000), level);
  // The line is put together first so that prefix, text and newline go out in one write unless the
  // descriptor takes less.
  std::string whole(prefix);
  whole += text;
  whole += '\n';
  write_all(fd_, whole);
}

void LinePrinter::lines(const std::vector<std::string>& texts, char level) const {
  for (const auto& text : texts)
    line(text, level);
}

std::string mib_text(double mib) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", mib);
  return text;
}

std::expected<LoadPlan, std::string> plan_load(const EngineOptions& options, const Knobs& knobs) {
  LoadPlan plan;
  // A device of "none" matches neither branch and leaves the list empty, which makes it a CPU
  // start.
  if (options.device && *options.device != "none") {
    const auto found = std::find_if(knobs.devices.begin(), knobs.devices.end(),
                                    [&](const DeviceKnob& d) { return d.name == *options.device; });
    if (found == knobs.devices.end()) {
      return std::unexpected("error while handling argument \"--device\": invalid device: " +
                             *options.device);
    }
    plan.devices.push_back(*found);
  } else if (!options.device) {
    // Without a choice the engine takes every GPU it sees.
    plan.devices = knobs.devices;
  }
  // Without a GPU the defaults stand: nothing offloaded, and the plan fits. gpu_layers is not read
  // at all, so an offloaded count above zero implies at least one device.
  if (plan.devices.empty()) return plan;
  plan.offloaded = layers_asked(options, knobs);
  // Reaching the limit exactly still fits: with a limit of 20, 20 layers pass and 21 do not.
  plan.fits = !knobs.layer_limit || plan.offloaded <= *knobs.layer_limit;
  return plan;
}

std::vector<std::string> loading_lines(const EngineOptions& options, const Knobs& knobs,
                                       const LoadPlan& plan) {
  std::vector<std::string> out;
  const std::uint32_t threads = options.threads.value_or(8);
  out.push_back("cmn  common_param: common_params_print_info: build 1 (standin) for Linux x86_64");
  out.push_back("cmn  common_param: system_info: n_threads = " + std::to_string(threads) +
                " (n_threads_batch = " + std::to_string(threads) + ") / 8 | CPU : SSE3 = 1 |");
  out.push_back("srv          init: using 7 threads for HTTP server");
  out.push_back("srv         start: binding port with default address family");
  out.push_back("srv    load_model: loading model '" + options.model + "'");
  for (const auto& device : plan.devices) {
    std::string line = "llama_model_load_from_file_impl: using device " + device.name + " (" +
                       device.description + ")";
    if (!device.pci.empty()) line += " (" + device.pci + ")";
    line += " - " + std::to_string(device.free_mib) + " MiB free";
    out.push_back(std::move(line));
  }
  out.push_back("print_info: general.name          = standin");
  out.push_back("print_info: n_layer               = " + std::to_string(knobs.layers));
  out.push_back("load_tensors: loading model tensors, this can take a while... (load_mode = mmap)");

  // Unsigned subtraction, so the plan must come from the same knobs; plan_load then keeps
  // offloaded at or below knobs.layers.
  const std::uint32_t on_cpu = knobs.layers - plan.offloaded;
  std::string gpu;
  if (!plan.devices.empty()) {
    // With several GPUs in use, the buffers are still all reported on the first one. The name
    // stays empty on a CPU start, and the steps below test for that.
    gpu = plan.devices.front().name;
    // A GPU in use with zero layers skips this line but still reports "offloaded 0/N".
    if (plan.offloaded > 0) {
      out.push_back("load_tensors: offloading " + std::to_string(plan.offloaded) +
                    " repeating layers to GPU");
    }
    out.push_back("load_tensors: offloaded " + std::to_string(plan.offloaded) + "/" +
                  std::to_string(knobs.layers) + " layers to GPU");
  }
  if (plan.offloaded > 0) {
    out.push_back(buffer_line("load_tensors:", gpu, "model", knobs.layer_mib * plan.offloaded));
  }
  // Printed even when no layer stays on the CPU. With 32 layers of 100 MiB and 20 of them
  // offloaded, the GPU line says 2000.00 and this one 1200.45.
  out.push_back(
      buffer_line("load_tensors:", "CPU_Mapped", "model", knobs.layer_mib * on_cpu + 0.45));
  // The model buffers are the last thing reported when the layers do not fit; main continues with
  // the allocation failure for the same GPU size.
  if (!plan.fits) return out;

  if (options.mmproj) {
    // The projector's place depends on having a GPU and on the option, not on how many layers were
    // offloaded.
    const bool offload = !gpu.empty() && !options.no_mmproj_offload;
    out.push_back(
        buffer_line("clip_model_loader:", offload ? gpu : "CPU", "model", knobs.projector_mib));
  }
  out.push_back("llama_context: constructing llama_context");
  out.push_back("llama_context: n_ctx                 = " + std::to_string(options.ctx_size));
  out.push_back("llama_context: n_batch               = " + std::to_string(options.batch_size));
  // A GPU whose name does not start with "CUDA" is treated as a Vulkan one, here and in
  // out_of_memory_lines.
  const std::string host =
      gpu.empty() ? "CPU" : (gpu.starts_with("CUDA") ? "CUDA_Host" : "Vulkan_Host");
  out.push_back(buffer_line("llama_context:", host, "output", 0.49));
  if (plan.offloaded > 0) {
    out.push_back(buffer_line("llama_kv_cache:", gpu, "KV", knobs.kv_layer_mib * plan.offloaded));
  }
  if (on_cpu > 0)
    out.push_back(buffer_line("llama_kv_cache:", "CPU", "KV", knobs.kv_layer_mib * on_cpu));
  out.push_back("sched_reserve: reserving ...");
  if (plan.offloaded > 0) {
    out.push_back(buffer_line("sched_reserve:", gpu, "compute", knobs.compute_mib));
  }
  out.push_back(buffer_line("sched_reserve:", "CPU", "compute", 8.01));
  out.push_back("sched_reserve: graph nodes  = 1030");
  return out;
}

std::vector<std::string> ready_lines(const EngineOptions& options) {
  return {
      "srv    load_model: initializing, n_slots = 1, n_ctx_slot = " +
          std::to_string(options.ctx_size) + ", kv_unified = 'false'",
      "srv  llama_server: model loaded",
      "srv  llama_server: listening on http://" + options.host + ":" + std::to_string(options.port),
      "srv  update_slots: all slots are idle"};
}

std::vector<std::string> out_of_memory_lines(const std::string& device, double mib) {
  // 512 MiB becomes 536870912 bytes; a fraction of a byte is cut off.
  const auto bytes = static_cast<std::uint64_t>(mib * 1048576.0);
  std::vector<std::string> out;
  // substr(4) leaves the device's number, so "CUDA1" is reported as device 1.
  if (device.starts_with("CUDA")) {
    out.push_back("ggml_backend_cuda_buffer_type_alloc_buffer: allocating " + mib_text(mib) +
                  " MiB on device " + device.substr(4) + ": cudaMalloc failed: out of memory");
  } else {
    out.push_back("ggml_vulkan: Device memory allocation of size " + std::to_string(bytes) +
                  " failed.");
    out.push_back("ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory");
  }
  out.push_back("alloc_tensor_range: failed to allocate " + device + " buffer of size " +
                std::to_string(bytes));
  return out;
}

std::vector<std::string> load_failure_lines(const EngineOptions& options) {
  return {"llama_model_load: error loading model: unable to allocate backend buffer",
          "llama_model_load_from_file_impl: failed to load model",
          "srv    load_model: failed to load model, '" + options.model + "'",
          "srv    operator(): operator(): cleaning up before exit...",
          "main: exiting due to model loading error"};
}

// The fixed last choice gives the out-of-memory lines a device name even when the knobs list no
// GPU.
std::string memory_device(const Knobs& knobs, const LoadPlan& plan) {
  if (!plan.devices.empty()) return plan.devices.front().name;
  if (!knobs.devices.empty()) return knobs.devices.front().name;
  return "CUDA0";
}

std::vector<std::string> listing_lines(const Knobs& knobs) {
  // Lines set in the knobs replace the whole listing, its heading included; a list that is present
  // but empty prints nothing.
  if (knobs.list_devices.lines) return *knobs.list_devices.lines;
  std::vector<std::string> out{"Available devices:"};
  for (const auto& device : knobs.devices) {
    out.push_back("  " + device.name + ": " + device.description + " (" +
                  std::to_string(device.total_mib) + " MiB, " + std::to_string(device.free_mib) +
                  " MiB free)");
  }
  if (knobs.devices.empty()) out.push_back("  (none)");
  return out;
}

}  // namespace korvel::standin
