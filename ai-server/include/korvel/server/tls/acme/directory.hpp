// The address of the ACME directory where the server registers its account: a build setting
// (KORVEL_ACME_DIRECTORY_URL), never settable through the API.
#pragma once

#include <string_view>

namespace korvel::server::tls::acme {

std::string_view built_in_directory_url();

}  // namespace korvel::server::tls::acme
