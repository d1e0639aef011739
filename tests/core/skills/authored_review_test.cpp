// The assistant's side of authored tools through the broker: the review view with its status
// and the queue of review requests, the listing, the save with its headers, read-back and
// approval state, and the description an approval records from a tool's header.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/skills/authored_save.h"
#include "core/skills/authored_tools_home.h"

namespace zorvik::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSavedAt = 1'767'225'600;  // 2026-01-01T00:00:00Z

class AuthoredReview : public AuthoredToolsHome {
 protected:
  void SetUp() override {
    AuthoredToolsHome::SetUp();
    test_seams::set_authored_tool_save_clock([] { return kSavedAt; });
  }
  void TearDown() override {
    test_seams::set_authored_tool_save_clock(nullptr);
    AuthoredToolsHome::TearDown();
  }
  Result<Json> save(const std::string& name, const std::string& extension, const std::string& content,
                    const std::string& description = "Says hello\nand more") {
    return output_of("tools.authored.save",
                     {{"name", name}, {"extension", extension}, {"content", content}, {"description", description}});
  }
};

TEST_F(AuthoredReview, TheReviewShowsTheExactSourceAndQueuesWhatIsNotApproved) {
  const std::string bytes = "#!/bin/sh\necho hello\n";
  struct Case {
    std::string label;
    std::optional<std::string> ledger_bytes;  // the bytes the ledger approves; none: no ledger
    bool disabled = false;
    std::string status;
    bool queued = true;
    bool sign = true;
  };
  const std::vector<Case> cases = {
      {"no ledger", std::nullopt, false, "never_approved"},
      {"matching entry", bytes, false, "approved", false},
      {"matching entry without the device's signature", bytes, false, "approval_signature_invalid", true, false},
      {"one byte changed", "#!/bin/sh\necho hellO\n", false, "content_changed_since_approval"},
      {"switch on with a matching entry", bytes, true, "execution_disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forget_reviews();
    fs::remove(ledger());
    put_tool("hello.sh", bytes);
    if (c.ledger_bytes) approve_bytes("hello.sh", *c.ledger_bytes, c.disabled, c.sign);
    auto view = output_of("tools.authored.review", {{"name", "hello.sh"}});
    ASSERT_TRUE(view) << error_text(view);
    EXPECT_EQ(*view, (Json{{"tool", "hello.sh"},
                           {"path", (tools() / "hello.sh").string()},
                           {"contentSha256", sha256_hex(bytes)},
                           {"bytes", bytes.size()},
                           {"source", bytes},
                           {"status", c.status}}));
    EXPECT_EQ(pending(), c.queued ? R"([{"name":"hello.sh","origin":"agent-authored"}])" : "[]");
  }

  // Asked twice, queued once; other requests keep their order by name.
  forget_reviews();
  fs::remove(ledger());
  put_tool("a.py", "print(1)\n");
  ASSERT_TRUE(output_of("tools.authored.review", {{"name", "hello.sh"}}));
  ASSERT_TRUE(output_of("tools.authored.review", {{"name", "a.py"}}));
  ASSERT_TRUE(output_of("tools.authored.review", {{"name", "hello.sh"}}));
  EXPECT_EQ(pending(), R"([{"name":"a.py","origin":"agent-authored"},{"name":"hello.sh","origin":"agent-authored"}])");

  // A source that is not UTF-8 is never shown converted, and not queued.
  forget_reviews();
  put_tool("latin.sh", "echo caf\xE9\n");
  EXPECT_EQ(error_text(output_of("tools.authored.review", {{"name", "latin.sh"}})),
            "local_tool_invalid_argument: tool source is not valid UTF-8 and cannot be displayed exactly for approval");
  EXPECT_EQ(pending(), "[]");

  // The assistant can never approve.
  EXPECT_NE(error_text(output_of("tools.authored.approve", {{"name", "hello.sh"}, {"origin", "local"}})), "ok");
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(AuthoredReview, SavedHeadersFollowTheExtension) {
  const std::string at = "2026-01-01T00:00:00Z";
  struct Case {
    std::string extension;
    std::string content;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"sh", "echo hi",
       "#!/usr/bin/env bash\n# zorvik self-healing tool: t\n# Says hello\n# generated_at: " + at +
           "\nset -euo pipefail\n\necho hi\n"},
      {"py", "print('hi')",
       "#!/usr/bin/env python3\n# zorvik self-healing tool: t\n# Says hello\n# generated_at: " + at +
           "\n\nprint('hi')\n"},
      {"js", "console.log(1)",
       "#!/usr/bin/env node\n// zorvik self-healing tool: t\n// Says hello\n// generated_at: " + at +
           "\n\nconsole.log(1)\n"},
      {"mjs", "console.log(1)",
       "#!/usr/bin/env node\n// zorvik self-healing tool: t\n// Says hello\n// generated_at: " + at +
           "\n\nconsole.log(1)\n"},
      {"ts", "let a = 1", "// zorvik self-healing tool: t\n// Says hello\n// generated_at: " + at + "\n\nlet a = 1\n"},
      {"rb", "puts 1", "puts 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    auto saved = save("t", c.extension, c.content);
    ASSERT_TRUE(saved) << error_text(saved);
    const fs::path file = tools() / ("t." + c.extension);
    EXPECT_EQ(test::read_text_file(file), c.stored);
    EXPECT_EQ(*saved, (Json{{"kind", "tool"},
                            {"name", "t." + c.extension},
                            {"path", file.string()},
                            {"bytes", c.stored.size()},
                            {"safetyWarning", nullptr},
                            {"source", c.stored},
                            {"contentSha256", sha256_hex(c.stored)},
                            {"approval", "pending_review"}}));
  }

  // Content with its own "#!" line is stored exactly as given.
  const std::string own = "#!/usr/bin/env python3\nprint('as given')";
  auto kept = save("own", "py", own);
  ASSERT_TRUE(kept) << error_text(kept);
  EXPECT_EQ(test::read_text_file(tools() / "own.py"), own);

  // A description whose first line is empty leaves the header's description line bare.
  auto bare = save("bare", "sh", "true", "\nthe real description");
  ASSERT_TRUE(bare) << error_text(bare);
  EXPECT_EQ(test::read_text_file(tools() / "bare.sh"),
            "#!/usr/bin/env bash\n# zorvik self-healing tool: bare\n# \n# generated_at: " + at +
                "\nset -euo pipefail\n\ntrue\n");

  // The listing shows every saved tool under the name review and run take.
  auto listed = output_of("tools.authored.list", Json::object());
  ASSERT_TRUE(listed) << error_text(listed);
  std::vector<std::string> names;
  for (const auto& entry : (*listed)["artifacts"]) {
    EXPECT_EQ(entry["kind"], "tool");
    names.push_back(entry["name"]);
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"bare.sh", "own.py", "t.js", "t.mjs", "t.py", "t.rb", "t.sh", "t.ts"}));
}

