// The Work view's skills and tools in the running application: an authored tool the assistant saved
// in a turn is reviewed from the page (its exact bytes beside their hash), approved through the
// review's own challenge and then runs, and the switch in the approvals list stops it again; a
// skill is offered for sharing only with the owner's consent, and deleted only once they said yes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/ledger/ledger_fixture.h"
#include "core/skills/authored_tools.h"
#include "support/overlay_turn_test.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string plan(const json& calls) { return json{{"disposition", "requires_tools"}, {"toolCalls", calls}}.dump(); }

json run_greet() {
  return json::array(
      {{{"tool", "tools.authored.run"}, {"args", {{"name", "greet.sh"}, {"args", {"Ana"}}}}, {"why", "Greet Ana."}}});
}

// What the page shows of a text: each bidirectional control written as its code point.
std::string with_visible_controls(std::string text) {
  for (const auto& [control, shown] : {std::pair<std::string, std::string>{"\xE2\x81\xA7", "<U+2067>"},
                                       std::pair<std::string, std::string>{"\xE2\x81\xA9", "<U+2069>"}}) {
    for (auto at = text.find(control); at != std::string::npos; at = text.find(control, at + shown.size()))
      text.replace(at, control.size(), shown);
  }
  return text;
}

class WorkSkillsView : public OverlayTurnTest {
 protected:
  // The section's parts are made the first time the Work view opens.
  void open_skills() {
    s->run_sync(
        "document.getElementById('open-work').click(); document.getElementById('tab-work-skills').click(); "
        "return true;");
    ASSERT_TRUE(s->wait_for("return !!document.getElementById('skills-create');"));
  }
  void click(const std::string& selector) {
    ASSERT_TRUE(s->wait_for("const b = document.querySelector(" + json(selector).dump() +
                            "); return !!b && !b.disabled && b.offsetParent !== null;"))
        << selector << "\n"
        << s->run_sync("return document.getElementById('work-skills').textContent;");
    s->run_sync("document.querySelector(" + json(selector).dump() + ").click(); return true;");
  }
  std::string text_of(const std::string& selector) {
    return s->run_sync("return document.querySelector(" + json(selector).dump() + ").textContent;").get<std::string>();
  }
  // Whether a model request made after the first `from` carries `needle` (the results of the
  // turn's tool calls reach the model in the next phase's request).
  bool later_request_carries(std::size_t from, std::string_view needle) {
    const auto requests = proxy.model_requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      if (requests[i].contains(needle)) return true;
    return false;
  }
  // One turn that runs greet.sh; the number of model requests before it.
  std::size_t run_greet_in_a_turn(const std::string& answer_text) {
    const std::size_t before = proxy.model_requests().size();
    proxy.script({{plan(run_greet())}, {kRespond}, {answer(answer_text)}});
    type_in_composer("Greet Ana with my tool");
    EXPECT_TRUE(assistant_says(answer_text)) << turn_report();
    return before;
  }
  std::string executions() {
    return sqlite3_cli(data() / "local-tool-broker" / "v1" / "ledger.sqlite3",
                       "SELECT tool_name, terminal_outcome FROM executions WHERE tool_name = 'tools.authored.run' "
                       "ORDER BY rowid;");
  }
};

