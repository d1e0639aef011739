// The owner's review of an authored tool with a fresh native authority from the loopback web
// API: the challenge, the approval prompt and the ledger entry of a begin and an approval, every
// refusal of an approval with its audit line, a begin whose audit cannot be written, the end of a
// review, and the whole road from a save to a run that only the owner's approval opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/version.h"
#include "core/authority/grant_home.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/skills/authored_tools_home.h"
#include "core/skills/commands.h"
#include "support/scripted_model_proxy.h"
#include "support/secret_session.h"

namespace zorvik::skills {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The comment on the second line matters: an approval takes the tool's description from it. The
// tests hash these exact bytes, final newline included.
constexpr std::string_view kHello = "#!/bin/sh\n# Greets whoever runs it\necho hello\n";

// Folds code and message into one string, so that a single comparison checks both and a failed
// assertion prints the reason. The payload of a success is dropped.
std::string outcome_text(const Result<OrderedJson>& result) {
  return result ? "ok" : result.error().code + ": " + result.error().message;
}

// The fixture for a review that runs from authored_tool_begin_review(), which shows the source,
// hands out a challenge and opens the prompt, to authored_tool_approve(), which must bring that
// challenge back. Each test looks at the same traces: the step-up lines in the audit log, the
// ledger file, the active review and the open prompt. An approval needs a stored credential, which
// SetUp() saves, and the scripted proxy answers its account check.
class OwnerReview : public AuthoredToolsHome {
 protected:
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  test::ScriptedModelProxy proxy;  // the account status of every fresh authority
  // Optional so that it is taken only once SetUp() knows the test will run, and given back at a
  // chosen moment in TearDown().
  std::optional<test::AccountCredentialTurn> credential_turn;
  seconds moved{0};
  // The lambda reads `moved` at every call, so a test that changes it after a begin ages the open
  // review without sleeping. Begin and approval must get this same clock for that to work.
  MonotonicClock clock = [this] { return std::chrono::steady_clock::now() + moved; };

  void SetUp() override {
    AuthoredToolsHome::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function only, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto session = test::private_session_dir();
    // Without a session directory no credential is stored.
    if (!session) return;
    credential_turn.emplace();
    sign_in();
  }
  void TearDown() override {
    // Released before the base class tears down. Resetting an empty optional does nothing, so this
    // also holds when SetUp() returned early.
    credential_turn.reset();
    AuthoredToolsHome::TearDown();
  }
  // Called again for every row of the refusal table, because one row deletes the credential.
  static void sign_in() {
    ASSERT_TRUE(foundation::save_account_credential(authority::kTenant, "bearer-token-0123456789abcdef"));
  }

