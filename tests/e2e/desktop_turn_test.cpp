// Whole turns in the running application: the owner types in the overlay or a text arrives from
// the command line, the turn runs through the engine and the broker against a scripted loopback
// model proxy (real TLS, trusted through SSL_CERT_FILE), and the answer shows in the
// conversation; the front commands answer from the page as the front end calls them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/engine/evidence_records.h"
#include "core/files/manifest.h"
#include "core/files/restore.h"
#include "core/files/rollback_reference.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/ledger/ledger_fixture.h"
#include "support/desktop_session.h"
#include "support/overlay_turn_test.h"
#include "support/scripted_model_proxy.h"
#include "support/secret_session.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using DesktopTurns = OverlayTurnTest;

TEST_F(DesktopTurns, ATurnTypedInTheComposerRunsTheBrokerAndItsAnswerAndEvidenceAppear) {
  proxy.script(
      {{R"({"disposition":"requires_tools","toolCalls":[{"tool":"time.now","args":{},"why":"Read the clock."}]})"},
       {kRespond},
       {answer("hi")}});
  type_in_composer("What time is it now?");
  ASSERT_TRUE(assistant_says("hi")) << s->run_sync("return document.getElementById('conversation').textContent") << "\n"
                                    << log();
  EXPECT_TRUE(s->wait_for("return document.getElementById('stop-turn').hidden === true;"));

  const fs::path ledger = data() / "local-tool-broker" / "v1" / "ledger.sqlite3";
  EXPECT_EQ(sqlite3_cli(ledger, "SELECT tool_name, terminal_outcome FROM executions;"), "time.now|completed\n");

  // One turn's accepted and terminal records, both signed by this device.
  std::vector<fs::path> accepted, terminal;
  for (const auto& entry : fs::directory_iterator(data() / "runtime-backend-pins")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".agent-session-accepted-v1.json")) accepted.push_back(entry.path());
    if (name.ends_with(".agent-session-terminal-v1.json")) terminal.push_back(entry.path());
  }
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_EQ(terminal.size(), 1u);
  const std::string accepted_bytes = read_text_file(accepted[0]);
  auto accepted_record = engine::parse_accepted_record(accepted_bytes.substr(0, accepted_bytes.size() - 1));
  ASSERT_TRUE(accepted_record.has_value()) << accepted_record.error().message;
  EXPECT_TRUE(engine::verify_accepted_record(*accepted_record, public_key).has_value());
  const std::string terminal_bytes = read_text_file(terminal[0]);
  auto terminal_record = engine::parse_terminal_record(terminal_bytes.substr(0, terminal_bytes.size() - 1));
  ASSERT_TRUE(terminal_record.has_value()) << terminal_record.error().message;
  EXPECT_TRUE(engine::verify_terminal_record(*terminal_record, public_key).has_value());
  EXPECT_EQ(terminal_record->accepted_record_sha256, sha256_hex_text(accepted_bytes));

  // The composer captured the owner's words apart from the prompt: admission matched them.
  EXPECT_NE(read_text_file(data() / "audit.log.jsonl").find("\"agent.intent_grant.issued\""), std::string::npos);
}

TEST_F(DesktopTurns, ATextFromTheCommandLineRunsAsAnExternalTurnWhoseAnswerAppears) {
  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("hello back")}});
  const auto endpoint = data() / "cli-endpoint.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(endpoint); }, kDesktopStepSeconds));
  auto sent = run_process({zorvik_bin(), "--cli-send", "hello"}, {.env = s->app_env()});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(assistant_says("hello back"))
      << s->run_sync("return document.getElementById('conversation').textContent") << "\n"
      << log();
  // It carried no owner authority: no request grant was issued and no mandate was drawn on, unlike
  // a turn the owner typed.
  const std::string audit = read_text_file(data() / "audit.log.jsonl");
  EXPECT_NE(audit.find("\"Pinned turn ui-"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("\"agent.mandate.checked\""), std::string::npos) << audit;
  EXPECT_EQ(audit.find("\"agent.intent_grant.issued\""), std::string::npos) << audit;
}

