// The self-check as the assistant's tool: a planned call through the broker's entry, with this
// program's executors, completes with the whole report and its ledger records; a changed
// executable refuses before anything is checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/version.h"
#include "core/broker/catalog.h"
#include "core/broker/toolcall_fixture.h"
#include "core/setup/tools.h"
#include "support/program_tools.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

// Adds to the tool call home the settings that make the desktop rows predictable: no display of
// either kind, so these rows come out degraded on a developer's desktop as well as on a build
// machine.
class SelfCheckTool : public ToolCallHome {
 protected:
  test::ScopedEnv display{"DISPLAY", std::nullopt};
  test::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  test::ScopedEnv semantic{"ZORVIK_DISABLE_SEMANTIC_CONTEXT", "1"};
};

TEST_F(SelfCheckTool, APlannedCallCompletesWithTheWholeReport) {
  const auto outcome = run_planned_call(test::program_broker(), call_context(), context.expected_sequence,
                                        "runtime.selfcheck", Json::object());
  ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  // The outcome can hold something other than a finished call. get_if gives a null pointer in that
  // case, so the test stops at the next assertion with its message instead of throwing.
  const auto* result = std::get_if<CallResult>(&*outcome);
  ASSERT_NE(result, nullptr) << "a read-only check is never held for the owner";
  EXPECT_EQ(result->note, "Ran the operator self-check");
  // Compared with the catalog entry instead of a literal, so the record and the catalog cannot
  // drift apart.
  EXPECT_EQ(result->audit_kind, find_local_tool("runtime.selfcheck")->audit_event);

  const Json& report = result->output;
  EXPECT_EQ(report["appVersion"], std::string(kAppVersion));
  std::vector<std::string> ids;
  for (const auto& row : report["checks"]) ids.push_back(row["id"].get<std::string>());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"state_dir", "device_identity", "credentials", "tool_registry",
                                      "command_execution", "policy_context", "evidence_store", "permissions",
                                      "input_injection", "input_backend", "telegram", "slack", "personal_memory"}));
  EXPECT_EQ(report["ok"].get<int>() + report["warn"].get<int>() + report["fail"].get<int>(), 13);
  // This home has its device key; without a display the desktop rows are degraded.
  EXPECT_EQ(report["checks"][1]["status"], "ok");
  // Index 7 is the permissions row, by the order checked above.
  EXPECT_EQ(report["checks"][7]["status"], "warn");
  EXPECT_NE(report["status"], "ok");
  EXPECT_TRUE(report["summary"].get<std::string>().find("Desktop permissions") != std::string::npos)
      << report["summary"];

  // The whole output is compared, so a second execution record would fail this as much as a
  // missing one.
  EXPECT_EQ(ledger_sql("SELECT tool_name, terminal_outcome FROM executions;"), "runtime.selfcheck|completed\n");
}

TEST(SelfCheckToolPin, AChangedExecutableRefusesBeforeAnyCheck) {
  test::TempDir dir;
  // The home folder is named but deliberately not created, which makes its existence at the end a
  // sign that a check has run.
  test::ScopedEnv home{"HOME", (dir.path() / "home").string()};
  const auto exe = dir.path() / "program";
  std::ofstream(exe) << "build one";
  // The callback captures the path by value and works out the identity afresh at each call, so a
  // later change of the file becomes visible to the pin.
  auto pin = toolkit::establish_read_only_host_pin([exe] { return toolkit::compute_file_identity(exe); });
  ASSERT_TRUE(pin);
  // Same path, other content and one byte longer: the executable has changed after the pin was
  // made.
  std::ofstream(exe) << "build two!";
  EXPECT_EQ(setup::execute_runtime_selfcheck(*pin).error(),
            (Error{"host_integrity_failed", "read-only host executable identity changed"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home")) << "the check made the data folder";
}

}  // namespace
}  // namespace zorvik::broker
