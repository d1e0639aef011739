// Running a tool's blocking operation to completion from its executor: on the blocking pool when
// called from a shared worker, elsewhere on a named thread of its own that answers through a
// one-message channel. The Git, shell and launcher tools use it, each family with its own
// thread name and failure texts.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/runtime.h"

namespace zorvik::foundation {

// A family's thread name (cut to 15 bytes for the operating system) and the code and first
// words of its failures: the thread cannot start, the operation ended without an answer.
struct ToolThreadFamily {
  std::string_view thread_name;
  std::string_view code;
  std::string_view spawn_failed;  // followed by the reason
  std::string_view died;          // followed by "receiving on a closed channel"
};

inline constexpr std::string_view kClosedChannel = "receiving on a closed channel";

Error spawn_failed_error(const ToolThreadFamily& family);
Error thread_died_error(const ToolThreadFamily& family);

// Runs `operation` and gives its result. An operation that throws ends without an answer: its
// family's "died" failure, never a terminated process; the next call runs as usual.
template <typename T>
Result<T> run_tool_operation(const ToolThreadFamily& family, std::function<Result<T>()> operation) {
  // The border of the operation: what it throws is caught here and becomes a missing answer.
  auto guarded = [operation = std::move(operation)]() -> std::optional<Result<T>> {
    try {
      return operation();
    } catch (...) {
      return std::nullopt;
    }
  };
  if (platform::on_shared_worker()) {
    auto answer = platform::run_blocking_section<std::optional<Result<T>>>(std::string(family.thread_name), guarded);
    if (answer && *answer) return std::move(**answer);
    return fail(thread_died_error(family));
  }
  platform::Channel<Result<T>> channel(1);
  auto thread = platform::start_named_thread(std::string(family.thread_name), [&channel, &guarded](std::stop_token) {
    if (auto answer = guarded()) channel.send(std::move(*answer));
    channel.close();
  });
  if (!thread) return fail(spawn_failed_error(family));
  auto received = channel.recv();
  // The thread has sent its one message or closed the channel: it ends at once.
  thread->join();
  if (received.status == platform::RecvStatus::value) return std::move(*received.value);
  return fail(thread_died_error(family));
}

}  // namespace zorvik::foundation
