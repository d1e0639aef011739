// Normalisation, token estimates, the required closure, the semantic candidate order and
// scope words.
#include "core/context/instructions/matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/context/instructions/retrieval.h"
#include "instruction_fixtures.h"

namespace zorvik::context {
namespace {

TEST(InstructionMatching, NormalizesToLowerCaseWordsSeparatedBySingleSpaces) {
  // Each run of punctuation or white space, the no-break and ideographic spaces included, becomes
  // one space, and none is left at either end. The sigma row needs lower-casing that looks at the
  // position in the word: the same capital gives one small letter at the start and another at the
  // end.
  const std::pair<const char*, const char*> cases[] = {
      {"Create-Image, Now!", "create image now"},
      {"\u00c9t\u00c9-\u00c0ccent", "\u00e9t\u00e9 \u00e0ccent"},  // accented letters kept, lower-cased
      {"!!! ... ---", ""},
      {"  tabs\tand\u00a0nbsp\u3000ideographic  ", "tabs and nbsp ideographic"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},        // final sigma
      {"e-mail x\u00b2 \u216b", "e mail x\u00b2 \u217b"},  // numeric characters stay
      {"snake_case", "snake case"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_instruction_text(input), expected) << input;
  }
}

// The estimate is the number of characters divided by four and rounded up: 4 characters give 1, 5
// give 2, and empty text gives 0.
TEST(InstructionMatching, EstimatesTokensByCharactersNotBytes) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("a"), 1u);
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  EXPECT_EQ(estimate_tokens("h\u00e9ll\u00f6"), 2u);  // 5 characters, 7 bytes
  // Four characters of four bytes each: counting the 16 bytes would give 4 instead of 1.
  EXPECT_EQ(estimate_tokens("\U0001F600\U0001F600\U0001F600\U0001F600"), 1u);
}

TEST(InstructionMatching, ClosureVisitsEachRequiredOnceAndEndsOnCycles) {
  auto a = test::make_record("a", "A");
  auto b = test::make_record("b", "B");
  auto c = test::make_record("c", "C");
  a.requires_ = {"b", "c"};
  b.requires_ = {"c"};
  c.requires_ = {"a"};
  // The start id is put in by the caller here. The cycle a, b, c, a leads back to it, so the walk
  // must stop at ids the set already holds.
  InstructionIdSet set{"a"};
  ASSERT_TRUE(collect_required_instructions({a, b, c}, "a", set).has_value());
  EXPECT_EQ(set, (InstructionIdSet{"a", "b", "c"}));

  InstructionIdSet without_start;
  ASSERT_TRUE(collect_required_instructions({a, b, c}, "b", without_start).has_value());
  EXPECT_EQ(without_start, (InstructionIdSet{"a", "b", "c"}));  // reached back through the cycle

  // Both a and b require c, which is not among the records passed in, so the closure fails and
  // names the missing id.
  InstructionIdSet missing{"a"};
  auto r = collect_required_instructions({a, b}, "a", missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "mandatory instruction is missing: c");
}

TEST(InstructionMatching, SemanticOrderPutsNanLastAndStaysAStrictWeakOrder) {
  auto cand = [](std::string id, double score) { return SemanticCandidate{.instruction_id = id, .score = score}; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A negative result means the first candidate comes first. Higher scores win, and the id decides
  // between equal scores or between two NaNs.
  EXPECT_TRUE(semantic_candidate_order(cand("z", 0.9), cand("a", 0.8)) < 0);
  EXPECT_TRUE(semantic_candidate_order(cand("b", 0.5), cand("a", nan)) < 0);
  EXPECT_TRUE(semantic_candidate_order(cand("a", nan), cand("b", 0.5)) > 0);
  EXPECT_TRUE(semantic_candidate_order(cand("a", nan), cand("b", nan)) < 0);
  EXPECT_TRUE(semantic_candidate_order(cand("a", 0.5), cand("b", 0.5)) < 0);

  // Many NaNs among numbers: the sort is well defined and puts every NaN last, by id.
  std::vector<SemanticCandidate> all;
  // Every third score is NaN, 67 of the 200. Starting the ids at 1000 gives them all four digits,
  // so their text order is also their numeric order.
  for (int i = 0; i < 200; ++i) {
    all.push_back(cand("id" + std::to_string(1000 + i), i % 3 == 0 ? nan : std::sin(i)));
  }
  // std::sort needs a strict weak order. Comparing raw scores with > would make NaN equivalent to
  // every number while the numbers still differ among themselves, which is undefined behaviour
  // here.
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return semantic_candidate_order(x, y) < 0; });
  auto first_nan = std::find_if(all.begin(), all.end(), [](const auto& c) { return std::isnan(c.score); });
  EXPECT_TRUE(std::all_of(first_nan, all.end(), [](const auto& c) { return std::isnan(c.score); }));
  EXPECT_TRUE(std::is_sorted(all.begin(), first_nan, [](const auto& x, const auto& y) { return x.score > y.score; }));
  EXPECT_TRUE(std::is_sorted(first_nan, all.end(),
                             [](const auto& x, const auto& y) { return x.instruction_id < y.instruction_id; }));
}

// No case folding or trimming takes place: a word that does not match exactly, such as "User" or "
// user", falls back to Global.
TEST(InstructionMatching, ScopeWordsAreExact) {
  EXPECT_EQ(parse_scope_word("user"), InstructionScope::User);
  EXPECT_EQ(parse_scope_word("workspace"), InstructionScope::Workspace);
  EXPECT_EQ(parse_scope_word("global"), InstructionScope::Global);
  EXPECT_EQ(parse_scope_word("User"), InstructionScope::Global);
  EXPECT_EQ(parse_scope_word(" user"), InstructionScope::Global);
}

TEST(InstructionMatching, SelectedInstructionCopiesTheEntry) {
  auto r = test::make_record("capability.x", "body", InstructionTrust::BuiltIn);
  // A provenance member is set so that the comparison below would notice a provenance that was not
  // carried over.
  r.provenance.forkedFrom = "capability.y";
  const SelectedInstruction s = select_instruction(r, 7, true);
  EXPECT_EQ(s, (SelectedInstruction{"capability.x", "body", r.provenance, 7, true, InstructionTrust::BuiltIn}));
}

}  // namespace
}  // namespace zorvik::context
