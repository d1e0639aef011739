/*
 * Applies a list of find-and-replace edits to the text of a Word body, copying the markup between
 * text nodes unchanged. `apply_edit` joins the segments into paragraph texts, the search yields
 * byte ranges in those texts, the segments holding them are rewritten, and `splice_text_segments`
 * puts the segments back over their source ranges. The result is parsed again, so the next edit
 * searches what the previous one produced. One-line and several-line oldText take separate routes
 * that share the search, the range rewriting and the splice. A failing edit ends the whole call
 * with an error and no text.
 */
#include "core/documents/replace.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/documents/writer.h"

namespace zorvik::documents {

namespace {

// Begins with a space because it is appended straight after a finished sentence in the error
// messages.
constexpr std::string_view kNoCopy = " No revised copy was written.";

// White space by the Unicode property, ASCII answered without the table.
bool white(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::is_white_space(c);
}

// True for the empty string too, which lets an empty oldText line pair with an empty paragraph.
bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Knuth-Morris-Pratt over any sequence: linear in the text and the needle whatever they hold, so
// a long needle against a long paragraph stays cheap.
template <typename T>
class Needle {
 public:
  explicit Needle(std::vector<T> chars) : chars_(std::move(chars)), fallback_(chars_.size(), 0) {
    // `fallback_[i]` is the length of the longest proper prefix that also ends at i: "abab" gives
    // 0, 0, 1, 2. After a mismatch the search resumes from that prefix instead of rereading the
    // text.
    for (std::size_t i = 1, k = 0; i < chars_.size(); ++i) {
      while (k > 0 && chars_[i] != chars_[k]) k = fallback_[k - 1];
      if (chars_[i] == chars_[k]) ++k;
      fallback_[i] = k;
    }
  }
  std::size_t size() const { return chars_.size(); }

  // Calls `found(first index)` for each non-overlapping occurrence from the left.
  template <typename At, typename Found>
  void each(std::size_t length, At at, Found found) const {
    // An empty needle reports nothing; without this test `chars_[k]` would be read out of bounds.
    if (chars_.empty() || chars_.size() > length) return;
    std::size_t k = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const T c = at(i);
      while (k > 0 && c != chars_[k]) k = fallback_[k - 1];
      if (c == chars_[k]) ++k;
      if (k == chars_.size()) {
        // The match ends at i, so with i = 4 and k = 3 it began at 2.
        found(i + 1 - k);
        // Starting afresh instead of from the fallback keeps matches disjoint: "aa" in "aaaa" is
        // found at 0 and 2, not at 1. It also keeps `chars_[k]` in range for the next character.
        k = 0;
      }
    }
  }

 private:
  // Must stay declared before `fallback_`, whose initializer reads its size.
  std::vector<T> chars_;
  std::vector<std::size_t> fallback_;
};

std::vector<char32_t> normalized_chars(std::string_view text) {
  std::vector<char32_t> out;
  for (const auto& n : normalize_for_match(text)) out.push_back(n.c);
  return out;
}

// One search text prepared once for every paragraph it is looked for in.
class Finder {
 public:
  // The exact needle keeps the outer white space of the search text; the normalized one is trimmed
  // first, so stray spaces around it do not block the second search.
  explicit Finder(std::string_view needle)
      : exact_(std::vector<char>(needle.begin(), needle.end())),
        normalized_(normalized_chars(unicode::trim_white_space(needle))) {}

  // Returns ascending, disjoint byte ranges. The normalized search runs only when the exact one
  // found nothing in this paragraph, so if a paragraph holds the needle both exactly and with
  // curly quotes, just the exact occurrence is returned.
  std::vector<TextRange> find(std::string_view paragraph) const {
    std::vector<TextRange> out;
    exact_.each(
        paragraph.size(), [&](std::size_t i) { return paragraph[i]; },
        [&](std::size_t at) {
          out.push_back({at, at + exact_.size()});
        });
    if (!out.empty() || normalized_.size() == 0) return out;
    const auto hay = normalize_for_match(paragraph);
    normalized_.each(
        hay.size(), [&](std::size_t i) { return hay[i].c; },
        [&](std::size_t at) {
          // Maps normalized indexes back to paragraph bytes. For "a b" in "a  b" the single
          // normalized space covers bytes 1 to 3, so the range is 0 to 4 and both spaces are
          // replaced.
          out.push_back({hay[at].start, hay[at + normalized_.size() - 1].end});
        });
    return out;
  }

