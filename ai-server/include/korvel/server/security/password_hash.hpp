// Argon2id password hashes in the PHC string form, the form `password_hash` of `Security`
// is stored in: "$argon2id$v=19$m=19456,t=2,p=1$<22-character salt>$<43-character hash>".
// One call costs about 19 MiB of memory and two passes over it: callers run it on the
// blocking pool and bound how many run at once. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "korvel/base/error.hpp"

namespace korvel::server::security {

inline constexpr unsigned kArgon2TimeCost = 2;
inline constexpr unsigned kArgon2MemoryKiB = 19456;
inline constexpr unsigned kArgon2Parallelism = 1;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2HashBytes = 32;

// Hashes `password` under a fresh random salt. Fails with "STORAGE_UNAVAILABLE" 500 when the
// hashing itself fails; the error never carries the password.
base::Result<std::string> hash_password(std::string_view password);

// True when `phc` parses as an Argon2 PHC string and `password` matches it. Variant,
// version, costs and salt are taken from the string; anything unparsable is false.
bool verify_password_hash(std::string_view phc, std::string_view password);

}  // namespace korvel::server::security
