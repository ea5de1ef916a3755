// A move-only hold on an async primitive (a lock, a permit) that gives the hold back when
// destroyed or released.
//
// `Owner` hands out guards through the private constructor and names, as `Give`, its own
// member that takes one hold back. A guard may be moved into other work and released on any
// thread; the owner must outlive it. An empty guard (default, moved-from or released) holds
// nothing.
#pragma once

#include <utility>

namespace korvel::base {

template <class Owner, void (Owner::*Give)() noexcept>
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  ReleaseGuard(ReleaseGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  ReleaseGuard& operator=(ReleaseGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  ~ReleaseGuard() { release(); }

  explicit operator bool() const noexcept { return owner_ != nullptr; }
  // Gives the hold back before the end of the scope; a no-op on an empty guard.
  void release() noexcept {
    if (owner_) (std::exchange(owner_, nullptr)->*Give)();
  }

 private:
  friend Owner;
  explicit ReleaseGuard(Owner* owner) noexcept : owner_(owner) {}
  Owner* owner_ = nullptr;
};

}  // namespace korvel::base
