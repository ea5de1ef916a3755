/*
 * Holds the rules that join core settings and TLS configuration into one exposure: which
 * combinations are allowed, which TLS configuration applies, whether its port can be bound and
 * which ports the firewall must open. A request's own values take precedence over the stored ones,
 * and reverse-proxy mode is treated apart throughout because this server then opens no HTTPS port.
 */
#include "korvel/server/network/exposure.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include "korvel/base/unique_fd.hpp"
#include "korvel/server/tls/state_access.hpp"

#include "korvel/core/validation.hpp"
#include "korvel/server/tls/validation.hpp"

namespace korvel::server::network {

base::Result<void> validate_exposure_settings(const core::Settings& settings,
                                              const std::optional<tls::TlsConfig>& config) {
  KORVEL_TRY(core::as_api_result(core::validate_settings(settings)));
  if (!config) return {};
  KORVEL_TRY(tls::validate_tls_config(*config, settings.port));
  // The two rules pull in opposite directions: a reverse proxy needs local access, while an
  // HTTP-01 challenge comes from outside and needs network access.
  if (config->mode == tls::TlsMode::reverse_proxy && settings.access == core::Access::network) {
    return base::fail("REVERSE_PROXY_REQUIRES_LOCAL", 400);
  }
  if (config->mode == tls::TlsMode::letsencrypt && config->challenge_method == "http-01" &&
      settings.access == core::Access::local) {
    return base::fail("HTTP01_REQUIRES_NETWORK", 400);
  }
  return {};
}

base::Result<std::optional<tls::TlsConfig>> tls_config_when_active(
    const tls::TlsRecord& cache, const std::optional<tls::TlsConfig>& given) {
  if (given) return given;
  const tls::TlsState state = KORVEL_TRY(tls::load_tls_state(cache));
  if (!state.config) return std::optional<tls::TlsConfig>();
  // Reverse-proxy mode applies even when `enabled` is false; the other modes need it.
  if (state.enabled || state.config->mode == tls::TlsMode::reverse_proxy) return state.config;
  return std::optional<tls::TlsConfig>();
}

base::Result<void> ensure_https_port_free(const tls::TlsRecord& cache, bool serving,
                                          const tls::TlsConfig& config, bool network) {
  if (config.mode == tls::TlsMode::reverse_proxy) return {};
  const tls::TlsState state = KORVEL_TRY(tls::load_tls_state(cache));
  // The server's own listener would make the bind below fail, so the port it already serves counts
  // as free.
  if (serving && state.config && state.config->https_port == config.https_port) return {};
  // The probe closes on return, so the port is tested and not reserved.
  base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return base::fail("HTTPS_PORT_UNAVAILABLE", 400);
  // On Linux this lets the bind succeed despite old connections in TIME_WAIT, while a listening
  // socket still makes it fail.
  const int on = 1;
  if (::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return base::fail("HTTPS_PORT_UNAVAILABLE", 400);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(config.https_port);
  address.sin_addr.s_addr = htonl(network ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return base::fail("HTTPS_PORT_UNAVAILABLE", 400);
  return {};
}

platform::FirewallTarget exposure_firewall_target(const core::Settings& settings,
                                                  const std::optional<tls::TlsConfig>& config) {
  platform::FirewallTarget target;
  target.http_port = settings.port;
  target.network = settings.access == core::Access::network;
  target.http_required = true;
  if (!config || config->mode == tls::TlsMode::reverse_proxy) return target;
  // With port 8080, https_port 8443 and a challenge other than HTTP-01, HTTPS is set to 8443 and
  // HTTP is not required.
  target.https_port = config->https_port;
  // HTTP-01 challenges are answered on the HTTP port.
  target.http_required =
      config->mode == tls::TlsMode::letsencrypt && config->challenge_method == "http-01";
  return target;
}

core::Settings settings_or_current(const std::optional<core::Settings>& given,
                                   core_state::CoreLock& records) {
  if (given) return *given;
  auto live = records.read();
  return live->settings;
}

}  // namespace korvel::server::network
