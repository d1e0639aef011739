/*
 * Sets up and clears the state the approval tests share, and puts calls on hold for them. Setup
 * signs and publishes a standing grant, installs a played permanent delete and gives the approval
 * clock a value that a test can freeze. One helper holds a delete through the typed call entry;
 * the other builds a browser fill proposal by hand and places it straight into the held calls.
 * Both return the proposal id that the owner's decisions take. The held calls belong to a broker
 * that outlives the fixture, so they are cleared at setup and again at teardown.
 */
#include "core/approvals/approvals_fixture.h"

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "core/authority/native_authority.h"
#include "core/broker/approval_card.h"
#include "core/broker/broker.h"
#include "core/broker/internal/typed_call.h"
#include "core/browser/approved_actions.h"
#include "core/files/delete_target.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "support/program_tools.h"

namespace zorvik::approvals {

namespace fs = std::filesystem;

void ApprovalsHome::SetUp() {
  MandateHome::SetUp();
  // A skip or a fatal failure in the base setup returns only from that function, so it has to be
  // checked here before anything builds on the home.
  if (IsSkipped() || HasFatalFailure()) return;
  broker::test_seams::clear_held_calls(test::program_broker().held_calls());
  ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, "bearer-token-0123456789abcdef"));
  grant = active_grant();
  grant.issuedAtMs = now_unix_ms() - 1000;
  // Signing comes after the issue time is changed and before publishing, so the published record
  // carries a signature made over its final contents.
  authority::sign_standing_grant(grant, identity);
  publish(grant);
  played_delete.emplace(std::initializer_list<test::PlayedTool>{
      {"files.deletePermanent", [this](const toolkit::ToolCall& call) -> Result<Json> {
         // The path comes from the facts captured for review, not from the call's arguments.
         const auto* facts = call.facts_as<files::DeleteTargetFacts>();
         if (!facts) return fail(Error{"unexpected", "the delete ran without its reviewed target"});
         // Removing a file that is already gone sets no error, so a second run would pass
         // unnoticed if this count did not rise.
         ++deletions;
         std::error_code ec;
         fs::remove(facts->canonical_path, ec);
         if (ec) return fail(Error{"io", ec.message()});
         if (during_delete) during_delete();
         return Json{{"path", facts->canonical_path}, {"entriesRemoved", 1}};
       }}});
  env.now_ms = [this] {
    // Read once into a local, so a thread that resets the clock to 0 in between cannot make this
    // return 0 as the time.
    const std::uint64_t frozen = frozen_ms.load();
    return frozen != 0 ? frozen : now_unix_ms();
  };
}

void ApprovalsHome::TearDown() {
  // The played tool captures this fixture, so it is taken out before the rest goes down.
  played_delete.reset();
  broker::test_seams::clear_held_calls(test::program_broker().held_calls());
  foundation::test_seams::close_all_approval_prompts();
  MandateHome::TearDown();
}

std::string ApprovalsHome::hold_delete(const std::string& name, const std::string& turn) {
  // The temporary stream closes at the end of the statement, so all 8 bytes are on disk before the
  // call is planned and its target examined.
  std::ofstream(home.path() / name) << "contents";
  auto fresh = authority::acquire_native_authority();
  EXPECT_TRUE(fresh) << fresh.error().code << ": " << fresh.error().message;
  if (!fresh) return {};
  broker::CallContext context;
  context.scope = fresh->assertion;
  context.privacy_key = fresh->sessionDigestKey;
  context.standing_grant = grant;
  context.broker_session_id = turn;
  context.turn_id = turn;
  auto outcome = broker::run_planned_call(test::program_broker(), context, 1, "files.deletePermanent",
                                          Json{{"path", "~/" + name}});
  EXPECT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  // A call that was not held is still a successful outcome, so the variant is checked apart from
  // the error. The caller then gets an empty id.
  const auto* held = outcome ? std::get_if<broker::HeldCall>(&*outcome) : nullptr;
  EXPECT_NE(held, nullptr);
  return held ? held->proposal_id : std::string();
}

