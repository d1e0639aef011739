// The frustration detector over sequences of turns: which signals each matcher finds, when the
// five-turn window reports and at what severity, and the repetition check's word sets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/adaptation/adaptation_home.h"
#include "core/adaptation/frustration.h"

namespace zorvik::adaptation {
namespace {

using Detector = test::AdaptationHome;

// Feeds turns to detect_frustration and judges what it reports. The detector keeps its window
// between calls, so the tests start from an empty one and the order of the calls is part of each
// case. Where a report is expected, the pattern ids are compared in their exact order. A lone
// signal must stay silent, which several cases use to show that a second matcher did not fire. The
// two phrase matchers are also called directly, without any turns.
struct Turn {
  std::string user;
  std::string reply;
};

struct Expected {
  std::vector<std::string> patterns;
  std::string severity;
};

// Only the report of the last turn is judged; what earlier turns report is overwritten unseen.
struct Sequence {
  std::string name;
  std::vector<Turn> turns;
  std::optional<Expected> last;  // the report of the last turn, none when it must not report
};

TEST_F(Detector, SequencesOfTurnsReportOnlyMoreThanOneIsolatedSignal) {
  const std::string clean = "Sure, here it is.";
  // An id is listed once, oldest entry first, and within a turn in a fixed order, not that of the
  // text: "this is broken, wtf" gives frustration_lite before this_is_broken. Two signals in the
  // window make low and three make medium, whether they fall in one turn or in several. In the
  // expiry case the seventh turn sees turns three to seven, so the first "try again" is gone; in
  // the case after it the fifth turn still sees turn one.
  const std::vector<Sequence> sequences = {
      {"one signal in the first turn", {{"try again", clean}}, std::nullopt},
      {"the same id in two entries",
       {{"Try again", clean}, {"what is the weather in Lisbon", clean}, {"please try", clean}},
       Expected{{"user.try_again"}, "low"}},
      {"two signals in one turn",
       {{"this is broken, wtf", clean}},
       Expected{{"user.frustration_lite", "user.this_is_broken"}, "low"}},
      {"a typographic apostrophe is not folded", {{"you didn\u2019t listen, wtf", clean}}, std::nullopt},
      {"substrings match inside words",
       {{"retry again, damn", clean}},
       Expected{{"user.try_again", "user.frustration_lite"}, "low"}},
      {"one reply fires two bot signals",
       {{"show me the chart", "I can't see it"}},
       Expected{{"bot.cap_decline", "bot.cant_see"}, "low"}},
      {"unfortunately anywhere",
       {{"glitch", "Fortunately not, but unfortunately yes"}},
       Expected{{"user.this_is_broken", "bot.cap_decline"}, "low"}},
      {"whole words do not match inside words", {{"brokenness", clean}, {"he laughs", clean}}, std::nullopt},
      {"whole words with punctuation around them",
       {{"wtf?!", clean}, {"(damn)", clean}},
       Expected{{"user.frustration_lite"}, "low"}},
      {"the underscore is not a word byte",
       {{"shit_head", clean}, {"useless", clean}},
       Expected{{"user.frustration_lite"}, "low"}},
      {"word starts match every ending",
       {{"frustrating", clean}, {"Frustration", clean}, {"annoyed", clean}},
       Expected{{"user.frustration_lite"}, "medium"}},
      {"a word start needs a boundary before it", {{"unannoyed", clean}, {"not working", clean}}, std::nullopt},
      {"reordered words repeat",
       {{"open the quarterly report now", clean}, {"now open the quarterly report", clean}, {"wtf", clean}},
       Expected{{"user.repetition", "user.frustration_lite"}, "low"}},
      {"words under three bytes never repeat", {{"a to it", clean}, {"it to a", clean}, {"ugh", clean}}, std::nullopt},
      {"an old signal expires after five clean turns",
       {{"try again", clean},
        {"alpha", clean},
        {"bravo", clean},
        {"charlie", clean},
        {"delta", clean},
        {"echo", clean},
        {"please try", clean}},
       std::nullopt},
      {"four turns later it still counts",
       {{"try again", clean}, {"alpha", clean}, {"bravo", clean}, {"charlie", clean}, {"please try", clean}},
       Expected{{"user.try_again"}, "low"}},
      {"five equal entries are high",
       {{"try again", clean}, {"try again", clean}, {"try again", clean}, {"try again", clean}, {"try again", clean}},
       Expected{{"user.try_again", "user.repetition"}, "high"}},
      {"three distinct signals in one turn are medium",
       {{"you keep failing, ugh", clean}},
       Expected{{"user.you_didnt", "user.frustration_lite", "user.this_is_broken"}, "medium"}},
  };
  for (const auto& sequence : sequences) {
    // The fixture clears the window once per test, not per sequence; without this, signals of one
    // sequence would count towards the next.
    test_seams::clear_frustration_window();
    std::optional<FrustrationReport> report;
    for (const auto& turn : sequence.turns) report = detect_frustration(turn.user, turn.reply);
    if (!sequence.last) {
      EXPECT_FALSE(report.has_value()) << sequence.name << ": " << (report ? report->matchedPatterns.front() : "");
      continue;
    }
    // ASSERT and not EXPECT, since the lines below dereference the report; a missing one ends the
    // whole test, later sequences included.
    ASSERT_TRUE(report.has_value()) << sequence.name;
    EXPECT_EQ(report->matchedPatterns, sequence.last->patterns) << sequence.name;
    EXPECT_EQ(frustration_severity_name(report->severity), sequence.last->severity) << sequence.name;
  }
}

TEST_F(Detector, TheContextIsTheNewestThreeEntriesOldestFirstWithoutAnyText) {
  const std::vector<Turn> turns = {
      {"try again", "ok"}, {"wtf", "ok"}, {"plain words", "ok"}, {"this is broken", "Unfortunately no."}};
  std::optional<FrustrationReport> report;
  for (const auto& turn : turns) report = detect_frustration(turn.user, turn.reply);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->matchedPatterns, (std::vector<std::string>{"user.try_again", "user.frustration_lite",
                                                               "user.this_is_broken", "bot.cap_decline"}));
  // Four ids in four entries: medium.
  EXPECT_EQ(report->severity, FrustrationSeverity::medium);
  // "try again" is in the pattern list but not in the context, because four turns were observed
  // and only three are shown. The clean turn "plain words" takes a place of its own with no ids.
  ASSERT_EQ(report->context.size(), 3u);
  EXPECT_EQ(report->context[0].matched, (std::vector<std::string>{"user.frustration_lite"}));
  EXPECT_TRUE(report->context[1].matched.empty());
  EXPECT_EQ(report->context[2].matched, (std::vector<std::string>{"user.this_is_broken", "bot.cap_decline"}));
  for (const auto& entry : report->context) EXPECT_GT(entry.ts, 1'600'000'000u);
}

TEST_F(Detector, TheMatchersCompareBytesWithAsciiWordBoundaries) {
  struct Case {
    std::string text;
    std::string phrase;
    bool whole;
    bool start;
  };
  // A whole phrase needs a text edge or a non-word byte on both sides, a word start only in front:
  // "brokenness" passes the second test alone, and so does "broken9", as digits are word bytes.
  const std::vector<Case> cases = {
      {"broken", "broken", true, true},
      {"brokenness", "broken", false, true},
      {"unbroken", "broken", false, false},
      {"unbroken, broken", "broken", true, true},  // a later occurrence counts
      {"x_broken_", "broken", true, true},
      {"\u00e9broken\u00e9", "broken", true, true},  // bytes of non-ASCII characters are no word bytes
      {"broken9", "broken", false, true},
      {"", "broken", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_whole_phrase(c.text, c.phrase), c.whole) << c.text;
    EXPECT_EQ(contains_word_start(c.text, c.phrase), c.start) << c.text;
  }
}

TEST_F(Detector, FullLowerCasingGivesTheFinalSigmaPythonGives) {
  // Capitals, then the same words as python3 lower-cases them (with the final sigma): a detector
  // that lower-cased letter by letter would see different words and no repetition.
  const std::string upper =
      "\u03a0\u039f\u039b\u039b\u039f\u03a3 \u0394\u03a1\u039f\u039c\u039f\u03a3 \u039f\u0394\u039f\u03a3";
  // Python serves as an independent reference for full lower-casing, which turns a capital sigma
  // at the end of a word into a different letter than elsewhere.
  const auto lowered =
      zorvik::test::run_process({"/usr/bin/python3", "-c", "import sys; sys.stdout.write(sys.argv[1].lower())", upper});
  ASSERT_EQ(lowered.exit_code, 0);
  ASSERT_NE(lowered.out.find("\u03c2"), std::string::npos) << lowered.out;  // the final sigma
  ASSERT_FALSE(detect_frustration(upper, "ok").has_value());
  // Both turns have the same words once lower-cased, so this one fires repetition. As a single
  // signal it stays silent, and the "ugh" below is needed to bring it to light.
  ASSERT_FALSE(detect_frustration(lowered.out, "ok").has_value());
  // The repetition of the second turn plus a signal of the third reports both.
  const auto report = detect_frustration("ugh", "ok");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->matchedPatterns, (std::vector<std::string>{"user.repetition", "user.frustration_lite"}));
}

}  // namespace
}  // namespace zorvik::adaptation
