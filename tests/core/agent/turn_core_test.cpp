// The turn core and the turn commands with a stand-in engine: ids, duplicate refusal, the pin and
// its audit line before the engine runs, the failures before it (nothing left registered), the
// provenance each command hands on, the reply's vocabulary filter and the result's fixed form.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "core/agent/commands.h"
#include "core/agent/turn_core.h"
#include "core/chats/chat_store.h"
#include "core/engine/active_turns.h"
#include "support/test_support.h"

namespace zorvik::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TurnCoreTest : public ::testing::Test {
 protected:
  test::TempDir home;
  // Declared after home because it reads home.path(). Pins and audit lines then land in the
  // temporary folder.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // Unset, so that a value in the developer's own environment cannot change which backend the
  // turns are pinned to.
  test::ScopedEnv no_backend{"QUILLMERE_AGENT_RUNTIME_BACKEND", std::nullopt};
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};

  fs::path data() const { return home.path() / ".zorvik-studio"; }
  fs::path pin(const std::string& id) const { return data() / "runtime-backend-pins" / (id + ".json"); }

  // Returns the events of one kind in the order they were logged. A log that does not exist yet
  // gives an empty list, so a test can ask for "no such event" before anything has been written.
  std::vector<Json> audit(std::string_view kind) const {
    std::vector<Json> out;
    const fs::path log = data() / "audit.log.jsonl";
    if (!fs::exists(log)) return out;
    std::istringstream in(test::read_text_file(log));
    // The log holds one JSON object per line. A line that does not parse throws, and that fails
    // the test instead of being skipped.
    for (std::string line; std::getline(in, line);)
      if (auto event = Json::parse(line); event["kind"] == kind) out.push_back(std::move(event));
    return out;
  }

  // Passing std::nullopt as the id leaves it to the turn core to make one.
  static TurnRequest request(std::optional<std::string> id, std::string prompt = "hello") {
    TurnRequest r;
    r.prompt = std::move(prompt);
    r.session_id = "session-1";
    r.turn_id = std::move(id);
    return r;
  }
};

// An engine that answers `text` and records the turn it was handed.
struct RecordingEngine {
  std::string text = "done";
  std::vector<engine::AgentSessionTurn> turns;
  // The returned function holds a pointer to this object, so the engine must outlive it. Changing
  // text after the runner is made still changes the answer.
  SessionTurnRunner runner() {
    return [this](engine::AgentSessionTurn turn) -> Result<engine::TurnResult> {
      engine::TurnResult result;
      result.text = text;
      // Has to be copied before the turn is moved into turns below.
      result.session_id = turn.session_id;
      result.terminal_state = "completed";
      result.latency_ms = 7;
      turns.push_back(std::move(turn));
      return result;
    };
  }
};

TEST_F(TurnCoreTest, ATurnIsPinnedAndAuditedBeforeTheEngineRunsAndItsIdIsFreeAfterwards) {
  RecordingEngine engine;
  auto result = send_turn_core(request(std::nullopt), engine.runner());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(engine.turns.size(), 1u);
  // The caller gave no id, so the turn the engine received is the place to learn the generated
  // one.
  const std::string id = engine.turns[0].turn_id;
  EXPECT_TRUE(std::regex_match(id, std::regex("tx_[0-9]+"))) << id;
  EXPECT_NE(engine.turns[0].stop, nullptr);
  EXPECT_TRUE(engine.turns[0].seal_before_commit);
  EXPECT_FALSE(engine.turns[0].pin_mismatch);
  // The pin outlives the turn; only the registration is dropped when the turn ends.
  EXPECT_TRUE(fs::exists(pin(id)));

  auto selected = audit("agent.runtime_backend.selected");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["summary"], "Pinned turn " + id + " to agent_session");
  EXPECT_EQ(selected[0]["surface"], "agent_runtime");
  // Compared as text, so absent values must be present as null. The order in which the pairs are
  // listed here does not matter, since Json sorts object keys.
  EXPECT_EQ(selected[0]["details"].dump(), Json({{"activeBackend", "agent_session"},
                                                 {"fallbackAllowed", false},
                                                 {"prePinRoutedToLegacyReason", nullptr},
                                                 {"sessionId", "session-1"},
                                                 {"shadowBackend", nullptr},
                                                 {"turnId", id}})
                                               .dump());
  // The registration is gone: a stop for the id finds nothing.
  EXPECT_FALSE(engine::active_turns().cancel(id).cancelled);

  // The same id again, with the same session, runs again.
  EXPECT_TRUE(send_turn_core(request(id), engine.runner()).has_value());
  // The pin left by the first run is no obstacle, because a pin with the same session stands.
  EXPECT_EQ(engine.turns.size(), 2u);
}

