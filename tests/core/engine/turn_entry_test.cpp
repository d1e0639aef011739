// A turn from the engine's entry to its signed end, with the real loop and the scripted loopback
// model proxy: the two evidence files of a completed turn checked byte by byte and by a second
// Ed25519 implementation, a second run of the same turn id refused before any model call (and
// refused as invalid once its terminal signature is broken), a stalled stream stopped through the
// active-turn registry, and the committed turns that end failed with their terminal record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/version.h"
#include "core/agent/broker_services.h"
#include "core/engine/active_turns.h"
#include "core/engine/evidence_test_keys.h"
#include "core/engine/whole_turn_home.h"
#include "support/program_tools.h"

namespace zorvik::engine {
namespace {

// The services this program runs every turn with.
const TurnLoopServices& broker_services() {
  static const TurnLoopServices services = agent::broker_turn_services(test::program_broker());
  return services;
}

namespace fs = std::filesystem;
using test::answer;
using test::kPlanTimeNow;
using test::kPlanWithoutTools;
using test::kRespond;
using TurnEntryTest = test::WholeTurnHome;

// The bytes an evidence file's signature covers, cut from the file itself: the schema label, a
// line feed, and the line without its last member (the signature) and its line feed.
std::string signed_bytes_of(std::string_view label, const std::string& file) {
  const auto cut = file.rfind(",\"signature\":\"");
  if (cut == std::string::npos) return {};
  return std::string(label) + "\n" + file.substr(0, cut) + "}";
}

// The agent front's way: the turn registered with its stop sender and sealed before the
// terminal commit. None when the id is already registered.
std::optional<ActiveTurns::Registration> register_like_the_front(AgentSessionTurn& turn, StopChannel& channel) {
  turn.stop = &channel.signal;
  turn.seal_before_commit = true;
  return active_turns().enter(turn.turn_id, std::move(channel.sender));
}

std::string signature_of(const std::string& file) {
  const auto start = file.rfind(",\"signature\":\"");
  if (start == std::string::npos) return {};
  const auto from = start + std::string_view(",\"signature\":\"").size();
  return file.substr(from, file.find('"', from) - from);
}

void expect_evidence_file(const fs::path& path) {
  const std::string bytes = zorvik::test::read_text_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  EXPECT_LE(bytes.size(), 16384u);
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << "one line and a line feed";
  EXPECT_EQ(OrderedJson::parse(bytes).dump(), bytes.substr(0, bytes.size() - 1)) << "compact";
  EXPECT_EQ(zorvik::test::mode_of(path), 0600u);
  EXPECT_EQ(fs::hard_link_count(path), 1u);
}

TEST_F(TurnEntryTest, ACompletedTurnLeavesTwoSignedRecordsAndItsIdIsNeverRunAgain) {
  StopChannel channel = StopChannel::make();
  AgentSessionTurn turn = desktop_turn("What time is it?", "turn-whole");
  auto registration = register_like_the_front(turn, channel);
  ASSERT_TRUE(registration.has_value());
  const std::vector<std::string> outputs = {kPlanTimeNow, kRespond, answer("It is ten past ten.")};
  proxy.script({{outputs[0]}, {outputs[1]}, {outputs[2]}});
  auto result = execute_agent_session_turn(std::move(turn), broker_services());
  registration.reset();
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "It is ten past ten.");
  EXPECT_EQ(result->status, "completed");
  EXPECT_EQ(result->session_id, "session-1");
  ASSERT_EQ(result->receipts.size(), 1u);
  EXPECT_EQ(result->receipts[0]["toolName"], "time.now");

  const fs::path accepted_path = this->accepted_path("turn-whole");
  const fs::path terminal_path = this->terminal_path("turn-whole");
  expect_evidence_file(accepted_path);
  expect_evidence_file(terminal_path);
  const std::string accepted_bytes = zorvik::test::read_text_file(accepted_path);
  const std::string terminal_bytes = zorvik::test::read_text_file(terminal_path);
  const auto accepted = parse_accepted_record(accepted_bytes);
  const auto record = parse_terminal_record(terminal_bytes);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(record.has_value());

