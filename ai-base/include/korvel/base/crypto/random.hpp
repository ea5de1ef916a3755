// Bytes from the cryptographically secure generator (OpenSSL's per-thread DRBG, seeded by
// the operating system). Free function without state of its own; any thread.
#pragma once

#include <cstddef>
#include <span>

namespace korvel::base::crypto {

// Fills `out`. A generator that cannot deliver ends the process: handing out predictable
// tokens, salts or keys would be worse than stopping.
void random_bytes(std::span<std::byte> out);

}  // namespace korvel::base::crypto