TEST_F(TurnCoreTest, ASecondTurnWithARunningTurnsIdIsRefusedAndTheFirstIsUntouched) {
  // entered tells the test that the first turn is inside its engine; release keeps it there until
  // the second turn has been refused.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto slow = [&](engine::AgentSessionTurn turn) -> Result<engine::TurnResult> {
    entered.set_value();
    released.wait();
    engine::TurnResult result;
    result.session_id = turn.session_id;
    result.text = "first";
    return result;
  };
  // Needs its own thread: a deferred call would not start before get(), and the wait below would
  // never end.
  auto first = std::async(std::launch::async, [&] { return send_turn_core(request("tx_same"), slow); });
  // From here on tx_same is known to be registered. Without this wait the second turn could arrive
  // first and simply run.
  entered.get_future().wait();

  RecordingEngine engine;
  auto second = send_turn_core(request("tx_same"), engine.runner());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), tool_error_with_details("duplicate_turn_id", "A turn with this id is already active.",
                                                    Json{{"turnId", "tx_same"}}));
  EXPECT_TRUE(engine.turns.empty());
  // Must come before first.get(), which would otherwise wait for an engine that is itself waiting
  // for release.
  release.set_value();
  ASSERT_TRUE(first.get().has_value());
}

TEST_F(TurnCoreTest, FailuresBeforeTheEngineLeaveNothingRegisteredAndNeverCallIt) {
  // Shared by the blocks below, so the single check at the end covers every failure in this test.
  RecordingEngine engine;
  {
    // A legacy backend: refused before the pin and before any audit line.
    auto r = request("tx_legacy");
    // The refusal happens at backend selection, the earliest step, which is why neither a pin nor
    // an audit line may exist.
    r.options = AgentSendOpts{.runtime_backend = "openclaw"};
    auto out = send_turn_core(r, engine.runner());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(),
              tool_error_new("runtime_backend_unavailable", "OpenClaw legacy backend removed; use agent_session"));
    EXPECT_FALSE(fs::exists(pin("tx_legacy")));
    EXPECT_TRUE(audit("agent.runtime_backend.selected").empty());
  }
  // The first pair has a bad turn id, the second a good turn id with a bad session. Both give the
  // same message, so the details carry the turn id.
  for (const auto& [id, session] : {std::pair{std::string("tx/../x"), std::string("s")},
                                    std::pair{std::string("tx_ok"), std::string("bad session")}}) {
    auto r = request(id);
    r.session_id = session;
    auto out = send_turn_core(r, engine.runner());
    ASSERT_FALSE(out.has_value()) << id;
    // The pin writer's own error has no details; the turn core adds the backend and the turn id.
    EXPECT_EQ(out.error(),
              tool_error_with_details("runtime_backend_pin_failed", "runtime backend pin identifier is invalid",
                                      Json{{"activeBackend", "agent_session"}, {"turnId", id}}));
    // A stop that finds nothing shows that the failed turn is no longer registered, so its id is
    // not blocked as a duplicate.
    EXPECT_FALSE(engine::active_turns().cancel(id).cancelled);
  }
  {
    // An audit log that cannot be written: the pin stays, the engine is never called.
    fs::create_directories(data() / "audit.log.jsonl");
    // A folder stands where the log file belongs, so opening the log for writing fails, reported
    // as io_failed.
    auto out = send_turn_core(request("tx_unaudited"), engine.runner());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, "runtime_backend_audit_failed");
    EXPECT_EQ(out.error().message, "The runtime backend selection could not be recorded; the turn was not executed.");
    ASSERT_TRUE(out.error().details.has_value());
    EXPECT_EQ((*out.error().details)["turnId"], "tx_unaudited");
    EXPECT_EQ((*out.error().details)["auditErrorKind"], "io_failed");
    // The pin is written before the audit line, so it remains when the audit fails.
    EXPECT_TRUE(fs::exists(pin("tx_unaudited")));
    EXPECT_FALSE(engine::active_turns().cancel("tx_unaudited").cancelled);
  }
  EXPECT_TRUE(engine.turns.empty());
}

