/*
 * Turns the command line into one of four outcomes: a firewall command, a version request, a usage
 * request or the options to start the server with. Firewall commands are recognised by the first
 * argument alone and take no other options. Next, --version and --help win wherever they stand,
 * and only then are the arguments read one by one. The first bad argument ends the parse with an
 * error code. Nothing is carried out here.
 */
#include "korvel/server/startup/command_line.hpp"

#include <algorithm>
#include <array>

#include "korvel/base/utf8.hpp"

namespace korvel::server::startup {

// Accented letters are written as UTF-8 byte escapes. A literal is closed after an escape when the
// next letter is a hex digit, as in "\x89" "coute", because the compiler would otherwise read the
// "c" as part of the escape.
const std::string_view usage_text =
    "Korvel AI Server\n"
    "  --data-dir <path>  Stockage du service\n"
    "  --port <port>      Port HTTP\n"
    "  --local            \xC3\x89"
    "coute locale uniquement\n"
    "  --network          \xC3\x89"
    "coute locale et r\xC3\xA9seau\n"
    "  --disable-https    D\xC3\xA9sactivation locale explicite, service arr\xC3\xAAt\xC3\xA9\n"
    "  --apply-network-plan <nonce> Accord OS local pour un plan temporaire\n"
    "  --sync-network-firewall R\xC3\xA9"
    "concilier les seules r\xC3\xA8gles du produit "
    "(administrateur)\n"
    "  --remove-managed-firewall Retirer les seules r\xC3\xA8gles du produit (administrateur)\n"
    "  --version          Version\n";

namespace {

// These are recognised only to be answered with USE_SYSTEMD instead of UNKNOWN_ARGUMENT.
constexpr std::array service_options{"--install-service", "--register-service",
                                     "--uninstall-service", "--stop-service"};

// An optional "+" and decimal digits whose value fits in 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one sign is dropped: "+8080" gives 8080, while "++8080" fails on the second "+". A lone
  // "+" is left empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value never exceeds 655359 and cannot overflow however long the
    // text is. "65535" passes, "65536" fails at its last digit, and "0" is accepted.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The caller has made sure that there is a first argument and that it is one of the three firewall
// options.
base::Result<Invocation> parse_firewall(std::span<const std::string> arguments) {
  const std::string& first = arguments.front();
  // The count includes the option itself: applying a plan takes the option and its nonce, the
  // other two stand alone.
  const std::size_t wanted = first == "--apply-network-plan" ? 2 : 1;
  if (arguments.size() != wanted) return base::fail("INVALID_FIREWALL_ARGUMENTS");
  FirewallCommand command;
  if (wanted == 2) {
    if (!base::is_valid_utf8(arguments[1])) return base::fail("INVALID_FIREWALL_ARGUMENTS");
    command.plan = arguments[1];
  }
  // A sync is what remains when no plan is given and remove is false.
  command.remove = first == "--remove-managed-firewall";
  return command;
}

}  // namespace

base::Result<Invocation> parse_command_line(std::span<const std::string> arguments) {
  if (!arguments.empty()) {
    const std::string& first = arguments.front();
    if (first == "--apply-network-plan" || first == "--sync-network-firewall" ||
        first == "--remove-managed-firewall") {
      return parse_firewall(arguments);
    }
  }
  const auto has = [&](std::string_view option) {
    return std::ranges::find(arguments, option) != arguments.end();
  };
  // Looked for before the options are checked, so "--port abc --version" prints the version and
  // reports no bad port. With both present, --version wins over --help.
  if (has("--version")) return PrintVersion{};
  if (has("--help")) return PrintUsage{};

  StartOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--data-dir") {
      if (i + 1 == arguments.size()) return base::fail("MISSING_DATA_DIR");
      // Paths are text to the server; a name that is not UTF-8 is refused like an option.
      if (!base::is_valid_utf8(arguments[i + 1])) return base::fail("UNKNOWN_ARGUMENT");
      // Moving i past the value keeps the loop from reading it as an option. When --data-dir is
      // repeated, the last one counts.
      options.data_directory = arguments[++i];
    } else if (argument == "--port") {
      if (i + 1 == arguments.size()) return base::fail("MISSING_PORT");
      auto port = parse_port(arguments[++i]);
      if (!port) return base::fail("INVALID_PORT");
      options.port = *port;
    } else if (argument == "--local") {
      options.local = true;
    } else if (argument == "--network") {
      options.network = true;
    } else if (argument == "--disable-https") {
      options.disable_https = true;
    } else if (argument == "--service") {
      // Accepted for service managers that pass it.
    } else if (std::ranges::find(service_options, argument) != service_options.end()) {
      // Only noted for now: an unknown argument further on is still reported as UNKNOWN_ARGUMENT.
      options.service = true;
    } else {
      return base::fail("UNKNOWN_ARGUMENT");
    }
  }
  if (options.service) return base::fail("USE_SYSTEMD");
  return options;
}

}  // namespace korvel::server::startup
