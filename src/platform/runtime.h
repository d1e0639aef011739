// The shared runtime: a fixed worker pool, a growing blocking pool, named threads, and the
// waits (sleep, Watch, Channel) that every module uses; every wait honours a stop token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorvik::platform {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using TaskFn = std::function<void(std::stop_token)>;

namespace detail {
struct TaskState;
}

// A running task. Dropping the handle requests stop, like a dropped future is cancelled;
// detach() lets the task run on by itself.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  void request_stop();
  void detach();
  // Waits until the task has ended; false when the deadline passed first.
  bool join(Deadline deadline = std::nullopt);
  bool done() const;
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Runs on the shared worker pool, created on first use. Returns an invalid handle only when
// no worker thread could be started.
TaskHandle spawn(std::string name, TaskFn fn);
// Runs on the blocking pool, which grows so that blocking work never starves the workers.
TaskHandle spawn_blocking(std::string name, TaskFn fn);
// An OS thread of its own, named (cut to 15 bytes). Empty when the thread cannot start.
std::optional<std::jthread> start_named_thread(std::string name, TaskFn fn);

// Whether the calling thread is one of the shared worker pool's.
bool on_shared_worker();

// Runs `fn` where it may block and waits for its value: inline on any thread but a shared
// worker, on the blocking pool from a shared worker, so that no worker holds a blocking lock
// across file or credential I/O. None only when the task ended without a value (it threw).
template <typename T>
std::optional<T> run_blocking_section(std::string name, std::function<T()> fn) {
  if (!on_shared_worker()) return fn();
  std::optional<T> out;
  TaskHandle task = spawn_blocking(std::move(name), [&](std::stop_token) { out.emplace(fn()); });
  if (!task.valid()) return fn();
  task.join();
  return out;
}

// How a bounded wait for blocking work ended.
enum class BlockingEnd { value, deadline, stopped, not_started, threw };

template <typename T>
struct BlockingOutcome {
  BlockingEnd end = BlockingEnd::not_started;
  std::optional<T> value;  // set when `end` is value
  std::string thrown;      // what the exception said when `end` is threw; empty when it said nothing
};

namespace detail {
template <typename T>
struct BlockingResult {
  std::mutex mutex;
  std::condition_variable_any ended;
  bool done = false;
  std::optional<T> value;
  std::string thrown;
};
}  // namespace detail

// Runs `fn` on the blocking pool and waits for its value until `deadline` passes or `stop` is
// requested, whichever comes first. A task still running then is asked to stop through its own
// token and abandoned: it ends by itself, and what it produces is dropped.
template <typename T>
BlockingOutcome<T> run_blocking_until(std::string name, std::function<T(std::stop_token)> fn, Deadline deadline,
                                      std::stop_token stop = {}) {
  auto shared = std::make_shared<detail::BlockingResult<T>>();
  TaskHandle task = spawn_blocking(std::move(name), [shared, fn = std::move(fn)](std::stop_token task_stop) {
    std::optional<T> value;
    std::string thrown;
    try {
      value.emplace(fn(task_stop));
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->value = std::move(value);
      shared->thrown = std::move(thrown);
      shared->done = true;
    }
    shared->ended.notify_all();
  });
  BlockingOutcome<T> out;
  if (!task.valid()) return out;
  std::unique_lock lock(shared->mutex);
  auto done = [&] { return shared->done; };
  const bool ended =
      deadline ? shared->ended.wait_until(lock, stop, *deadline, done) : shared->ended.wait(lock, stop, done);
  if (!ended) {
    lock.unlock();
    task.request_stop();
    task.detach();
    out.end = stop.stop_requested() ? BlockingEnd::stopped : BlockingEnd::deadline;
    return out;
  }
  if (shared->value) {
    out.end = BlockingEnd::value;
    out.value = std::move(shared->value);
  } else {
    out.end = BlockingEnd::threw;
    out.thrown = std::move(shared->thrown);
  }
  lock.unlock();
  task.detach();
  return out;
}

// Names of the tasks running now, for diagnostics.
std::vector<std::string> running_task_names();
// Whether the shared worker pool has its threads.
bool shared_runtime_ready();

// Sleeps for `duration`; false when stopped first.
bool sleep_for(Clock::duration duration, std::stop_token stop);

// A value with a version; every publish wakes every waiter.
template <typename T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}

  void publish(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }

  std::pair<std::uint64_t, T> current() const {
    std::lock_guard lock(mutex_);
    return {version_, value_};
  }

  // Waits until the version is past `since`; none when stopped or the deadline passed.
  std::optional<std::pair<std::uint64_t, T>> wait_changed(std::uint64_t since, std::stop_token stop,
                                                          Deadline deadline = std::nullopt) {
    std::unique_lock lock(mutex_);
    auto changed = [&] { return version_ > since; };
    const bool ok = deadline ? changed_.wait_until(lock, stop, *deadline, changed) : changed_.wait(lock, stop, changed);
    if (!ok) return std::nullopt;
    return std::pair<std::uint64_t, T>{version_, value_};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  T value_;
  std::uint64_t version_ = 0;
};

enum class RecvStatus { value, closed, timeout, stopped };

template <typename T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

// A queue between threads; capacity 0 means unbounded. Once closed, sends fail and
// receivers drain what is left, then see `closed`.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  // Blocks while a bounded channel is full; false when closed or stopped.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    const bool ok = cv_.wait(lock, stop, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
    if (!ok || closed_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  bool try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  Received<T> recv(std::stop_token stop = {}, Deadline deadline = std::nullopt) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return closed_ || !queue_.empty(); };
    const bool ok = deadline ? cv_.wait_until(lock, stop, *deadline, ready) : cv_.wait(lock, stop, ready);
    if (!ok) return {stop.stop_requested() ? RecvStatus::stopped : RecvStatus::timeout, std::nullopt};
    if (queue_.empty()) return {RecvStatus::closed, std::nullopt};
    T value = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return {RecvStatus::value, std::move(value)};
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace zorvik::platform