 private:
  Needle<char> exact_;
  Needle<char32_t> normalized_;
};

// oldText and newText cut at every line feed, one carriage return dropped from each line's end.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Holds at least one line, each a view into the caller's text. The empty string gives one empty
  // line; "a\n" gives "a" and "", so such an oldText takes the several-line route and needs a
  // blank paragraph after the match.
  std::vector<std::string_view> lines;
  while (true) {
    const auto at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) return lines;
    text.remove_prefix(at + 1);
  }
}

bool word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return unicode::is_alphanumeric(c);
}

// Runs of letters and digits of at least three bytes, lower-cased, in order.
template <typename Found>
void each_word(std::string_view text, Found found) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::size_t next = pos;
    bool ascii = true;
    while (next < text.size()) {
      std::size_t after = next;
      // Decoding through `after` leaves `next` in front of the character that ends the word.
      const char32_t c = unicode::next_scalar(text, after);
      if (!word_char(c)) break;
      ascii = ascii && c < 0x80;
      next = after;
    }
    // The minimum is in bytes, so one three-byte letter qualifies while two ASCII letters do not.
    if (next - start >= 3) {
      const auto word = text.substr(start, next - start);
      found(ascii ? unicode::ascii_lower(word) : unicode::to_lower_full(word));
    }
    // No word began here, so the separator is stepped over; otherwise the outer loop would stay in
    // place.
    if (next == start) unicode::next_scalar(text, next);
    pos = next;
  }
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Error ambiguous(std::size_t count) {
  return tool_error_with_message(
      kAmbiguousMatch,
      fmt::format("oldText appears {} times. Include more surrounding text or pass replaceAll.{}", count, kNoCopy));
}

// The index of each paragraph's first segment; the segments of paragraph p are
// [first[p], first[p + 1]).
std::vector<std::size_t> paragraph_starts(const DocxText& text) {
  // Counts go one slot to the right and are then summed: paragraphs with 2, 0 and 3 segments give
  // 0, 2, 2, 5. The extra last slot closes the final paragraph, and each segment's paragraph index
  // must be below `paragraph_count`.
  std::vector<std::size_t> first(text.paragraph_count + 1, 0);
  for (const auto& segment : text.segments) ++first[segment.paragraph + 1];
  for (std::size_t p = 0; p < text.paragraph_count; ++p) first[p + 1] += first[p];
  return first;
}

// The ranges, ascending and disjoint, replaced in one forward pass over the paragraph's segments;
// the same result as applying them one by one from the last to the first.
void apply_ranges(std::span<DocxTextSegment> segments, std::span<const TextRange> ranges,
                  std::string_view replacement) {
  // Ranges and positions count bytes of the paragraph's joined text before the edit. With segments
  // "Hel" and "lo", range 1 to 4 and replacement "X", the first becomes "HX" and the second "o":
  // the replacement lands where the range starts, and later segments just lose their covered part.
  std::size_t j = 0;
  std::size_t seg_start = 0;
  for (auto& segment : segments) {
    // Measured before the text is replaced, since later offsets depend on the original lengths.
    const std::size_t seg_end = seg_start + segment.text.size();
    // The test on `j` must come before `ranges[j]` is read.
    if (seg_end == seg_start || j == ranges.size() || ranges[j].start >= seg_end) {
      seg_start = seg_end;
      continue;
    }
    std::string out;
    std::size_t pos = seg_start;
    while (j < ranges.size() && ranges[j].start < seg_end) {
      const TextRange& range = ranges[j];
      if (range.start >= seg_start) {
        out.append(segment.text, pos - seg_start, range.start - pos);
        out += replacement;
      }
      if (range.end <= seg_end) {
        pos = range.end;
        ++j;
      } else {
        // The range runs into a later segment, so `j` stays put and that segment drops the rest of
        // it.
        pos = seg_end;
        break;
      }
    }
    out.append(segment.text, pos - seg_start);
    // The source range is left alone; the splice still needs it to know which bytes to overwrite.
    segment.text = std::move(out);
    seg_start = seg_end;
  }
}

