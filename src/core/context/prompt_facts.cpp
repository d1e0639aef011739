#include "core/context/prompt_facts.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/unicode.h"
#include "core/context/image_intent.h"
#include "core/context/instructions/matching.h"

namespace zorvik::context {

namespace {

// The normalized forms of the records' aliases and triggers. Every prompt is matched against all
// of them, and normalizing takes a full Unicode lowering; the form depends on the phrase alone,
// so each phrase is normalized once. Bounded in count and length: past either bound, a phrase is
// normalized each time.
class NormalizedPhrases {
 public:
  std::string of(const std::string& phrase) {
    {
      std::lock_guard held(lock_);
      if (auto it = forms_.find(phrase); it != forms_.end()) return it->second;
    }
    std::string form = normalize_instruction_text(phrase);
    std::lock_guard held(lock_);
    if (forms_.size() < kPhrasesKept && phrase.size() <= kPhraseBytesKept) forms_.emplace(phrase, form);
    return form;
  }

 private:
  static constexpr std::size_t kPhrasesKept = 8192;
  // Aliases and triggers are a few words; a longer phrase is normalized each time rather than
  // letting a skill file's long lines hold the memory for the whole process.
  static constexpr std::size_t kPhraseBytesKept = 256;
  std::mutex lock_;
  std::unordered_map<std::string, std::string> forms_;
};

NormalizedPhrases& normalized_phrases() {
  // Never destroyed: a background backfill may still match while statics are destroyed.
  static auto* phrases = new NormalizedPhrases;
  return *phrases;
}

// Matching against an already normalized text, so a prompt is normalized only once.
std::vector<AliasMatch> match_normalized(const std::vector<InstructionRecord>& records, std::string_view normalized) {
  std::vector<AliasMatch> matches;
  NormalizedPhrases& phrases = normalized_phrases();
  auto consider = [&](const InstructionRecord& record, const std::string& phrase) {
    const std::string a = phrases.of(phrase);
    if (a == normalized) {
      matches.push_back({record.instruction_id, phrase, true});
    } else if (normalized.find(a) != std::string::npos) {
      matches.push_back({record.instruction_id, phrase, false});
    }
  };
  for (const InstructionRecord& record : records) {
    for (const std::string& alias : record.aliases) consider(record, alias);
    for (const std::string& trigger : record.triggers) consider(record, trigger);
  }
  std::stable_sort(matches.begin(), matches.end(), [](const AliasMatch& a, const AliasMatch& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.alias.size() != b.alias.size()) return a.alias.size() > b.alias.size();
    return a.instruction_id < b.instruction_id;
  });
  // Only neighbours are compared: an id may still stand at more than one place.
  std::vector<AliasMatch> kept;
  kept.reserve(matches.size());
  for (AliasMatch& m : matches) {
    if (!kept.empty() && kept.back().instruction_id == m.instruction_id) continue;
    kept.push_back(std::move(m));
  }
  return kept;
}

}  // namespace

PromptFacts read_prompt_facts(std::string_view prompt, const std::vector<InstructionRecord>& records) {
  PromptFacts facts;
  facts.text = std::string(prompt);
  facts.lowered = unicode::to_lower_full(prompt);
  for (std::string_view word : letter_digit_runs(facts.lowered)) {
    if (!facts.normalized.empty()) facts.normalized += ' ';
    facts.normalized += word;
    facts.words.emplace_back(word);
  }
  facts.aliases = match_normalized(records, facts.normalized);
  facts.image_action = image_action_of(facts.words, facts.lowered);
  return facts;
}

std::vector<AliasMatch> match_instruction_aliases(const std::vector<InstructionRecord>& records,
                                                  std::string_view text) {
  return match_normalized(records, normalize_instruction_text(text));
}

}  // namespace zorvik::context
