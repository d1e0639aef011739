#include "platform/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <list>

#include "base/diagnostic.h"
#include "platform/system.h"

namespace zorvik::platform {

namespace detail {
struct TaskState {
  std::string name;
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool detached = false;
};
}  // namespace detail

namespace {

using detail::TaskState;

thread_local bool t_shared_worker = false;

// Every task that has been started and not yet ended, by name.
struct TaskRegistry {
  std::mutex mutex;
  std::list<std::weak_ptr<TaskState>> tasks;
};

TaskRegistry& registry() {
  static auto* r = new TaskRegistry;  // outlives every thread that may still report to it
  return *r;
}

void run_task(const std::shared_ptr<TaskState>& state, const TaskFn& fn) {
  try {
    fn(state->stop.get_token());
  } catch (const std::exception& e) {
    diagnostic_line("runtime", "task " + state->name + " failed: " + e.what());
  } catch (...) {
    diagnostic_line("runtime", "task " + state->name + " failed");
  }
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  state->cv.notify_all();
  std::lock_guard lock(registry().mutex);
  registry().tasks.remove_if([&](const std::weak_ptr<TaskState>& w) {
    auto s = w.lock();
    return !s || s == state;
  });
}

std::shared_ptr<TaskState> register_task(std::string name) {
  auto state = std::make_shared<TaskState>();
  state->name = std::move(name);
  std::lock_guard lock(registry().mutex);
  registry().tasks.push_back(state);
  return state;
}

struct Job {
  std::shared_ptr<TaskState> state;
  TaskFn fn;
};

// A fixed number of worker threads, never torn down, so that the process can end while tasks
// still run. One starts with the pool; each further one starts when a task arrives and no worker
// is idle, up to the limit: a short command that runs one task pays for one thread, not one per
// processor, and a busy process still gets every worker.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t limit) : limit_(limit) {
    std::lock_guard lock(mutex_);
    start_worker_locked();
  }
  bool ready() const {
    std::lock_guard lock(mutex_);
    return started_ > 0;
  }
  void push(Job job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      if (queue_.size() > idle_ && started_ < limit_) start_worker_locked();
    }
    cv_.notify_one();
  }

 private:
  // A worker that cannot be started leaves its tasks to the ones that run.
  // A new worker counts as idle from its start: it takes the next task without waiting.
  void start_worker_locked() {
    try {
      std::thread([this, index = started_] { work(index); }).detach();
      ++started_;
      ++idle_;
    } catch (const std::system_error&) {
    }
  }
  void work(std::size_t index) {
    platform::set_current_thread_name("zorvik-worker-" + std::to_string(index));
    t_shared_worker = true;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        --idle_;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      run_task(job.state, job.fn);
      std::lock_guard lock(mutex_);
      ++idle_;
    }
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  const std::size_t limit_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
};

WorkerPool& worker_pool() {
  static auto* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

// Threads are started as work arrives when none is idle, and leave after a minute idle.
class BlockingPool {
 public:
  bool push(Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // An idle thread that was woken but has not yet taken its job still counts as idle: every
    // job queued needs one of its own, or a job pushed right after another waits for that one.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return true;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

 private:
  void work() {
    platform::set_current_thread_name("zorvik-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool got = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_task(job.state, job.fn);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
};

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool;
  return *pool;
}

}  // namespace

bool on_shared_worker() { return t_shared_worker; }

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->detached) state_->stop.request_stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() {
  if (state_ && !state_->detached) state_->stop.request_stop();
}

void TaskHandle::request_stop() {
  if (state_) state_->stop.request_stop();
}

void TaskHandle::detach() {
  if (state_) state_->detached = true;
}

bool TaskHandle::join(Deadline deadline) {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  auto finished = [&] { return state_->finished; };
  if (deadline) return state_->cv.wait_until(lock, *deadline, finished);
  state_->cv.wait(lock, finished);
  return true;
}

bool TaskHandle::done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool shared_runtime_ready() { return worker_pool().ready(); }

TaskHandle spawn(std::string name, TaskFn fn) {
  if (!worker_pool().ready()) return TaskHandle();
  auto state = register_task(std::move(name));
  worker_pool().push(Job{state, std::move(fn)});
  return TaskHandle(state);
}

TaskHandle spawn_blocking(std::string name, TaskFn fn) {
  auto state = register_task(std::move(name));
  if (!blocking_pool().push(Job{state, std::move(fn)})) {
    std::lock_guard lock(registry().mutex);
    registry().tasks.remove_if([&](const std::weak_ptr<TaskState>& w) { return w.lock() == state; });
    return TaskHandle();
  }
  return TaskHandle(state);
}

std::optional<std::jthread> start_named_thread(std::string name, TaskFn fn) {
  try {
    return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) {
      platform::set_current_thread_name(name);
      fn(stop);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::vector<std::string> running_task_names() {
  std::vector<std::string> names;
  std::lock_guard lock(registry().mutex);
  for (auto& w : registry().tasks) {
    if (auto s = w.lock()) names.push_back(s->name);
  }
  return names;
}

bool sleep_for(Clock::duration duration, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace zorvik::platform