TEST_F(TurnCoreTest, AnEngineFailureArrivesUnchangedAndTheReplyIsFilteredWithOneAuditLine) {
  auto failing = [](engine::AgentSessionTurn) -> Result<engine::TurnResult> {
    return std::unexpected(tool_error_with_details("model_provenance_missing", "no model", Json{{"a", 1}}));
  };
  auto failed = send_turn_core(request("tx_fail"), failing);
  ASSERT_FALSE(failed.has_value());
  // The details are compared too: unlike a pin failure, an engine error gets nothing added on its
  // way through.
  EXPECT_EQ(failed.error(), tool_error_with_details("model_provenance_missing", "no model", Json{{"a", 1}}));

  RecordingEngine plain;
  ASSERT_TRUE(send_turn_core(request("tx_plain"), plain.runner()).has_value());
  // The filter logs only when it changed something, so an ordinary reply leaves no line.
  EXPECT_TRUE(audit("vocabulary_filter.brand_redacted").empty());

  RecordingEngine branded;
  // Two mentions in different letter case, to be reported as one audit line with a count of 2.
  branded.text = "OpenClaw did it; openclaw again";
  auto out = send_turn_core(request("tx_brand"), branded.runner());
  ASSERT_TRUE(out.has_value());
  // Searching without the first letter catches the mixed-case spelling with either a capital or a
  // small o; the next check covers the all-lowercase one.
  EXPECT_EQ(out->text.find("penClaw"), std::string::npos);
  EXPECT_EQ(out->text.find("openclaw"), std::string::npos);
  auto redacted = audit("vocabulary_filter.brand_redacted");
  ASSERT_EQ(redacted.size(), 1u);
  EXPECT_EQ(redacted[0]["details"]["redactionCount"], 2);
  EXPECT_EQ(redacted[0]["details"]["turnId"], "tx_brand");
}

TEST_F(TurnCoreTest, AResultHasItsFourteenKeysInOrderAndAnErrorLeavesOutAnAbsentDebug) {
  engine::TurnResult result;
  result.text = "hi";
  result.session_id = "s";
  result.terminal_state = "completed";
  result.latency_ms = 12;
  // Given as b then a, but printed as a then b: keys inside a receipt are sorted, while the
  // fourteen outer keys keep a fixed order that is not alphabetical.
  result.receipts.push_back(Json{{"b", 1}, {"a", 2}});
  // Fields left unset show how absence is written: null for single values such as run_id and
  // summary, [] for lists. No key is dropped.
  EXPECT_EQ(json_text(turn_result_json(result)),
            R"({"text":"hi","evidence":[],"run_id":null,"status":"completed","summary":null,"session_id":"s",)"
            R"("latency_ms":12,"media_urls":[],"runtime_backend":"agent_session","shadow_backend":null,)"
            R"("terminal_state":"completed","receipts":[{"a":2,"b":1}],"steps":[],"notes":[]})");
  EXPECT_EQ(json_text(foundation::command_error_rejection(tool_error_new("k", "m"))), R"({"kind":"k","message":"m"})");
  // The error's code becomes kind and its details become debug. The turn id appears both in the
  // message and in debug.
  EXPECT_EQ(
      json_text(foundation::command_error_rejection(stop_turn_by_user("tx_9"))),
      R"({"kind":"cancelled","message":"Stopped by user (turn tx_9).","debug":{"reason":"user_stop","turn_id":"tx_9"}})");
}

