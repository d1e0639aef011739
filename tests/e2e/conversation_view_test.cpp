// The conversation as the owner reads it in the running application: what a turn did as one line
// per tool call, the answer's Markdown as elements, a held call's card at its turn with Deny as
// the default, and every turn kept in its chat (from the command line, failed, or ended while the
// page's web process was gone) so that it is there after a restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "support/overlay_turn_test.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kEnterKey = "\xEE\x80\x87";  // WebDriver's Enter, U+E007

class ConversationView : public OverlayTurnTest {
 protected:
  bool restart_overlay() {
    return s->restart({}) &&
           s->wait_for("return location.pathname === '/overlay.html' && !!document.getElementById('composer');");
  }
  json tool_lines() {
    return s->run_sync("return Array.from(document.querySelectorAll('.tool-line > summary')).map(e => e.textContent);");
  }
  // The one chat file's messages as role and text.
  json saved_messages() {
    json out = json::array();
    for (const auto& entry : fs::directory_iterator(data() / "chats")) {
      // Only the chat files: a write in progress has its bytes under a temporary dot-name.
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.') || entry.path().extension() != ".json") continue;
      const auto chat = json::parse(read_text_file(entry.path()));
      for (const auto& message : chat["messages"]) out.push_back({message["role"], message["text"]});
    }
    return out;
  }
  std::string conversation_text() {
    return s->run_sync("return document.getElementById('conversation').textContent;").get<std::string>();
  }
};

std::string plan(const json& calls) { return json{{"disposition", "requires_tools"}, {"toolCalls", calls}}.dump(); }

const std::string kFormatted =
    "# Your list\n\nI wrote **two** items:\n\n- milk\n- bread\n\n```\nlist.txt\n```\n\n"
    "<script>window.__ran = 1</script>";

TEST_F(ConversationView, AWriteAndAFailedReadShowAsLinesAndTheAnswerAsElementsAlsoAfterARestart) {
  fs::create_directories(s->home() / "Documents");
  proxy.script({{plan(json::array(
                    {{{"tool", "files.write"},
                      {"args", {{"path", "~/Documents/list.txt"}, {"content", "milk\nbread\n"}}},
                      {"why", "Save the list."}},
                     {{"tool", "files.read"}, {"args", {{"path", "~/Documents/missing.txt"}}}, {"why", "Check."}}}))},
                {kRespond},
                {answer(kFormatted)}});
  type_in_composer("Write my shopping list");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.message.assistant h1');")) << turn_report();

  const json expected_first = "Wrote Documents/list.txt (11 bytes)";
  auto shown = [&] {
    const json lines = tool_lines();
    EXPECT_EQ(lines.size(), 2u) << lines;
    if (lines.size() != 2u) return;
    EXPECT_EQ(lines[0], expected_first);
    EXPECT_TRUE(lines[1].get<std::string>().starts_with("Could not read Documents/missing.txt: ")) << lines[1];
    const json answer = s->run_sync(
        "const a = Array.from(document.querySelectorAll('.message.assistant .body')).pop();"
        "return [a.querySelector('h1')?.textContent, Array.from(a.querySelectorAll('ul > li')).map(e => e.textContent),"
        " a.querySelector('strong')?.textContent, a.querySelector('pre > code')?.textContent,"
        " a.querySelectorAll('script').length, a.textContent.includes('<script>window.__ran = 1</script>'),"
        " window.__ran === undefined];");
    EXPECT_EQ(answer, (json{"Your list", {"milk", "bread"}, "two", "list.txt", 0, true, true}));
  };
  shown();
  // The line opens to what the call was given.
  EXPECT_NE(s->run_sync("const d = document.querySelector('.tool-line'); d.open = true;"
                        "return d.querySelector('pre').textContent;")
                .get<std::string>()
                .find("Documents/list.txt"),
            std::string::npos);
  s->keep_screenshot("conversation-tool-lines-and-answer.png");

  ASSERT_TRUE(restart_overlay());
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.message.assistant h1');")) << log();
  shown();
}

std::string delete_call(const std::string& name) {
  return plan(json::array(
      {{{"tool", "files.deletePermanent"}, {"args", {{"path", "~/" + name}}}, {"why", "Remove it for good."}}}));
}