TEST_F(DesktopTurns, TheFrontCommandsAnswerFromThePage) {
  EXPECT_EQ(s->run_async(turn_call("agent_runtime_status")),
            (json{{"ok", true},
                  {"value",
                   {{"backend", "agent_session"}, {"message", "AgentSession-only runtime ready"}, {"ready", true}}}}));
  EXPECT_EQ(s->run_async(turn_call("agent_turn_progress", "{args: {turn_id: 'tx_unknown'}}")),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(
      s->run_async(turn_call("agent_cancel_active", "{args: {turn_id: 'tx_unknown'}}")),
      (json{{"ok", true}, {"value", {{"turn_id", "tx_unknown"}, {"cancelled", false}, {"remaining_active", 0}}}}));
  EXPECT_TRUE(wait_until(
      [&] {
        return read_text_file(data() / "audit.log.jsonl")
                   .find("Stop request for turn tx_unknown (no matching active turn)") != std::string::npos;
      },
      kDesktopStepSeconds));

  for (const char* source : {"desktop_composer", "Deep_link", ""}) {
    EXPECT_EQ(s->run_async(turn_call("agent_send_external_turn",
                                     "{prompt: 'x', sessionId: 's', source: " + json(source).dump() + "}")),
              (json{{"ok", false},
                    {"error",
                     {{"kind", "request_ingress_untrusted"},
                      {"message", "External turns accept only deep_link or local_ipc provenance."}}}}))
        << source;
  }

  // A turn that is refused still pins its id to its session, in the pin file's exact form; the
  // same id with another session is refused.
  proxy.script({{"not a plan"}, {"not a plan"}, {"not a plan"}, {answer("no")}});
  auto first = s->run_async(
      turn_call("agent_send_turn", "{prompt: 'hi', ownerMessage: 'hi', sessionId: 'sess-1', turnId: 'tx_pinned'}"));
  const fs::path pin = data() / "runtime-backend-pins" / "tx_pinned.json";
  ASSERT_TRUE(fs::exists(pin)) << first.dump() << "\n" << log();
  const std::string text = read_text_file(pin);
  const auto pinned_at = text.find("\"pinnedAtMs\": ");
  ASSERT_NE(pinned_at, std::string::npos);
  const std::string stamp = text.substr(pinned_at + 14, text.find('\n', pinned_at) - pinned_at - 14);
  EXPECT_EQ(text,
            "{\n  \"turnId\": \"tx_pinned\",\n  \"sessionId\": \"sess-1\",\n  \"active\": \"agent_session\",\n"
            "  \"shadow\": null,\n  \"pinnedAtMs\": " +
                stamp + "\n}\n");
  auto second = s->run_async(
      turn_call("agent_send_turn", "{prompt: 'hi', ownerMessage: 'hi', sessionId: 'sess-2', turnId: 'tx_pinned'}"));
  ASSERT_EQ(second["ok"], false);
  EXPECT_EQ(second["error"]["kind"], "runtime_backend_pin_failed") << second.dump();
}

// A permanent delete of a file in the home folder, planned by the model: the broker holds it
// until the owner decides on its card.
std::string delete_plan(const std::string& name) {
  return json{{"disposition", "requires_tools"},
              {"toolCalls", json::array({{{"tool", "files.deletePermanent"},
                                          {"args", {{"path", "~/" + name}}},
                                          {"why", "Remove the file for good."}}})}}
      .dump();
}

TEST_F(DesktopTurns, AHeldDeleteShowsItsCardApproveDeletesTheFileAndDenyKeepsIt) {
  std::ofstream(s->home() / "doomed.txt") << "old";
  std::ofstream(s->home() / "kept.txt") << "mine";
  const std::string card = "document.querySelectorAll('.approval-card')";

  proxy.script({{delete_plan("doomed.txt")}, {kRespond}, {answer("Deleted.")}});
  type_in_composer("Permanently delete ~/doomed.txt");
  ASSERT_TRUE(s->wait_for("return " + card + ".length === 1;")) << log();
  EXPECT_TRUE(fs::exists(s->home() / "doomed.txt")) << "nothing runs before the owner decides";
  s->run_sync(card + "[0].querySelector('button.approve').click(); return true;");
  ASSERT_TRUE(assistant_says("Deleted.")) << s->run_sync("return document.body.textContent") << "\n" << log();
  EXPECT_FALSE(fs::exists(s->home() / "doomed.txt"));
  EXPECT_TRUE(s->wait_for("return " + card + ".length === 0;"));

  proxy.script({{delete_plan("kept.txt")}, {kRespond}, {answer("Kept.")}});
  type_in_composer("Permanently delete ~/kept.txt");
  ASSERT_TRUE(s->wait_for("return " + card + ".length === 1;")) << log();
  s->run_sync(card + "[0].querySelector('button.deny').click(); return true;");
  ASSERT_TRUE(assistant_says("Kept.")) << s->run_sync("return document.body.textContent") << "\n" << log();
  EXPECT_EQ(read_text_file(s->home() / "kept.txt"), "mine");
}

// The assistant names a file through a link in the home folder; the card shows the broker's own
// finding, the resolved target outside the home folder, its kind and size.
TEST_F(DesktopTurns, TheCardShowsTheResolvedTargetOfAPathThroughALink) {
  const fs::path outside = s->home().parent_path() / (s->home().filename().string() + "-outside");
  fs::create_directories(outside);
  std::ofstream(outside / "passwd") << "root:x:0:0";
  fs::create_directory_symlink(outside, s->home() / "etclink");
  const std::string card = "document.querySelectorAll('.approval-card')";

  proxy.script({{delete_plan("etclink/passwd")}, {kRespond}, {answer("Kept.")}});
  type_in_composer("Permanently delete ~/etclink/passwd");
  ASSERT_TRUE(s->wait_for("return " + card + ".length === 1;")) << log();
  const std::string reviewed =
      s->run_sync("return " + card + "[0].querySelector('.reviewed').textContent;").get<std::string>();
  EXPECT_EQ(reviewed, "Reviewed target: '" + fs::canonical(outside).string() + "/passwd', a file of 10 bytes");
  s->run_sync(card + "[0].querySelector('button.deny').click(); return true;");
  ASSERT_TRUE(assistant_says("Kept.")) << s->run_sync("return document.body.textContent") << "\n" << log();
  EXPECT_EQ(read_text_file(outside / "passwd"), "root:x:0:0");
  fs::remove_all(outside);
}

// The same owner on a desktop whose HOME passes through a link above the home folder.
class DesktopTurnsInALinkedHome : public DesktopTurns {
 protected:
  HomeReach reach() const override { return HomeReach::through_parent_link; }
};

TEST_F(DesktopTurnsInALinkedHome, TheStartIsUnhaltedStopAllEngagesAndReleasesAndAWriteCompletesAndIsUndone) {
  // The start's recovery pass ran and refused nothing.
  const std::string audit = read_text_file(data() / "audit.log.jsonl");
  EXPECT_NE(audit.find("\"rollback.startup_recovery\""), std::string::npos) << audit;
  EXPECT_EQ(audit.find("startup_recovery_failed"), std::string::npos) << audit;
  EXPECT_EQ(s->run_async(turn_call("input_halt_status"))["value"]["halted"], false);
  EXPECT_FALSE(s->run_sync("return document.getElementById('halted-banner').classList.contains('shown');"));

  s->run_sync("document.getElementById('stop-all').click(); return true;");
  ASSERT_TRUE(s->wait_for("return document.getElementById('halted-banner').classList.contains('shown');"));
  EXPECT_EQ(s->run_async(turn_call("input_halt_status"))["value"]["halted"], true);
  s->run_sync("document.getElementById('release-halt').click(); return true;");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('halted-banner').classList.contains('shown');"));
  EXPECT_EQ(s->run_async(turn_call("input_halt_status"))["value"]["halted"], false);

  // The model names the file through HOME as the application sees it, the link included.
  const fs::path target = s->home() / "work" / "notes.txt";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "before";
  const json plan{
      {"disposition", "requires_tools"},
      {"toolCalls",
       json::array({{{"tool", "files.write"},
                     {"args", {{"path", (s->home_as_set() / "work" / "notes.txt").string()}, {"content", "after"}}},
                     {"why", "Update the notes."}}})}};
  proxy.script({{plan.dump()}, {kRespond}, {answer("Written.")}});
  type_in_composer("Write 'after' into my notes");
  ASSERT_TRUE(assistant_says("Written.")) << s->run_sync("return document.body.textContent") << "\n" << log();
  EXPECT_EQ(read_text_file(target), "after");
  const fs::path ledger = data() / "local-tool-broker" / "v1" / "ledger.sqlite3";
  EXPECT_EQ(sqlite3_cli(ledger, "SELECT tool_name, terminal_outcome FROM executions;"), "files.write|completed\n");

  // The write's one record takes the change back, under the scope it was written for.
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(data() / "private-rollback-v2")) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  auto manifest = files::read_rollback_manifest(read_text_file(records[0] / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->targets.at(0).target, target.string());
  ScopedEnv home("HOME", s->home_as_set().string());
  auto opened = files::open_rollback_reference(manifest->reference, manifest->scope);
  ASSERT_TRUE(opened) << opened.error().message;
  auto restored = files::restore_rollback_locked(*opened, manifest->scope);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(restored->restored);
  EXPECT_EQ(read_text_file(target), "before");
}

// Bidirectional controls in the model's answer and in a held turn_call's arguments are shown as their
// code points: neither the conversation nor the card can be made to read other than its bytes.
TEST_F(DesktopTurns, BidirectionalControlsAreShownAsTheirCodePoints) {
  const std::string rlo = "\xE2\x80\xAE";  // U+202E
  const std::string name = "report" + rlo + "txt.exe";
  std::ofstream(s->home() / name) << "mine";
  const std::string card = "document.querySelectorAll('.approval-card')";

  proxy.script({{delete_plan(name)}, {kRespond}, {answer("Kept " + rlo + "fdp.txt")}});
  type_in_composer("Permanently delete the report");
  ASSERT_TRUE(s->wait_for("return " + card + ".length === 1;")) << log();
  const std::string shown = s->run_sync("return " + card + "[0].textContent;").get<std::string>();
  EXPECT_NE(shown.find("report<U+202E>txt.exe"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(rlo), std::string::npos) << shown;
  s->run_sync(card + "[0].querySelector('button.deny').click(); return true;");
  EXPECT_TRUE(assistant_says("Kept <U+202E>fdp.txt")) << s->run_sync("return document.body.textContent") << "\n"
                                                      << log();
  EXPECT_EQ(read_text_file(s->home() / name), "mine");
}

// A call held for the owner's approval brings a hidden overlay forward (it may have stepped aside
// for a desktop tool, or the owner put it away), and the shown overlay looks at once and shows
// the card.
TEST_F(DesktopTurns, ACallHeldWhileTheOverlayIsHiddenBringsItForwardWithItsCard) {
  std::ofstream(s->home() / "kept.txt") << "mine";
  const std::string card = "document.querySelectorAll('.approval-card')";
  ASSERT_EQ(s->run_async(turn_call("plugin:window|hide")), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(s->wait_for("return document.hidden === true;"));

  proxy.script({{delete_plan("kept.txt")}, {kRespond}, {answer("Kept.")}});
  type_in_composer("Permanently delete ~/kept.txt");
  ASSERT_TRUE(wait_until(
      [&] {
        auto held = s->run_async(turn_call("material_approval_list"));
        return held["ok"] == true && held["value"].size() == 1;
      },
      kDesktopStepSeconds))
      << log();

  ASSERT_TRUE(s->wait_for("return document.hidden === false;")) << log();
  EXPECT_EQ(s->run_async(turn_call("plugin:window|is_visible")), (json{{"ok", true}, {"value", true}}));
  ASSERT_TRUE(s->wait_for("return " + card + ".length === 1;")) << log();
  s->run_sync(card + "[0].querySelector('button.deny').click(); return true;");
  ASSERT_TRUE(assistant_says("Kept.")) << turn_report();
  EXPECT_EQ(read_text_file(s->home() / "kept.txt"), "mine");
}

// A page loaded again asks the back end for what it showed: after one answered turn and with a
// second turn held on the owner's approval, the reloaded overlay shows the conversation and the held
// turn_call's card, its Deny decides the turn_call, and the held turn's answer then appears there.
TEST_F(DesktopTurns, AReloadedOverlayShowsTheConversationAndTheHeldCallFromTheBackEnd) {
  std::ofstream(s->home() / "kept.txt") << "mine";
  const std::string card = "document.querySelectorAll('.approval-card')";
  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"},
                {kRespond},
                {answer("Noon.")},
                {delete_plan("kept.txt")},
                {kRespond},
                {answer("Kept.")}});
  type_in_composer("What time is it?");
  ASSERT_TRUE(assistant_says("Noon.")) << turn_report();
  type_in_composer("Permanently delete ~/kept.txt");
  ASSERT_TRUE(s->wait_for("return " + card + ".length === 1;")) << log();

  s->run_sync("window.__before_reload = true; location.reload(); return true;");
  const std::string messages =
      "return Array.from(document.querySelectorAll('#conversation .message')).map(m => m.textContent);";
  ASSERT_TRUE(s->wait_for("return window.__before_reload === undefined && document.readyState === 'complete' && " +
                          card + ".length === 1 && document.querySelectorAll('#conversation .message').length === 3;"))
      << s->run_sync(messages) << "\n"
      << log();
  EXPECT_EQ(s->run_sync(messages), (json{"YouWhat time is it?", "QuillmereNoon.", "YouPermanently delete ~/kept.txt"}));
  EXPECT_EQ(s->run_sync("return document.getElementById('stop-turn').hidden;"), false);
  s->run_sync(card + "[0].querySelector('button.deny').click(); return true;");
  ASSERT_TRUE(assistant_says("Kept.")) << s->run_sync(messages) << "\n" << log();
  EXPECT_TRUE(s->wait_for("return document.getElementById('stop-turn').hidden === true;"));
  EXPECT_EQ(read_text_file(s->home() / "kept.txt"), "mine");
}

// The page's web process ends as the out-of-memory killer would end it: the window loads its page
// again in a new one (one diagnostic line says why, another that the page is back), the new page
// asks for the conversation, and a text sent from the command line afterwards reaches it and runs
// as a turn. (The driver's session ends with the web process it drove, so the test reads the log,
// the model proxy and the turn records.)
TEST_F(DesktopTurns, AKilledWebProcessIsReplacedAndTheNewPageAnswersAfterwards) {
  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Noon.")}});
  type_in_composer("What time is it?");
  ASSERT_TRUE(assistant_says("Noon.")) << turn_report();
  const auto endpoint = data() / "cli-endpoint.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(endpoint); }, kDesktopStepSeconds));

  const auto killed = s->web_process_pids();
  ASSERT_FALSE(killed.empty());
  for (pid_t pid : killed) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return log().find("[shell] a page asked for the overlay's conversation: 1 turns, 0 still running") !=
               std::string::npos;
      },
      kDesktopStepSeconds))
      << log();
  EXPECT_NE(log().find("[shell] the web process of the overlay window ended (it crashed or was killed); "
                       "loading its page again"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("[shell] the overlay window's page is loaded again in a new web process"), std::string::npos)
      << log();
  const auto now = s->web_process_pids();
  ASSERT_FALSE(now.empty());
  for (pid_t pid : now) EXPECT_EQ(std::find(killed.begin(), killed.end(), pid), killed.end());

  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Still here.")}});
  auto sent = run_process({zorvik_bin(), "--cli-send", "still there?"}, {.env = s->app_env()});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const auto terminal_records = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(data() / "runtime-backend-pins"))
      if (entry.path().filename().string().ends_with(".agent-session-terminal-v1.json")) ++count;
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return terminal_records() == 2; }, kDesktopStepSeconds)) << log();
  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 6u) << log();
  EXPECT_TRUE(requests[3].contains("still there?"));
}

