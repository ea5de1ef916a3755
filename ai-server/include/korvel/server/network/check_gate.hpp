// The gate that lets at most two network diagnostics and firewall-plan requests run at once
// in the process: a run takes a slot without waiting and holds it until it ends in any way
// (the slot's destructor gives it back, so a dropped request frees it too). The counter is
// atomic; any thread may take and give back slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include "korvel/base/error.hpp"

namespace korvel::server::network {

class CheckGate {
 public:
  class Slot {
   public:
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_) gate_->taken_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class CheckGate;
    explicit Slot(CheckGate& gate) : gate_(&gate) {}

    CheckGate* gate_;
  };

  explicit CheckGate(std::size_t slots = 2) : slots_(slots) {}
  CheckGate(const CheckGate&) = delete;
  CheckGate& operator=(const CheckGate&) = delete;

  // A slot, or "NETWORK_CHECK_BUSY" 429 at once when all are taken.
  base::Result<Slot> try_take();

 private:
  const std::size_t slots_;
  std::atomic<std::size_t> taken_{0};
};

// The process's gate, shared by the diagnostics and the firewall-plan route.
CheckGate& network_check_gate();

}  // namespace korvel::server::network
