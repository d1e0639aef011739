// The dispatch up to the effect on a temporary home with a device identity, a signed standing
// grant and a real ledger: every gate's refusal with its exact code, message and ledger records,
// the path gate judging the path the file tools would act on, effect admission under the
// emergency stop, material proposals and the approved run of a held permanent delete.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/authority/grant_home.h"
#include "core/broker/argument_validation.h"
#include "core/broker/dispatch_fixture.h"
#include "core/broker/internal/dispatch.h"
#include "core/broker/tool_routing.h"
#include "core/foundation/input_halt.h"
#include "core/git/git_fixture.h"
#include "core/ledger/ledger_fixture.h"
#include "core/toolkit/nothing_started.h"
#include "support/input_halt_reset.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;
using authority::kNow;
using authority::kTenant;

// The ending shared by the host_check_failed messages in the table below. It is spelled out here
// so that those cases compare the whole text a caller receives, not just its code.
constexpr std::string_view kHostDefectTail =
    ". This is a defect in an Quillmere check, not a policy decision about the request; report it and do not retry "
    "the identical call.";

// A made-up identity that does not depend on the binary running the tests. It returns equal values
// on each call, so the digest of the pinned identity stays the same between a proposal and its
// approval.
toolkit::HostIdentity fixed_identity() {
  toolkit::HostIdentity id;
  id.modified_ns = 1;
  id.content_sha256 = sha256_hex_text("content");
  id.path_sha256 = sha256_hex_text("path");
  id.trust = std::string(toolkit::kTrustLabel);
  id.size = 4096;
  return id;
}

// Holds one host context per test on top of the temporary home. Tests edit the context's fields
// directly, build a call with call(), which copies its scope from that context, and send it with
// dispatch(); the outcome is then read back from the ledger and the audit log.
class DispatchTest : public authority::GrantHome {
 protected:
  BrokerHostContext context;
  authority::StandingGrantRecord grant;

  // The order matters: the base class prepares the home, the grant is published there, and only
  // then are the ledger and pin made and put into the context. A failed ASSERT here keeps the test
  // body from running, so no test works with a half-filled context.
  void SetUp() override {
    authority::GrantHome::SetUp();
    grant = active_grant();
    publish(grant);
    auto ledger = ledger::open_local_tool_ledger();
    ASSERT_TRUE(ledger) << ledger.error().message;
    auto pin = toolkit::establish_read_only_host_pin([] { return Result<toolkit::HostIdentity>(fixed_identity()); });
    ASSERT_TRUE(pin);

    context = test_host_context(grant, identity.device_id, *pin, *ledger, kNow);
  }

  // A pending rotation engages the stop with its release blocked.
  void TearDown() override {
    // The stop is reached through free functions and not through the context, so replacing the
    // fixture would not reset it. Clearing it here keeps a test that engages it from affecting the
    // next one.
    test::clear_input_halt();
    authority::GrantHome::TearDown();
  }

  // Builds a call meant to pass the envelope checks, so a test has to break only what it is about.
  // Turn, session and sequence are read from the context at this moment, so a changed
  // expected_sequence must be set before calling. The nonce is the same each time: two calls with
  // equal tool, arguments and sequence are the same call to the dispatch.
  broker::LocalToolInvocation call(std::string_view tool_name, Json args) const {
    const broker::LocalToolDefinition* tool = broker::find_local_tool(tool_name);
    broker::LocalToolInvocation inv;
    inv.broker_session_id = context.broker_session_id;
    inv.turn_id = context.turn_id;
    inv.sequence = context.expected_sequence;
    inv.tool_name = std::string(tool_name);
    inv.args = std::move(args);
    inv.nonce = "nonce-0123456789abcdef0123456789abcdef";
    inv.expires_at_ms = kNow + 60000;
    if (tool) {
      inv.schema_sha256 = std::string(tool->schema_sha256);
      inv.governance_class = tool->access;
      // Copied from the tool's definition, because the gates compare the envelope with the
      // catalogue and refuse, for example, a capability listed twice.
      for (std::string_view c : tool->capabilities) inv.required_capabilities.emplace_back(c);
    } else {
      // An unknown tool has no schema digest to copy, so the field gets a digest of the right
      // shape and the refusal can be about the name.
      inv.schema_sha256 = sha256_hex_text("unknown");
    }
    return inv;
  }