// A turn whose model falls silent: while it waits its progress is the record with every key in
// order, and the overlay's stop button ends it as cancelled, without a failure report.
TEST_F(DesktopTurns, AStalledTurnShowsItsProgressAndTheStopButtonEndsItCancelled) {
  ScriptedAnswer stalled;
  stalled.stall = true;
  proxy.script({stalled});
  type_in_composer("Take your time");
  ASSERT_TRUE(wait_until([&] { return proxy.stalled() == 1; }, kDesktopStepSeconds)) << log();

  std::string turn_id;
  for (const auto& entry : fs::directory_iterator(data() / "runtime-backend-pins"))
    if (entry.path().filename().string().ends_with(".agent-session-accepted-v1.json"))
      turn_id = entry.path().filename().string().substr(0, entry.path().filename().string().find('.'));
  ASSERT_FALSE(turn_id.empty());
  EXPECT_EQ(s->run_async("window.__ZORVIK__.core.invoke('agent_turn_progress', {args: {turn_id: " +
                         json(turn_id).dump() + "}}).then(v => done(Object.keys(v)), e => done(e));"),
            (json{"turnId", "startedAtMs", "updatedAtMs", "iteration", "toolCallsAttempted", "toolCallsExecuted",
                  "checkpoints", "phase", "lastTool", "lastStatus", "modelState", "modelWrittenChars", "steps",
                  "stepsOmitted", "notes"}));
  ASSERT_TRUE(s->wait_for("return document.getElementById('stop-turn').hidden === false;"));

  s->run_sync("document.getElementById('stop-turn').click(); return true;");
  ASSERT_TRUE(
      s->wait_for("return Array.from(document.querySelectorAll('.message.note'))"
                  ".some(m => m.textContent === 'The assistant could not answer: Stopped by user.');"))
      << s->run_sync("return document.getElementById('conversation').textContent") << "\n"
      << log();
  const fs::path terminal = data() / "runtime-backend-pins" / (turn_id + ".agent-session-terminal-v1.json");
  ASSERT_TRUE(wait_until([&] { return fs::exists(terminal); }, kDesktopStepSeconds));
  const std::string bytes = read_text_file(terminal);
  auto record = engine::parse_terminal_record(bytes.substr(0, bytes.size() - 1));
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(record->status, engine::TurnStatus::cancelled);
  EXPECT_EQ(record->error_kind, "cancelled");
  EXPECT_EQ(read_text_file(data() / "audit.log.jsonl").find("\"agent.turn.failed\""), std::string::npos);
}

// Without an account or a model proxy the turn ends at once with its own error, shown as a note;
// the progress area does not keep waiting.
TEST(DesktopTurnsUnconfigured, ATurnThatCannotRunShowsItsOwnErrorText) {
  ScopedEnv no_proxy("ZORVIK_MODEL_PROXY_URL", std::nullopt);
  DesktopSession s;
  ASSERT_TRUE(s.start({"--demo"}));
  s.run_sync(
      "document.getElementById('composer-input').value = 'hello';"
      "document.getElementById('composer').requestSubmit(); return true;");
  ASSERT_TRUE(
      s.wait_for("return Array.from(document.querySelectorAll('.message.note'))"
                 ".some(m => m.textContent.startsWith('The assistant could not answer: ') && "
                 "m.textContent.length > 'The assistant could not answer: '.length + 5);"))
      << s.run_sync("return document.getElementById('conversation').textContent");
  EXPECT_TRUE(
      s.wait_for("return document.getElementById('turn-progress-text').textContent === 'No turn is running.' && "
                 "document.getElementById('stop-turn').hidden;"));
}

}  // namespace
}  // namespace zorvik::test
