// Calls of the chat and project commands through the application's command table, answered as
// the page would be: the JSON text of the reply and whether it resolved.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "core/foundation/state_file.h"
#include "support/command_calls.h"

namespace zorvik::chats::test {

using ::zorvik::test::Answer;

inline Answer call(const std::string& name, const Json& args) { return ::zorvik::test::call_command(name, args); }

inline OrderedJson ok(const std::string& name, const Json& args) { return ::zorvik::test::command_ok(name, args); }

inline OrderedJson refused(const std::string& name, const Json& args) {
  Answer answer = call(name, args);
  EXPECT_FALSE(answer.resolved) << name << " answered " << answer.text;
  return answer.value;
}

// Runs `work` in a child process that kills itself at `stop_at` of its `nth` state-file write.
// True when the child died there, false when it ran to its end first.
inline bool killed_at(foundation::test_seams::Step stop_at, int nth, const std::function<void()>& work) {
  using Step = foundation::test_seams::Step;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    int writes = 0;
    foundation::test_seams::set_step_observer([&](Step step) {
      if (step == Step::temporary_created) ++writes;
      if (writes == nth && step == stop_at) kill(getpid(), SIGKILL);
    });
    work();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace zorvik::chats::test
