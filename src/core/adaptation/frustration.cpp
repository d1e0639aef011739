/*
 * Finds signs of frustration in a turn and decides whether they add up to a report.
 * detect_frustration lower-cases both texts, runs the phrase table over them, compares the user's
 * words with those of the turn before, and appends the result to a window shared by the whole
 * process. report_of then judges the full window, not just the new turn. The window's mutex covers
 * the comparison, the append and the report, so concurrent turns cannot mix.
 */
#include "core/adaptation/frustration.h"

#include <array>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/unicode.h"

namespace zorvik::adaptation {

namespace {

// word_start lets a stem match its endings: "frustrat" finds "frustrated" and "frustrating".
enum class Match { substring, whole_word, word_start };
enum class Reads { user, reply };

struct Phrase {
  std::string_view text;
  // Phrases listed with a text alone match anywhere, also inside a longer word.
  Match match = Match::substring;
};

struct SignalRow {
  std::string_view id;
  Reads reads;
  std::span<const Phrase> phrases;
};

// Phrases in these lists must be lower case, because they are compared byte for byte with
// lower-cased text.
constexpr Phrase kTryAgain[] = {{"try again"},  {"again please"}, {"do it again"},
                                {"just do it"}, {"once more"},    {"please try"}};
constexpr Phrase kYouDidnt[] = {{"you didn't"},      {"you did not"},       {"you keep"},    {"stop saying"},
                                {"stop telling me"}, {"that's not what"},   {"that wasn't"}, {"you said you would"},
                                {"i already"},       {"i already told you"}};
// The short words need bounds: as a plain substring "ugh" would also be found in "though" and
// "enough".
constexpr Phrase kFrustrationLite[] = {{"frustrat", Match::word_start},
                                       {"annoy", Match::word_start},
                                       {"useless", Match::whole_word},
                                       {"garbage", Match::whole_word},
                                       {"ugh", Match::whole_word},
                                       {"wtf", Match::whole_word},
                                       {"damn", Match::whole_word},
                                       {"shit", Match::whole_word},
                                       {"fuck", Match::whole_word},
                                       {"come on"},
                                       {"for real"}};
// "broken" as a whole word leaves out "unbroken".
constexpr Phrase kThisIsBroken[] = {{"not working"},
                                    {"doesn't work"},
                                    {"isn't working"},
                                    {"broken", Match::whole_word},
                                    {"glitch", Match::whole_word},
                                    {"failing"},
                                    {"failed again"},
                                    {"this is a bug"},
                                    {"this is broken"}};
constexpr Phrase kLoopComplaint[] = {{"keep saying"}, {"keep doing"},          {"every time"},       {"always saying"},
                                     {"in a loop"},   {"talking to yourself"}, {"talking to itself"}};
constexpr Phrase kCapDecline[] = {{"i can't"},
                                  {"i cannot"},
                                  {"i'm unable"},
                                  {"i am unable"},
                                  {"i don't have access"},
                                  {"i do not have access"},
                                  {"it's not possible"},
                                  {"it is not possible"},
                                  {"i'm not able"},
                                  {"i am not able"},
                                  {"unfortunately"}};
constexpr Phrase kGenericApology[] = {
    {"something went wrong"}, {"please try again"}, {"an unexpected error"}, {"i encountered an error"}};
constexpr Phrase kCantSee[] = {{"i can't see"}, {"cannot access"}, {"don't have visibility"}, {"i'm not able to view"}};

// A row adds its id at most once per turn, however many of its phrases occur. The row order is
// also the order of the ids within a turn.
constexpr SignalRow kSignalTable[] = {
    {"user.try_again", Reads::user, kTryAgain},
    {"user.you_didnt", Reads::user, kYouDidnt},
    {"user.frustration_lite", Reads::user, kFrustrationLite},
    {"user.this_is_broken", Reads::user, kThisIsBroken},
    {"user.loop_complaint", Reads::user, kLoopComplaint},
    {"bot.cap_decline", Reads::reply, kCapDecline},
    {"bot.generic_apology", Reads::reply, kGenericApology},
    {"bot.cant_see", Reads::reply, kCantSee},
};

// This signal has no table row because it depends on the previous turn, not on a phrase.
constexpr std::string_view kRepetitionId = "user.repetition";
constexpr double kRepetitionSimilarity = 0.8;

// The bytes of a non-ASCII letter are not word bytes, so such a letter counts as a boundary.
bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether some occurrence of `phrase` has no word byte before it and, when `whole` holds, none
// after it either. Every occurrence is tried.
bool contains_bounded(std::string_view text, std::string_view phrase, bool whole) {
  if (phrase.empty()) return false;
  // In "though ugh" the first "ugh" fails because "o" stands before it; the search goes on one
  // byte later and the second one, after the space, matches. Stopping at the first occurrence
  // would miss it.
  for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const bool start_ok = at == 0 || !is_word_byte(text[at - 1]);
    const std::size_t end = at + phrase.size();
    const bool end_ok = !whole || end == text.size() || !is_word_byte(text[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

bool phrase_matches(std::string_view text, const Phrase& phrase) {
  switch (phrase.match) {
    case Match::substring:
      return text.find(phrase.text) != std::string_view::npos;
    case Match::whole_word:
      return contains_whole_phrase(text, phrase.text);
    case Match::word_start:
      return contains_word_start(text, phrase.text);
  }
  return false;
}

// The runs of letters and digits of 3 to 20 bytes, once each (the text is lower-cased already).
std::unordered_set<std::string> repetition_words(std::string_view text) {
  std::unordered_set<std::string> words;
  std::size_t pos = 0;
  std::size_t run_start = std::string_view::npos;
  // Ends the open run, if there is one, just before byte `end`. "i can't log in" gives "can" and
  // "log"; "i", "t" and "in" are too short. Lengths count bytes, so a letter outside ASCII counts
  // more than once.
  auto close_run = [&](std::size_t end) {
    if (run_start == std::string_view::npos) return;
    const std::size_t length = end - run_start;
    if (length >= 3 && length <= 20) words.emplace(text.substr(run_start, length));
    run_start = std::string_view::npos;
  };
  while (pos < text.size()) {
    // next_scalar moves pos past the character, so its start is kept for the run's bounds.
    const std::size_t at = pos;
    const char32_t scalar = unicode::next_scalar(text, pos);
    if (unicode::is_alphanumeric(scalar)) {
      if (run_start == std::string_view::npos) run_start = at;
    } else {
      close_run(at);
    }
  }
  // A word that reaches the end of the text has no separator after it to close it.
  close_run(text.size());
  return words;
}

// The shared words divided by all distinct words of both sets. Four words against the same four
// plus one more give 4 / (4 + 5 - 4) = 0.8, which just reaches the repetition limit.
double jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  // Two texts without usable words are not a repetition, and the division below never meets a
  // zero.
  if (a.empty() || b.empty()) return 0.0;
  std::size_t both = 0;
  for (const auto& word : a) both += b.count(word);
  const std::size_t either = a.size() + b.size() - both;
  return static_cast<double>(both) / static_cast<double>(either);
}

// user_lower is kept only for the next turn's repetition check; reports copy ts and the ids, not
// this text.
struct WindowEntry {
  std::string user_lower;
  std::vector<std::string> matched;
  std::uint64_t ts = 0;
};

struct FrustrationWindow {
  std::mutex mutex;
  std::deque<WindowEntry> entries;
};

FrustrationWindow& frustration_window() {
  static FrustrationWindow window;
  return window;
}

// `total` counts a signal again for each turn it occurs in. One signal in three turns is medium,
// in five turns high; a total of two is low.
FrustrationSeverity severity_of(std::size_t total, std::size_t distinct) {
  if (total >= 5 || distinct >= 5) return FrustrationSeverity::high;
  if (total >= 3 || distinct >= 3) return FrustrationSeverity::medium;
  return FrustrationSeverity::low;
}

// The report over the whole window, or none when it holds a single isolated signal at most.
std::optional<FrustrationReport> report_of(const std::deque<WindowEntry>& entries) {
  // The two vectors run in parallel: entries_with[i] counts the turns that hold distinct[i]. Ids
  // stand in order of first appearance, oldest turn first.
  std::vector<std::string> distinct;
  std::vector<std::size_t> entries_with;
  std::size_t total = 0;
  for (const auto& entry : entries) {
    total += entry.matched.size();
    for (const auto& id : entry.matched) {
      std::size_t index = 0;
      while (index < distinct.size() && distinct[index] != id) ++index;
      if (index == distinct.size()) {
        distinct.push_back(id);
        entries_with.push_back(0);
      }
      ++entries_with[index];  // an id occurs at most once in an entry
    }
  }
  bool repeated = false;
  for (std::size_t count : entries_with) repeated = repeated || count >= 2;
  // One signal in one turn gives nothing; the same signal in two turns, or two different ones in a
  // single turn, gives a report.
  if (distinct.size() < 2 && !repeated) return std::nullopt;

  FrustrationReport report;
  // The severity must be worked out before the next line moves `distinct` away.
  report.severity = severity_of(total, distinct.size());
  report.matchedPatterns = std::move(distinct);
  // The size is compared first because an unsigned subtraction would wrap for a short window. With
  // five turns the context starts at index 2. Turns without a signal are included with an empty
  // list.
  const std::size_t first = entries.size() > 3 ? entries.size() - 3 : 0;
  for (std::size_t i = first; i < entries.size(); ++i)
    report.context.push_back(FrustrationContextEntry{entries[i].ts, entries[i].matched});
  return report;
}

}  // namespace

std::string_view frustration_severity_name(FrustrationSeverity severity) {
  switch (severity) {
    case FrustrationSeverity::low:
      return "low";
    case FrustrationSeverity::medium:
      return "medium";
    case FrustrationSeverity::high:
      return "high";
  }
  return "low";
}

bool contains_whole_phrase(std::string_view text, std::string_view phrase) {
  return contains_bounded(text, phrase, true);
}

bool contains_word_start(std::string_view text, std::string_view phrase) {
  return contains_bounded(text, phrase, false);
}

std::optional<FrustrationReport> detect_frustration(std::string_view user_text, std::string_view reply_text) {
  const std::uint64_t now = unix_now_secs();
  // Not const, because the text is moved into the window at the end.
  std::string user = unicode::to_lower_full(user_text);
  const std::string reply = unicode::to_lower_full(reply_text);

  std::vector<std::string> matched;
  for (const SignalRow& row : kSignalTable) {
    const std::string_view text = row.reads == Reads::user ? std::string_view(user) : std::string_view(reply);
    for (const Phrase& phrase : row.phrases) {
      if (phrase_matches(text, phrase)) {
        matched.emplace_back(row.id);
        // Stopping at the first hit keeps the id single, which report_of's count of turns relies
        // on.
        break;
      }
    }
  }
  // The set owns its words, so it does not depend on `user`; taking it before the lock keeps the
  // locked part short.
  const auto words = repetition_words(user);

  FrustrationWindow& window = frustration_window();
  std::lock_guard lock(window.mutex);
  // This must run before the append, or the turn would be compared with itself and any text with
  // usable words would count as repeated.
  if (!window.entries.empty() &&
      jaccard(words, repetition_words(window.entries.back().user_lower)) >= kRepetitionSimilarity)
    matched.emplace_back(kRepetitionId);
  // Turns without a signal are stored too, so quiet turns push old signals out of the window.
  window.entries.push_back(WindowEntry{std::move(user), std::move(matched), now});
  while (window.entries.size() > kFrustrationWindowSize) window.entries.pop_front();
  return report_of(window.entries);
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void clear_frustration_window() {
  FrustrationWindow& window = frustration_window();
  std::lock_guard lock(window.mutex);
  window.entries.clear();
}
}  // namespace test_seams
#endif

}  // namespace zorvik::adaptation
