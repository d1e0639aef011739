// What the voice tests share: calls through the application's command table as the page makes
// them, a shell that records the events the sessions emit (from their own threads), and a home
// folder whose audit log the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_router.h"
#include "base/json.h"
#include "core/foundation/app_shell.h"
#include "support/command_calls.h"
#include "support/input_halt_reset.h"
#include "support/test_support.h"

namespace zorvik::voice::test {

using ::zorvik::test::Answer;

// Events as the pages get them, kept from any thread.
class RecordingShell final : public foundation::AppShell {
 public:
  std::shared_ptr<foundation::AppWindow> find_window(std::string_view) override { return nullptr; }
  Result<void> emit(std::string_view name, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::move(payload_json)});
    }
    changed_.notify_all();
    return {};
  }
  void listen(std::string, foundation::EventListener) override {}

  // The payloads of "zorvik:voice-event" so far, parsed.
  std::vector<OrderedJson> voice_events() const {
    std::lock_guard lock(mutex_);
    std::vector<OrderedJson> out;
    for (const auto& [name, payload] : events_)
      if (name == "zorvik:voice-event") out.push_back(OrderedJson::parse(payload));
    return out;
  }
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(event.second);
    return out;
  }
  bool wait_events(std::size_t count, std::chrono::milliseconds within) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline Answer call(const std::string& name, const Json& args, const foundation::AppHandle& app = nullptr) {
  return ::zorvik::test::call_command(name, args, app);
}

inline OrderedJson ok(const std::string& name, const Json& args, const foundation::AppHandle& app = nullptr) {
  return ::zorvik::test::command_ok(name, args, app);
}

// "kind: message" of a refusal with a command error object, else its text.
inline std::string refusal(const std::string& name, const Json& args, const foundation::AppHandle& app = nullptr) {
  Answer answer = call(name, args, app);
  EXPECT_FALSE(answer.resolved) << name << " answered " << answer.text;
  if (answer.value.is_object() && answer.value.contains("kind"))
    return answer.value["kind"].get<std::string>() + ": " + answer.value["message"].get<std::string>();
  return answer.value.is_string() ? answer.value.get<std::string>() : answer.text;
}

// The page's STOP ALL button and its release. The stop is put back as the test ends, passed or
// not, so that the next test of the process starts without it.
class StopAllButton {
 public:
  StopAllButton() = default;
  StopAllButton(const StopAllButton&) = delete;
  StopAllButton& operator=(const StopAllButton&) = delete;
  ~StopAllButton() { ::zorvik::test::clear_input_halt(); }
  void press() const { EXPECT_EQ(ok("input_halt_engage", Json::object())["halted"], true); }
  void release() const { EXPECT_EQ(ok("input_halt_release", Json::object())["halted"], false); }
};

// Whether a thread of this process has that name (as the kernel keeps it: 15 bytes).
inline bool has_thread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

// A home folder of the test's own: the audit log lands there.
class VoiceHome {
 public:
  VoiceHome() : home_env_("HOME", home_.path().string()), profile_env_("USERPROFILE", std::nullopt) {}
  std::filesystem::path audit_log() const { return home_.path() / ".zorvik-studio" / "audit.log.jsonl"; }
  std::vector<Json> audit_events() const {
    std::vector<Json> out;
    if (!std::filesystem::exists(audit_log())) return out;
    const std::string text = zorvik::test::read_text_file(audit_log());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      out.push_back(Json::parse(text.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::string audit_text() const {
    return std::filesystem::exists(audit_log()) ? zorvik::test::read_text_file(audit_log()) : "";
  }

 private:
  zorvik::test::TempDir home_;
  zorvik::test::ScopedEnv home_env_;
  zorvik::test::ScopedEnv profile_env_;
  zorvik::test::NoSavedTenant no_tenant_;
};

}  // namespace zorvik::voice::test