  // The step-up lines of the audit log from line `from` on, as "kind-suffix:reason".
  std::vector<std::string> step_ups(std::size_t from = 0) const {
    // Passing the line count taken before a step as `from` leaves just the lines that step added.
    std::vector<std::string> found;
    const auto lines = audit_lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string kind = lines[i]["kind"];
      if (!kind.starts_with("agent.step_up.")) continue;
      // 14 is the length of "agent.step_up.", so "agent.step_up.denied" with the reason
      // "user_denied" becomes "denied:user_denied".
      found.push_back(kind.substr(14) + ":" + lines[i]["details"]["reason"].get<std::string>());
    }
    return found;
  }
  std::vector<Json> audit_lines() const {
    std::vector<Json> lines;
    // No log file yet means no lines, so tests can ask before the first audit.
    if (!fs::exists(data() / "audit.log.jsonl")) return lines;
    std::istringstream in(test::read_text_file(data() / "audit.log.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(Json::parse(line));
    return lines;
  }
  static bool review_prompt_open() { return foundation::approval_prompt_open(kAuthoredToolReviewPrompt); }
  // "(none)" tells a ledger that was never written from one that exists but is empty.
  std::string ledger_text() const { return fs::exists(ledger()) ? test::read_text_file(ledger()) : "(none)"; }
};

// The road without a refusal: request, begin, approval, then a second approval with the spent
// challenge.
TEST_F(OwnerReview, ABeginIssuesAChallengeAndTheApprovalRecordsTheReviewedBytes) {
  put_tool("hello.sh", std::string(kHello));
  ASSERT_TRUE(output_of("tools.authored.review", {{"name", "hello.sh"}}));
  ASSERT_EQ(pending(), R"([{"name":"hello.sh","origin":"agent-authored"}])");

  // Taken before the begin so that the expiry can be checked from both sides below.
  const std::uint64_t before = unix_now_secs();
  auto payload = authored_tool_begin_review("hello.sh", std::nullopt, clock);
  ASSERT_TRUE(payload) << outcome_text(payload);
  // The payload keeps its insertion order, so this pins the order of the fields as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "path", "contentSha256", "bytes", "source", "status", "origin",
                                            "challenge", "challengeExpiresAtUnix"}));
  const std::string hash = sha256_hex(kHello);
  EXPECT_EQ((*payload)["source"], kHello);
  EXPECT_EQ((*payload)["contentSha256"], hash);
  EXPECT_EQ((*payload)["status"], "never_approved");
  // The queued request said "agent-authored", but a begin without an origin is recorded as
  // "local".
  EXPECT_EQ((*payload)["origin"], "local");
  const std::string challenge = (*payload)["challenge"];
  EXPECT_TRUE(std::regex_match(challenge, std::regex("[0-9a-f]{48}"))) << challenge;
  const std::uint64_t expires = (*payload)["challengeExpiresAtUnix"];
  // The challenge lives for 120 seconds of wall time. If the begin ran between 1000 and 1001, the
  // expiry must lie between 1120 and 1121.
  EXPECT_GE(expires, before + 120);
  EXPECT_LE(expires, unix_now_secs() + 120);
  EXPECT_TRUE(review_prompt_open());
  // While the prompt is open, other input is refused with this code; it is permitted again once
  // the approval is done.
  EXPECT_EQ(foundation::ensure_input_permitted().error().code, "approval_pending");
  // Beginning the review took the request out of the queue.
  EXPECT_EQ(pending(), "[]");
  // The active review is bound to the name and to the hash of the bytes that were shown.
  ASSERT_EQ(peek_active_tool_review(), std::make_pair(std::string("hello.sh"), hash));

  const auto issued = audit_lines().back();
  EXPECT_EQ(issued["kind"], "agent.step_up.challenge_issued");
  EXPECT_EQ(issued["severity"], "info");
  EXPECT_EQ(issued["summary"], "Authored-tool step-up challenge_issued for hello.sh");
  EXPECT_EQ(issued["surface"], "authorization");
  EXPECT_EQ(issued["appVersion"], std::string(kAppVersion));
  EXPECT_EQ(issued["details"],
            (Json{{"toolName", "hello.sh"}, {"contentSha256", hash}, {"reason", "challenge_issued"}}));

  // Counted after the begin, so the one extra check below belongs to the approval alone.
  const std::size_t checks = proxy.authority_checks();
  // The spaces around "voice" are dropped: the audit reason reads owner_confirmed_voice. Without a
  // method, as in the table below, it reads owner_confirmed_card.
  auto approved = authored_tool_approve("hello.sh", std::nullopt, challenge, " voice ", clock);
  ASSERT_TRUE(approved) << outcome_text(approved);
  // Comparing the dumped text also checks the order of the fields, which comparing values need not
  // do.
  EXPECT_EQ(approved->dump(), OrderedJson({{"approved", true},
                                           {"tool", "hello.sh"},
                                           {"path", (tools() / "hello.sh").string()},
                                           {"contentSha256", hash},
                                           {"description", "Greets whoever runs it"},
                                           {"origin", "local"}})
                                  .dump());
  EXPECT_EQ(proxy.authority_checks(), checks + 1) << "the approval acquires its own authority";
  // The challenge is marked as consumed before the ledger is written, so an approval that fails
  // after that point cannot be tried again with the same challenge.
  EXPECT_EQ(step_ups(),
            (std::vector<std::string>{"challenge_issued:challenge_issued", "satisfied:owner_confirmed_voice",
                                      "consumed:approval_consumed_before_ledger_write"}));
  auto recorded = load_tool_approvals(data());
  ASSERT_TRUE(recorded);
  const ToolApproval& entry = recorded->approvals.at("hello.sh");
  EXPECT_EQ(entry.contentSha256, hash);
  EXPECT_EQ(entry.description, "Greets whoever runs it");
  EXPECT_EQ(entry.origin, "local");
  // Compared as doubles, because the difference of two unsigned times would wrap if the recorded
  // one were the smaller.
  EXPECT_NEAR(double(entry.approvedAtUnix), double(unix_now_secs()), 5.0);
  EXPECT_EQ(check_tool_approval(*recorded, "hello.sh", hash), ToolApprovalStanding::approved)
      << "the approval is signed with the device key";
  EXPECT_FALSE(review_prompt_open());
  EXPECT_TRUE(foundation::ensure_input_permitted().has_value());
  EXPECT_FALSE(peek_active_tool_review());

  // The challenge was used: a second approval finds no review, writes nothing and audits nothing.
  const std::string ledger_after = ledger_text();
  // Both the ledger text and the line count are kept, to show that the second attempt leaves
  // neither changed.
  const std::size_t lines = audit_lines().size();
  EXPECT_EQ(outcome_text(authored_tool_approve("hello.sh", std::nullopt, challenge, std::nullopt, clock)),
            "approval_challenge_required: begin a fresh authored-tool review before approving");
  EXPECT_EQ(audit_lines().size(), lines);
  EXPECT_EQ(ledger_text(), ledger_after);
}