TEST_F(AuthoredReview, TheSaveChecksItsLimitsAndSaysWhetherTheseBytesAreApproved) {
  // Within the schema's character bound but over the byte cap: the broker's contract counts
  // bytes and refuses first; the save's own check names the byte length.
  std::string wide;
  for (int i = 0; i < 524'289; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(error_text(save("wide", "sh", wide)).substr(0, 24), "local_tool_invalid_args:");
  auto too_long = tool_save("wide", wide, "sh", "d");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "tool content is 1048578 bytes; cap is 1048576");
  auto blank = tool_save("blank", "true", "sh", " \n\t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "tool description is required so the next session knows what it does");
  auto odd = tool_save("odd", "true", "Sh", "d");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "tool extension Sh is not a short alphanumeric extension");
  EXPECT_EQ(error_text(save(".hidden", "sh", "true")),
            "local_tool_invalid_request: name must not start with a dot (no hidden artifacts)");
  EXPECT_FALSE(fs::exists(tools()) && !fs::is_empty(tools()));

  // Two dots pass the save's name rule but not the lookup's: the file is written all the same.
  EXPECT_EQ(error_text(save("a..b", "sh", "true")),
            "local_tool_invalid_argument: a..b.sh is not a plain tool file name");
  EXPECT_TRUE(fs::exists(tools() / "a..b.sh"));

  // The same name with another extension is another tool.
  auto sh = save("twin", "sh", "echo twin");
  auto py = save("twin", "py", "print('twin')");
  ASSERT_TRUE(sh && py);
  EXPECT_TRUE(fs::exists(tools() / "twin.sh") && fs::exists(tools() / "twin.py"));
  EXPECT_EQ((*sh)["approval"], "pending_review");

  // Once the owner approved exactly these bytes, saving them again answers "approved"; a
  // changed save is pending again and the old approval no longer matches.
  approve_bytes("twin.sh", (*sh)["source"]);
  auto again = save("twin", "sh", "echo twin");
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ((*again)["approval"], "approved");
  auto changed = save("twin", "sh", "echo twin!");
  ASSERT_TRUE(changed) << error_text(changed);
  EXPECT_EQ((*changed)["approval"], "pending_review");
  auto view = output_of("tools.authored.review", {{"name", "twin.sh"}});
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["status"], "content_changed_since_approval");
}

TEST_F(AuthoredReview, TheApprovalDescriptionComesFromTheHeader) {
  const std::string line300(300, 'd');
  struct Case {
    std::string text;
    std::string description;
  };
  const std::vector<Case> cases = {
      {tool_script_header("t", "sh", "Counts words\nsecond", kSavedAt) + "wc -w\n", "Counts words"},
      {tool_script_header("t", "ts", "Adds numbers", kSavedAt) + "let a = 1\n", "Adds numbers"},
      {"#!/bin/sh\r\n#   \r\n# " + line300 + "\r\n", std::string(200, 'd')},
      {"import sys\n\nprint(sys.argv)  # prints them\n", "(no description in the tool header)"},
      {"#!/bin/sh\n#\n# zorvik self-healing tool: t\n//\n\n# generated_at: x\nset -e\n#\n# too late\n",
       "(no description in the tool header)"},
      {"", "(no description in the tool header)"},
      {"# caf\xE9 au lait\n", "caf\xEF\xBF\xBD au lait"},
      {"# " + std::string(199, 'a') + "\xC3\xA9\xC3\xA9\n", std::string(199, 'a') + "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(authored_tool_description(c.text), c.description) << c.text;
}

}  // namespace
}  // namespace zorvik::skills