  // Runs the gates and the admission but not the tool itself, at the fixed time kNow, so expiry
  // never depends on how long a test takes.
  Result<AdmissionOutcome> dispatch(const broker::LocalToolInvocation& inv) {
    return dispatch_until_effect(context, inv, kNow);
  }

  // The printed result ends with a newline, which is why the expected strings end with one too.
  std::string ledger_sql(const std::string& sql) { return test::sqlite3_cli(context.ledger.path, sql); }
  // The last `n` records, oldest first, as "outcome:summaryCode".
  std::string last_records(int n) {
    // The innermost select takes the newest n records by descending rowid, and the middle one puts
    // them back in order of insertion before they are joined. After one refused call, n = 2 gives
    // the attempt first and the rejection second.
    return ledger_sql(
        "SELECT group_concat(r, ',') FROM (SELECT id, r FROM (SELECT rowid AS id, outcome || ':' || "
        "json_extract(record_json, '$.summaryCode') AS r FROM audit_events ORDER BY rowid DESC LIMIT " +
        std::to_string(n) + ") ORDER BY id);");
  }
  // Policy decisions are looked up in this log as plain text, apart from the ledger's own records,
  // so the searches depend on the exact JSON spelling with no space after the colon.
  std::string audit_log() { return test::read_text_file(data() / "audit.log.jsonl"); }
};

// Joins code and message so that one comparison covers both. A held material proposal also reads
// as "admitted", since it is a successful result; a test that cares which of the two it got has to
// look into the variant.
std::string error_of(const Result<AdmissionOutcome>& r) {
  return r ? std::string("admitted") : r.error().code + ": " + r.error().message;
}

