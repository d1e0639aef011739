// browser.submit and browser.fillSensitive whole: held by the broker's typed
// entry with the element facts captured from the latest snapshot, approved by
// the owner's review and run against Debian's chromium and the fixture pages;
// what the owner approved must still be what the page shows, and what was typed
// into a sensitive field shows nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser_fixture.h"
#include "core/approvals/approvals_fixture.h"
#include "core/approvals/proposals.h"
#include "core/authority/native_authority.h"
#include "core/broker/broker.h"
#include "core/browser/approved_actions.h"
#include "core/browser/page_actions.h"
#include "core/ledger/ledger_fixture.h"
#include "support/program_tools.h"

namespace zorvik::browser {
namespace {

namespace fs = std::filesystem;

// The refusal as `approve` and the direct runs spell it, with the bare code; refusals at planning
// carry the prefix "local_tool_" instead.
const std::string kMismatch = "invalid_args: " + std::string(kCommitmentMismatchMessage);

// Drives an action in the two steps an owner sees: `plan` makes the call and may leave a held
// proposal, and `approve` reviews that proposal and runs it. Each helper answers with a string, so
// a refusal at any step shows up in the comparison. The fixture pages count form submissions,
// which tells whether a click really reached the server.
class ApprovedActions : public approvals::ApprovalsHome {
 protected:
  std::optional<testing::FixturePages> pages;
  int turns = 0;

  void SetUp() override {
    approvals::ApprovalsHome::SetUp();
    // A skip or fatal failure raised in the base SetUp only returns from that function, so it has
    // to be checked here before the pages are started.
    if (IsSkipped() || HasFatalFailure()) return;
    pages.emplace();
    played_delete.reset();
  }
  void TearDown() override {
    // The pages go before the home is taken down. After a skipped SetUp the optional is empty and
    // this does nothing.
    pages.reset();
    approvals::ApprovalsHome::TearDown();
  }

