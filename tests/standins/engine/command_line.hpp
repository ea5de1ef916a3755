// The command line of the stand-in engine: the options the server starts an engine with, or
// the device listing alone. Anything else is refused with the message the stand-in prints,
// so that a server passing a wrong command line fails its test at once. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace korvel::standin {

struct EngineOptions {
  std::string model;
  std::string alias;
  std::string host;
  std::uint16_t port = 0;
  std::string api_key_file;
  std::uint32_t ctx_size = 0;
  // "auto", "all" or a decimal count, as given.
  std::string gpu_layers;
  std::uint32_t batch_size = 0;
  std::optional<std::uint32_t> threads;
  std::optional<std::string> device;
  bool split_mode_none = false;
  std::optional<std::string> mmproj;
  bool no_mmproj_offload = false;
  std::optional<std::string> chat_template_file;
};

struct ListDevices {};

using Invocation = std::variant<EngineOptions, ListDevices>;

// The arguments after the program name. The error is the line printed on standard error.
std::expected<Invocation, std::string> parse_command_line(std::span<const std::string> arguments);

// A GPU device name: "CUDA" or "Vulkan" and one or more ASCII digits.
bool is_gpu_device_name(std::string_view text);

}  // namespace korvel::standin
