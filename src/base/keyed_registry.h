// `KeyedRegistry<T>`: values under text keys, shared by the whole process behind one lock, beside
// `Slot<T>` for a single value. The active turns use it.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zorvik {

// The lock is held for the lookup and the change alone. A value that leaves the registry
// (replaced, refused or removed) is handed back or dropped after the lock is released, so that
// what its destructor does (closing a channel, wiping a secret) never runs under the lock.
template <typename T>
class KeyedRegistry {
 public:
  // Adds the value when the key is free and answers true; else the registry is unchanged and
  // the value is dropped.
  bool insert(std::string key, T value) {
    {
      std::lock_guard lock(mutex_);
      if (!values_.contains(key)) {
        values_.emplace(std::move(key), std::move(value));
        return true;
      }
    }
    return false;
  }

  // Puts the value under the key; a value already there is dropped.
  void put(std::string key, T value) {
    std::optional<T> replaced;
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) {
      replaced.emplace(std::exchange(it->second, std::move(value)));
    } else {
      values_.emplace(std::move(key), std::move(value));
    }
    // `replaced` is declared before the guard, so it goes after the lock is released.
  }

  // A copy of the value under the key, or none.
  std::optional<T> get(std::string_view key) const requires std::copy_constructible<T> {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  // What `read` makes of the value under the key, under the lock; none when there is no value.
  template <typename Read>
  auto read(std::string_view key, Read read) const -> std::optional<decltype(read(std::declval<const T&>()))> {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return read(it->second);
  }

  // Changes the value under the key in place with `change(T&)`, under the lock. Answers what
  // `change` returns (none when there is no value), or, when it returns nothing, whether there was
  // a value. `change` must not block or take another lock.
  template <typename Change>
  auto update(std::string_view key, Change change) {
    using Answer = decltype(change(std::declval<T&>()));
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if constexpr (std::is_void_v<Answer>) {
      if (it == values_.end()) return false;
      change(it->second);
      return true;
    } else {
      if (it == values_.end()) return std::optional<Answer>();
      return std::optional<Answer>(change(it->second));
    }
  }

  // Removes the value under the key and hands it over; none when there was none.
  std::optional<T> take(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    std::optional<T> taken(std::move(it->second));
    values_.erase(it);
    return taken;
  }

  // Calls `visit(key, value)` for every entry in key order, under the lock; `visit` must not
  // block or take another lock.
  template <typename Visit>
  void for_each(Visit visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : values_) visit(key, value);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, T, std::less<>> values_;
};

}  // namespace zorvik
