// The newest distinct values put in, at most a fixed number, the oldest forgotten first: what a
// channel's poller remembers of the messages it handled (or the system posted), so that none is
// taken twice in one process while memory stays bounded. Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <deque>
#include <set>

namespace zorvik {

template <class T>
class RecentSet {
 public:
  explicit RecentSet(std::size_t capacity) : capacity_(capacity) {}

  bool contains(const T& value) const { return values_.contains(value); }

  // False when the value was already there (it keeps its place).
  bool insert(const T& value) {
    if (!values_.insert(value).second) return false;
    order_.push_back(value);
    while (order_.size() > capacity_) {
      values_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::deque<T> order_;
  std::set<T> values_;
};

}  // namespace zorvik