TEST_F(WorkSkillsView, AToolSavedByATurnIsReviewedExactlyApprovedRunsAndTheSwitchStopsIt) {
  // A comment whose isolating controls would reorder what follows them on screen.
  const std::string content = "echo \"tool says ${1:-nobody}\"\n# \xE2\x81\xA7 note \xE2\x81\xA9 ends here";
  const json save_and_ask = json::array(
      {{{"tool", "tools.authored.save"},
        {"args",
         {{"name", "greet"}, {"extension", "sh"}, {"description", "Greets someone by name"}, {"content", content}}},
        {"why", "Save the greeting tool."}},
       {{"tool", "tools.authored.review"}, {"args", {{"name", "greet.sh"}}}, {"why", "Ask the owner to review it."}}});
  proxy.script({{plan(save_and_ask)}, {kRespond}, {answer("Saved; please review it.")}});
  type_in_composer("Write me a tool that greets someone");
  ASSERT_TRUE(assistant_says("Saved; please review it.")) << turn_report();
  const fs::path tool = data() / "tools" / "greet.sh";
  ASSERT_TRUE(fs::exists(tool)) << log();
  const std::string bytes = read_text_file(tool);
  const std::string hash = sha256_hex_text(bytes);

  // The request waits in the page; its review shows the file's exact bytes and their hash.
  open_skills();
  click("#skills-pending-reviews li[data-key='greet.sh'] button[data-role='review']");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('skills-tool-review').hidden;"));
  EXPECT_EQ(text_of("#skills-tool-review pre.source"), with_visible_controls(bytes));
  EXPECT_EQ(text_of("#skills-tool-review code.hash"), hash);

  // Closed without approving: the review ends (audited as the owner's refusal), nothing is approved
  // and the request has left the queue.
  click("#skills-tool-review button[data-role='close']");
  ASSERT_TRUE(s->wait_for("return document.getElementById('skills-tool-review').hidden;"));
  ASSERT_TRUE(wait_until(
      [&] { return read_text_file(data() / "audit.log.jsonl").find("\"user_denied\"") != std::string::npos; },
      kDesktopStepSeconds));
  EXPECT_TRUE(s->wait_for("return document.querySelector('#skills-pending-reviews li.empty') !== null;"));
  std::size_t before = run_greet_in_a_turn("Not approved yet.");
  EXPECT_TRUE(later_request_carries(before, "approval_required")) << log();

  // Reviewed again from the list of all tools and approved: the ledger holds exactly these bytes.
  click("#skills-tools li[data-key='greet.sh'] button[data-role='review']");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('skills-tool-review').hidden;"));
  EXPECT_EQ(text_of("#skills-tool-review code.hash"), hash);
  click("#skills-tool-review button[data-role='approve']");
  ASSERT_TRUE(s->wait_for("return document.querySelector(\"#skills-approvals li[data-key='greet.sh']\") !== null;"))
      << text_of("#work-skills");
  EXPECT_TRUE(s->run_sync("return document.getElementById('skills-tool-review').hidden;").get<bool>());
  auto ledger = skills::load_tool_approvals(data());
  ASSERT_TRUE(ledger) << ledger.error().message;
  ASSERT_TRUE(ledger->approvals.contains("greet.sh"));
  EXPECT_EQ(ledger->approvals.at("greet.sh").contentSha256, hash);
  EXPECT_EQ(ledger->approvals.at("greet.sh").origin, "local");

  before = run_greet_in_a_turn("Greeted.");
  EXPECT_TRUE(later_request_carries(before, "tool says Ana")) << log();

  // The switch in the approvals list stops every authored tool; the approval stays.
  click("#skills-execution-toggle");
  ASSERT_TRUE(
      s->wait_for("return document.getElementById('skills-execution-toggle').textContent === "
                  "'Let approved tools run again';"));
  ledger = skills::load_tool_approvals(data());
  ASSERT_TRUE(ledger) << ledger.error().message;
  EXPECT_TRUE(ledger->executionDisabled);
  EXPECT_TRUE(ledger->approvals.contains("greet.sh"));
  before = run_greet_in_a_turn("Switched off.");
  EXPECT_TRUE(later_request_carries(before, "execution_disabled")) << log();
  EXPECT_FALSE(later_request_carries(before, "tool says Ana")) << log();
  // Only the approved run ran.
  EXPECT_EQ(executions(), "tools.authored.run|failed\ntools.authored.run|completed\ntools.authored.run|failed\n");
}