std::string ApprovalsHome::hold_sensitive_fill(const std::string& secret, const std::string& turn) {
  auto fresh = authority::acquire_native_authority();
  EXPECT_TRUE(fresh);
  if (!fresh) return {};
  const std::uint64_t now = now_unix_ms();
  auto invocation =
      broker::build_typed_invocation(turn, turn, 1, "browser.fillSensitive", Json{{"ref", 2}, {"text", secret}}, now);
  EXPECT_TRUE(invocation);
  if (!invocation) return {};
  browser::BrowserActionCommitment facts;
  facts.snapshot_nonce = "snapshot-1";
  facts.page_url = "https://login.example.test/";
  facts.page_origin = "https://login.example.test";
  facts.reference = 2;
  facts.tag = "input";
  facts.type = "password";
  facts.name = "Password";
  facts.effect = "sensitive_fill";
  // Only the length of the value enters the facts: a 19-character secret is recorded as 19.
  facts.fill_chars = secret.size();

  const foundation::SessionDigestKey& key = fresh->sessionDigestKey;
  const foundation::AuthorityScope& a = fresh->assertion;
  broker::MaterialProposal p;
  // This digest is also the proposal id. If serializing fails the id is empty, which a caller can
  // detect by its length.
  p.invocation_sha256 = broker::serialize_invocation_envelope(key, *invocation).value_or("");
  p.proposal_id = p.invocation_sha256;
  p.turn_id = turn;
  p.tool_name = invocation->tool_name;
  p.summary = broker::render_approval_card_text(*invocation);
  p.required_capabilities = invocation->required_capabilities;
  p.tenant_id = a.tenant_id;
  p.actor_id = a.actor_id;
  p.device_id = a.device_id;
  p.broker_session_id = turn;
  p.session_assertion_sha256 = a.session_assertion_sha256;
  p.authority_sha256 = broker::serialize_session_assertion(key, a).value_or("");
  p.admission_authority_sha256 =
      broker::serialize_canonical_tuple(key, a.tenant_id, a.actor_id, a.device_id).value_or("");
  // The commitment's recorded form, as the browser's own capture writes it.
  p.host_facts = Json{{"snapshotNonce", facts.snapshot_nonce},
                      {"pageUrl", facts.page_url},
                      {"pageOrigin", facts.page_origin},
                      {"reference", facts.reference},
                      {"tag", facts.tag},
                      {"name", facts.name},
                      {"effect", facts.effect},
                      {"targetOrigin", nullptr},
                      {"fillChars", facts.fill_chars},
                      {"type", *facts.type}};
  p.captured_host_facts = toolkit::CapturedFacts{p.host_facts, facts};
  // Taken once the facts are complete; a digest that differs from them makes a later approval fail
  // as a binding error.
  p.host_facts_sha256 = broker::canonical_digest(key, p.host_facts).value_or("");
  p.authority_authenticated_at_ms = a.authenticated_at_ms;
  p.authority_expires_at_ms = a.expires_at_ms;
  p.expires_at_ms = now + broker::kMaterialProposalLifetimeMs;
  p.sequence = 1;
  test::program_broker().held_calls().hold(p, *invocation, now);
  return p.proposal_id;
}

std::vector<std::string> ApprovalsHome::step_up_audits(std::size_t from) const {
  std::vector<std::string> out;
  const auto lines = audit_lines();
  const std::string prefix = "agent.step_up.";
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string kind = lines[i]["kind"];
    if (!kind.starts_with(prefix)) continue;
    // A line without a reason keeps its colon, as in "denied:".
    out.push_back(kind.substr(prefix.size()) + ":" + lines[i]["details"].value("reason", std::string()));
  }
  return out;
}

// Gives "none" for a call still undecided and also for one whose decision the waiting turn has
// already taken.
std::string ApprovalsHome::decision_of(const std::string& id) {
  const auto decision = broker::test_seams::recorded_decision(test::program_broker().held_calls(), id);
  if (!decision) return "none";
  if (std::holds_alternative<broker::MaterialDecisionExecuted>(*decision)) return "executed";
  if (const auto* failed = std::get_if<broker::MaterialDecisionFailed>(&*decision))
    return "failed:" + failed->error.code;
  return "denied";
}

}  // namespace zorvik::approvals
