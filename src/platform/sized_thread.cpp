#include "platform/sized_thread.h"

#include <pthread.h>

#include <cstring>

#include "platform/system.h"

namespace zorvik::platform {

namespace {
struct Work {
  std::string name;
  std::function<void()> fn;
};

void* run_work(void* data) {
  auto* work = static_cast<Work*>(data);
  set_current_thread_name(work->name);
  work->fn();
  return nullptr;
}
}  // namespace

Result<void> run_on_sized_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> fn) {
  Work work{name, std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_work, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(tool_error_new("io", std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace zorvik::platform
