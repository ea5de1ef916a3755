// The directory address of the default ACME certificate authority, built in from the CMake
// setting KORVEL_ACME_DIRECTORY_URL (the production directory unless a build names another;
// test builds name a test host). Never settable through the API. Any thread.
#pragma once

#include <string_view>

namespace korvel::server::tls {

std::string_view acme_directory_url();

}  // namespace korvel::server::tls
