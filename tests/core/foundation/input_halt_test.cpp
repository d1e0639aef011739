// The emergency stop: its state table, the one audit line per change, the reason and refusal
// texts, the approval-prompt window, the front-end command bodies and the change watch.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/foundation/input_halt.h"
#include "support/input_halt_reset.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace zorvik::foundation;

// Every test starts with the stop released (the tests of a suite may share a process, so each
// puts the stop back as it ends); the audit log goes to a private home folder and nothing is
// posted.
class InputHaltTest : public ::testing::Test {
 protected:
  // GoogleTest calls this before the fixture's members are destroyed, so HOME still names the
  // private folder while the stop is cleared.
  void TearDown() override { clear_input_halt(); }

  // Must stay above home_env, whose initializer reads its path. Members are destroyed in reverse
  // order, so the environment override ends before the folder object does.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv endpoint_env{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  test::NoSavedTenant no_saved_tenant;

  // Reads the whole log afresh on each call. A log that does not exist yet gives an empty list,
  // which the first step of the state table relies on. A line that is not strict JSON fails the
  // test and is left out of the result.
  std::vector<Json> audit_lines() const {
    std::vector<Json> lines;
    std::ifstream in(home.path() / ".zorvik-studio" / "audit.log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto parsed = parse_json_strict(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      if (parsed) lines.push_back(*parsed);
    }
    return lines;
  }
};

struct SentEvent {
  std::string name;
  Json payload;
};

// The sink keeps a reference to the vector, so the vector must outlive it. It reports success each
// time; the test for a failing sink builds its own.
foundation::EventSink recording_sink(std::vector<SentEvent>& sent) {
  return [&sent](std::string_view name, const Json& payload) -> Result<void> {
    sent.push_back({std::string(name), payload});
    return {};
  };
}

InputHaltStatus status(bool halted, bool blocked, std::optional<std::string> reason) {
  return InputHaltStatus{halted, blocked, std::move(reason)};
}

// The steps run in order on one shared state, so each expected row depends on the rows before it
// and a step cannot be moved or removed alone.
TEST_F(InputHaltTest, EngageAndReleaseFollowTheStateTable) {
  enum class Op { engage, engage_blocking, release };
  struct Step {
    Op op;
    std::string reason;
    InputHaltStatus after;
    std::size_t audit_lines;  // lines in the log after the step
  };
  const std::vector<Step> steps = {
      {Op::release, "", status(false, false, std::nullopt), 0},
      {Op::engage, "you pressed STOP ALL", status(true, false, "you pressed STOP ALL"), 1},
      {Op::engage, "halt engaged", status(true, false, "you pressed STOP ALL"), 1},  // first reason kept
      {Op::release, "", status(false, false, std::nullopt), 1},
      {Op::engage, "halt engaged", status(true, false, "halt engaged"), 2},
      {Op::engage_blocking, "rotation recovery failed", status(true, true, "rotation recovery failed"), 3},
      {Op::engage_blocking, "another failure", status(true, true, "rotation recovery failed"), 3},
      {Op::engage, "halt engaged", status(true, true, "rotation recovery failed"), 3},
      {Op::release, "", status(true, true, "rotation recovery failed"), 3},  // blocked for good
  };
  // Taken from the live state rather than assumed to be 0, since earlier tests in the same process
  // may have advanced it.
  std::uint64_t generation = input_halt_state().generation.load();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Read before the operation, because whether a release publishes depends on the state it
    // finds. Of the nine steps only the last is a release that finds the stop blocked, so the
    // generation grows by eight.
    const bool blocked_before = input_halt_state().release_blocked.load();
    if (step.op == Op::release) {
      input_halt_release(nullptr);
    } else {
      engage_input_halt(step.reason, step.op == Op::engage_blocking);
    }
    EXPECT_EQ(input_halt_status(), step.after) << "step " << i;
    EXPECT_EQ(audit_lines().size(), step.audit_lines) << "step " << i;
    // Every engage and every unblocked release advances the generation, changed or not.
    const bool publishes = step.op != Op::release || !blocked_before;
    if (publishes) ++generation;
    EXPECT_EQ(input_halt_state().generation.load(), generation) << "step " << i;
    // The watch carries the generation beside its snapshot, and the two must match after each
    // step, including the refused release that publishes nothing.
    EXPECT_EQ(input_halt_watch()->current().second, input_halt_state().generation.load()) << "step " << i;
  }
}