// What one edit leaves: the new text, its segments read back, and the replacements made.
struct EditStep {
  std::string document_xml;
  DocxText text;
  std::uint64_t replacements = 0;
};

// Parsing the spliced text again is what gives the next edit valid source offsets, since a
// replacement of another length shifts whatever follows it.
Result<EditStep> finish_edit(std::string_view document_xml, const DocxText& changed, std::uint64_t replacements) {
  auto spliced = ZORVIK_TRY(splice_text_segments(document_xml, changed.segments));
  auto read_back = ZORVIK_TRY(extract_docx_text_segments(spliced));
  return EditStep{std::move(spliced), std::move(read_back), replacements};
}

Result<EditStep> one_line_edit(std::string_view document_xml, DocxText text, const std::vector<std::string>& paragraphs,
                               const TextEdit& edit) {
  // A single space, for example, would otherwise match between words throughout the document.
  if (blank(edit.old_text)) return fail(tool_error_invalid_args("oldText must contain text, not only whitespace"));
  const Finder finder(edit.old_text);
  std::vector<std::vector<TextRange>> found(paragraphs.size());
  std::size_t count = 0;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    found[p] = finder.find(paragraphs[p]);
    count += found[p].size();
  }
  if (count == 0) return fail(no_match_error(paragraphs, edit.old_text));
  if (count > 1 && !edit.replace_all) return fail(ambiguous(count));
  if (count > kMaxReplacements)
    return fail(tool_error_with_message(
        "replacement_limit",
        fmt::format("The edit would make {} replacements, above the {} safety limit", count, kMaxReplacements)));
  // The bound is tested on the largest possible result before anything is built.
  std::size_t estimate = 0;
  // Nothing is subtracted for the text removed: ten replacements by "a&b", seven bytes once
  // escaped, add 70 to the document size. The builtins return true on overflow, so a wrapped
  // product cannot pass as a small one.
  if (__builtin_mul_overflow(unicode::escape_html(edit.new_text).size(), count, &estimate) ||
      __builtin_add_overflow(estimate, document_xml.size(), &estimate))
    return fail(tool_error_new("document_too_large", "The requested replacement expansion is too large"));
  if (estimate > kMaxPartBytes)
    return fail(
        tool_error_new("document_too_large", "The requested replacements would exceed the safe Word XML size limit"));
  const auto first = paragraph_starts(text);
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    if (found[p].empty()) continue;
    apply_ranges(std::span(text.segments).subspan(first[p], first[p + 1] - first[p]), found[p], edit.new_text);
  }
  return finish_edit(document_xml, text, count);
}

