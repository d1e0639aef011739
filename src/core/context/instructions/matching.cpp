/*
 * Turns text into comparable words and token estimates, and settles which instructions must be
 * present and in what order candidates rank. The word functions rest on one scanner: the list and
 * normalised forms both go through the visiting walk, which asks the character test where a run
 * starts and ends. Nothing here keeps state between calls; the required closure grows a set owned
 * by the caller.
 */
#include "core/context/instructions/matching.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "base/unicode.h"

namespace zorvik::context {

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto u = static_cast<UChar32>(c);
  // Letters outside ASCII count through the Alphabetic property, and the categories below add
  // characters such as "²" or "½".
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void visit_letter_digit_runs(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // The offset is taken before next_scalar moves pos, so a run ends in front of its separator:
    // in "ab, c" the comma is at 2, giving "ab", and the next run starts at 4.
    const std::size_t here = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    if (is_letter_or_digit(c)) {
      if (start == std::string_view::npos) start = here;
    } else if (start != std::string_view::npos) {
      if (!visit(text.substr(start, here - start))) return;
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no separator to close it, so it is handed over
  // here.
  if (start != std::string_view::npos) visit(text.substr(start));
}

// The views point into `text`, which must outlive the returned list.
std::vector<std::string_view> letter_digit_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  visit_letter_digit_runs(text, [&runs](std::string_view run) {
    runs.push_back(run);
    return true;
  });
  return runs;
}

std::string normalize_instruction_text(std::string_view text) {
  // The runs are views into this string, so it has to stay alive through the loop. "Foo--Bar 2"
  // comes out as "foo bar 2".
  const std::string lower = unicode::to_lower_full(text);
  std::string out;
  out.reserve(lower.size());
  // Every character that is not a letter or digit separates words, white space included.
  for (std::string_view run : letter_digit_runs(lower)) {
    if (!out.empty()) out += ' ';
    out += run;
  }
  return out;
}

std::uint64_t estimate_tokens(std::string_view text) {
  const std::uint64_t scalars = unicode::count_scalars(text);
  // 9 scalars give 2 + 1 = 3, 8 give 2, and empty text gives 0.
  return scalars / 4 + (scalars % 4 != 0 ? 1 : 0);
}

Error missing_mandatory_error(std::string_view instruction_id) {
  return tool_error_with_message("missing_mandatory",
                                 "mandatory instruction is missing: " + std::string(instruction_id));
}

// Walks depth first. If A requires B and B requires A, starting at A inserts B, then A, then stops
// because B is already there, so a cycle does put the start id in the set. On failure `required`
// keeps what was inserted so far, including the id that has no entry.
Result<void> collect_required_instructions(const std::vector<InstructionEntry>& entries, std::string_view id,
                                           InstructionIdSet& required) {
  auto entry =
      std::find_if(entries.begin(), entries.end(), [&](const InstructionEntry& e) { return e.instruction_id == id; });
  if (entry == entries.end()) return fail(missing_mandatory_error(id));
  for (const std::string& next : entry->requires_) {
    if (required.insert(next).second) {
      ZORVIK_TRY(collect_required_instructions(entries, next, required));
    }
  }
  return {};
}

SelectedInstruction select_instruction(const InstructionEntry& entry, std::uint64_t estimated_tokens, bool mandatory) {
  return SelectedInstruction{.instruction_id = entry.instruction_id,
                             .content = entry.content,
                             .provenance = entry.provenance,
                             .estimated_tokens = estimated_tokens,
                             .mandatory = mandatory,
                             .trust = entry.trust};
}

// `less` means `a` ranks first. NaN is settled before the comparisons because both would be false
// for it, making it equivalent to every number and breaking the order a sort relies on.
std::weak_ordering score_descending(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) {
    if (a_nan && b_nan) return std::weak_ordering::equivalent;
    return a_nan ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a > b) return std::weak_ordering::less;
  if (a < b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering semantic_candidate_order(const SemanticCandidate& a, const SemanticCandidate& b) {
  if (auto by_score = score_descending(a.score, b.score); by_score != 0) return by_score;
  return a.instruction_id <=> b.instruction_id;
}

InstructionScope parse_scope_word(std::string_view word) {
  if (word == "user") return InstructionScope::User;
  if (word == "workspace") return InstructionScope::Workspace;
  return InstructionScope::Global;
}

}  // namespace zorvik::context
