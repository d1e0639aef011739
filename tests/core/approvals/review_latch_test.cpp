// The approval input latch shared by a material proposal's prompt and the owner's review of an
// authored tool: each closes only its own entry, so the keyboard and pointer tools stay held back
// while the material prompt still shows, however the review ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/approvals/approvals_fixture.h"
#include "core/approvals/proposals.h"
#include "core/foundation/input_halt.h"
#include "core/skills/owner_review.h"
#include "support/program_tools.h"
#include "support/test_support.h"

namespace zorvik::approvals {
namespace {

namespace fs = std::filesystem;

// What the keyboard and pointer tools' gate answers now.
std::string input_gate() {
  auto permitted = foundation::ensure_input_permitted();
  return permitted ? "permitted" : permitted.error().code;
}

class ReviewLatch : public ApprovalsHome {
 protected:
  void TearDown() override {
    skills::clear_active_tool_review();
    ApprovalsHome::TearDown();
  }
  void save_tool(const std::string& name, const std::string& text) const {
    fs::create_directories(data() / "tools");
    test::write_private_file(data() / "tools" / name, text);
  }
};

TEST_F(ReviewLatch, AReviewEndingNeverReleasesInputUnderAnOpenMaterialPrompt) {
  const std::string id = hold_delete("notes.txt", "turn-latch");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(material_approval_begin(zorvik::test::program_broker(), id, env));
  ASSERT_EQ(input_gate(), "approval_pending");
  save_tool("hello.sh", "#!/bin/sh\n# says hello\necho hello\n");

  // A review the owner closes.
  ASSERT_TRUE(skills::authored_tool_begin_review("hello.sh", std::nullopt));
  skills::authored_tool_end_review();
  EXPECT_EQ(input_gate(), "approval_pending");

  // A review the owner approves.
  auto payload = skills::authored_tool_begin_review("hello.sh", std::nullopt);
  ASSERT_TRUE(payload) << payload.error().message;
  auto approved =
      skills::authored_tool_approve("hello.sh", std::nullopt, (*payload)["challenge"].get<std::string>(), std::nullopt);
  ASSERT_TRUE(approved) << approved.error().code << ": " << approved.error().message;
  EXPECT_EQ(input_gate(), "approval_pending");

  // The material prompt ends: input is permitted again.
  ASSERT_TRUE(material_approval_deny(zorvik::test::program_broker(), id));
  EXPECT_EQ(input_gate(), "permitted");

  // A material prompt ending does not release an open review either.
  const std::string other = hold_delete("more.txt", "turn-latch-2");
  ASSERT_TRUE(skills::authored_tool_begin_review("hello.sh", std::nullopt));
  ASSERT_TRUE(material_approval_begin(zorvik::test::program_broker(), other, env));
  ASSERT_TRUE(material_approval_deny(zorvik::test::program_broker(), other));
  EXPECT_EQ(input_gate(), "approval_pending");
  skills::authored_tool_end_review();
  EXPECT_EQ(input_gate(), "permitted");
}

}  // namespace
}  // namespace zorvik::approvals