  EXPECT_EQ(accepted->app_version, kAppVersion);
  EXPECT_EQ(record->app_version, kAppVersion);
  EXPECT_EQ(accepted->prompt_sha256, sha256_hex_text("What time is it?"));
  EXPECT_EQ(accepted->device_id, identity.device_id);
  EXPECT_EQ(accepted->tenant_id, authority::kTenant);
  EXPECT_EQ(record->accepted_record_sha256, sha256_hex_text(accepted_bytes));
  EXPECT_EQ(record->status, TurnStatus::completed);
  EXPECT_FALSE(record->error_kind.has_value());
  EXPECT_EQ(record->response_sha256, sha256_hex_text("It is ten past ten."));
  EXPECT_EQ(record->tool_calls_executed, 1u);
  EXPECT_EQ(record->successful_model_phases, 3u);
  EXPECT_EQ(record->model_calls_total, 3u);
  ASSERT_EQ(record->model_calls.size(), 3u);
  const std::vector<std::string> phases = {"plan", "reflect", "respond"};
  for (std::size_t i = 0; i < 3; ++i) {
    const ModelCallTrace& trace = record->model_calls[i];
    EXPECT_EQ(trace.phase, phases[i]);
    EXPECT_EQ(trace.outcome_status, "response_received");
    EXPECT_EQ(trace.validation_status, "accepted");
    EXPECT_EQ(trace.provider_model, "gpt-test-2026-01");
    EXPECT_EQ(trace.output_sha256, sha256_hex_text(outputs[i]));
  }

  // Both signatures, checked by OpenSSL over bytes cut from the files themselves.
  const std::string& key = identity.public_key;
  EXPECT_TRUE(test::openssl_verifies(
      key, signature_of(accepted_bytes),
      signed_bytes_of(kAcceptedSchemaLabel, accepted_bytes.substr(0, accepted_bytes.size() - 1))));
  EXPECT_TRUE(test::openssl_verifies(
      key, signature_of(terminal_bytes),
      signed_bytes_of(kTerminalSchemaLabel, terminal_bytes.substr(0, terminal_bytes.size() - 1))));

  // The same turn id again: refused after the accepted check, before any model call.
  auto again = execute_agent_session_turn(desktop_turn("What time is it?", "turn-whole"), broker_services());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "turn_already_terminal");
  EXPECT_EQ(again.error().message, "This turn already has a verified terminal outcome and was not re-executed.");
  EXPECT_EQ(proxy.model_requests().size(), 3u);
  EXPECT_EQ(zorvik::test::read_text_file(terminal_path), terminal_bytes);

  // One signature character changed: the end on disk no longer verifies, and still no model runs.
  std::string broken = terminal_bytes;
  const auto at = broken.rfind(",\"signature\":\"") + 20;
  broken[at] = broken[at] == 'A' ? 'B' : 'A';
  std::ofstream(terminal_path, std::ios::binary | std::ios::trunc) << broken;
  auto tampered = execute_agent_session_turn(desktop_turn("What time is it?", "turn-whole"), broker_services());
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().code, "terminal_turn_persistence_failed");
  EXPECT_EQ(tampered.error().message, "The AgentSession terminal outcome could not be durably signed.");
  ASSERT_TRUE(tampered.error().details.has_value());
  EXPECT_EQ(*tampered.error().details, (Json{{"originalOutcomeKind", "existing_terminal_invalid"}}));
  EXPECT_EQ(proxy.model_requests().size(), 3u);
  EXPECT_TRUE(audit_of("agent.turn.failed").empty());
}