TEST_F(WorkSkillsView, ASkillIsOfferedForSharingOnlyWithConsentAndIsDeletedOnlyOnceTheOwnerSaysYes) {
  const std::string source = "print('hi') # \xE2\x81\xA7 x \xE2\x81\xA9";
  const json spec{
      {"name", "Say hi"},     {"description", "Prints a greeting"}, {"problemStatement", "The owner wants a greeting"},
      {"language", "python"}, {"inputSchema", json::object()},      {"outputSchema", json::object()}};
  const json made =
      s->run_async(turn_call("skills_create", "{args: " + json{{"spec", spec}, {"source", source}}.dump() + "}"));
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["value"]["spec"]["id"];
  const std::string item = "#skills-authored li[data-key='" + id + "']";

  open_skills();
  click(item + " button[data-role='source']");
  ASSERT_TRUE(s->wait_for("return !document.querySelector(\"" + item + " pre.source\").hidden;"));
  EXPECT_EQ(text_of(item + " pre.source"), with_visible_controls(source));

  // Sharing is on by default, but the owner has not agreed to it: nothing is offered.
  EXPECT_EQ(s->run_sync("return document.querySelectorAll(\"" + item + " [data-role='share'], " + item +
                        " [data-role='send']\").length;"),
            0);
  ASSERT_EQ(s->run_async(turn_call("skills_settings_set", "{args: {markConsented: true}}"))["ok"], true);
  click(item + " button[data-role='share']");
  ASSERT_TRUE(s->wait_for("const b = document.querySelector(\"" + item +
                          " [data-role='share']\"); return !!b && b.textContent === 'Stop sharing';"));
  EXPECT_TRUE(s->run_sync("return document.querySelector(\"" + item + " [data-role='send']\").disabled;").get<bool>())
      << "a skill whose test has not passed is not sent";

  // Delete asks first; Cancel keeps the skill, Delete then removes its folder.
  const fs::path folder = data() / "skills" / id;
  ASSERT_TRUE(fs::is_directory(folder));
  click(item + " button[data-role='delete']");
  click(item + " .confirm button[data-role='confirm-no']");
  EXPECT_TRUE(s->wait_for("return document.querySelector(\"" + item + " .confirm\") === null;"));
  EXPECT_TRUE(fs::is_directory(folder));
  click(item + " button[data-role='delete']");
  click(item + " .confirm button[data-role='confirm-yes']");
  ASSERT_TRUE(s->wait_for("return document.querySelector(\"" + item + "\") === null;")) << text_of("#work-skills");
  EXPECT_FALSE(fs::exists(folder));
}

// A skill made from the section's form: a refused one says why and leaves no folder; a saved one
// is shown in full, and the test the owner records, failed with what went wrong and then passed,
// is kept in its state and shown.
TEST_F(WorkSkillsView, ASkillMadeFromTheFormIsShownInFullAndItsRecordedTestIsKept) {
  const auto skill_folders = [&] {
    std::vector<std::string> names;
    if (fs::is_directory(data() / "skills"))
      for (const auto& entry : fs::directory_iterator(data() / "skills"))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
  };
  const auto fill = [&](const std::string& name) {
    s->run_sync(
        "document.getElementById('skills-create').open = true;"
        "document.getElementById('skills-create-name').value = " +
        json(name).dump() +
        ";"
        "document.getElementById('skills-create-what-it-does').value = 'Counts the words of a file';"
        "document.getElementById('skills-create-the-problem-it-solves').value = 'Long drafts';"
        "document.getElementById('skills-create-language').value = 'bash';"
        "document.getElementById('skills-create-program').value = 'wc -w \"$1\"';"
        "document.querySelector('#skills-create form').requestSubmit(); return true;");
  };
  open_skills();
  fill("  ");
  ASSERT_TRUE(
      s->wait_for("return document.querySelector('#skills-create .error').textContent === "
                  "'The skill was not saved: name required';"))
      << text_of("#skills-create");
  EXPECT_EQ(skill_folders(), std::vector<std::string>{});

  fill("Word count");
  ASSERT_TRUE(
      s->wait_for("return document.getElementById('skills-status').textContent.startsWith("
                  "'Saved the skill Word count.');"))
      << text_of("#work-skills");
  const std::vector<std::string> made = skill_folders();
  ASSERT_EQ(made.size(), 1u);
  const std::string item = "#skills-authored li[data-key='" + made[0] + "']";
  const json spec = json::parse(read_text_file(data() / "skills" / made[0] / "spec.json"));
  EXPECT_EQ(spec["language"], "bash");
  EXPECT_EQ(spec["createdBy"], "user");

  click(item + " button[data-role='details']");
  ASSERT_TRUE(s->wait_for("return document.querySelector(\"" + item +
                          " .skill-details\").textContent.includes("
                          "'The problem it solves: Long drafts');"))
      << text_of(item);
  EXPECT_EQ(text_of(item + " .skill-details pre.source"), "wc -w \"$1\"");
  EXPECT_NE(text_of(item + " .skill-details").find("Written in Bash"), std::string::npos);

  click(item + " button[data-role='smoke']");
  s->run_sync("document.querySelector(\"" + item + " form input\").value = 'no such file'; return true;");
  click(item + " button[data-role='smoke-failed']");
  const fs::path state = data() / "skills" / made[0] / "state.json";
  ASSERT_TRUE(
      s->wait_for("return document.getElementById('skills-status').textContent === "
                  "'Recorded that the test of Word count failed.';"))
      << text_of("#work-skills");
  json recorded = json::parse(read_text_file(state));
  EXPECT_EQ(recorded["smokePassed"], false);
  EXPECT_EQ(recorded["smokeError"], "no such file");
  EXPECT_EQ(recorded["status"], "failed");
  ASSERT_TRUE(s->wait_for("return document.querySelector(\"" + item + "\").textContent.includes('its test failed');"));
  click(item + " button[data-role='details']");
  EXPECT_TRUE(s->wait_for("return document.querySelector(\"" + item +
                          " .skill-details\").textContent.includes("
                          "'Its test failed: no such file');"))
      << text_of(item);

  click(item + " button[data-role='smoke']");
  click(item + " button[data-role='smoke-passed']");
  ASSERT_TRUE(
      s->wait_for("return document.getElementById('skills-status').textContent === "
                  "'Recorded that the test of Word count passed.';"));
  recorded = json::parse(read_text_file(state));
  EXPECT_EQ(recorded["smokePassed"], true);
  EXPECT_EQ(recorded["status"], "ready");
}

