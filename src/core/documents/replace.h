// Text replacement inside an existing document.xml: an old text is found in the paragraphs as
// documents.read shows them, first exactly and then with quotes, dashes and white space
// normalized, each match is mapped back to the text nodes of the runs it covers, the new text
// goes into the run where the match starts (keeping that run's formatting), and only the text
// nodes are rewritten. A batch of edits works on one text in memory, each edit on the result of
// the one before; the first failing edit fails the batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/documents/package.h"

namespace zorvik::documents {

inline constexpr std::uint64_t kMaxReplacements = 10000;

struct TextEdit {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
  bool operator==(const TextEdit&) const = default;
};

// A half-open byte range of one paragraph's text.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextRange&) const = default;
};

// One character of a normalized text and the bytes of the original text it stands for.
struct NormalizedChar {
  char32_t c = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Soft hyphen, zero-width space and U+FEFF dropped; a run of white space one space covering the
// run; typographic dashes, quotes, primes and the ellipsis as their plain forms.
std::vector<NormalizedChar> normalize_for_match(std::string_view text);

// The exact, non-overlapping occurrences of `needle` from the left; when there is none, those
// of the trimmed needle after normalizing both texts. Never fails.
std::vector<TextRange> find_text_matches(std::string_view paragraph, std::string_view needle);

// The first `n` characters and "…" when there were more.
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n);

// The codes of an edit whose old text is not found, and of one found more than once.
inline constexpr std::string_view kNoMatch = "no_match";
inline constexpr std::string_view kAmbiguousMatch = "ambiguous_match";

// "no_match", naming the paragraph that shares the most words of oldText's first line.
Error no_match_error(std::span<const std::string> paragraphs, std::string_view old_text);

// Replaces [start, end) of the paragraph whose segments these are: the replacement goes into
// the segment where the range starts, segments inside the range are emptied, and the segment
// where it ends keeps what follows it.
void apply_match_to_segments(std::span<DocxTextSegment> segments, std::size_t start, std::size_t end,
                             std::string_view replacement);

// The document.xml text with every segment's source range replaced by its escaped current
// text, in one forward pass; "document_too_large" when the result would exceed the part bound.
Result<std::string> splice_text_segments(std::string_view document_xml, std::span<const DocxTextSegment> segments);

struct EditedText {
  std::string document_xml;
  std::uint64_t replacements = 0;
};

// The edits applied in order to the text; nothing outside the text nodes changes.
Result<EditedText> apply_text_edits(std::string document_xml, std::span<const TextEdit> edits);

}  // namespace zorvik::documents
