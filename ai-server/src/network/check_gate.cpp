#include "korvel/server/network/check_gate.hpp"

namespace korvel::server::network {

base::Result<CheckGate::Slot> CheckGate::try_take() {
  std::size_t taken = taken_.load(std::memory_order_acquire);
  do {
    if (taken >= slots_) return base::fail("NETWORK_CHECK_BUSY", 429);
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
  return Slot(*this);
}

CheckGate& network_check_gate() {
  static CheckGate gate(2);
  return gate;
}

}  // namespace korvel::server::network
