// A broker home for the authored-tool tests: tool files and ledger entries put in place, the
// review requests, the active review and the approval prompts emptied before and after, and
// planned calls read as their output or as "code: message".
#pragma once

#include <filesystem>
#include <string>

#include "core/broker/toolcall_fixture.h"
#include "core/foundation/input_halt.h"
#include "core/skills/authored_review.h"
#include "core/skills/authored_tools.h"
#include "core/skills/owner_review.h"
#include "support/test_support.h"

namespace zorvik::skills {

class AuthoredToolsHome : public broker::ToolCallHome {
 protected:
  void SetUp() override {
    ToolCallHome::SetUp();
    forget_reviews();
  }
  void TearDown() override {
    forget_reviews();
    ToolCallHome::TearDown();
  }
  static void forget_reviews() {
    lock_authored_tool_reviews().reviews.clear();
    clear_active_tool_review();
    foundation::test_seams::close_all_approval_prompts();
  }

  std::filesystem::path tools() const { return data() / "tools"; }
  std::filesystem::path ledger() const { return data() / "state" / "tool-approvals.json"; }
  void put_tool(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(tools());
    test::write_private_file(tools() / name, bytes);
  }
  // The owner's approval of exactly `bytes` for `name`, signed with the device key unless told
  // not to, written by the ledger's own writer.
  void approve_bytes(const std::string& name, const std::string& bytes, bool disabled = false, bool sign = true) const {
    auto updated = update_tool_approvals(data(), [&](ApprovalLedger& held) -> Result<void> {
      ToolApproval approval{sha256_hex(bytes), 1'700'000'000, "test tool", "local"};
      if (sign) sign_tool_approval(name, approval, identity);
      held.approvals[name] = std::move(approval);
      held.executionDisabled = disabled;
      return {};
    });
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
  }
  static std::string pending() { return authored_tool_pending_reviews().dump(); }

  // The output of a planned call, or its error as "code: message".
  Result<Json> output_of(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    if (!outcome) return fail(outcome.error());
    const auto* done = std::get_if<broker::CallResult>(&*outcome);
    if (done == nullptr) return fail(Error{"not_completed", "the call was held for approval"});
    return done->output;
  }
  static std::string error_text(const Result<Json>& result) {
    return result ? "ok" : result.error().code + ": " + result.error().message;
  }
};

}  // namespace zorvik::skills
