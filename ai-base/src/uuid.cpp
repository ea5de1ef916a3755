#include "korvel/base/uuid.hpp"

#include <array>
#include <cstddef>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/crypto/random.hpp"

namespace korvel::base {

std::string new_uuid_text() {
  std::array<std::byte, 16> bytes{};
  crypto::random_bytes(bytes);
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};  // variant 10
  const std::string hex = crypto::to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace korvel::base