TEST_F(TurnEntryTest, ConsecutiveTurnsShareOneConnectionToTheServices) {
  for (const std::string turn_id : {"turn-first", "turn-second"}) {
    proxy.script({{kPlanTimeNow}, {kRespond}, {answer("It is ten past ten.")}});
    auto result = execute_agent_session_turn(desktop_turn("What time is it?", turn_id), broker_services());
    ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
    EXPECT_EQ(result->text, "It is ten past ten.");
  }
  EXPECT_EQ(proxy.model_requests().size(), 6u);
  EXPECT_GE(proxy.authority_checks(), 1u);
  EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(TurnEntryTest, AStalledStreamStoppedThroughTheActiveTurnRegistryEndsCancelled) {
  StopChannel channel = StopChannel::make();
  AgentSessionTurn turn = desktop_turn("What time is it?", "turn-stall");
  auto registration = register_like_the_front(turn, channel);
  ASSERT_TRUE(registration.has_value());
  zorvik::test::ScriptedAnswer stalled{"", false};
  stalled.stall = true;
  proxy.script({stalled});

  auto running =
      std::async(std::launch::async, [&] { return execute_agent_session_turn(std::move(turn), broker_services()); });
  ASSERT_TRUE(zorvik::test::wait_until([&] { return proxy.stalled() == 1; }, 30)) << "the plan request never stalled";
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(active_turns().cancel("turn-stall").cancelled);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end the turn";
  auto result = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10));
  registration.reset();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "cancelled");
  EXPECT_EQ(result.error().message, "Stopped by user.");
  const TerminalRecord record = terminal("turn-stall");
  EXPECT_EQ(record.status, TurnStatus::cancelled);
  EXPECT_EQ(record.error_kind, "cancelled");
  EXPECT_FALSE(record.response_sha256.has_value());
  ASSERT_EQ(record.model_calls.size(), 1u);
  EXPECT_EQ(record.model_calls[0].outcome_status, "cancelled");
  EXPECT_EQ(record.model_calls[0].validation_status, "not_applicable");
  EXPECT_TRUE(audit_of("agent.turn.failed").empty()) << "a stop is not a failure";
}

TEST_F(TurnEntryTest, CommittedTurnsThatFailLeaveTheirTerminalRecordAndFailureEvent) {
  struct Case {
    std::string turn_id;
    std::vector<zorvik::test::ScriptedAnswer> script;
    std::optional<std::string> job_id;
    std::string code;
    std::size_t model_requests;
    std::optional<std::string> validation;  // of the one trace, when a model was asked
  };
  const std::vector<Case> cases = {
      // The stream answers but never names its model: not retried, and its trace says why.
      {"turn-no-model",
       {{kPlanWithoutTools, false, ""}},
       std::nullopt,
       "model_provenance_missing",
       1,
       "invalid_provenance"},
  };
  for (const Case& c : cases) {
    const std::size_t before = proxy.model_requests().size();
    proxy.script(c.script);
    AgentSessionTurn turn = desktop_turn("What time is it?", c.turn_id);
    turn.provenance.job_id = c.job_id;
    auto result = execute_agent_session_turn(std::move(turn), broker_services());
    ASSERT_FALSE(result.has_value()) << c.turn_id;
    EXPECT_EQ(result.error().code, c.code) << c.turn_id;
    EXPECT_FALSE(result.error().details.has_value()) << c.turn_id;
    EXPECT_EQ(proxy.model_requests().size() - before, c.model_requests) << c.turn_id;

    const TerminalRecord record = terminal(c.turn_id);
    EXPECT_EQ(record.status, TurnStatus::failed) << c.turn_id;
    EXPECT_EQ(record.error_kind, c.code) << c.turn_id;
    if (c.validation) {
      ASSERT_EQ(record.model_calls.size(), 1u) << c.turn_id;
      EXPECT_EQ(record.model_calls[0].outcome_status, "response_received") << c.turn_id;
      EXPECT_EQ(record.model_calls[0].validation_status, *c.validation) << c.turn_id;
      EXPECT_FALSE(record.model_calls[0].provider_reported) << c.turn_id;
    } else {
      EXPECT_TRUE(record.model_calls.empty()) << c.turn_id;
    }
    const auto failed = audit_of("agent.turn.failed");
    ASSERT_FALSE(failed.empty()) << c.turn_id;
    EXPECT_EQ(failed.back()["details"]["failureKind"], c.code) << c.turn_id;
    EXPECT_EQ(failed.back()["details"]["terminalRecordPersisted"], true) << c.turn_id;
  }
}

}  // namespace
}  // namespace zorvik::engine
