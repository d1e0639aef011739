// Turn prompt assembly: bounds in bytes and characters, the refused blocks, the attachments
// block and its faults, the wrappers, and the escaped rendering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/turn_prompt.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

// Feeds raw text to assemble_turn_prompt, which either splits it into preference, history,
// attachments and message or refuses it as a whole with a code, a message and the failed status.
// The wrapper helper builds both valid and faulty conversation text, and expect_refused checks the
// refusals. The attachment tests share a fixture because the accepted folder depends on HOME. The
// last test goes the other way and turns a filled TurnPrompt into tagged, escaped text.
const std::string kPath = "/home/o/.zorvik-studio/attachments/a1/report.pdf";
const std::string kAttachMsg = "The Quillmere attachments block was malformed or unbounded.";
const std::string kWrapperMsg = "The desktop conversation-history wrapper was malformed or unbounded.";

std::string wrapper(const std::string& body, const std::string& message) {
  return "Recent conversation context (most recent last):\n===\n" + body + "\n===\n\nUSER's new message:\n" + message;
}

// The attachments block names files of the owner's data folder: the home is the one kPath lies in.
class TurnPromptAttachments : public ::testing::Test {
 protected:
  test::ScopedEnv home{"HOME", "/home/o"};
};

// The ASSERT guards error(), which may not be read while the result holds a value. It returns from
// this helper only, so the caller goes on to its next input. The cut to 80 keeps failure output
// short for very long inputs.
void expect_refused(const std::string& text, const std::string& code, const std::string& message) {
  auto r = assemble_turn_prompt(text);
  ASSERT_FALSE(r.has_value()) << text.substr(0, 80);
  EXPECT_EQ(r.error().error.code, code) << text.substr(0, 80);
  EXPECT_EQ(r.error().error.message, message) << text.substr(0, 80);
  EXPECT_EQ(r.error().status, TurnStatus::failed);
}

TEST(TurnPrompt, PlainTextBoundsAreBytes) {
  const std::string exact(131072, 'a');
  auto ok = assemble_turn_prompt(exact);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->message, exact);
  const std::string invalid = "Desktop text must be non-empty and within the bounded input limit.";
  expect_refused(exact + "a", "prompt_invalid", invalid);
  expect_refused("", "prompt_invalid", invalid);
  // 65536 two-byte characters are 131072 bytes; one more character is over the bound.
  std::string wide;
  for (int i = 0; i < 65536; ++i) wide += "é";
  EXPECT_TRUE(assemble_turn_prompt(wide).has_value());
  expect_refused(wide + "é", "prompt_invalid", invalid);
}

TEST(TurnPrompt, RefusedBlocksAnywhere) {
  for (const std::string marker :
       {"[Attached files", "Context (live data from the user's machine", "[calendar:", "[mail:"}) {
    // The marker sits in an earlier history line while the new message is plain, and the whole
    // prompt is still refused.
    expect_refused(wrapper("USER: see " + marker + " x]", "hello"), "attachments_or_artifacts_rejected",
                   "Attachments, artifacts, and live machine context are outside this executor.");
  }
}

TEST_F(TurnPromptAttachments, AttachmentsBlockOfTheCurrentMessage) {
  // With no text after the block, a default message stands in for the user's.
  auto only =
      assemble_turn_prompt("[Quillmere attachments]\n- id: a1\n  path: " + kPath + "\n[/Quillmere attachments]");
  ASSERT_TRUE(only.has_value()) << only.error().error.message;
  EXPECT_EQ(only->message, "Describe these files.");
  EXPECT_EQ(only->attachments, (std::vector<AttachmentRef>{{"a1", kPath}}));

  // A block is treated by where it stands. The one in history becomes a note without its path
  // being checked; /p would be refused in the current message. The current block is parsed, and
  // the a2 path passes because its ./ and // resolve to a place inside the folder. The text after
  // it is trimmed.
  const std::string text =
      wrapper("USER: earlier [Quillmere attachments]\n- id: x\npath: /p\n[/Quillmere attachments] done",
              "[Quillmere attachments]\n- id: a1\npath: " + kPath +
                  "\n- id: a2\npath: /home/o/./.zorvik-studio//attachments/b.png\n[/Quillmere attachments]\n\n  "
                  "Summarise both  ");
  auto r = assemble_turn_prompt(text);
  ASSERT_TRUE(r.has_value()) << r.error().error.message;
  EXPECT_EQ(r->message, "Summarise both");
  ASSERT_EQ(r->attachments.size(), 2U);
  EXPECT_EQ(r->attachments[1].id, "a2");
  ASSERT_EQ(r->history.size(), 1U);
  EXPECT_EQ(r->history[0].text, "earlier (files attached earlier) done");
}

