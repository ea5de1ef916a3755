#include "korvel/server/network/exposure.hpp"

#include "korvel/core/validation.hpp"
#include "korvel/server/tls/validation.hpp"

namespace korvel::server::network {

base::Result<void> validate_exposure_settings(const core::Settings& settings,
                                              const std::optional<tls::TlsConfig>& config) {
  KORVEL_TRY(core::as_api_result(core::validate_settings(settings)));
  if (!config) return {};
  KORVEL_TRY(tls::validate_tls_config(*config, settings.port));
  if (config->mode == tls::TlsMode::reverse_proxy && settings.access == core::Access::network) {
    return base::fail("REVERSE_PROXY_REQUIRES_LOCAL", 400);
  }
  if (config->mode == tls::TlsMode::letsencrypt && config->challenge_method == "http-01" &&
      settings.access == core::Access::local) {
    return base::fail("HTTP01_REQUIRES_NETWORK", 400);
  }
  return {};
}

}  // namespace korvel::server::network
