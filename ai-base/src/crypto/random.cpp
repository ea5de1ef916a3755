/*
 * Fills a buffer from OpenSSL's random generator, aborting on failure so that no caller goes on
 * with bytes that were never randomised.
 */
#include "korvel/base/crypto/random.hpp"

#include <climits>
#include <cstdlib>

#include <openssl/rand.h>

namespace korvel::base::crypto {

void random_bytes(std::span<std::byte> out) {
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  std::size_t left = out.size();
  while (left > 0) {
    // RAND_bytes takes an int length, so larger buffers are filled in several rounds.
    const int chunk = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    if (RAND_bytes(at, chunk) != 1) std::abort();
    at += chunk;
    left -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace korvel::base::crypto
