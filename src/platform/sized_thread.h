// Running one piece of work on a thread with a stack of a chosen size, and waiting for it.
// Used by the desktop start, which builds its configuration on a large stack.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace zorvik::platform {

// Runs `fn` on a new named thread with `stack_bytes` of stack and joins it. Fails only when
// the thread cannot be created, with the system's error text.
Result<void> run_on_sized_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> fn);

}  // namespace zorvik::platform