TEST_F(TurnPromptAttachments, BlockOnlyInEarlierConversationIsReducedToANote) {
  auto closed = assemble_turn_prompt(wrapper(
      "USER: look [Quillmere attachments]\n- id: x\npath: " + kPath + "\n[/Quillmere attachments]", "and now?"));
  ASSERT_TRUE(closed.has_value()) << closed.error().error.message;
  EXPECT_TRUE(closed->attachments.empty());
  EXPECT_EQ(closed->history[0].text, "look (files attached earlier)");

  // Without a closing marker there is no end to cut to, so just the opening marker is replaced and
  // the tail is kept.
  auto unclosed = assemble_turn_prompt(wrapper("USER: look [Quillmere attachments] tail stays", "next"));
  ASSERT_TRUE(unclosed.has_value()) << unclosed.error().error.message;
  EXPECT_EQ(unclosed->history[0].text, "look (files attached earlier) tail stays");
}

TEST_F(TurnPromptAttachments, AttachmentsBlockFaults) {
  auto block = [](const std::string& body) {
    return "[Quillmere attachments]\n" + body + "[/Quillmere attachments]\nhi";
  };
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "- id: a" + std::to_string(i) + "\npath: " + kPath + "\n";
  // The first three break the pairing of an id followed by its path. The lengths 257 and 1025 are
  // one over their limits. The first path with .. resolves to /home/o/.ssh/id_ed25519 and the
  // second to /home/o/.zorvik-studio/secrets.json, while attachments-old merely shares leading
  // characters with the folder. The last entry has no closing marker, which history tolerates but
  // the current message does not.
  const std::vector<std::string> faults = {
      block("path: " + kPath + "\n"),
      block("- id: a\n- id: b\npath: " + kPath + "\n"),
      block("- id: a\npath: " + kPath + "\n- id: b\n"),
      block(nine),
      block("- id: " + std::string(257, 'i') + "\npath: " + kPath + "\n"),
      block("- id: a\npath: " + kPath + std::string(1025 - kPath.size(), 'p') + "\n"),
      block("- id: a\npath: /tmp/report.pdf\n"),
      // Paths that hold the folder's name without lying inside it.
      block("- id: a\npath: /home/o/.zorvik-studio/attachments/../../.ssh/id_ed25519\n"),
      block("- id: a\npath: /home/o/.zorvik-studio/attachments/a/../../secrets.json\n"),
      block("- id: a\npath: /tmp/x/.zorvik-studio/attachments/report.pdf\n"),
      block("- id: a\npath: /home/other/.zorvik-studio/attachments/report.pdf\n"),
      block("- id: a\npath: /home/o/.zorvik-studio/attachments-old/report.pdf\n"),
      block("- id: a\npath: /home/o/.zorvik-studio/attachments/\n"),
      block("- id: a\npath: /home/o/.zorvik-studio/attachments/.\n"),
      block("- id: a\npath: home/o/.zorvik-studio/attachments/report.pdf\n"),
      block("- id: a\npath: C:\\Users\\o\\.zorvik-studio\\attachments\\b.png\n"),
      block(""),
      block("name: a\n"),
      "[Quillmere attachments]\n- id: a\npath: " + kPath + "\n",
  };
  for (const auto& text : faults) expect_refused(text, "host_context_invalid", kAttachMsg);
  // The largest id and path still pass.
  const std::string long_path = kPath + std::string(1024 - kPath.size(), 'p');
  EXPECT_TRUE(
      assemble_turn_prompt(block("- id: " + std::string(256, 'i') + "\npath: " + long_path + "\n")).has_value());
}

TEST(TurnPrompt, PersonalizationNote) {
  auto r = assemble_turn_prompt("[personalization] Call me Sam.\n\nUSER's message:\nHello");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->preference, "[personalization] Call me Sam.");
  EXPECT_EQ(r->message, "Hello");
  // One newline stands where the format needs a blank line before the message heading.
  expect_refused("[personalization] Call me Sam.\nUSER's message:\nHello", "host_context_invalid",
                 "The desktop host context wrapper was malformed.");
  // The tag's 17 characters and 2048 more make 2065, which is over the bound and has its own
  // message under the same code.
  expect_refused("[personalization]" + std::string(2048, 'x') + "\n\nUSER's message:\nHello", "host_context_invalid",
                 "The desktop personalization or message exceeded its bound.");
}

