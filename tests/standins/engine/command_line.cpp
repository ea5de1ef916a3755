/*
 * Turns an argument list into a request to list devices, a checked set of engine options, or an
 * error text for the caller. The arguments are first collected by name, with unknown and repeated
 * ones refused, then compared with the tables of required and fixed options, and only then
 * converted one by one. That order matters: the conversions rely on the required names being
 * present, and some options are judged by others converted before them. The first fault found ends
 * the parse.
 */
#include "command_line.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <string_view>

namespace korvel::standin {
namespace {

// Options without a value.
constexpr std::array<std::string_view, 4> kFlags{"--jinja", "--no-webui", "--no-context-shift",
                                                 "--no-mmproj-offload"};
// Options with one value.
constexpr std::array<std::string_view, 16> kValued{
    "--model",        "--alias",      "--host",          "--port",
    "--api-key-file", "--parallel",   "--ctx-size",      "--n-gpu-layers",
    "--batch-size",   "--log-colors", "--log-verbosity", "--threads",
    "--device",       "--split-mode", "--mmproj",        "--chat-template-file"};
// Given on every start.
constexpr std::array<std::string_view, 14> kAlways{
    "--model",        "--alias",        "--host",     "--port",
    "--api-key-file", "--parallel",     "--ctx-size", "--n-gpu-layers",
    "--batch-size",   "--jinja",        "--no-webui", "--no-context-shift",
    "--log-colors",   "--log-verbosity"};
// Options whose value is fixed.
const std::map<std::string_view, std::string_view> kFixed{{"--host", "127.0.0.1"},
                                                          {"--parallel", "1"},
                                                          {"--log-colors", "off"},
                                                          {"--log-verbosity", "4"},
                                                          {"--split-mode", "none"}};

// A template over the size, because the tables of names differ in length.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const auto candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// A decimal number without sign within [low, high].
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t low, std::uint64_t high) {
  // Needed because the digit loop below would let an empty text through.
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits are left here, so what can still fail is overflow: 18446744073709551616 is one
  // more than 64 bits hold and is refused. Leading zeros are accepted, so 007 reads as 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Used for unknown names and for repeated ones alike, so the message does not tell the two apart.
std::unexpected<std::string> invalid(std::string_view what) {
  return std::unexpected("error: invalid argument: " + std::string(what));
}

std::unexpected<std::string> invalid_value(std::string_view option, std::string_view value) {
  return std::unexpected("error while handling argument \"" + std::string(option) +
                         "\": invalid value: " + std::string(value));
}

// As the upper bound given to decimal, this makes the later casts to 32 bits lossless.
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Needs an exact, case-sensitive prefix followed by digits alone: CUDA0 and Vulkan12 pass, while
// CUDA, cuda0 and CUDA0,1 do not. The number is not converted, so it has no upper limit here.
bool is_gpu_device_name(std::string_view text) {
  std::string_view digits;
  if (text.starts_with("CUDA")) {
    digits = text.substr(4);
  } else if (text.starts_with("Vulkan")) {
    digits = text.substr(6);
  } else {
    return false;
  }
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::expected<Invocation, std::string> parse_command_line(std::span<const std::string> arguments) {
  if (arguments.size() == 1 && arguments[0] == "--list-devices") return ListDevices{};

  // The keys and values are views into the caller's strings, which must stay alive and unchanged
  // during the parse.
  std::map<std::string_view, std::string_view> given;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view name = arguments[at];
    if (name == "--list-devices")
      return std::unexpected(std::string("error: --list-devices is given alone"));
    // Flags are looked up before valued options, so a name must stand in just one of the two
    // tables. A flag is stored with an empty value; emplace reports a repeat by leaving the first
    // entry in place.
    if (listed(kFlags, name)) {
      if (!given.emplace(name, "").second) return invalid(name);
      continue;
    }
    if (!listed(kValued, name)) return invalid(name);
    if (at + 1 == arguments.size())
      return std::unexpected("error: expected value for argument " + std::string(name));
    // The next argument is taken as the value whatever it looks like: in "--model --alias x" the
    // model becomes "--alias", and x is then refused as an unknown name.
    if (!given.emplace(name, arguments[at + 1]).second) return invalid(name);
    // Steps over the value just taken, which would otherwise be read as an option name.
    ++at;
  }
  // Must come before the reads through given[...] below, which would quietly insert an empty value
  // for a missing name.
  for (const auto name : kAlways) {
    if (!given.contains(name))
      return std::unexpected("error: missing argument " + std::string(name));
  }
  for (const auto& [name, value] : kFixed) {
    // Uses find because not every fixed option is required: given[...] would insert --split-mode
    // when it was left out, and the contains test further down would then see it as given.
    const auto found = given.find(name);
    if (found != given.end() && found->second != value) return invalid_value(name, found->second);
  }

  EngineOptions options;
  options.model = given["--model"];
  options.alias = given["--alias"];
  options.host = given["--host"];
  options.api_key_file = given["--api-key-file"];
  if (options.model.empty()) return invalid_value("--model", "");
  if (options.alias.empty()) return invalid_value("--alias", "");
  if (options.api_key_file.empty()) return invalid_value("--api-key-file", "");

  const auto port = decimal(given["--port"], 1, 65535);
  if (!port) return invalid_value("--port", given["--port"]);
  options.port = static_cast<std::uint16_t>(*port);
  // Zero is allowed for the context size, while the port and the batch size start at 1.
  const auto ctx = decimal(given["--ctx-size"], 0, kU32);
  if (!ctx) return invalid_value("--ctx-size", given["--ctx-size"]);
  options.ctx_size = static_cast<std::uint32_t>(*ctx);
  const auto batch = decimal(given["--batch-size"], 1, kU32);
  if (!batch) return invalid_value("--batch-size", given["--batch-size"]);
  options.batch_size = static_cast<std::uint32_t>(*batch);

  const std::string_view layers = given["--n-gpu-layers"];
  // The value stays text because two words are allowed beside numbers; -1 is refused, as decimal
  // takes no sign.
  if (layers != "auto" && layers != "all" && !decimal(layers, 0, kU32))
    return invalid_value("--n-gpu-layers", layers);
  options.gpu_layers = layers;

  if (const auto found = given.find("--threads"); found != given.end()) {
    const auto threads = decimal(found->second, 1, kU32);
    if (!threads) return invalid_value("--threads", found->second);
    options.threads = static_cast<std::uint32_t>(*threads);
  }
  if (const auto found = given.find("--device"); found != given.end()) {
    if (found->second != "none" && !is_gpu_device_name(found->second))
      return invalid_value("--device", found->second);
    options.device = found->second;
  }
  // Must follow the reading of --device, whose result it tests. The value needs no check here,
  // since the fixed table has already held it to "none".
  if (given.contains("--split-mode")) {
    // Choosing a split mode only means something for one GPU device.
    if (!options.device || *options.device == "none")
      return std::unexpected(std::string("error: --split-mode without a GPU --device"));
    options.split_mode_none = true;
  }
  if (const auto found = given.find("--mmproj"); found != given.end()) {
    if (found->second.empty()) return invalid_value("--mmproj", "");
    options.mmproj = found->second;
  }
  // Must follow --mmproj for the same reason: the flag is refused unless a projector path has been
  // stored.
  if (given.contains("--no-mmproj-offload")) {
    if (!options.mmproj)
      return std::unexpected(std::string("error: --no-mmproj-offload without --mmproj"));
    options.no_mmproj_offload = true;
  }
  if (const auto found = given.find("--chat-template-file"); found != given.end()) {
    if (found->second.empty()) return invalid_value("--chat-template-file", "");
    options.chat_template_file = found->second;
  }
  return options;
}

}  // namespace korvel::standin
