// `Slot<T>`: one value or none, shared by the whole process behind its own lock. The
// foundation's remembered facts (the last page scan, the validated account credential) use it.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace zorvik {

// The value is only replaced whole and read through copies. The lock is held for the swap or
// the copy alone, so a replaced value goes away (and wipes itself) after the lock is released.
template <typename T>
class Slot {
 public:
  void put(T value) { swap_in(std::optional<T>(std::move(value))); }
  void clear() { swap_in(std::nullopt); }
  // The value, leaving the slot empty; none when it was empty.
  std::optional<T> take() {
    std::optional<T> taken;
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, taken);
    }
    return taken;
  }

  // A copy of the value; none when the slot is empty.
  std::optional<T> get() const requires std::copy_constructible<T> {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // What `copy` makes of the value under the lock, for values that copy only explicitly.
  template <typename Copy>
  std::optional<T> get(Copy copy) const {
    std::lock_guard lock(mutex_);
    if (!value_) return std::nullopt;
    return copy(*value_);
  }

 private:
  void swap_in(std::optional<T> next) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, next);
    }
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace zorvik