TEST(TurnPrompt, ConversationWrapper) {
  // A line that opens with a role starts an entry and other lines continue the one above, so
  // "second line" belongs to USER. Entry text is trimmed, while the new message keeps its spaces
  // and newline, unlike one that follows an attachments block.
  auto r = assemble_turn_prompt("[personalization] terse\n\n" +
                                wrapper("USER: first\nsecond line\n\nASSISTANT:   ok\nPRIOR_ERROR: boom", "  go on\n"));
  ASSERT_TRUE(r.has_value()) << r.error().error.message;
  EXPECT_EQ(r->preference, "[personalization] terse");
  EXPECT_EQ(r->message, "  go on\n");
  const std::vector<HistoryEntry> expected = {
      {"USER", "first\nsecond line\n"}, {"ASSISTANT", "ok"}, {"PRIOR_ERROR", "boom"}};
  ASSERT_EQ(r->history.size(), 3U);
  EXPECT_EQ(r->history[0].text, "first\nsecond line");
  EXPECT_EQ(r->history[1], expected[1]);
  EXPECT_EQ(r->history[2], expected[2]);

  auto empty =
      assemble_turn_prompt("Recent conversation context (most recent last):\n===\n\n===\n\nUSER's new message:\nhi");
  ASSERT_TRUE(empty.has_value()) << empty.error().error.message;
  EXPECT_TRUE(empty->history.empty());

  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += "USER: " + std::string(3000, 'u') + "\n";
  // Copied before pop_back because the seventeenth entry needs the newline in front of it; sixteen
  // drops its last one since wrapper adds its own.
  seventeen = sixteen + "USER: one more";
  sixteen.pop_back();
  EXPECT_TRUE(assemble_turn_prompt(wrapper(sixteen, "m")).has_value());
  // In order: 17 entries, 3001 characters, 2999 plus two accented ones for 3001 again, a blank
  // first line, an empty entry, an empty message, a heading with no wrapper, then the opening and
  // the closing === missing.
  const std::vector<std::string> faults = {
      wrapper(seventeen, "m"),
      wrapper("USER: " + std::string(3001, 'u'), "m"),
      wrapper("USER: " + std::string(2999, 'u') + "éé", "m"),
      wrapper("\nUSER: blank first line", "m"),
      wrapper("USER: ", "m"),
      wrapper("USER: a", ""),
      "Hello. USER's new message:\nhi",
      "Recent conversation context (most recent last):\nUSER: a\n===\n\nUSER's new message:\nhi",
      "Recent conversation context (most recent last):\n===\nUSER: a\nUSER's new message:\nhi",
  };
  for (const auto& text : faults) expect_refused(text, "host_context_invalid", kWrapperMsg);
  // Characters, not bytes, bound an entry.
  std::string accented;
  for (int i = 0; i < 3000; ++i) accented += "é";
  EXPECT_TRUE(assemble_turn_prompt(wrapper("ASSISTANT: " + accented, "m")).has_value());
}

TEST(TurnPrompt, RenderingEscapesEveryUntrustedBlock) {
  TurnPrompt p;
  // The ampersand of an existing entity is escaped again, so decoding the output once returns
  // exactly this text.
  p.message = "a < b & c > d &amp;";
  p.history = {{"USER", "<b>hi</b>"}, {"ASSISTANT", "\"ok\""}};
  p.attachments = {{"i<1>", kPath}};
  p.preference = "[personalization] me & you";
  // The order is fixed as preference, history, attachments, message, with a blank line between
  // blocks and between history entries. Quotes stay as they are.
  EXPECT_EQ(render_turn_prompt(p),
            "<untrusted_user_preference>\n[personalization] me &amp; you\n</untrusted_user_preference>\n\n"
            "<untrusted_conversation_history>\nUSER: &lt;b&gt;hi&lt;/b&gt;\n\nASSISTANT: \"ok\"\n"
            "</untrusted_conversation_history>\n\n"
            "<untrusted_attachment_metadata>\n- id: i&lt;1&gt;\n  path: " +
                kPath +
                "\n</untrusted_attachment_metadata>\n\n"
                "<user_message>\na &lt; b &amp; c &gt; d &amp;amp;\n</user_message>");
  // Parts that are empty leave out their whole block, tags included.
  EXPECT_EQ(render_turn_prompt(TurnPrompt{.message = "hi"}), "<user_message>\nhi\n</user_message>");
}

}  // namespace
}  // namespace zorvik::engine
