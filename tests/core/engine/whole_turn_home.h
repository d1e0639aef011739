// Whole turns through the engine's entry: a temporary home with a device identity, the signed-in
// account's credential, an owner who said yes to full control, and a scripted loopback model
// proxy (real TLS) that also answers the native authority check. Readers of the turn's evidence
// files and of the audit log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/authority/mandate_home.h"
#include "core/authority/native_authority.h"
#include "core/engine/evidence_files.h"
#include "core/engine/evidence_records.h"
#include "core/engine/turn_entry.h"
#include "core/foundation/local_tool_credentials.h"
#include "platform/runtime.h"
#include "support/desktop_turn.h"
#include "support/scripted_model_proxy.h"
#include "support/test_support.h"

namespace zorvik::engine::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

inline const std::string kPlanWithoutTools = R"({"disposition":"respond_without_tools","toolCalls":[]})";
inline const std::string kPlanTimeNow =
    R"({"disposition":"requires_tools","toolCalls":[{"tool":"time.now","args":{},"why":"Read the clock."}]})";
inline const std::string kRespond = R"({"decision":"respond"})";

inline std::string answer(const std::string& text) { return Json{{"text", text}, {"evidence", Json::array()}}.dump(); }

class WholeTurnHome : public authority::MandateHome {
 protected:
  zorvik::test::ScriptedModelProxy proxy;
  zorvik::test::ScopedEnv no_semantic{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1"};
  zorvik::test::ScopedEnv routing{"ZORVIK_QUORIN_ROUTING", std::nullopt};

  void SetUp() override {
    MandateHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, "bearer-token-0123456789abcdef"));
    // The owner said yes to full control: admission mints the standing grant.
    write_profile_json(R"({"user":{"name":"Ana","pronouns":""},"agent":{"name":"Quillmere","style":""},)"
                       R"("savedAt":null,"fullControlGranted":true,"fullControlGrantedAt":null,"version":1})");
  }
  void TearDown() override {
    // A settled job's diagnostics go up on a task of their own, which reads the environment to
    // start curl: the fixture puts the environment back only once none is left.
    EXPECT_TRUE(zorvik::test::wait_until(
        [] {
          const auto names = platform::running_task_names();
          return std::find(names.begin(), names.end(), "job-diagnostics") == names.end();
        },
        60));
    authority::test_seams::set_native_authority_clock(nullptr);
    MandateHome::TearDown();
  }

  static AgentSessionTurn desktop_turn(const std::string& text, const std::string& turn_id) {
    return zorvik::test::unsealed_desktop_turn(text, "session-1", turn_id);
  }

  std::filesystem::path evidence_root() const { return data() / std::string(kEvidenceFolderName); }
  std::filesystem::path accepted_path(const std::string& turn_id) const {
    return evidence_root() / (turn_id + std::string(kAcceptedFileSuffix));
  }
  std::filesystem::path terminal_path(const std::string& turn_id) const {
    return evidence_root() / (turn_id + std::string(kTerminalFileSuffix));
  }

  TerminalRecord terminal(const std::string& turn_id) const {
    const std::filesystem::path path = terminal_path(turn_id);
    auto record = parse_terminal_record(zorvik::test::read_text_file(path));
    EXPECT_TRUE(record.has_value()) << path;
    return record.value_or(TerminalRecord{});
  }

  std::vector<Json> audit_of(std::string_view kind) const {
    std::vector<Json> out;
    for (const auto& line : audit_lines())
      if (line["kind"] == kind) out.push_back(line);
    return out;
  }
};

}  // namespace zorvik::engine::test
