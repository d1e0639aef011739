// Calls of the chat and project commands through the application's command table, answered as
// the page would be: the JSON text of the reply and whether it resolved.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "app/command_router.h"
#include "base/json.h"
#include "core/foundation/state_file.h"

namespace zorvik::chats::test {

struct Answer {
  bool resolved = false;
  std::string text;
  OrderedJson value;
};

class CapturedReply final : public app::CommandReply {
 public:
  void resolve(std::string value_json) override { set(true, std::move(value_json)); }
  void reject(std::string error_json) override { set(false, std::move(error_json)); }
  Answer answer;

 private:
  void set(bool resolved, std::string text) {
    answer.resolved = resolved;
    answer.value = OrderedJson::parse(text);
    answer.text = std::move(text);
  }
};

inline Answer call(const std::string& name, const Json& args) {
  const auto index = app::match_command_name(name);
  EXPECT_TRUE(index) << name;
  auto reply = std::make_shared<CapturedReply>();
  app::run_command(app::CommandCall{name, args, "overlay", nullptr, reply}, index.value_or(0));
  return reply->answer;
}

inline OrderedJson ok(const std::string& name, const Json& args) {
  Answer answer = call(name, args);
  EXPECT_TRUE(answer.resolved) << name << ": " << answer.text;
  return answer.value;
}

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