// Starts each case from a call that would pass and spoils it, then expects the refusal and exactly
// one attempted and one rejected record as the newest two.
TEST_F(DispatchTest, EachGateRefusesWithItsCodeAndLeavesAttemptedAndRejected) {
  struct Case {
    std::string name;
    std::function<void(BrokerHostContext&, broker::LocalToolInvocation&)> change;
    std::string code;
    std::string message;
  };
  // Puts together sub-code, dash, explanation and shared ending. The dash is written as its three
  // UTF-8 bytes, and the space after it also ends the last hex escape.
  const auto defect = [](std::string_view sub, std::string_view text) {
    return "host_check_failed:" + std::string(sub) + " \xE2\x80\x94 " + std::string(text) +
           std::string(kHostDefectTail);
  };
  // The values sit on the refused side of what call() sends: a nonce of 31 characters against its
  // 38, an expiry 300001 ms ahead against its 60000. The unknown-argument case takes its message
  // from the schema validator, so the dispatch must pass that text on unchanged. The two grant
  // cases change only the context's copy; the published grant stays as it was.
  const std::vector<Case> cases = {
      {"expired authority", [](auto& c, auto&) { c.session.expires_at_ms = kNow - 1; }, "authority_invalid",
       "local tool authority is missing, stale, or malformed"},
      {"authority spanning 300001 ms",
       [](auto& c, auto&) {
         // From kNow - 1 to kNow + 300000 is 300001 ms. The session has begun and has not expired,
         // so only its length can be the reason for the refusal.
         c.session.authenticated_at_ms = kNow - 1;
         c.session.expires_at_ms = kNow + 300000;
       },
       "authority_invalid", "local tool authority is missing, stale, or malformed"},
      {"contract version checked before scope",
       [](auto&, auto& i) {
         // Both the version and the turn are wrong here; the expected text names the version,
         // which fixes the order of the two checks.
         i.contract_version = 2;
         i.turn_id = "turn-2";
       },
       "host_check_failed",
       defect("contract_version_mismatch", "the invocation was built for another local tool contract version")},
      {"other turn", [](auto&, auto& i) { i.turn_id = "turn-2"; }, "host_check_failed",
       defect("scope_mismatch", "the invocation names a session or turn other than the one this broker is bound to")},
      {"nonce of 31 characters", [](auto&, auto& i) { i.nonce = std::string(31, 'n'); }, "host_check_failed",
       defect("invalid_envelope", "the invocation envelope the host built is malformed, out of sequence, or expired")},
      {"expiry beyond five minutes", [](auto&, auto& i) { i.expires_at_ms = kNow + 300001; }, "host_check_failed",
       defect("invalid_envelope", "the invocation envelope the host built is malformed, out of sequence, or expired")},
      {"schema digest of another tool",
       [](auto&, auto& i) { i.schema_sha256 = std::string(broker::find_local_tool("files.list")->schema_sha256); },
       "host_check_failed",
       defect("contract_mismatch",
              "the invocation's schema digest or governance class does not match the host's own definition")},
      {"capability listed twice",
       [](auto&, auto& i) { i.required_capabilities.push_back(i.required_capabilities.front()); }, "capability_denied",
       "required local tool capability is not granted"},
      {"capability not granted", [](auto& c, auto&) { c.granted_capabilities.erase("files:read"); },
       "capability_denied", "required local tool capability is not granted"},
      {"unknown argument", [](auto&, auto& i) { i.args["colour"] = "red"; }, "invalid_args",
       broker::validate_against_schema(*broker::find_local_tool("files.read"),
                                       Json{{"path", "~/notes.txt"}, {"colour", "red"}})},
      {"protected path", [](auto&, auto& i) { i.args["path"] = "~/.ssh/id_rsa"; }, "protected_path",
       "files.read cannot access path through a generic tool (credential_store); use the dedicated credential or "
       "Quillmere-state capability"},
      {"no standing grant", [](auto& c, auto&) { c.standing_grant.reset(); }, "standing_authorization_required",
       "Full computer control is disabled. Re-enable the installed operator mandate to run effects."},
      {"standing grant of another generation", [](auto& c, auto&) { c.standing_grant->generation = 2; },
       "standing_grant_stale", "The standing operator grant changed before this effect."},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so one change does not leak into the next. The copies still
    // write to the same ledger, which is why only the newest two records are compared.
    BrokerHostContext ctx = context;
    broker::LocalToolInvocation inv = call("files.read", Json{{"path", "~/notes.txt"}});
    c.change(ctx, inv);
    const auto r = dispatch_until_effect(ctx, inv, kNow);
    EXPECT_EQ(error_of(r), c.code + ": " + c.message) << c.name;
    EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,rejected:" + c.code + "\n") << c.name;
  }
  // Only the standing-grant refusals were judged by policy.
  const std::string log = audit_log();
  // Counts over the log of all the cases together. The search resumes one character past each hit,
  // so a hit is not counted twice.
  std::size_t denied = 0;
  for (std::size_t at = log.find("\"agent.policy.denied\""); at != std::string::npos;
       at = log.find("\"agent.policy.denied\"", at + 1)) {
    ++denied;
  }
  EXPECT_EQ(denied, 2U);
  EXPECT_EQ(log.find("agent.policy.allowed"), std::string::npos);
  // A refusal at a gate reserves nothing, so the same nonce can serve for every case.
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM executions;"), "0\n");
}