// Runs a turn command with a recording engine.
foundation::CommandOutcome run_command(std::string_view name, const Json& args, TurnCommand which,
                                       RecordingEngine& engine) {
  // Only the engine is replaced here, so arguments are read and provenance is built by the real
  // command code. Callers pass a name that matches the command kind, as argument errors quote it.
  foundation::CommandRequest call{name, args, "overlay", {}};
  return run_turn_command(call, which, engine.runner());
}

TEST_F(TurnCoreTest, EachCommandHandsOnItsOwnProvenanceAndOnlyTwoExternalSourcesAreTrusted) {
  RecordingEngine engine;
  // Prompt and owner message differ on purpose, to show which of the two ends up in the
  // provenance.
  auto desktop = run_command(
      "agent_send_turn",
      Json{{"prompt", "[context] do it"}, {"ownerMessage", "do it"}, {"sessionId", "s1"}, {"turnId", "tx_desk"}},
      TurnCommand::desktop, engine);
  ASSERT_TRUE(desktop.has_value()) << desktop.error().dump();
  EXPECT_EQ((*desktop)["text"], "done");
  // opts may be null here and an empty object in the external call; both count as no options.
  auto voice = run_command("agent_send_voice_turn", Json{{"prompt", "say it"}, {"sessionId", "s1"}, {"opts", nullptr}},
                           TurnCommand::voice, engine);
  ASSERT_TRUE(voice.has_value());
  // The source is trimmed, so " local_ipc\n" is accepted as local_ipc.
  auto external =
      run_command("agent_send_external_turn",
                  Json{{"prompt", "sent"}, {"sessionId", "s1"}, {"opts", Json::object()}, {"source", " local_ipc\n"}},
                  TurnCommand::external, engine);
  ASSERT_TRUE(external.has_value());
  ASSERT_EQ(engine.turns.size(), 3u);

  struct Expected {
    std::string prompt, source;
    authority::RequestIngress ingress;
  };
  // For the desktop turn the engine gets "[context] do it", but only "do it" counts as the owner's
  // message. Voice and external turns have no separate owner message, so the prompt serves as
  // both.
  const Expected expected[] = {{"[context] do it", "do it", authority::RequestIngress::desktop_composer},
                               {"say it", "say it", authority::RequestIngress::voice},
                               {"sent", "sent", authority::RequestIngress::local_ipc}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = engine.turns[i].provenance;
    EXPECT_EQ(engine.turns[i].prompt, expected[i].prompt);
    EXPECT_EQ(p.current_owner_message, expected[i].source);
    // The hash is taken over the owner's message, not the prompt, so context added to a desktop
    // prompt does not alter it.
    EXPECT_EQ(p.source_message_sha256, sha256_hex_text(expected[i].source));
    EXPECT_EQ(p.ingress, expected[i].ingress);
    // None of these commands sets a grant, a principal claim, a binding generation or a job, so a
    // turn started this way must not carry one.
    EXPECT_FALSE(p.carried_grant || p.owner_principal_claim || p.binding_generation || p.job_id);
    EXPECT_EQ(p.use_offset, 0u);
  }
  EXPECT_EQ(engine.turns[0].turn_id, "tx_desk");

  // Trimming is the only leniency: a capital letter, a hyphen for the underscore and an empty
  // source are refused, as is the name of another ingress, so an external turn cannot pass itself
  // off as a desktop one.
  for (const char* source : {"Local_ipc", "desktop_composer", "", "deep-link"}) {
    auto refused =
        run_command("agent_send_external_turn", Json{{"prompt", "x"}, {"sessionId", "s1"}, {"source", source}},
                    TurnCommand::external, engine);
    ASSERT_FALSE(refused.has_value()) << source;
    EXPECT_EQ(
        json_text(refused.error()),
        R"({"kind":"request_ingress_untrusted","message":"External turns accept only deep_link or local_ipc provenance."})");
  }
  // Still the three accepted turns, so no refused source got as far as the engine.
  EXPECT_EQ(engine.turns.size(), 3u);
}

