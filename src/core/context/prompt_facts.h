// What a turn's prompt says, worked out once: its lower-cased form and words, the instructions
// whose aliases it names, and the image action it asks for. The context report, the route and
// retrieval all read this record instead of reading the prompt again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/instructions/records.h"

namespace zorvik::context {

struct AliasMatch {
  std::string instruction_id;
  std::string alias;  // the phrase as the record writes it
  bool exact = false;
  bool operator==(const AliasMatch&) const = default;
};

struct PromptFacts {
  std::string text;                              // as the caller gave it
  std::string lowered;                           // fully lower-cased (Unicode)
  std::vector<std::string> words;                // the letter-and-digit runs of `lowered`, in order
  std::string normalized;                        // `words` joined by single spaces
  std::vector<AliasMatch> aliases;               // as `match_instruction_aliases` finds them
  std::optional<std::string_view> image_action;  // as `classify_image_intent` decides it
  bool image_intent() const { return image_action.has_value(); }
};

// The facts of a prompt, its aliases matched against `records` (the registry's).
PromptFacts read_prompt_facts(std::string_view prompt, const std::vector<InstructionRecord>& records);

// Phrases (aliases, then triggers) whose normalized form equals or is contained in the
// normalized text: exact matches first, then longer phrases, then by id; a match whose id
// equals the one just before it is dropped.
std::vector<AliasMatch> match_instruction_aliases(const std::vector<InstructionRecord>& records, std::string_view text);

}  // namespace zorvik::context
