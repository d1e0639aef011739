// Pure helpers of instruction matching: normalisation, token estimates, the required closure, selected
// records, the semantic candidate order, scope words. Used by the registry, retrieval and image intent.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/instructions/records.h"

namespace zorvik::context {

// ASCII letters and digits, and any other scalar that Unicode calls alphabetic or numeric.
bool is_letter_or_digit(char32_t scalar);

// Maximal runs of letters and digits (as `is_letter_or_digit` says), in order, repeats kept.
std::vector<std::string_view> letter_digit_runs(std::string_view text);
// The same runs handed to `visit` one by one, until it answers false.
void visit_letter_digit_runs(std::string_view text, const std::function<bool(std::string_view)>& visit);

// Full Unicode lower-casing, everything but letters and digits made a space, white space
// collapsed; no space at either end.
std::string normalize_instruction_text(std::string_view text);

// Unicode scalar values divided by 4, rounded up.
std::uint64_t estimate_tokens(std::string_view text);

// Instruction ids, ordered bytewise; looked up by string_view too.
using InstructionIdSet = std::set<std::string, std::less<>>;

// {"missing_mandatory", "mandatory instruction is missing: <id>"}
Error missing_mandatory_error(std::string_view instruction_id);

// Adds the `requires` ids of `id`'s entry to `required`, and theirs in turn. The start id
// itself is not added; ids already in the set are not visited again, so cycles end. An id
// without an entry fails with `missing_mandatory_error`.
Result<void> collect_required_instructions(const std::vector<InstructionEntry>& entries, std::string_view id,
                                           InstructionIdSet& required);

struct SelectedInstruction {
  std::string instruction_id;
  std::string content;
  InstructionProvenance provenance;
  std::uint64_t estimated_tokens = 0;
  bool mandatory = false;
  InstructionTrust trust = InstructionTrust::ExternalContent;
  bool operator==(const SelectedInstruction&) const = default;
};

SelectedInstruction select_instruction(const InstructionEntry& entry, std::uint64_t estimated_tokens, bool mandatory);

// One stored instruction found by embedding similarity.
struct SemanticCandidate {
  std::string instruction_id;
  std::string content_hash;
  InstructionTrust trust = InstructionTrust::ExternalContent;
  InstructionScope scope = InstructionScope::Global;
  double score = 0;
};

// Higher score first; a NaN score after every number; then the smaller id. A strict weak
// order, so a sort over it is always well defined.
std::weak_ordering semantic_candidate_order(const SemanticCandidate& a, const SemanticCandidate& b);

// Scores compared high to low with NaN lowest, the order every ranked list of retrieval uses.
std::weak_ordering score_descending(double a, double b);

// "user" and "workspace" by their exact names; every other word reads as global.
InstructionScope parse_scope_word(std::string_view word);

}  // namespace zorvik::context
