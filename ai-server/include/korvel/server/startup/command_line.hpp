// The server program's command line: what one run of `korvel-ai-server` is asked to do.
//
// A run prints the version or the usage, runs the one-shot firewall command, switches HTTPS
// off, or starts the server. `parse_command_line` decides which from the arguments after the
// program name; a refusal is the code the program prints on standard error before exiting
// with status 1. Pure values and functions; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/base/error.hpp"

namespace korvel::server::startup {

inline constexpr std::string_view default_data_directory = "/var/lib/korvel-ai-server";

// Exactly what `--help` prints (ten lines, each ended by a line feed).
extern const std::string_view usage_text;

struct PrintVersion {};
struct PrintUsage {};

// `--apply-network-plan <id>`, `--sync-network-firewall` or `--remove-managed-firewall`.
struct FirewallCommand {
  std::optional<std::string> plan;
  bool remove = false;
};

struct StartOptions {
  std::filesystem::path data_directory{std::string(default_data_directory)};
  std::optional<std::uint16_t> port;
  bool local = false;
  bool network = false;
  bool disable_https = false;
  bool service = false;  // an option of service installation was given (refused)
};

using Invocation = std::variant<PrintVersion, PrintUsage, FirewallCommand, StartOptions>;

// The refusals carry only a code: "INVALID_FIREWALL_ARGUMENTS", "UNKNOWN_ARGUMENT",
// "MISSING_DATA_DIR", "MISSING_PORT", "INVALID_PORT" or "USE_SYSTEMD".
base::Result<Invocation> parse_command_line(std::span<const std::string> arguments);

}  // namespace korvel::server::startup
