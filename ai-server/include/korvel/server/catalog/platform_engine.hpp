// Whether an installed offer is an engine built for this machine (Linux on x86-64): the test
// every engine choice makes before it uses an offer. Pure; any thread.
#pragma once

#include "korvel/server/catalog/records.hpp"

namespace korvel::server::catalog {

// Kind "engine", `platform` absent or "linux", `architecture` absent or "x86_64".
bool is_platform_engine(const Offer& offer);

}  // namespace korvel::server::catalog