TEST_F(ConversationView, AHeldDeleteIsACardAtItsTurnDenyIsTheDefaultAndTheComposerHasTheFocusAfterwards) {
  std::ofstream(s->home() / "old.txt") << "old";
  proxy.script({{delete_call("old.txt")}, {kRespond}, {answer("Deleted.")}});
  type_in_composer("Delete ~/old.txt for good");
  const std::string card = "document.querySelector('.turn-cards .approval-card')";
  ASSERT_TRUE(s->wait_for("return !!" + card + ";")) << turn_report();
  // Right after the request it belongs to, with Deny focused and the words before the raw call.
  EXPECT_EQ(s->run_sync("const c = " + card +
                        "; const request = c.parentElement.previousElementSibling;"
                        "return [request.classList.contains('user'), request.textContent,"
                        " document.activeElement === c.querySelector('button.deny'),"
                        " c.querySelector('button.deny').classList.contains('primary'),"
                        " c.querySelector('button.approve').classList.contains('primary'),"
                        " c.querySelector('details.raw-arguments').open];"),
            (json{true, "YouDelete ~/old.txt for good", true, true, false, false}));
  // The progress line follows the turn's own progress, which reaches the page apart from the card.
  EXPECT_TRUE(
      s->wait_for("return document.getElementById('turn-progress-text').textContent === 'Waiting for your approval';"))
      << s->run_sync("return document.getElementById('turn-progress-text').textContent;");
  // The card fits the window: its buttons are inside the conversation's visible part.
  EXPECT_EQ(s->run_sync("const b = " + card +
                        ".querySelector('button.approve').getBoundingClientRect();"
                        "const v = document.getElementById('conversation').getBoundingClientRect();"
                        "return b.top >= v.top && b.bottom <= v.bottom && b.right <= v.right;"),
            true);
  s->keep_screenshot("conversation-card.png");

  s->run_sync(card + ".querySelector('button.approve').focus(); return true;");
  ASSERT_TRUE(s->press_keys({kEnterKey}));
  ASSERT_TRUE(assistant_says("Deleted.")) << turn_report();
  EXPECT_FALSE(fs::exists(s->home() / "old.txt"));
  EXPECT_TRUE(
      s->wait_for("return document.activeElement === document.getElementById('composer-input') && !" + card + ";"));
}

TEST_F(ConversationView, ATurnFromTheCommandLineAndAFailedTurnAreInTheChatAfterARestart) {
  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Hello back.")}});
  const auto endpoint = data() / "cli-endpoint.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(endpoint); }, kDesktopStepSeconds));
  auto sent = run_process({zorvik_bin(), "--cli-send", "hello from a script"}, {.env = s->app_env()});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(assistant_says("Hello back.")) << turn_report();

  ScriptedAnswer stalled;
  stalled.stall = true;
  proxy.script({stalled});
  type_in_composer("Take your time");
  ASSERT_TRUE(wait_until([&] { return proxy.stalled() == 1; }, kDesktopStepSeconds)) << log();
  s->run_sync("document.getElementById('stop-turn').click(); return true;");
  const std::string stopped = "The assistant could not answer: Stopped by user.";
  ASSERT_TRUE(s->wait_for("return Array.from(document.querySelectorAll('.message.note')).some(m => m.textContent === " +
                          json(stopped).dump() + ");"))
      << conversation_text();

  const json kept = json::array({{"external", "hello from a script"},
                                 {"assistant", "Hello back."},
                                 {"user", "Take your time"},
                                 {"assistant", stopped}});
  ASSERT_TRUE(wait_until([&] { return saved_messages() == kept; }, kDesktopStepSeconds)) << saved_messages();
  ASSERT_TRUE(restart_overlay());
  ASSERT_TRUE(s->wait_for(
      "return document.getElementById('conversation').textContent === " +
      json("From the command linehello from a scriptQuillmereHello back.YouTake your time" + stopped).dump() + ";"))
      << conversation_text();
}

