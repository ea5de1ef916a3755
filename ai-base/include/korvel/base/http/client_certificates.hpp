// A client of korvel/base/http/client.hpp that tells a refused server certificate (its chain
// or its name, as OpenSSL's verify result says) from other handshake failures: such a
// failure is "TLS_CERTIFICATE_REFUSED" instead of "TLS_FAILED". For a caller that shows the
// user which of the two it was; everything else as Client::create.
#pragma once

#include <memory>

#include "korvel/base/error.hpp"
#include "korvel/base/http/client.hpp"

namespace korvel::base::http {

Result<std::shared_ptr<Client>> create_client_telling_certificate_refusals(
    ClientOptions options = {});

}  // namespace korvel::base::http
