/*
 * Compares contents in time that does not depend on where they differ; unequal lengths return at
 * once.
 */
#include "korvel/base/crypto/constant_time.hpp"

#include <openssl/crypto.h>

namespace korvel::base::crypto {

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvel::base::crypto