// `start` is a byte offset in the first matched paragraph and `end` one in the last; paragraphs
// between them are covered whole.
struct Span {
  std::size_t paragraph = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Slides a window of k consecutive paragraphs over the document. The first line must run to the
// end of its paragraph, middle lines must fill theirs, and the last must open its own, with white
// space ignored at those edges. Blank lines match blank paragraphs.
Result<EditStep> several_line_edit(std::string_view document_xml, DocxText text,
                                   const std::vector<std::string>& paragraphs, const TextEdit& edit,
                                   const std::vector<std::string_view>& lines) {
  const std::size_t k = lines.size();
  if (paragraphs.size() < k) return fail(no_match_error(paragraphs, edit.old_text));
  std::vector<std::optional<Finder>> finders(k);
  std::vector<bool> line_blank(k);
  for (std::size_t i = 0; i < k; ++i) {
    line_blank[i] = blank(lines[i]);
    if (!line_blank[i]) finders[i].emplace(lines[i]);
  }
  std::vector<bool> paragraph_blank(paragraphs.size());
  for (std::size_t p = 0; p < paragraphs.size(); ++p) paragraph_blank[p] = blank(paragraphs[p]);
  const auto blank_before = [&](std::size_t p, const TextRange& m) {
    return blank(std::string_view(paragraphs[p]).substr(0, m.start));
  };
  const auto blank_after = [&](std::size_t p, const TextRange& m) {
    return blank(std::string_view(paragraphs[p]).substr(m.end));
  };

  std::vector<Span> spans;
  for (std::size_t p = 0; p + k <= paragraphs.size(); ++p) {
    Span span{p, 0, 0};
    if (line_blank[0]) {
      if (!paragraph_blank[p]) continue;
    } else {
      const auto matches = finders[0]->find(paragraphs[p]);
      // Text before the match may stay, so the first line can begin mid-paragraph, but nothing
      // except white space may follow it.
      const auto last =
          std::find_if(matches.rbegin(), matches.rend(), [&](const TextRange& m) { return blank_after(p, m); });
      if (last == matches.rend()) continue;
      span.start = last->start;
    }
    bool fits = true;
    for (std::size_t i = 1; i + 1 < k && fits; ++i) {
      const std::size_t q = p + i;
      if (line_blank[i]) {
        fits = paragraph_blank[q];
      } else {
        const auto matches = finders[i]->find(paragraphs[q]);
        fits = std::any_of(matches.begin(), matches.end(),
                           [&](const TextRange& m) { return blank_before(q, m) && blank_after(q, m); });
      }
    }
    if (!fits) continue;
    const std::size_t q = p + k - 1;
    if (line_blank[k - 1]) {
      if (!paragraph_blank[q]) continue;
      // Together with the zero start for a blank first line, this makes a blank paragraph's white
      // space part of what is replaced.
      span.end = paragraphs[q].size();
    } else {
      const auto matches = finders[k - 1]->find(paragraphs[q]);
      const auto hit =
          std::find_if(matches.begin(), matches.end(), [&](const TextRange& m) { return blank_before(q, m); });
      if (hit == matches.end()) continue;
      span.end = hit->end;
    }
    // At most one span per starting paragraph, in ascending order; the overlap test below relies
    // on that order.
    spans.push_back(span);
  }
  if (spans.empty()) return fail(no_match_error(paragraphs, edit.old_text));
  if (spans.size() > 1 && !edit.replace_all) return fail(ambiguous(spans.size()));
  const auto new_lines = split_lines(edit.new_text);
  if (new_lines.size() > k)
    return fail(tool_error_invalid_args(fmt::format(
        "oldText spans {} paragraphs but newText has {} lines; a text edit cannot add paragraphs. Use at most {} "
        "lines, split the change into separate edits, or write the restructured document with documents.write.{}",
        k, new_lines.size(), k, kNoCopy)));
  // Two spans over one paragraph would each change what the other matched: such an edit is
  // refused as a whole rather than applied half.
  for (std::size_t s = 1; s < spans.size(); ++s) {
    // With k = 2, spans starting at indexes 3 and 4 both cover index 4, and 4 < 3 + 2 refuses
    // them. The message counts paragraphs from 1.
    if (spans[s].paragraph < spans[s - 1].paragraph + k)
      return fail(tool_error_with_message(
          kAmbiguousMatch,
          fmt::format("oldText matches overlapping paragraphs: the matches beginning at paragraphs {} and {} share "
                      "paragraph {}, so replaceAll cannot apply both. Include more surrounding text.{}",
                      spans[s - 1].paragraph + 1, spans[s].paragraph + 1, spans[s].paragraph + 1, kNoCopy)));
  }
  const auto first = paragraph_starts(text);
  for (const auto& span : spans) {
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t q = span.paragraph + i;
      const auto segments = std::span(text.segments).subspan(first[q], first[q + 1] - first[q]);
      if (segments.empty()) continue;
      const TextRange range{i == 0 ? span.start : 0, i + 1 == k ? span.end : paragraphs[q].size()};
      // When newText has fewer lines, the surplus paragraphs get an empty replacement: their
      // matched text goes, but their elements stay in the XML.
      const std::string_view replacement = i < new_lines.size() ? new_lines[i] : std::string_view();
      // Happens when the paragraph's joined text is empty. `apply_ranges` skips empty segments and
      // would drop the replacement, so it is added to the last segment directly.
      if (range.start == range.end) {
        segments.back().text += replacement;
      } else {
        apply_ranges(segments, std::span(&range, 1), replacement);
      }
    }
  }
  // Counts spans, not the paragraphs they touch.
  return finish_edit(document_xml, text, spans.size());
}