TEST_F(TurnCoreTest, IllTypedArgumentsAndOptionsAreRefusedBeforeATurnStarts) {
  RecordingEngine engine;
  struct Case {
    Json args;
    // Only the start of the message is compared, so text after it may vary.
    std::string error;
  };
  // The rows cover a missing key, a wrong type, a timeout that is negative or fractional, and
  // options that are not a map. A bad option is reported under `opts` with the field named after
  // it.
  const Case cases[] = {
      {Json{{"prompt", "x"}, {"sessionId", "s"}}, "command agent_send_turn missing required key ownerMessage"},
      {Json{{"prompt", "x"}, {"ownerMessage", "x"}, {"sessionId", 5}},
       "invalid args `sessionId` for command `agent_send_turn`: invalid type: a number, expected a string"},
      {Json{{"prompt", "x"}, {"ownerMessage", "x"}, {"sessionId", "s"}, {"opts", {{"timeout_secs", -1}}}},
       "invalid args `opts` for command `agent_send_turn`: invalid type for field `timeout_secs`"},
      {Json{{"prompt", "x"}, {"ownerMessage", "x"}, {"sessionId", "s"}, {"opts", {{"timeout_secs", 1.5}}}},
       "invalid args `opts` for command `agent_send_turn`: invalid type for field `timeout_secs`"},
      {Json{{"prompt", "x"}, {"ownerMessage", "x"}, {"sessionId", "s"}, {"opts", "fast"}},
       "invalid args `opts` for command `agent_send_turn`: invalid type: expected a map of turn options"},
  };
  for (const auto& c : cases) {
    auto out = run_command("agent_send_turn", c.args, TurnCommand::desktop, engine);
    ASSERT_FALSE(out.has_value()) << c.args.dump();
    // Argument errors are plain strings, unlike turn failures, which are objects with kind and
    // message.
    ASSERT_TRUE(out.error().is_string());
    EXPECT_TRUE(out.error().get<std::string>().starts_with(c.error)) << out.error().dump();
  }
  // The four options without effect, set to valid values, change nothing.
  auto with_opts = run_command(
      "agent_send_turn",
      Json{{"prompt", "x"},
           {"ownerMessage", "x"},
           {"sessionId", "s"},
           {"opts",
            {{"timeout_secs", 30}, {"thinking", "high"}, {"binary", "/bin/x"}, {"agent_id", "a"}, {"unknown", true}}}},
      TurnCommand::desktop, engine);
  // The key "unknown" is accepted as well: options that are not recognised do not fail the turn.
  EXPECT_TRUE(with_opts.has_value());
  // One turn in all: the valid call ran and the refused rows never reached the engine.
  EXPECT_EQ(engine.turns.size(), 1u);
}

TEST_F(TurnCoreTest, TheRemovedRecoveryCommandsRefuseWhateverTheyAreGiven) {
  int removed = 0;
  // Looks the commands up in the real table and calls their bodies directly, so the rows
  // themselves are tested.
  for (const auto& row : kCommandRows) {
    if (row.name != "plugins_heal_install_storm" && row.name != "runtime_install_inventory" &&
        row.name != "runtime_normalize_to_fork")
      continue;
    const Json args{{"anything", 1}};
    auto out = row.body(foundation::CommandRequest{row.name, args, "overlay", {}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(json_text(out.error()),
              R"({"kind":"removed","message":"OpenClaw legacy recovery removed; use agent_session"})");
    ++removed;
  }
  // Without the count, a row missing from the table would go unnoticed, as the loop would just
  // skip it.
  EXPECT_EQ(removed, 3);
}

}  // namespace
}  // namespace zorvik::agent