TEST_F(DispatchTest, UnknownToolLeavesTwoRecordsWithoutCatalogueData) {
  const auto r = dispatch(call("files.nope", Json::object()));
  EXPECT_EQ(error_of(r), "tool_not_found: unknown local tool");
  EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,rejected:tool_not_found\n");
  // DISTINCT yields a single row, so both records carry this general kind and neither names one
  // that would have to come from a tool's definition.
  EXPECT_EQ(ledger_sql("SELECT DISTINCT json_extract(record_json, '$.auditKind') FROM audit_events;"),
            "agent.tool.dispatch\n");
}

TEST_F(DispatchTest, PendingRotationRefusesEveryToolAndEngagesTheStop) {
  // The journal holds only an empty JSON object, and that is already enough to refuse. time.now
  // takes no arguments and names no path, so no path check can account for the refusal.
  fs::create_directories(data() / "security-rotation");
  std::ofstream(data() / "security-rotation" / "device-rotation-journal-v1.json") << "{}";
  const auto r = dispatch(call("time.now", Json::object()));
  EXPECT_EQ(error_of(r),
            "security_rotation_required: all local tool dispatch remains disabled until trusted device "
            "rotation recovery commits");
  // The refusal has a side effect beyond its own call: the stop is engaged as well, and TearDown
  // has to clear it.
  EXPECT_TRUE(foundation::is_input_halted());
  EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,rejected:security_rotation_required\n");
}

TEST_F(DispatchTest, PathGateJudgesThePathTheFileToolsWouldOpen) {
  fs::create_directories(home.path() / ".ssh");
  std::ofstream(home.path() / ".ssh" / "id_rsa") << "key";
  // A standard folder that is a link into the credential folder, reached through its alias.
  fs::create_directory_symlink(home.path() / ".ssh", home.path() / "Downloads");
  fs::create_symlink(home.path() / ".ssh" / "id_rsa", home.path() / "notes-link");
  const std::string refusal =
      "protected_path: files.read cannot access path through a generic tool (credential_store); use the dedicated "
      "credential or Quillmere-state capability";
  // The same credential folder in different spellings: relative to the home, with a tilde, padded
  // with spaces, through a folder "docs" this test never makes, through the Spanish alias of the
  // linked Downloads folder, and through a link to the key itself. The last path does not exist
  // yet and is judged by the folder it would lie in.
  for (const char* path : {".ssh/id_rsa", "~/.ssh/id_rsa", "  ~/.ssh/id_rsa ", "docs/../.ssh/id_rsa",
                           "descargas/id_rsa", "notes-link", "~/.ssh/not-yet/key"}) {
    EXPECT_EQ(error_of(dispatch(call("files.read", Json{{"path", path}}))), refusal) << path;
  }
  // Destinations may not land in a toolchain folder; reading from one is fine.
  const auto copy_into = dispatch(call("files.copy", Json{{"from", "~/a.txt"}, {"to", "~/.cargo/bin/tool"}}));
  EXPECT_EQ(error_of(copy_into),
            "protected_path: files.copy cannot modify to (toolchain_root): interpreters and build tools the sandbox "
            "attests are not writable through generic file tools");
  // This test never creates the file, yet the call is admitted: admission judges the path, and
  // opening it is left to the tool.
  EXPECT_EQ(error_of(dispatch(call("files.read", Json{{"path", "~/.cargo/config.toml"}}))), "admitted");
  // The added rows: a shell's working folder and an image's reference paths.
  EXPECT_EQ(error_of(dispatch(call("shell.run", Json{{"command", "ls"}, {"cwd", "~/.ssh"}}))).substr(0, 48),
            "protected_path: shell.run cannot access cwd thro");
  // One protected entry in the list refuses the whole call, though "a.png" before it is harmless.
  // The message names the argument, not the entry.
  EXPECT_EQ(
      error_of(dispatch(
          call("image.remix",
               Json{{"prompt", "p"}, {"referencePaths", {"a.png", ".ssh/id_rsa"}}, {"outputPath", "~/out.png"}}))),
      "protected_path: image.remix cannot access referencePaths through a generic tool (credential_store); use the "
      "dedicated credential or Quillmere-state capability");
}