TEST_F(InputHaltTest, AuditLineOfAnEngageCarriesReasonLocationAndBlocking) {
  engage_input_halt("  you pressed\n STOP   ALL ", false);
  // Has to stay on the line right after the engage call: the audit line records the caller's line,
  // and this expression works it out by subtracting one.
  const int engage_line = __LINE__ - 1;
  engage_input_halt("evidence log unwritable", true);
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);

  EXPECT_EQ(lines[0]["kind"], "agent.halt.engaged");
  EXPECT_EQ(lines[0]["severity"], "warning");
  EXPECT_EQ(lines[0]["surface"], "agent");
  EXPECT_EQ(lines[0]["summary"], "Autonomy halted: you pressed STOP ALL");
  EXPECT_EQ(lines[0]["appVersion"], kAppVersion);
  // The whole object is compared, so an added or missing detail key fails here too. The reason is
  // stored with its white space already collapsed.
  EXPECT_EQ(lines[0]["details"],
            Json({{"location", "core/foundation/input_halt_test.cpp:" + std::to_string(engage_line)},
                  {"reason", "you pressed STOP ALL"},
                  {"releaseBlocked", false}}));
  // A key holding null would still count as contained, so this asks for the key to be absent
  // altogether.
  EXPECT_FALSE(lines[0].contains("tenantId"));

  // Blocking release over a running stop replaces its reason and says so.
  EXPECT_EQ(lines[1]["details"]["reason"], "evidence log unwritable");
  EXPECT_EQ(lines[1]["details"]["releaseBlocked"], true);
  EXPECT_EQ(input_halt_reason(), "evidence log unwritable");
}

// The stop engages whatever the log does, but a line the log refused is reported, not dropped.
TEST_F(InputHaltTest, AnAuditLineTheLogRefusesIsReportedOnStandardError) {
  TempDir elsewhere;
  // The link takes the place of the data folder and must exist before the engage, which is the
  // first call to write the log.
  fs::create_directory_symlink(elsewhere.path(), home.path() / ".zorvik-studio");
  ::testing::internal::CaptureStderr();
  engage_input_halt("you pressed STOP ALL", false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_input_halted());
  // The full captured text is compared, so any other output on standard error during the engage
  // would fail the test as well.
  EXPECT_EQ(err,
            "[input-halt] the stop is engaged, but its audit line was not written: audit directory must be a "
            "real directory (io_failed)\n");
  // Checks the link's target, to show that the refusal came before anything was written through
  // it.
  EXPECT_FALSE(fs::exists(elsewhere.path() / "audit.log.jsonl"));
}

TEST_F(InputHaltTest, LongReasonIsCutToTwoHundredFortyAndSummaryToTwoHundred) {
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xC3\xA9\xC3\xA9 ";  // "éé " : 300 characters
  engage_input_halt(reason, false);
  const std::string stored = *input_halt_reason();
  // Trimming the final space leaves 299 characters, and the cut then keeps 80 groups of three. The
  // 240th character is therefore a space, and it still counts: a second trim after the cut would
  // give 239. The limit is in characters, not bytes, as these 240 take 400 bytes.
  EXPECT_EQ(unicode::count_scalars(stored), 240u);
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string summary = lines[0]["summary"];
  // The limit includes the prefix: "Autonomy halted: " takes 17 characters, which leaves 183 for
  // the reason.
  EXPECT_EQ(unicode::count_scalars(summary), 200u);
  EXPECT_TRUE(summary.starts_with("Autonomy halted: \xC3\xA9\xC3\xA9 "));
}

