// Calls of page commands through the application's command table, answered as the page would be:
// the JSON text of the reply, its value and whether it resolved.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/command_router.h"
#include "base/json.h"

namespace zorvik::test {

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

// The command's answer, called from the overlay (with `app` as the application and `services` as
// what the composition root made, when given).
inline Answer call_command(const std::string& name, const Json& args, const foundation::AppHandle& app = nullptr,
                           const foundation::ProgramServices* services = nullptr) {
  const auto index = app::match_command_name(name);
  EXPECT_TRUE(index) << name;
  auto reply = std::make_shared<CapturedReply>();
  app::run_command(app::CommandCall{name, args, "overlay", app, reply, services}, index.value_or(0));
  return reply->answer;
}

// The value of a command that must resolve.
inline OrderedJson command_ok(const std::string& name, const Json& args, const foundation::AppHandle& app = nullptr) {
  Answer answer = call_command(name, args, app);
  EXPECT_TRUE(answer.resolved) << name << ": " << answer.text;
  return answer.value;
}

}  // namespace zorvik::test