TEST_F(DispatchTest, PassingCallsAreReservedWithTheirPolicyRecord) {
  std::ofstream(home.path() / "notes.txt") << "hello";
  const auto r = dispatch(call("files.read", Json{{"path", "~/notes.txt"}}));
  ASSERT_TRUE(r) << error_of(r);
  const auto& admitted = std::get<AdmittedEffect>(*r);
  // An ordinary read is admitted with a lease, which check_before_host_effect later uses to notice
  // that the stop changed in between.
  EXPECT_TRUE(admitted.lease.has_value());
  EXPECT_EQ(admitted.effect_budget, std::chrono::milliseconds(60000));
  // The intent is written at admission, before any tool runs. Since dispatch() ends there, no
  // terminal receipt follows, and that is what makes the repeated call below in doubt.
  EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,intent_persisted:dispatch_authorized\n");
  EXPECT_NE(audit_log().find("\"kind\":\"agent.policy.allowed\""), std::string::npos);
  // The same call again is a second execution of one reserved intent.
  EXPECT_EQ(error_of(dispatch(call("files.read", Json{{"path", "~/notes.txt"}}))),
            "execution_in_doubt: local tool intent exists without a terminal receipt");
}

TEST_F(DispatchTest, EmergencyStopRefusesEffectsButNotDiagnosticReads) {
  foundation::engage_input_halt("test stop", false);
  EXPECT_EQ(error_of(dispatch(call("files.read", Json{{"path", "~/notes.txt"}}))),
            "input_halted: " + foundation::halted_refusal_message());
  EXPECT_EQ(last_records(1), "rejected:input_halted\n");
  // A status read is still admitted while the stop is engaged, and it carries no lease.
  const auto status = dispatch(call("runtime.status", Json::object()));
  ASSERT_TRUE(status) << error_of(status);
  EXPECT_FALSE(std::get<AdmittedEffect>(*status).lease.has_value());
}

TEST_F(DispatchTest, StopEngagedAndReleasedAfterReservationIsALeaseChange) {
  const broker::LocalToolInvocation inv = call("files.read", Json{{"path", "~/notes.txt"}});
  // The steps are called one by one here, because the stop has to change between the admission and
  // the last check before the effect.
  auto gates = run_dispatch_gates(context, inv, kNow);
  ASSERT_TRUE(gates);
  auto admitted = admit_effect(context, inv, *gates, kNow);
  ASSERT_TRUE(admitted) << admitted.error().message;
  foundation::engage_input_halt("test stop", false);
  // The callback reports success, so the release goes through. By the time of the last check the
  // stop is no longer engaged; looking only at its present state would let the call pass, and only
  // the lease shows that it changed.
  foundation::input_halt_release([](std::string_view, const Json&) { return Result<void>(); });
  const auto r = check_before_host_effect(context, inv, std::get<AdmittedEffect>(*admitted), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code + ": " + r.error().message,
            "halt_lease_expired: The halt or approval state changed while this call was being admitted (before host "
            "effect); nothing ran. Call it again.");
  // The outcome is "failed" and not "rejected", because the intent had already been persisted when
  // the change was noticed.
  EXPECT_EQ(last_records(2), "intent_persisted:dispatch_authorized,failed:effect_lease_cancelled_before_dispatch\n");
}

TEST_F(DispatchTest, CredentialsMustComeFromTheOwnersWords) {
  // No owner request: nothing to trace the secret to.
  EXPECT_EQ(error_of(dispatch(call("channels.connect", Json{{"channelId", "slack"}, {"secret", "xoxb-1"}}))),
            "credential_provenance_unverified: credential bytes must be present exactly in the authenticated owner "
            "source");
  EXPECT_EQ(last_records(1), "rejected:credential_provenance_unverified\n");
  // A call without credentials needs no owner words.
  context.expected_sequence = 2;
  // Sequence 2 was set before this line, so call() copies it and the envelope agrees with the
  // context. Without the "secret" argument there is nothing to trace.
  EXPECT_EQ(error_of(dispatch(call("channels.connect", Json{{"channelId", "slack"}}))), "admitted");
}

