// The GTK main thread: windows and web views are touched only there. Other threads post work
// to it, or wait for an answer from it.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace zorvik::desktop {

// Marks the calling thread as the main thread; called once before the event loop runs.
void mark_main_thread();
bool on_main_thread();
// Runs `fn` on the main thread's event loop (queued even when called from it).
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and returns its result; inline when already there.
template <typename F>
auto run_on_main(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace zorvik::desktop
