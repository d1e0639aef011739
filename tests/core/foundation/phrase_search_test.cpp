#include "core/foundation/phrase_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace zorvik::foundation {
namespace {

std::vector<std::size_t> plain_first_occurrences(const std::vector<std::string>& phrases, std::string_view text) {
  std::vector<std::size_t> first;
  for (const std::string& phrase : phrases) {
    const std::size_t at = phrase.empty() ? std::string_view::npos : text.find(phrase);
    first.push_back(at == std::string_view::npos ? PhraseSearch::npos : at);
  }
  return first;
}

std::string random_text(std::mt19937& rng, std::size_t max_length) {
  static constexpr std::string_view kAlphabet("aab\xc3\0", 5);
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  std::uniform_int_distribution<std::size_t> letter(0, kAlphabet.size() - 1);
  std::string out(length(rng), 'a');
  for (char& ch : out) ch = kAlphabet[letter(rng)];
  return out;
}

// Over a small alphabet, phrases overlap, nest and repeat; every first occurrence must agree
// with a plain substring search.
TEST(PhraseSearch, AgreesWithPlainSearch) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> phrases;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) phrases.push_back(random_text(rng, 5));
    const PhraseSearch search(phrases);
    for (int t = 0; t < 5; ++t) {
      const std::string text = random_text(rng, 80);
      ASSERT_EQ(search.first_occurrences(text), plain_first_occurrences(phrases, text)) << round;
    }
  }
}

// Long texts are walked as two halves at once, and a text fed in pieces keeps its state across
// them: phrases that straddle the middle or a piece's edge, or lie in the overlap, are found
// at their first offset all the same.
TEST(PhraseSearch, LongTextsAndPiecesAgreeWithPlainSearch) {
  std::mt19937 rng(77);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> phrases;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) phrases.push_back(random_text(rng, 6));
    const PhraseSearch search(phrases);
    const std::string text = random_text(rng, 4000);
    const auto expected = plain_first_occurrences(phrases, text);
    ASSERT_EQ(search.first_occurrences(text), expected) << round;
    PhraseSearch::Progress progress = search.start();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::min<std::size_t>(text.size() - at, rng() % 1200);
      search.feed(progress, std::string_view(text).substr(at, n));
      at += n;
    }
    ASSERT_EQ(search.finish(std::move(progress)), expected) << round;
  }
}

TEST(PhraseSearch, NestedAndDuplicatePhrases) {
  const std::vector<std::string> phrases = {"she", "he", "hers", "he", "", "s"};
  const PhraseSearch search(phrases);
  EXPECT_EQ(search.first_occurrences("ushers"), (std::vector<std::size_t>{1, 2, 2, 2, PhraseSearch::npos, 1}));
  EXPECT_EQ(search.first_occurrences(""), std::vector<std::size_t>(6, PhraseSearch::npos));
}

// A list too large for the compact table still answers, by plain searches.
TEST(PhraseSearch, VeryLargeListFallsBackToPlainSearch) {
  const std::vector<std::string> phrases = {std::string(40000, 'a'), "ab", "b"};
  const PhraseSearch search(phrases);
  const std::string text = "x" + std::string(40001, 'a') + "b";
  EXPECT_EQ(search.first_occurrences(text), (std::vector<std::size_t>{1, 40001, 40002}));
}

// Ignoring ASCII case is the same as searching the ASCII-lowered text for the ASCII-lowered
// phrases, through the automaton and through the plain-search fallback alike; bytes above 0x7F
// (here 0xC3 and 0xE3, which differ by 0x20 as 'C' and 'c' do) still compare exactly.
TEST(PhraseSearch, AsciiCaseInsensitiveAgreesWithLoweredPlainSearch) {
  static constexpr std::string_view kLetters("aAbBzZ@`\xc3\xe3", 10);
  std::mt19937 rng(4242);
  const auto text_of = [&](std::size_t max_length) {
    std::string out(rng() % (max_length + 1), 'a');
    for (char& ch : out) ch = kLetters[rng() % kLetters.size()];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> phrases;
    const int count = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < count; ++i) phrases.push_back(text_of(4));
    if (round % 50 == 0) phrases.push_back(std::string(40000, 'Q'));  // too large: plain searches
    std::vector<std::string> lowered_phrases;
    for (const std::string& phrase : phrases) lowered_phrases.push_back(unicode::ascii_lower(phrase));
    const PhraseSearch search(phrases, PhraseSearch::Case::ascii_insensitive);
    for (int t = 0; t < 4; ++t) {
      const std::string text = text_of(t == 0 ? 3000 : 80);
      ASSERT_EQ(search.first_occurrences(text), plain_first_occurrences(lowered_phrases, unicode::ascii_lower(text)))
          << round;
    }
  }
}

}  // namespace
}  // namespace zorvik::foundation