// On success `current` is left moved from, and the caller must refill it from the returned step
// before the next edit.
Result<EditStep> apply_edit(std::string_view document_xml, std::optional<DocxText>& current, const TextEdit& edit) {
  if (edit.old_text.empty()) return fail(tool_error_invalid_args("oldText must not be empty"));
  if (edit.old_text == edit.new_text) return fail(tool_error_invalid_args("oldText and newText are identical"));
  if (!is_xml_char_text(edit.new_text))
    return fail(tool_error_invalid_args("newText contains a character XML 1.0 cannot represent"));
  if (!current) {
    // Parsed here for the first edit only; later ones reuse the segments `finish_edit` read back.
    current = ZORVIK_TRY(extract_docx_text_segments(document_xml));
  }
  const auto paragraphs = paragraph_texts(*current);
  const auto lines = split_lines(edit.old_text);
  if (lines.size() == 1) return one_line_edit(document_xml, std::move(*current), paragraphs, edit);
  return several_line_edit(document_xml, std::move(*current), paragraphs, edit, lines);
}

// In a call of several edits, which edit failed and how its oldText begins.
Error with_edit_prefix(Error error, std::size_t number, std::size_t count, std::string_view old_text) {
  // Limit and document errors pass through unchanged; the prefix is for errors that a different
  // oldText or newText could cure.
  if (count < 2 || (error.code != error_code::invalid_args && error.code != kAmbiguousMatch && error.code != kNoMatch))
    return error;
  error.message = fmt::format("edit #{} of {} (oldText begins \"{}\"): {}", number, count,
                              truncate_chars_with_ellipsis(first_line(old_text), 60), error.message);
  return error;
}

}  // namespace

// Each result keeps the byte range it came from, so a match can be mapped back to the original
// text.
std::vector<NormalizedChar> normalize_for_match(std::string_view text) {
  std::vector<NormalizedChar> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    char32_t c = unicode::next_scalar(text, pos);
    switch (c) {
      case 0x00AD:
      case 0x200B:
      case 0xFEFF:
        // Dropped characters leave no entry, yet a match around one still covers its bytes: "coop"
        // found in "co", soft hyphen, "op" spans bytes 0 to 6. `pos` has already moved on, so the
        // loop advances.
        continue;
      case 0x2012:
      case 0x2013:
      case 0x2014:
      case 0x2212:
        c = '-';
        break;
      case 0x2018:
      case 0x2019:
      case 0x201A:
      case 0x2032:
        c = '\'';
        break;
      case 0x201C:
      case 0x201D:
      case 0x201E:
      case 0x2033:
        c = '"';
        break;
      case 0x2026:
        c = '.';
        break;
      default:
        if (white(c)) {
          if (!out.empty() && out.back().c == ' ') {
            // A run of white space becomes one space whose range grows to cover the run.
            out.back().end = pos;
            continue;
          }
          c = ' ';
        }
    }
    out.push_back({c, start, pos});
  }
  return out;
}

std::vector<TextRange> find_text_matches(std::string_view paragraph, std::string_view needle) {
  return Finder(needle).find(paragraph);
}

std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n) {
  const auto head = unicode::take_scalars(text, n);
  std::string out(head);
  // The ellipsis comes on top of the n characters kept.
  if (head.size() < text.size()) out += "\u2026";
  return out;
}