TEST_F(DispatchTest, RoutineChecksRefuseWhatCannotBeShownSafe) {
  // From 15 January to 15 February is 31 days, well over the 14 the message allows.
  const Json window{{"title", "t"}, {"start", "2027-01-15T10:00:00"}, {"end", "2027-02-15T10:00:00"}};
  EXPECT_EQ(error_of(dispatch(call("calendar.create", window))),
            "invalid_event_window: the event must end after it starts, last at most 14 days, and start within the "
            "coming year (start and end are local times shaped yyyy-MM-ddTHH:mm:ss)");
  {
    // The window in front cannot be probed without an X session.
    const test::ScopedEnv no_display{"DISPLAY", std::nullopt}, no_wayland{"WAYLAND_DISPLAY", std::nullopt},
        no_session_type{"XDG_SESSION_TYPE", std::nullopt};
    // With all three variables unset the outcome is the same on a desktop and on a build machine.
    // The enclosing block limits the change to this one call.
    EXPECT_EQ(error_of(dispatch(call("cursor.click", Json{{"button", "left"}}))),
              "surface_probe_unavailable: desktop control needs an X11 session, and DISPLAY is not set");
  }
  std::ofstream(home.path() / "file.txt") << "x";
  // The folder exists as a path but is a plain file, so the call is refused before any command
  // starts. The message shows the resolved path, hence fs::canonical, as the temporary home may
  // itself lie behind a link.
  EXPECT_EQ(
      error_of(dispatch(call("shell.run", Json{{"command", "ls"}, {"cwd", "~/file.txt"}}))),
      "not_a_directory: shell.run cwd " + fs::canonical(home.path() / "file.txt").string() + " is not a directory");
}

TEST_F(DispatchTest, MaterialToolsWithoutCapturableFactsAreRefusedBeforeAnyProposal) {
  // The file is really there, so the refusal is about the tool and not about a missing target.
  std::ofstream(home.path() / "x.txt") << "x";
  EXPECT_EQ(error_of(dispatch(call("files.delete", Json{{"path", "~/x.txt"}}))),
            "material_preflight_unavailable: material execution is disabled until the host can capture and replay "
            "the same canonical effect object across review");
  EXPECT_EQ(last_records(1), "rejected:material_preflight_unavailable\n");
  context.expected_sequence = 2;
  EXPECT_EQ(error_of(dispatch(call("git.rewrite", Json{{"repoPath", "relative/repo"}, {"operation", "reset_hard"}}))),
            "invalid_args: repoPath must be an explicit absolute path");
  // Neither call reached the owner: one tool cannot have its facts captured, the other failed on
  // its arguments first.
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM audit_events WHERE outcome = 'awaiting_approval';"), "0\n");
}

