// The standing auto-approvals in a private home: names trimmed and checked, the owner-only file
// and its audit line, the files that are refused (open to others, a tool generic approval cannot
// run, unreadable) and left untouched, and concurrent changes that both land.
#include "core/approvals/auto_approvals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "core/authority/mandate_home.h"
#include "support/test_support.h"

namespace zorvik::approvals {
namespace {

namespace fs = std::filesystem;

class AutoApprovalsTest : public authority::MandateHome {
 protected:
  fs::path file() const { return state() / std::string(kAutoApprovalFileName); }
  // A fixed time makes the stored file predictable enough to compare byte for byte.
  static std::uint64_t at_1000() { return 1000; }
  Result<OrderedJson> set(std::string_view name, bool enabled) {
    return material_auto_approval_set(name, enabled, at_1000);
  }
};

TEST_F(AutoApprovalsTest, NamesAreTrimmedCheckedAndStoredOwnerOnly) {
  // 64 + 1 + 64 = 129 characters. It has a dot, yet gets the refusal about the name's form and not
  // the one about material tools, so the length is what fails.
  const std::string dotted_129 = std::string(64, 'a') + "." + std::string(64, 'b');
  struct Case {
    std::string name;
    std::string answer;  // the stored name, or the refusal's code and message
  };
  // The cases run in order against one file, so the two accepted names gather there and the six
  // refused ones must leave it as it is. The second name is wrapped in multi-byte characters,
  // which shows that trimming goes beyond ASCII blanks.
  const std::vector<Case> cases = {
      {"  files.deletePermanent\t", "files.deletePermanent"},
      {"\xE2\x80\x83vault.get\xE2\x80\x83", "vault.get"},
      {"shell", "invalid_argument: toolName must be a tool name such as files.deletePermanent"},
      {dotted_129, "invalid_argument: toolName must be a tool name such as files.deletePermanent"},
      {"  ", "invalid_argument: toolName must be a tool name such as files.deletePermanent"},
      // Names that generic approval never runs would only widen what a planted file could say.
      {"runtime.restart", "invalid_argument: toolName must name a material tool that generic approval can run"},
      {"os.elevate", "invalid_argument: toolName must name a material tool that generic approval can run"},
      {"Files.deletePermanent", "invalid_argument: toolName must name a material tool that generic approval can run"},
  };
  EXPECT_EQ(material_auto_approval_list(), OrderedJson::array()) << "a missing file lists nothing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = set(c.name, true);
    if (saved) {
      // The quotes around the name make this match a whole JSON string, so an untrimmed name would
      // not pass.
      EXPECT_NE(saved->dump().find("\"" + c.answer + "\""), std::string::npos) << saved->dump();
    } else {
      EXPECT_EQ(saved.error().code + ": " + saved.error().message, c.answer);
    }
  }
  EXPECT_EQ(test::mode_of(file()) & 0777, 0600u);
  // The whole text is compared: key order, two-space indent, no newline at the end, and 1000 from
  // the fixed clock in both entries.
  EXPECT_EQ(test::read_text_file(file()),
            "{\n  \"version\": 1,\n  \"approvals\": [\n    {\n      \"toolName\": \"files.deletePermanent\",\n"
            "      \"actionLabel\": \"Permanently delete files\",\n      \"enabledAtMs\": 1000\n    },\n    {\n"
            "      \"toolName\": \"vault.get\",\n      \"actionLabel\": \"Read a stored credential\",\n"
            "      \"enabledAtMs\": 1000\n    }\n  ]\n}");
  EXPECT_TRUE(lookup_auto_approval("files.deletePermanent"));
  // The lookup is case-sensitive, so a name that differs in one letter is not covered by the
  // stored approval.
  EXPECT_FALSE(lookup_auto_approval("files.deletepermanent"));
  EXPECT_FALSE(lookup_auto_approval("git.rewrite"));
  EXPECT_EQ(audit_kinds().back(), "agent.step_up.auto_approval_enabled");