// The page's web process dies as a crash ends it while a turn waits on the model; the turn
// ends while the page is being loaded again. Its request was in the chat before the turn started,
// and its answer is written there by the back end, so both are in the file and on the page.
TEST_F(ConversationView, ATurnWhosePageCrashedKeepsItsRequestAndAnswer) {
  ScriptedAnswer held;
  held.hold = true;
  held.text = R"({"disposition":"respond_without_tools","toolCalls":[]})";
  proxy.script({held, {kRespond}, {answer("Made it.")}});
  type_in_composer("Are you still there?");
  ASSERT_TRUE(wait_until(
      [&] {
        return saved_messages() == json::array({{"user", "Are you still there?"}});
      },
      kDesktopStepSeconds))
      << "the request is kept before the turn runs: " << saved_messages();

  const auto pids = s->web_process_pids();
  ASSERT_FALSE(pids.empty());
  // A SIGSEGV sent from outside is taken by the engine's own fault handler, which finds no fault of
  // its own and lets the process run on; SIGABRT ends it as a crash does, by the signal's default.
  for (pid_t pid : pids) ASSERT_EQ(::kill(pid, SIGABRT), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        for (pid_t pid : s->web_process_pids())
          if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return false;
        return true;
      },
      kDesktopStepSeconds))
      << "the web process outlived its signal";
  proxy.release();
  const json kept = json::array({{"user", "Are you still there?"}, {"assistant", "Made it."}});
  ASSERT_TRUE(wait_until([&] { return saved_messages() == kept; }, kDesktopStepSeconds)) << saved_messages() << log();
  ASSERT_TRUE(wait_until(
      [&] {
        return log().find("[shell] the overlay window's page is loaded again in a new web process") !=
               std::string::npos;
      },
      kDesktopStepSeconds))
      << log();

  // The driver's session ended with the web process it drove: the page loaded again is read by a
  // new session of the application, after this one has ended.
  for (pid_t pid : s->app_pids()) ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return s->app_pids().empty(); }, kDesktopStepSeconds));
  ASSERT_TRUE(restart_overlay());
  ASSERT_TRUE(s->wait_for(
      "return document.getElementById('conversation').textContent === 'YouAre you still there?QuillmereMade it.';"))
      << conversation_text();
}

// The owner said no to full control: an action on this computer is refused, and the owner reads
// how to turn it on, in the names the page shows.
class ConversationWithoutFullControl : public ConversationView {
 protected:
  bool full_control() const override { return false; }
};

TEST_F(ConversationWithoutFullControl, ARefusedWriteSaysHowToTurnFullControlOnAlsoAfterARestart) {
  fs::create_directories(s->home() / "Documents");
  proxy.script({{plan(json::array({{{"tool", "files.write"},
                                    {"args", {{"path", "~/Documents/list.txt"}, {"content", "milk\n"}}},
                                    {"why", "Save the list."}}}))},
                {kRespond},
                {answer("I could not save the list.")}});
  type_in_composer("Write my shopping list");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.message.note.full-control-off');")) << turn_report();
  EXPECT_FALSE(fs::exists(s->home() / "Documents" / "list.txt"));

  const std::string way = "Settings (the gear button) \u25b8 Full control";
  auto shown = [&] {
    EXPECT_EQ(tool_lines(),
              json::array({"Not done: write Documents/list.txt. Full control is off: turn it on in Settings \u25b8 "
                           "Full control"}));
    const json note = s->run_sync("return document.querySelector('.message.note.full-control-off').textContent;");
    EXPECT_EQ(note,
              "Full control is off, so Quillmere did not act on this computer. To let it, turn on "
              "\u201cAllow full control of this computer\u201d in " +
                  way + ", then ask again.");
  };
  shown();
  // The line is not cut short: the way to turn full control on is part of it.
  EXPECT_EQ(s->run_sync("const l = document.querySelector('.tool-line.full-control-off > summary');"
                        "return l.scrollWidth <= l.clientWidth;"),
            true);
  // The note is the conversation's end, in view.
  EXPECT_EQ(s->run_sync("const c = document.getElementById('conversation').getBoundingClientRect();"
                        "const n = document.querySelector('.message.note.full-control-off').getBoundingClientRect();"
                        "return n.bottom <= c.bottom + 1 && n.top >= c.top;"),
            true);
  s->keep_screenshot("conversation-full-control-off.png");

  // The names the words give are the page's own: the gear's section and its switch.
  s->run_sync("document.getElementById('open-settings').click(); return true;");
  s->run_sync("document.getElementById('tab-settings-full-control').click(); return true;");
  EXPECT_TRUE(
      s->wait_for("const p = document.getElementById('settings-full-control');"
                  "return !p.hidden && p.textContent.includes('Allow full control of this computer') && "
                  "document.getElementById('tab-settings-full-control').textContent === 'Full control';"));

  ASSERT_TRUE(restart_overlay());
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.message.note.full-control-off');")) << log();
  shown();
}

}  // namespace
}  // namespace zorvik::test