TEST(FormatHaltReason, CollapsesWhiteSpaceAndKeepsTwoHundredFortyCharacters) {
  // The literals are split before a and b because a hex escape in C++ takes in every hex digit
  // that follows, and both letters are hex digits.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  you   pressed\r\nSTOP\tALL  ", "you pressed STOP ALL"},
      {"\xE2\x80\x83"
       "a\xC2\xA0"
       "b\xE3\x80\x80",
       "a b"},  // em space, no-break space, ideographic space
      {"", ""},
      {" \n\t ", ""},
      {std::string(300, 'x'), std::string(240, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(format_halt_reason(c.in), c.out) << c.in;
}

TEST(HaltLocationText, KeepsTheLastThreeComponents) {
  EXPECT_EQ(halt_location_text("/work/src/bridge/foundation/input_halt.cpp", 12),
            "bridge/foundation/input_halt.cpp:12");
  // Both kinds of slash separate components, even mixed in one path, and the result is joined with
  // forward slashes. A path with three components or fewer is kept whole, as the next two cases
  // show.
  EXPECT_EQ(halt_location_text("C:\\src\\bridge/broker\\x.cpp", 7), "bridge/broker/x.cpp:7");
  EXPECT_EQ(halt_location_text("lib/x.cpp", 3), "lib/x.cpp:3");
  EXPECT_EQ(halt_location_text("x.cpp", 1), "x.cpp:1");
}

TEST_F(InputHaltTest, RefusalMessageNamesReasonAndTheReleaseHint) {
  EXPECT_TRUE(ensure_input_permitted().has_value());

  engage_input_halt("you pressed STOP ALL", false);
  EXPECT_EQ(halted_refusal_message(),
            "Autonomy is halted (you pressed STOP ALL). Nothing ran and nothing changed. Release it with the "
            "\"Release halt\" button in the banner to continue.");
  auto refused = ensure_input_permitted();
  // An assertion that stops the test, since the lines below read the error, which exists only when
  // the call was refused.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "input_halted");
  EXPECT_EQ(refused.error().message,
            halted_refusal_message() +
                " Do not retry \xE2\x80\x94 acknowledge the stop, say what you were in the middle of, and wait to be "
                "told to continue.");

  // Blocking replaces both the reason and the hint: the banner button could not release this stop,
  // so the text points to the repair instead.
  engage_input_halt("restore failed", true);
  EXPECT_EQ(halted_refusal_message(),
            "Autonomy is halted (restore failed). Nothing ran and nothing changed. It can be released only after the "
            "startup repair it names; restart Quillmere after repairing.");
}

TEST_F(InputHaltTest, RefusalWithoutStoredReasonHasNoParentheses) {
  // A status read between an engage's flag change and its reason store looks like this.
  input_halt_state().halted.store(true);
  // The full stop directly after "halted" shows that the bracketed part is dropped as a whole, not
  // printed empty.
  EXPECT_TRUE(halted_refusal_message().starts_with("Autonomy is halted. Nothing ran"));
}

TEST_F(InputHaltTest, OpenApprovalPromptTakesPrecedenceUntilItsWindowEnds) {
  engage_input_halt("you pressed STOP ALL", false);
  begin_approval_prompt("card");
  EXPECT_TRUE(approval_prompt_open("card"));
  auto refused = ensure_input_permitted();
  ASSERT_FALSE(refused.has_value());
  // The stop is engaged as well at this point, so this shows which of the two refusals wins.
  EXPECT_EQ(refused.error(), (Error{"approval_pending", std::string(kApprovalPendingMessage)}));

  // Opened two hours ago without an end: the window has closed by itself.
  begin_approval_prompt("card", current_time_ms() - kApprovalPromptWindowMs);
  // Beginning the same key again replaced its earlier start, and a prompt exactly one window old
  // already counts as closed.
  EXPECT_FALSE(approval_prompt_open("card"));
  EXPECT_EQ(ensure_input_permitted().error().code, "input_halted");

  begin_approval_prompt("card");
  end_approval_prompt("card");
  EXPECT_EQ(ensure_input_permitted().error().code, "input_halted");
  input_halt_release(nullptr);
  EXPECT_TRUE(ensure_input_permitted().has_value());
}

TEST_F(InputHaltTest, EachPromptOpensAndClosesOnlyItsOwnEntry) {
  const std::uint64_t now = current_time_ms();
  begin_approval_prompt("material:1", now);
  // A second prompt opened earlier (its deadline is sooner) does not shorten the first.
  begin_approval_prompt("review", now - 3'600'000);
  end_approval_prompt("review");
  EXPECT_TRUE(approval_prompt_open("material:1"));
  EXPECT_FALSE(approval_prompt_open("review"));
  // No stop is engaged in this test, so the refusal can come only from the prompt that is still
  // open.
  EXPECT_EQ(ensure_input_permitted().error().code, "approval_pending");

  // Ending a prompt that is not open, or ending one twice, leaves the others.
  end_approval_prompt("material:2");
  // Opened once and ended twice: if prompts were merely counted, the second end would use up the
  // entry of material:1.
  begin_approval_prompt("review");
  end_approval_prompt("review");
  end_approval_prompt("review");
  EXPECT_EQ(ensure_input_permitted().error().code, "approval_pending");

  // One of two open prompts has run out: the other still holds input back.
  begin_approval_prompt("review", now - kApprovalPromptWindowMs);
  // Without a key the question is whether any prompt is open, so the expired review entry does not
  // hide material:1.
  EXPECT_TRUE(approval_prompt_open());
  end_approval_prompt("material:1");
  EXPECT_FALSE(approval_prompt_open());
  // The review prompt was never ended after its last opening, yet its expired entry no longer
  // holds input back.
  EXPECT_TRUE(ensure_input_permitted().has_value());
}

TEST_F(InputHaltTest, CommandsAnswerWithStatusAndEmitTheEvent) {
  std::vector<SentEvent> sent;
  const foundation::EventSink sink = recording_sink(sent);

  // The serialized text is compared, so key order matters, and a missing reason must appear as
  // null rather than be left out.
  EXPECT_EQ(to_json(input_halt_status()).dump(), R"({"halted":false,"releaseBlocked":false,"reason":null})");
  EXPECT_TRUE(sent.empty());

  const InputHaltStatus engaged = input_halt_engage(sink);
  EXPECT_EQ(to_json(engaged).dump(), R"({"halted":true,"releaseBlocked":false,"reason":"you pressed STOP ALL"})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "zorvik:input-halted");
  EXPECT_EQ(sent[0].payload, Json(true));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The command supplies its own reason and engages from inside input_halt.cpp, so the recorded
  // location is there and not in this test.
  EXPECT_TRUE(lines[0]["details"]["location"].get<std::string>().starts_with("core/foundation/input_halt.cpp:"));

  EXPECT_EQ(input_halt_release(sink), status(false, false, std::nullopt));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, Json(false));

  // This direct engage is given no sink, so the third event counted below comes from the release
  // that follows.
  engage_input_halt("startup repair failed", true);
  EXPECT_EQ(input_halt_release(sink), status(true, true, "startup repair failed"));
  ASSERT_EQ(sent.size(), 3u);
  // A refused release still sends an event, and the payload is the resulting state, here still
  // halted, not the action requested.
  EXPECT_EQ(sent[2].payload, Json(true));
}

TEST_F(InputHaltTest, FailingEventSinkDoesNotChangeTheAnswer) {
  const foundation::EventSink broken = [](std::string_view, const Json&) -> Result<void> {
    return fail(tool_error_new("event_failed", "no window"));
  };
  // Only the returned state is checked: the sink's error must neither undo the engage nor hold
  // back the release.
  EXPECT_TRUE(input_halt_engage(broken).halted);
  EXPECT_FALSE(input_halt_release(broken).halted);
}

TEST_F(InputHaltTest, EveryWaiterWakesOnEachPublish) {
  constexpr int kWaiters = 8;
  auto watch = input_halt_watch();
  std::atomic<int> woken_first{0};
  std::atomic<int> woken_second{0};
  std::atomic<int> ready{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      // The baseline is taken before the thread reports ready, so the engage below is certain to
      // be newer than it. A thread that is ready but not yet waiting still notices the change,
      // because the wait compares against this baseline.
      auto seen = watch->current().first;
      ready.fetch_add(1);
      auto first = watch->wait_changed(seen, {}, platform::Clock::now() + std::chrono::seconds(10));
      // A wait that ends without a change leaves the counters short, so the test fails on the
      // final counts instead of hanging.
      if (!first) return;
      woken_first.fetch_add(1);
      // Waits from the value the first wake returned, so a release published before this call
      // begins is not missed.
      auto second = watch->wait_changed(first->first, {}, platform::Clock::now() + std::chrono::seconds(10));
      if (second) woken_second.fetch_add(1);
    });
  }
  while (ready.load() < kWaiters) std::this_thread::yield();
  engage_input_halt("you pressed STOP ALL", false);
  const auto give_up = platform::Clock::now() + std::chrono::seconds(10);
  while (woken_first.load() < kWaiters && platform::Clock::now() < give_up) std::this_thread::yield();
  // Published only once all waiters have counted the first wake, or the time limit has passed.
  // Sent earlier, a slow thread could see both changes as one and find nothing left for its second
  // wait.
  input_halt_release(nullptr);
  // Destroying the threads joins them, so both counters are final before they are read.
  waiters.clear();
  EXPECT_EQ(woken_first.load(), kWaiters);
  EXPECT_EQ(woken_second.load(), kWaiters);
}

}  // namespace
}  // namespace zorvik::test