  // A call planned in a turn of its own: the held proposal's id, "completed",
  // or the refusal.
  std::string plan(const std::string& tool, const Json& args, std::string* proposal = nullptr) {
    auto fresh = authority::acquire_native_authority();
    if (!fresh) return "authority: " + fresh.error().message;
    // Each call gets a turn and broker session of its own, "turn-1", "turn-2" and so on, which is
    // why the sequence number below can be 1 every time.
    const std::string turn = "turn-" + std::to_string(++turns);
    broker::CallContext context;
    context.scope = fresh->assertion;
    context.privacy_key = fresh->sessionDigestKey;
    context.standing_grant = grant;
    context.broker_session_id = turn;
    context.turn_id = turn;
    auto outcome = broker::run_planned_call(test::program_broker(), context, 1, tool, args);
    if (!outcome) return outcome.error().code + ": " + outcome.error().message;
    // The id is written only for a held call; after a completion or a refusal the caller's string
    // is left as it was.
    if (const auto* held = std::get_if<broker::HeldCall>(&*outcome)) {
      if (proposal) *proposal = held->proposal_id;
      return "held";
    }
    return "completed";
  }
  std::string navigate(std::string_view path) { return plan("browser.navigate", Json{{"url", pages->url(path)}}); }
  // The owner reviews and approves: the run's result, or its refusal.
  std::string approve(const std::string& id, std::string* card = nullptr) {
    // The review answers with a challenge that the execute step must hand back, so the two cannot
    // be swapped or the first left out. A failure here is marked "begin: " to tell it from a
    // refusal of the run itself.
    auto review = approvals::material_approval_begin(zorvik::test::program_broker(), id, env);
    if (!review) return "begin: " + review.error().code;
    if (card) *card = json_text(*review);
    auto ran = approvals::material_approval_execute(zorvik::test::program_broker(), id,
                                                    (*review)["challenge"].get<std::string>(), std::nullopt, env);
    return ran ? "ok " + json_text((*ran)["output"]) : ran.error().code + ": " + ran.error().message;
  }
  // If the call is not held, the answer of `plan` is returned unchanged, so the test's failure
  // message shows why there was nothing to approve.
  std::string hold_and_approve(const std::string& tool, const Json& args) {
    std::string id;
    const std::string held = plan(tool, args, &id);
    return held == "held" ? approve(id) : held;
  }
  std::vector<Json> audit_of(std::string_view kind) const { return testing::audit_events(home.path(), kind); }
};

TEST_F(ApprovedActions, OnlyElementsThatNeedReviewAreHeld) {
  ASSERT_EQ(navigate("/shop"), "completed");
  // A tool for reviewed actions does not accept a routine element: the call is refused at
  // planning, with the tool to use instead, and no proposal is made.
  EXPECT_EQ(plan("browser.submit", Json{{"ref", 8}}),
            "local_tool_invalid_args: ref 8 is a routine control; use browser.click "
            "instead of browser.submit");
  EXPECT_EQ(plan("browser.fillSensitive", Json{{"ref", 2}, {"text", "x"}}),
            "local_tool_invalid_args: ref 2 is not a sensitive field; use browser.fill "
            "instead of browser.fillSensitive");
  // A password field is refused outright rather than held, so there is no approval that could let
  // it through.
  EXPECT_EQ(plan("browser.fillSensitive", Json{{"ref", 3}, {"text", "x"}}),
            "local_tool_refused: " + std::string(kPasswordFieldMessage));
  EXPECT_EQ(plan("browser.submit", Json{{"ref", 99}}),
            "local_tool_invalid_args: that ref is not in the most recent snapshot. Take a "
            "fresh browser.snapshot and use the new "
            "refs.");
  EXPECT_EQ(pages->submissions(), 0);
}

TEST_F(ApprovedActions, AnApprovedSubmitOrLinkIsClickedOnceAndAudited) {
  ASSERT_EQ(navigate("/shop"), "completed");
  EXPECT_EQ(hold_and_approve("browser.submit", Json{{"ref", 7}}),
            R"(ok {"committed":true,"effect":"submit","ref":7,"tag":"button"})");
  // The click's answer may come back before the form post arrives at the server, so the count is
  // polled, not read once.
  EXPECT_TRUE(test::wait_until([&] { return pages->submissions() == 1; }, 10));
  const auto committed = audit_of("browser.committed");
  ASSERT_EQ(committed.size(), 1u);
  // The target origin is null for this submit; the link to another host further down fills it in.
  EXPECT_EQ(committed[0]["details"], (Json{{"ref", 7},
                                           {"tag", "button"},
                                           {"effect", "submit"},
                                           {"origin", pages->origin()},
                                           {"targetOrigin", nullptr}}));

  // The submit used up the first page, so /shop is loaded again to give the link a current ref.
  ASSERT_EQ(navigate("/shop"), "completed");
  EXPECT_EQ(hold_and_approve("browser.submit", Json{{"ref", 1}}),
            R"(ok {"committed":true,"effect":"cross_origin","ref":1,"tag":"a"})");
  EXPECT_EQ(audit_of("browser.committed").back()["details"]["targetOrigin"], pages->origin("other.test"));
  EXPECT_TRUE(
      test::wait_until([&] { return testing::evaluate_in_page("location.host").starts_with("other.test"); }, 10));
  // Still one: following the link posted nothing, and the first submit was not repeated.
  EXPECT_EQ(pages->submissions(), 1);
}

TEST_F(ApprovedActions, ANewerSnapshotLeavesTheApprovalUnused) {
  ASSERT_EQ(navigate("/shop"), "completed");
  std::string id;
  ASSERT_EQ(plan("browser.submit", Json{{"ref", 7}}, &id), "held");
  // The page itself has not changed. Taking another snapshot is enough to make the held approval
  // stale, even though ref 7 would look the same.
  ASSERT_EQ(plan("browser.snapshot", Json::object()), "completed");
  // Refused before the page was touched: a plain failure, whose ledger record keeps the
  // executor's own refusal.
  EXPECT_EQ(approve(id), "invalid_args: " + std::string(kCommitmentMismatchMessage));
  const auto ledger = data() / "local-tool-broker" / "v1" / "ledger.sqlite3";
  // Only records that carry an error kind are selected, so the single expected row also shows that
  // no other step of the call failed.
  EXPECT_EQ(test::sqlite3_cli(ledger,
                              "SELECT json_extract(record_json, '$.outcome') || ':' || json_extract(record_json, "
                              "'$.errorKind') FROM audit_events WHERE json_extract(record_json, '$.errorKind') IS NOT "
                              "NULL;"),
            "failed:invalid_args\n");
  EXPECT_EQ(pages->submissions(), 0);
  EXPECT_EQ(audit_of("browser.committed").size(), 0u);
}

// The approved run as the broker's executor makes it, from commitments captured as the broker
// captures them: the page's own refusals, and facts that no longer match.
TEST_F(ApprovedActions, ThePageRefusesWhatApprovalCannotMakeSafe) {
  // `change` is a script run in the page after the capture; an empty one leaves the page as it was
  // captured.
  struct Case {
    std::string path;
    std::string change;
    std::uint32_t ref;
    std::string expected;
  };
  // The first two are refused for what the element would do, a download and an external protocol,
  // though nothing changed since the capture. In the third the button's type goes from submit to
  // button, so the approved effect is submit while the live one is routine.
  const std::vector<Case> cases = {
      {"/shop", "", 9, "refused: downloads are disabled in the managed browser; files must cross the typed broker"},
      {"/script", "", 0, "refused: external protocols are disabled in the managed browser"},
      {"/shop", "document.querySelector('form button').type = 'button'", 7,
       "effect_changed: the element's effect changed since the snapshot (approved submit, live routine); nothing was "
       "clicked. Take a fresh browser.snapshot and act on the new classification."},
  };
  for (const auto& c : cases) {
    // Each case loads its page afresh, so the refs are current and no change from an earlier case
    // remains.
    ASSERT_EQ(navigate(c.path), "completed");
    auto approved = capture_browser_click_commitment(c.ref);
    // Two things must hold before the double dereference below: the capture succeeded, and it
    // produced a commitment.
    ASSERT_TRUE(approved && *approved) << c.ref;
    // No snapshot is taken after the change, so the refusal comes from reading the live element,
    // not from a stale snapshot.
    if (!c.change.empty()) testing::evaluate_in_page(c.change);
    const auto ran = execute_browser_commitment(**approved, std::nullopt);
    EXPECT_EQ(ran ? "ran" : ran.error().code + ": " + ran.error().message, c.expected) << c.ref;
    // The page is still where it was, so the refused click did not navigate either.
    EXPECT_EQ(testing::evaluate_in_page("location.pathname"), c.path) << c.ref;
  }
  EXPECT_EQ(pages->submissions(), 0);
  EXPECT_EQ(audit_of("browser.committed").size(), 0u);

  // The text is bound by the broker's digest; its length also by the commitment.
  ASSERT_EQ(navigate("/shop"), "completed");
  auto approved = capture_browser_fill_commitment(4, "4111");
  ASSERT_TRUE(approved && *approved);
  EXPECT_EQ((*approved)->fill_chars, 4u);
  // The commitment recorded 4 characters for "4111"; "41111" has 5, so the run is refused before
  // anything is typed.
  const auto longer = execute_browser_commitment(**approved, std::string("41111"));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().code + ": " + longer.error().message, kMismatch);
  // A password field is refused even with a commitment that calls it sensitive.
  auto password = **approved;
  // The copy is pointed at the password field with that field's own name and type, while the rest
  // still describes the approved card field. The refusal must therefore come from the field being
  // a password, not from a mismatch.
  password.reference = 3;
  password.name = "pw";
  password.type = "password";
  const auto refused = execute_browser_commitment(password, std::string("4111"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kPasswordFieldMessage);
  // Joins both fields' values, so one empty string shows that neither refused run typed anything.
  EXPECT_EQ(testing::evaluate_in_page("document.querySelector('[name=card_number]').value + "
                                      "document.querySelector('[name=pw]').value"),
            "");
}

TEST_F(ApprovedActions, ATypedSensitiveValueShowsNowhere) {
  // A distinctive text, so that finding it in a file, the card or stderr can only mean the typed
  // value leaked there.
  const std::string sentinel = "SENTINEL-4111-9s8d7f";
  ASSERT_EQ(navigate("/shop"), "completed");
  ::testing::internal::CaptureStderr();
  std::string id;
  ASSERT_EQ(plan("browser.fillSensitive", Json{{"ref", 4}, {"text", sentinel}}, &id), "held");
  std::string card;
  const std::string ran = approve(id, &card);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, R"(ok {"committed":true,"effect":"sensitive_fill","ref":4,"tag":"input"})");
  // Confirms the value did reach the field; without this the searches below would pass even if
  // nothing had been typed.
  EXPECT_EQ(testing::evaluate_in_page("document.querySelector('[name=card_number]').value"), sentinel);

  const auto filled = audit_of("browser.filled_sensitive");
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0]["details"]["effect"], "sensitive_fill");
  std::string stored;
  // The browser's own profile keeps the page's state; everything of the
  // program's own is read.
  for (auto it = fs::recursive_directory_iterator(data()); it != fs::recursive_directory_iterator(); ++it) {
    const auto& entry = *it;
    if (entry.path().filename() == "browser-automation") {
      it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(sentinel) != std::string::npos) stored += entry.path().string() + " ";
  }
  EXPECT_EQ(stored, "") << "the ledger, the audit log and every other record of the data folder";
  EXPECT_EQ(card.find(sentinel), std::string::npos);
  EXPECT_EQ(stderr_text.find(sentinel), std::string::npos);
}

}  // namespace
}  // namespace zorvik::browser