  auto revoked = set("vault.get", false);
  ASSERT_TRUE(revoked);
  // The answer to a change is the list after it: two entries less the revoked one leaves one.
  EXPECT_EQ(revoked->size(), 1u);
  EXPECT_FALSE(lookup_auto_approval("vault.get"));
  EXPECT_EQ(audit_lines().back()["summary"], "Owner revoked standing auto-approval for vault.get");
  EXPECT_EQ(audit_lines().back()["details"]["enabled"], false);
  for (const auto& entry : fs::directory_iterator(state()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "no temporary file is left";
}

// In each case the lookup just says no, while listing and setting report why. A set must not
// replace a file it refuses to read, because that would hide the problem and lose the contents.
TEST_F(AutoApprovalsTest, AFileOthersCanWriteOrThatNamesOtherToolsAuthorisesNothingAndIsLeftAlone) {
  // Used unchanged in the two permission cases, so only the mode can be the cause of their
  // refusal.
  const std::string valid =
      R"({"version":1,"approvals":[{"toolName":"files.deletePermanent","actionLabel":"x","enabledAtMs":5}]})";
  struct Case {
    std::string name;
    std::string content;
    unsigned mode;
    std::string why;  // in the refusal's message
  };
  const std::vector<Case> cases = {
      {"group_readable", valid, 0640, "not an owner-only file"},
      {"world_writable", valid, 0666, "not an owner-only file"},
      {"restart", R"({"approvals":[{"toolName":"runtime.restart","actionLabel":"x","enabledAtMs":5}]})", 0600,
       "`runtime.restart` is not a material tool that generic approval can run"},
      {"corrupt", "{\"version\":", 0600, "is unreadable ("},
      {"repeated_key", R"({"version":1,"version":1})", 0600, "is unreadable ("},
      {"missing_label", R"({"approvals":[{"toolName":"vault.get","enabledAtMs":5}]})", 0600, "actionLabel"},
  };
  fs::create_directories(state());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing to an existing file would keep the mode of the case before, so each case starts with
    // no file.
    fs::remove(file());
    std::ofstream(file()) << c.content;
    // Set explicitly after creation, because the mode of a new file depends on the process umask.
    fs::permissions(file(), static_cast<fs::perms>(c.mode));
    EXPECT_FALSE(lookup_auto_approval("files.deletePermanent"));
    EXPECT_FALSE(lookup_auto_approval("runtime.restart"));
    auto listed = material_auto_approval_list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, "io_error");
    EXPECT_NE(listed.error().message.find(c.why), std::string::npos) << listed.error().message;
    EXPECT_NE(listed.error().message.find("no action will be auto-approved until it is repaired or removed"),
              std::string::npos);
    auto saved = set("vault.get", true);
    ASSERT_FALSE(saved);
    // The whole error is compared, so a refused set gives the same code and message as the refused
    // list.
    EXPECT_EQ(saved.error(), listed.error());
    EXPECT_EQ(test::read_text_file(file()), c.content);
    EXPECT_EQ(test::mode_of(file()) & 0777, c.mode);
  }
  // A link in the file's place is refused, not followed.
  fs::remove(file());
  std::ofstream(home.path() / "elsewhere.json") << valid;
  // The link's target is valid and owner-only, so it would be accepted in its own right; only the
  // link can cause the refusal.
  fs::permissions(home.path() / "elsewhere.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(home.path() / "elsewhere.json", file());
  EXPECT_FALSE(lookup_auto_approval("files.deletePermanent"));
}

// Each set reads the list, changes it and writes it back. If two of them overlapped, the later
// write would drop the other's entry and the list would hold 1 instead of 2. Twenty rounds give
// that overlap many chances to appear.
TEST_F(AutoApprovalsTest, ConcurrentSetsBothLand) {
  for (int round = 0; round < 20; ++round) {
    std::thread first([&] { EXPECT_TRUE(material_auto_approval_set("files.deletePermanent", true, now_unix_ms)); });
    std::thread second([&] { EXPECT_TRUE(material_auto_approval_set("git.rewrite", true, now_unix_ms)); });
    first.join();
    second.join();
    auto listed = material_auto_approval_list();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u) << "round " << round << ": " << listed->dump();
    // Both names are removed again before the next round. An entry left in place would hide a lost
    // update, since the list would still count 2.
    ASSERT_TRUE(set("files.deletePermanent", false));
    ASSERT_TRUE(set("git.rewrite", false));
  }
}

}  // namespace
}  // namespace zorvik::approvals