TEST_F(DispatchTest, HeldDeleteRunsOnceApprovedWithOwnerConfirmation) {
  const fs::path doomed = home.path() / "doomed.txt";
  // The file has to exist before the call is sent, because the proposal records facts read from
  // it.
  std::ofstream(doomed) << "old contents";
  const Json args{{"path", "~/doomed.txt"}};
  const auto held = dispatch(call("files.deletePermanent", args));
  ASSERT_TRUE(held) << error_of(held);
  ASSERT_TRUE(std::holds_alternative<MaterialProposal>(*held));
  const MaterialProposal proposal = std::get<MaterialProposal>(*held);
  // The proposal stays open for 7200000 ms, which is two hours, while the call that raised it
  // expires after 60000 ms.
  EXPECT_EQ(proposal.expires_at_ms, kNow + 7200000);
  EXPECT_EQ(proposal.host_facts["canonicalPath"], fs::canonical(doomed).string());
  EXPECT_EQ(proposal.host_facts["kind"], "file");
  EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,awaiting_approval:approval_required\n");
  // Holding a call reserves no execution, so the approved call can later take the reservation
  // itself.
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM executions;"), "0\n");
  EXPECT_NE(audit_log().find("\"kind\":\"agent.policy.step_up_required\""), std::string::npos);
  EXPECT_TRUE(fs::exists(doomed));

  // The owner approves exactly that call.
  broker::LocalToolInvocation approved = call("files.deletePermanent", args);
  approved.approval_ref = "approval-1";
  auto digests = broker::take_invocation_digests(context.privacy_key, context.session, approved,
                                                 toolkit::host_identity_digest(context.host_pin.identity));
  ASSERT_TRUE(digests);
  // The held call had no approval reference and this one does, yet the digests agree. The
  // reference is therefore not part of what the envelope digest covers; otherwise no approved call
  // could match its proposal.
  EXPECT_EQ(proposal.proposal_id, digests->envelope);
  const ApprovedMaterialAction action = approve_exactly(context, proposal, approved, kNow);
  // The key must equal the call's approval_ref, which is how the action is found. The captured
  // facts have to be handed back as well, since the approved run works from them.
  context.approved_material_actions["approval-1"] = action;
  context.approved_host_facts = proposal.captured_host_facts;

  const auto admitted = dispatch(approved);
  ASSERT_TRUE(admitted) << error_of(admitted);
  const auto& effect = std::get<AdmittedEffect>(*admitted);
  // Equal digests show that the admitted call carries the same facts the owner was shown.
  EXPECT_EQ(effect.gates.digests.host_facts, proposal.host_facts_sha256);
  EXPECT_EQ(last_records(1), "intent_persisted:dispatch_authorized\n");
  ASSERT_TRUE(effect.facts.has_value());
  toolkit::ToolCall run;
  run.tool_name = "files.deletePermanent";
  run.pin = &context.host_pin;
  // A pointer into the admitted result, so that result must stay alive until the run is over.
  run.facts = &*effect.facts;
  // The tool is run by hand because the dispatch stops short of it. No receipt is written this
  // way, which is why sending the approved call again reports doubt.
  const auto deleted = context.tools.find("files.deletePermanent")->run(run);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(fs::exists(doomed));
  // The approval cannot be used a second time.
  EXPECT_EQ(error_of(dispatch(approved)), "execution_in_doubt: local tool intent exists without a terminal receipt");

  // An unknown reference is refused.
  approved.approval_ref = "approval-2";
  // The intent of the earlier call still exists, but the answer is about the approval, so the
  // reference is looked up before the reservation.
  EXPECT_EQ(error_of(dispatch(approved)), "approval_denied: material action approval is unknown");
}