// A skill whose test passed is proposed to the review once the owner agreed to sharing: the
// whole program goes as written, and a second proposal within the week is not sent.
TEST_F(WorkSkillsView, APassedSkillIsProposedForReviewOnceAWeek) {
  const json spec{{"name", "Say hi"},     {"description", "Prints a greeting"}, {"problemStatement", "A greeting"},
                  {"language", "python"}, {"inputSchema", json::object()},      {"outputSchema", json::object()}};
  const std::string source = "print('hi')";
  const json made =
      s->run_async(turn_call("skills_create", "{args: " + json{{"spec", spec}, {"source", source}}.dump() + "}"));
  ASSERT_EQ(made["ok"], true) << made.dump();
  const std::string id = made["value"]["spec"]["id"];
  const std::string item = "#skills-authored li[data-key='" + id + "']";
  open_skills();
  ASSERT_TRUE(s->wait_for("return !!document.querySelector(\"" + item + "\");"));
  EXPECT_EQ(s->run_sync("return !!document.querySelector(\"" + item + " [data-role='propose']\");"), false)
      << "nothing is proposed before the owner agreed to sharing and the test passed";

  ASSERT_EQ(s->run_async(turn_call("skills_settings_set", "{args: {markConsented: true}}"))["ok"], true);
  ASSERT_EQ(s->run_async(turn_call("skills_record_smoke", "{args: {skill_id: '" + id + "', passed: true}}"))["ok"],
            true);
  click(item + " button[data-role='propose']");
  click(item + " .confirm button[data-role='confirm-yes']");
  ASSERT_TRUE(
      s->wait_for("return document.getElementById('skills-status').textContent === "
                  "'The proposal of Say hi was accepted: it will be offered to others once reviewed.';"))
      << text_of("#work-skills");
  const auto sent = proxy.skill_submissions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["content"], source);
  EXPECT_EQ(sent[0]["name"], "Say hi");
  EXPECT_EQ(sent[0]["kind"], "skill");

  click(item + " button[data-role='propose']");
  click(item + " .confirm button[data-role='confirm-yes']");
  ASSERT_TRUE(
      s->wait_for("return document.getElementById('skills-status').textContent === "
                  "'The proposal of Say hi was not sent: one skill is proposed a week at most, so try again "
                  "later.';"))
      << text_of("#work-skills");
  EXPECT_EQ(proxy.skill_submissions().size(), 1u);
}

}  // namespace
}  // namespace zorvik::test