// Each row begins a review of a.sh, changes one thing and then tries to approve. Whatever the
// reason for the refusal, the review and its prompt must be gone afterwards, so the owner has to
// begin again.
TEST_F(OwnerReview, EveryRefusedApprovalIsAuditedAndLeavesNoReviewAndNoLedgerEntry) {
  // The rows name just the members they change, and designated initializers must follow the order
  // of declaration, so a new member has to be placed with that in mind.
  struct Case {
    std::string label;
    std::optional<std::string> begin_origin;
    std::string approve_tool = "a.sh";
    std::optional<std::string> approve_origin;
    // Runs between the begin and the approval; by default nothing happens there.
    std::function<void()> meanwhile = [] {};
    bool other_challenge = false;
    std::string error;                // the whole "code: message", or its code alone with `prefix`
    std::vector<std::string> audits;  // the step-up lines after the begin's
    bool prefix = false;
  };
  const std::string mismatch =
      "approval_challenge_mismatch: the approval challenge is bound to a different tool or origin; begin a new review";
  // Same description line as kHello but another command, so it hashes differently.
  const std::string changed_a = "#!/bin/sh\n# Greets\necho changed\n";
  // The audit lines show how far each approval got. The owner's confirmation is recorded first,
  // except without a credential, where no authority can be acquired and the denial is the only
  // line. Expiry, a wrong tool, origin or challenge, and a closed prompt are refused before the
  // challenge is consumed. The changed file is found only after that, so its row has three lines.
  // The first row waits 121 seconds, one more than the challenge's 120.
  const std::vector<Case> cases = {
      {.label = "121 seconds later",
       .meanwhile = [this] { moved = seconds(121); },
       .error = "approval_challenge_expired: the approval challenge expired; begin a new review and inspect the "
                "source again",
       .audits = {"satisfied:owner_confirmed_card", "expired:approval_challenge_expired"}},
      {.label = "A's challenge for B",
       .approve_tool = "b.sh",
       .error = mismatch,
       .audits = {"satisfied:owner_confirmed_card", "denied:approval_challenge_mismatch"}},
      {.label = "origin given at the begin, omitted at the approval",
       .begin_origin = "agent-authored",
       .error = mismatch,
       .audits = {"satisfied:owner_confirmed_card", "denied:approval_challenge_mismatch"}},
      {.label = "another challenge",
       .other_challenge = true,
       .error = "approval_challenge_mismatch: the approval challenge does not match the active review; begin a new "
                "review",
       .audits = {"satisfied:owner_confirmed_card", "denied:approval_challenge_mismatch"}},
      {.label = "the review's prompt closed meanwhile",
       .meanwhile = [] { foundation::end_approval_prompt(kAuthoredToolReviewPrompt); },
       .error = "approval_latch_required: the approval input latch is no longer active; begin a new review",
       .audits = {"satisfied:owner_confirmed_card", "denied:approval_latch_required"}},
      {.label = "the file changed after it was shown",
       .meanwhile = [this, changed_a] { put_tool("a.sh", changed_a); },
       .error = "approval_content_changed: a.sh changed after it was displayed for review (reviewed " +
                sha256_hex(kHello).substr(0, 12) + ", now " + sha256_hex(changed_a).substr(0, 12) +
                "); start a new review",
       .audits = {"satisfied:owner_confirmed_card", "consumed:approval_consumed_before_ledger_write",
                  "denied:approval_content_changed"}},
      {.label = "no stored credential",
       .meanwhile = [] { ASSERT_TRUE(foundation::delete_account_credential()); },
       .error = "credential_unavailable",
       .audits = {"denied:credential_unavailable"},
       .prefix = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one fixture, so each starts by undoing what an earlier one may have left:
    // reviews, the moved clock, the deleted credential and the changed a.sh.
    forget_reviews();
    moved = seconds(0);
    sign_in();
    put_tool("a.sh", std::string(kHello));
    // Present with the same bytes as a.sh, so the row that approves b.sh is refused for the name
    // and not for a missing file or another hash.
    put_tool("b.sh", std::string(kHello));
    auto payload = authored_tool_begin_review("a.sh", c.begin_origin, clock);
    ASSERT_TRUE(payload) << outcome_text(payload);
    // Taken after the begin, so that its challenge_issued line is not among those compared.
    const std::size_t from = audit_lines().size();
    c.meanwhile();
    // 48 zeros have the right length and alphabet, so the refusal comes from the value and not
    // from the form.
    const std::string challenge = c.other_challenge ? std::string(48, '0') : (*payload)["challenge"].get<std::string>();
    const std::string refused =
        outcome_text(authored_tool_approve(c.approve_tool, c.approve_origin, challenge, std::nullopt, clock));
    // The colon is compared too, so a longer code that merely starts with this one would not pass.
    if (c.prefix)
      EXPECT_EQ(refused.substr(0, c.error.size() + 1), c.error + ":");
    else
      EXPECT_EQ(refused, c.error);
    EXPECT_EQ(step_ups(from), c.audits);
    // The ledger is not cleared between rows, so this also shows that no earlier row wrote to it.
    EXPECT_EQ(ledger_text(), "(none)");
    EXPECT_FALSE(peek_active_tool_review());
    EXPECT_FALSE(review_prompt_open());
  }
}

// A begin must be audited to count: when the line cannot be written, the challenge is not handed
// out and neither review nor prompt stays open. The same test covers a missing tool and the
// commands that end and approve a review.
TEST_F(OwnerReview, ABeginThatCannotBeAuditedLeavesNothingOpenAndAnEndClosesTheReview) {
  put_tool("a.sh", std::string(kHello));
  // A folder in the audit log's place: no line can be appended.
  fs::remove(data() / "audit.log.jsonl");
  fs::create_directories(data() / "audit.log.jsonl");
  const std::string refused = outcome_text(authored_tool_begin_review("a.sh", std::nullopt, clock));
  // Only the start is compared, since the rest carries the cause of the failed write.
  EXPECT_TRUE(refused.starts_with("audit_unavailable: authored-tool step-up audit failed: ")) << refused;
  EXPECT_FALSE(peek_active_tool_review());
  EXPECT_FALSE(review_prompt_open());
  // The folder has to go, or the audit lines of the steps below could not be written either.
  fs::remove(data() / "audit.log.jsonl");

  // A missing tool is refused before anything opens; its request still leaves the queue.
  lock_authored_tool_reviews().reviews["gone.sh"] = "agent-authored";
  // 17 characters cover the code and its colon; the message after it is not pinned.
  EXPECT_EQ(outcome_text(authored_tool_begin_review("gone.sh", std::nullopt, clock)).substr(0, 17),
            "invalid_argument:");
  EXPECT_EQ(pending(), "[]");
  EXPECT_FALSE(review_prompt_open());

  // The end command: null with nothing active and no audit line; an active review ends audited.
  const Json no_args = Json::object();
  const foundation::CommandRequest end{"authored_tool_end_review", no_args, "main", {}, nullptr};
  auto ended = authored_tool_end_review_body(end);
  ASSERT_TRUE(ended);
  // Ending with nothing active is a success and not an error, so the command can be called without
  // asking first.
  EXPECT_TRUE(ended->is_null());
  // This also shows that neither refused begin above left a step-up line behind.
  EXPECT_EQ(step_ups(), std::vector<std::string>{});

  // The command takes the origin from its arguments and hands it back, where the begins without
  // one gave "local".
  const Json begin_args = {{"name", "a.sh"}, {"origin", "imported"}};
  const foundation::CommandRequest begin{"authored_tool_begin_review", begin_args, "main", {}, nullptr};
  auto begun = authored_tool_begin_review_body(begin);
  ASSERT_TRUE(begun) << begun.error().dump();
  EXPECT_EQ((*begun)["origin"], "imported");
  EXPECT_TRUE(review_prompt_open());
  ASSERT_TRUE(authored_tool_end_review_body(end));
  EXPECT_FALSE(review_prompt_open());
  EXPECT_FALSE(peek_active_tool_review());
  // An end without approval is audited as a denial by the owner, with the hash of the bytes that
  // were on show.
  const auto last = audit_lines().back();
  EXPECT_EQ(last["kind"], "agent.step_up.denied");
  EXPECT_EQ(last["severity"], "warn");
  EXPECT_EQ(last["details"],
            (Json{{"toolName", "a.sh"}, {"contentSha256", sha256_hex(kHello)}, {"reason", "user_denied"}}));

  // A rejected command answers in the command error form.
  const Json approve_args = {{"name", "a.sh"}, {"challenge", "00"}};
  const foundation::CommandRequest approve{"authored_tool_approve", approve_args, "main", {}, nullptr};
  auto rejected = authored_tool_approve_body(approve);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(
      rejected.error().dump(),
      R"({"kind":"approval_challenge_required","message":"begin a fresh authored-tool review before approving"})");
}

// Follows one tool through every state: saved, listed in the ledger without a signature, approved,
// and saved again with other content. After each step a run shows whether the tool may be started.
TEST_F(OwnerReview, OnlyTheOwnersApprovalMakesASavedToolRunnable) {
  // Both saves write the same greet.sh and differ only in content, so the second one replaces the
  // bytes that were approved.
  const auto save = [this](const std::string& content) {
    return output_of(
        "tools.authored.save",
        {{"name", "greet"}, {"extension", "sh"}, {"content", content}, {"description", "Greets the owner"}});
  };
  auto saved = save("echo hello owner");
  ASSERT_TRUE(saved) << error_text(saved);
  EXPECT_EQ((*saved)["approval"], "pending_review");
  // 31 characters reach the first letter of the tool's name, enough to show the code and that a
  // message about the tool follows.
  EXPECT_EQ(error_text(output_of("tools.authored.run", {{"name", "greet.sh"}})).substr(0, 31),
            "local_tool_approval_required: g");

  // An entry of these bytes without the device's signature, as an earlier version wrote them
  // (or any command could): still not runnable, and the review shows why.
  approve_bytes("greet.sh", (*saved)["source"], /*disabled=*/false, /*sign=*/false);
  // The hash in the ledger matches the file, yet the run is refused: matching bytes count only
  // together with the signature. The message names the standing, so it differs from a tool that
  // was never approved.
  EXPECT_EQ(error_text(output_of("tools.authored.run", {{"name", "greet.sh"}})),
            "local_tool_approval_required: greet.sh is not approved by the owner for its current content "
            "(approval_signature_invalid); ask for a review with tools.authored.review");

  ASSERT_TRUE(output_of("tools.authored.review", {{"name", "greet.sh"}}));
  ASSERT_EQ(pending(), R"([{"name":"greet.sh","origin":"agent-authored"}])");
  auto payload = authored_tool_begin_review("greet.sh", std::nullopt, clock);
  ASSERT_TRUE(payload) << outcome_text(payload);
  // The begin is not refused for the bad entry; it reports it as the status, and the approval that
  // follows replaces it with a signed one.
  EXPECT_EQ((*payload)["status"], "approval_signature_invalid");
  auto approved =
      authored_tool_approve("greet.sh", std::nullopt, (*payload)["challenge"].get<std::string>(), std::nullopt, clock);
  ASSERT_TRUE(approved) << outcome_text(approved);
  // The description given at the save comes back from the approval.
  EXPECT_EQ((*approved)["description"], "Greets the owner");

  auto ran = output_of("tools.authored.run", {{"name", "greet.sh"}});
  ASSERT_TRUE(ran) << error_text(ran);
  EXPECT_EQ((*ran)["stdout"], "hello owner\n");
  // The run reports the hash of what it ran, here the same bytes that were saved and approved.
  EXPECT_EQ((*ran)["contentSha256"], (*saved)["contentSha256"]);

  // One byte changed by a new save: the approval no longer covers the file.
  auto resaved = save("echo hello ownex");
  ASSERT_TRUE(resaved) << error_text(resaved);
  EXPECT_EQ((*resaved)["approval"], "pending_review");
  // The first 28 characters are the bare error code, the same refusal as before any approval.
  EXPECT_EQ(error_text(output_of("tools.authored.run", {{"name", "greet.sh"}})).substr(0, 28),
            "local_tool_approval_required");
}

}  // namespace
}  // namespace zorvik::skills