// A hard reset held with the facts of the repository, approved, and run by its executor only from
// those facts.
TEST_F(DispatchTest, HeldResetRunsOnceApprovedFromItsCapturedFacts) {
  git::GitRepos repos;
  const fs::path repo = repos.committed_repo("r");
  // An uncommitted change gives the hard reset something to discard; the committed text is the "a"
  // checked at the end.
  repos.write(repo / "a.txt", "uncommitted\n");
  const Json args{{"repoPath", repo.string()}, {"operation", "reset_hard"}};
  const auto held = dispatch(call("git.rewrite", args));
  ASSERT_TRUE(held) << error_of(held);
  const MaterialProposal proposal = std::get<MaterialProposal>(*held);
  // Keeps the 40 hex digits of the commit and drops the newline that git prints after them.
  const std::string head = repos.git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  EXPECT_EQ(proposal.host_facts["targetCommit"], head);
  EXPECT_EQ(proposal.host_facts["operation"], "reset_hard");
  // A repository without a remote still has the field, with null as its value, so the set of facts
  // keeps its shape.
  EXPECT_EQ(proposal.host_facts["remoteUrl"], nullptr);
  // Counting the facts makes this test fail when one is added or dropped, even if the values
  // checked above stay right.
  EXPECT_EQ(proposal.host_facts.size(), 13u);

  broker::LocalToolInvocation approved = call("git.rewrite", args);
  approved.approval_ref = "approval-1";
  context.approved_material_actions["approval-1"] = approve_exactly(context, proposal, approved, kNow);
  context.approved_host_facts = proposal.captured_host_facts;
  const auto admitted = dispatch(approved);
  ASSERT_TRUE(admitted) << error_of(admitted);
  const auto& effect = std::get<AdmittedEffect>(*admitted);
  EXPECT_EQ(effect.gates.digests.host_facts, proposal.host_facts_sha256);
  const toolkit::ToolSpec* spec = context.tools.find("git.rewrite");
  ASSERT_NE(spec, nullptr);
  ASSERT_TRUE(effect.facts.has_value());
  toolkit::ToolCall run;
  run.tool_name = "git.rewrite";
  run.pin = &context.host_pin;
  run.facts = &*effect.facts;
  auto result = spec->run(run);
  ASSERT_TRUE(result) << result.error().message;
  // The reset goes to the commit the branch is already on, so the commit stays the same and only
  // the working file changes back.
  EXPECT_EQ((*result)["commit"], head);
  EXPECT_EQ(test::read_text_file(repo / "a.txt"), "a\n");
  // Without reviewed facts the run does nothing.
  toolkit::ToolCall unreviewed;
  unreviewed.tool_name = "git.rewrite";
  unreviewed.pin = &context.host_pin;
  // The error comes wrapped in nothing_started, which tells the caller that the repository was not
  // touched.
  EXPECT_EQ(spec->run(unreviewed).error(),
            toolkit::nothing_started(
                Error("internal_error", "git.rewrite reached its executor without its destructive Git preflight")));
}

// A permanent delete proposed for one of the kernel's files is refused at once, before any
// proposal; one whose capture meets the turn's stop ends there, holding nothing.
TEST_F(DispatchTest, ADeleteOfAKernelFileIsRefusedAtOnceAndTheTurnsStopEndsACapture) {
  const auto started = std::chrono::steady_clock::now();
  // /proc/self is a link to the folder of the running process, so the expected text is built from
  // its resolved form, for instance /proc/4242/pagemap. The test and the dispatch share one
  // process and get the same number.
  EXPECT_EQ(error_of(dispatch(call("files.deletePermanent", Json{{"path", "/proc/self/pagemap"}}))),
            "protected_path: " + (fs::canonical("/proc/self") / "pagemap").string() +
                " is on one of the kernel's own file systems (such as /proc, /sys or /dev), not a stored file; it "
                "cannot be deleted");
  // The time limit shows that the file is refused by where it lies and not after an attempt to
  // read its contents.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,rejected:protected_path\n");

  const fs::path tree = home.path() / "tree";
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "a.txt") << "a";
  std::stop_source stop;
  // Stopping before the call is sent makes the result certain: the capture meets the request as it
  // begins to read the tree, with no race against another thread.
  stop.request_stop();
  context.stop = stop.get_token();
  context.expected_sequence = 2;
  EXPECT_EQ(error_of(dispatch(call("files.deletePermanent", Json{{"path", "~/tree"}, {"recursive", true}}))),
            "cancelled: Stopped by user while reading " + fs::canonical(tree).string() + ".");
  EXPECT_EQ(last_records(2), "attempted:dispatch_attempted,rejected:cancelled\n");
  EXPECT_EQ(ledger_sql("SELECT count(*) FROM audit_events WHERE outcome = 'awaiting_approval';"), "0\n");
  // The cancelled capture leaves the tree alone and, as the count above shows, no proposal behind.
  EXPECT_TRUE(fs::exists(tree / "sub" / "a.txt"));
}

}  // namespace
}  // namespace zorvik::broker