namespace zorvik::agent {
namespace {

// A turn asked in a saved chat: its request is in the chat before the engine runs, its ending
// (answer with what the turn did, or the reason it failed) after, whatever the page does; the chat
// is part of the turn's provenance, and a chat that is gone keeps nothing and names nothing.
TEST_F(TurnCoreTest, ATurnAskedInAChatIsKeptThereBeforeAndAfterItRunsAndNamesItsChat) {
  auto folder = chats::chats_dir();
  ASSERT_TRUE(folder.has_value());
  chats::Chat chat{"c1", "Chat", std::nullopt, "t0", "t0", {}};
  ASSERT_TRUE(chats::write_chat_file(*folder / "c1.json", chat));
  // Reads the file again on each call, so it shows what is stored at that moment. A chat that
  // cannot be read gives an empty list.
  auto messages = [&] {
    auto read = chats::read_chat_file(*folder / "c1.json");
    return read ? read->messages : std::vector<chats::ChatMessage>{};
  };

  std::vector<std::size_t> kept_when_run;
  // The runner captures this by reference, so setting it between runs makes the same runner fail
  // or succeed.
  bool engine_fails = false;
  std::vector<engine::AgentSessionTurn> turns;
  SessionTurnRunner runner = [&](engine::AgentSessionTurn turn) -> Result<engine::TurnResult> {
    // Counted inside the engine, which is what proves that the request was saved before the engine
    // ran.
    kept_when_run.push_back(messages().size());
    // Recorded before the failure branch, so the failing turn's provenance is checked as well.
    turns.push_back(std::move(turn));
    if (engine_fails) return fail(tool_error_new("model_unreachable", "The model did not answer."));
    engine::TurnResult result;
    result.text = "done";
    result.terminal_state = "completed";
    result.steps = {Json{{"tool", "time.now"}, {"status", "completed"}}};
    return result;
  };
  auto run = [&](const char* name, TurnCommand which, Json args) {
    foundation::CommandRequest call{name, std::move(args), "overlay", {}};
    return run_turn_command(call, which, runner);
  };

  ASSERT_TRUE(run("agent_send_turn", TurnCommand::desktop,
                  Json{{"prompt", "[ctx] do it"}, {"ownerMessage", "do it"}, {"sessionId", "s"}, {"chatId", "c1"}}));
  ASSERT_TRUE(run("agent_send_external_turn", TurnCommand::external,
                  Json{{"prompt", "from a script"}, {"sessionId", "s"}, {"source", "local_ipc"}, {"chatId", "c1"}}));
  engine_fails = true;
  ASSERT_FALSE(run("agent_send_turn", TurnCommand::desktop,
                   Json{{"prompt", "again"}, {"ownerMessage", "again"}, {"sessionId", "s"}, {"chatId", "c1"}}));
  // Each finished turn leaves two messages, a request and an ending, and the running one has added
  // its request: 0+1, 2+1, 4+1.
  EXPECT_EQ(kept_when_run, (std::vector<std::size_t>{1, 3, 5}));

  const auto kept = messages();
  ASSERT_EQ(kept.size(), 6u);
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& message : kept) shown.emplace_back(message.role, message.text);
  // The chat keeps the owner's message "do it", not the prompt with its context. An external
  // request has a role of its own, and a failure is stored as an assistant message that gives the
  // reason.
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"user", "do it"},
                       {"assistant", "done"},
                       {"external", "from a script"},
                       {"assistant", "done"},
                       {"user", "again"},
                       {"assistant", "The assistant could not answer: The model did not answer."}}));
  EXPECT_EQ(kept[1].terminalState, "completed");
  EXPECT_EQ(kept[1].steps, Json::array({{{"tool", "time.now"}, {"status", "completed"}}}));
  EXPECT_EQ(kept[2].source, "local_ipc");
  EXPECT_EQ(kept[5].terminalState, "failed");
  for (const auto& turn : turns) EXPECT_EQ(turn.provenance.chat_id, "c1");

  engine_fails = false;
  // One id has no file; the other would step out of the chats folder to reach c1. The turn runs in
  // both cases, only without a chat in its provenance.
  for (const char* gone : {"gone", "../c1"}) {
    ASSERT_TRUE(run("agent_send_turn", TurnCommand::desktop,
                    Json{{"prompt", "x"}, {"ownerMessage", "x"}, {"sessionId", "s"}, {"chatId", gone}}));
    EXPECT_EQ(turns.back().provenance.chat_id, std::nullopt) << gone;
  }
  // The two turns without a chat added nothing to c1 either.
  EXPECT_EQ(messages().size(), 6u);
}

}  // namespace
}  // namespace zorvik::agent
