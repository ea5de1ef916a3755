// A value together with the plain mutex that guards it (`Guarded<T>`): the value is reached
// only through `lock()`, whose `Locked` holds the mutex for as long as it lives. Hold it only
// for short in-memory work: never across a suspension point, a disk sync or a network wait,
// and never take it twice on one thread. The object itself may be used from any thread.
#pragma once

#include <mutex>
#include <utility>

namespace korvel::base {

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    explicit Locked(Guarded& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace korvel::base