Error no_match_error(std::span<const std::string> paragraphs, std::string_view old_text) {
  std::string message =
      "oldText does not appear in the document (searched exactly and with quotes, dashes, and spacing normalized). "
      "oldText must be text from one paragraph as documents.read shows it (one paragraph per line), or several "
      "consecutive whole lines to span paragraphs.";
  std::unordered_set<std::string> wanted;
  // Only the first line of oldText supplies words, so one that begins with a line feed gets no
  // closest-paragraph hint.
  each_word(unicode::trim_white_space(first_line(old_text)), [&](std::string word) { wanted.insert(std::move(word)); });
  std::optional<std::size_t> best;
  std::size_t best_score = 0;
  if (!wanted.empty()) {
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
      if (blank(paragraphs[p])) continue;
      std::size_t score = 0;
      // Repeats count: a paragraph with a wanted word twice scores 2 for it.
      each_word(paragraphs[p], [&](const std::string& word) { score += wanted.contains(word) ? 1 : 0; });
      if (score == 0) continue;
      // Ties go to the shorter paragraph, then to the later one.
      if (!best || score > best_score || (score == best_score && paragraphs[p].size() <= paragraphs[*best].size())) {
        best = p;
        best_score = score;
      }
    }
  }
  if (best)
    message += " The closest paragraph in the document reads: \"" +
               truncate_chars_with_ellipsis(paragraphs[*best], 220) + "\".";
  message += kNoCopy;
  return tool_error_with_message(kNoMatch, std::move(message));
}

void apply_match_to_segments(std::span<DocxTextSegment> segments, std::size_t start, std::size_t end,
                             std::string_view replacement) {
  const TextRange range{start, end};
  apply_ranges(segments, std::span(&range, 1), replacement);
}

// The source ranges must be disjoint and belong to this very `document_xml`. Unchanged segments
// are written back from decoded text as well, so a reference such as `&#65;` returns as a plain
// "A".
Result<std::string> splice_text_segments(std::string_view document_xml, std::span<const DocxTextSegment> segments) {
  // Segments are grouped by paragraph, which is not source order when a paragraph nests in
  // another: the pass walks them by source position.
  std::vector<const DocxTextSegment*> order;
  order.reserve(segments.size());
  for (const auto& segment : segments) order.push_back(&segment);
  if (!std::is_sorted(order.begin(), order.end(),
                      [](const auto* a, const auto* b) { return a->source_start < b->source_start; }))
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->source_start < b->source_start; });
  std::size_t size = document_xml.size();
  for (const auto* segment : order) {
    std::size_t escaped = segment->text.size();
    // Extra bytes per escape: "A & B" grows from 5 to 9, because "&" becomes "&amp;".
    for (const char c : segment->text) escaped += c == '&' ? 4 : (c == '<' || c == '>') ? 3 : 0;
    size = size - (segment->source_end - segment->source_start) + escaped;
  }
  if (size > kMaxPartBytes)
    return fail(tool_error_new("document_too_large", "The revised Word XML exceeds the safe size limit"));
  std::string out;
  out.reserve(size);
  std::size_t pos = 0;
  for (const auto* segment : order) {
    out.append(document_xml, pos, segment->source_start - pos);
    unicode::append_escaped_html(out, segment->text);
    pos = segment->source_end;
  }
  out.append(document_xml, pos);
  return out;
}

Result<EditedText> apply_text_edits(std::string document_xml, std::span<const TextEdit> edits) {
  std::optional<DocxText> current;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto step = apply_edit(document_xml, current, edits[i]);
    if (!step) return fail(with_edit_prefix(std::move(step.error()), i + 1, edits.size(), edits[i].old_text));
    // The new XML and its segments have to move together, as the segments' offsets point into it.
    document_xml = std::move(step->document_xml);
    current = std::move(step->text);
    if (__builtin_add_overflow(total, step->replacements, &total))
      return fail(tool_error_new("replacement_limit", "Replacement count overflowed"));
    // Checked on the running total, so edits that each stay within the limit can still fail
    // together.
    if (total > kMaxReplacements)
      return fail(tool_error_with_message("replacement_limit",
                                          fmt::format("A call may make at most {} replacements", kMaxReplacements)));
  }
  return EditedText{std::move(document_xml), total};
}

}  // namespace zorvik::documents
