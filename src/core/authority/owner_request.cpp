/*
 * Reads an owner's message and returns what its own wording asks for: recipients, words, channels,
 * action classes, endpoints and local paths. Text that is not the owner's instruction is dropped
 * or blanked first, and the rest is split into sentences, each giving at most one clause. A clause
 * is cut into segments, and the words of the segments that are not negated are collected only if
 * one of them is imperative. Action classes are decided from those words, and the classes then
 * decide whether URLs count as endpoints. The stages share the constant word tables, and several
 * rely on the order or the sorting left by the stage before.
 */
#include "core/authority/owner_request.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "base/whatwg_url.h"
#include "core/authority/owner_request_words.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"

namespace zorvik::authority {

namespace {

using unicode::ascii_lower;
using unicode::trim_white_space;

const OwnerRequestWords& tables() { return owner_request_words(); }

// --- words ---------------------------------------------------------------------------------

constexpr std::string_view kStrippedAscii = "!'(),.:;<>?[]`{}\"";
// Each of these takes three bytes in UTF-8, so they are compared as whole strings and not looked
// up by byte as the ASCII marks are.
constexpr std::array<std::string_view, 4> kCurlyQuotes{"\u2018", "\u2019", "\u201C", "\u201D"};

// The bytes of one stripped character at the front or the back of `w`, 0 when there is none.
std::size_t stripped_length(std::string_view w, bool at_front) {
  // `w` must not be empty, since front() and back() need a byte; strip_word_ends checks this
  // before each call.
  if (kStrippedAscii.find(at_front ? w.front() : w.back()) != std::string_view::npos) return 1;
  for (auto q : kCurlyQuotes)
    if (at_front ? w.starts_with(q) : w.ends_with(q)) return q.size();
  return 0;
}

// Only the ends are touched, so the apostrophe in "don't" and the dot in "a.txt" stay. "(notes),"
// becomes "notes", and a piece made only of these marks, such as "...", becomes empty.
std::string_view strip_word_ends(std::string_view w) {
  for (std::size_t n; !w.empty() && (n = stripped_length(w, true)) != 0;) w.remove_prefix(n);
  for (std::size_t n; !w.empty() && (n = stripped_length(w, false)) != 0;) w.remove_suffix(n);
  return w;
}

// The words of a text as written: pieces between white space with surrounding punctuation removed.
std::vector<std::string_view> words_of(std::string_view text) {
  // The views point into `text`, which has to outlive them.
  std::vector<std::string_view> out;
  for (auto piece : unicode::split_white_space(text))
    if (auto w = strip_word_ends(piece); !w.empty()) out.push_back(w);
  return out;
}

// These are copies that own their bytes, so unlike the result of words_of they may outlive the
// text.
std::vector<std::string> lower_words_of(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : words_of(text)) out.push_back(ascii_lower(w));
  return out;
}

// The first word that is not a filler word; empty when there is none (words are never empty).
std::string first_non_filler(const std::vector<std::string>& lower_words) {
  for (const auto& w : lower_words)
    if (!tables().filler_words.contains(w)) return w;
  return {};
}

// std::unique removes only neighbouring duplicates, so the sort has to come first. The sorted
// order is also what the binary search in has() needs.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// There is at least one line in the result: an empty text gives one empty line, and "a\n" gives
// "a" and "". The analysis relies on this when it takes the front line without a check.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // `begin` moves only once the decoded character proved to be white space, so the first other
    // character is kept whole.
    std::size_t next = begin;
    if (!unicode::is_white_space(unicode::next_scalar(text, next))) break;
    begin = next;
  }
  return text.substr(begin);
}

// Scans back from the end only, so that trimming a long text's end costs only its white space.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back from the last byte over at most three UTF-8 continuation bytes (10xxxxxx) to
    // reach the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t after = start;
    const char32_t c = unicode::next_scalar(text, after);
    // When decoding from `start` does not finish exactly at `end`, the bytes are not one whole
    // character, and trimming stops there.
    if (after != end || !unicode::is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

bool starts_with_any(std::string_view text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return text.starts_with(p); });
}

// The length is kept beside the position so that a caller can continue right behind the marker
// that matched.
struct Found {
  std::size_t pos = std::string_view::npos;
  std::size_t length = 0;
  bool found() const { return pos != std::string_view::npos; }
};

enum class Tie { shorter, bytewise_smaller };

// The earliest occurrence of any marker; `tie` decides between markers at one position.
Found earliest_marker(std::string_view text, const std::vector<std::string>& markers, Tie tie) {
  Found best;
  std::string_view best_marker;
  for (const auto& m : markers) {
    const std::size_t pos = text.find(m);
    if (pos == std::string_view::npos) continue;
    // Of two markers that match at one position, one is the beginning of the other, so the tie
    // goes to the one that takes less of the text.
    const bool better = !best.found() || pos < best.pos ||
                        (pos == best.pos && (tie == Tie::shorter ? m.size() < best_marker.size() : m < best_marker));
    if (better) {
      best = {pos, m.size()};
      best_marker = m;
    }
  }
  return best;
}

bool contains_any_marker(std::string_view text, const std::vector<std::string>& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](const std::string& m) { return text.find(m) != std::string_view::npos; });
}

// --- segments ------------------------------------------------------------------------------

enum class SegmentKind { negated, imperative, other };

// Negation is tested first and anywhere in the segment, so an effect verb cannot make a negated
// segment imperative. "no need" is two words, which a lookup by single words would not find, hence
// the search in the text. `lower_words` must be the lower-cased words of the same segment.
SegmentKind segment_kind(const ClauseSegment& segment, const std::vector<std::string>& lower_words) {
  const auto& t = tables();
  if (segment.negated || t.negation_words.contains_any(lower_words) ||
      ascii_lower(segment.text).find("no need") != std::string::npos)
    return SegmentKind::negated;
  const std::string first = first_non_filler(lower_words);
  // Only the first word that is not a filler decides. A verb listed as both analysis and effect
  // counts as analysis, because this test comes before the effect verbs, and an effect verb
  // further back has no say.
  if (t.subject_words.contains(first) || t.analysis_verbs.contains(first)) return SegmentKind::other;
  return t.effect_verbs.contains(first) ? SegmentKind::imperative : SegmentKind::other;
}

bool is_question_clause(const std::vector<std::string>& lower_words) {
  const auto& t = tables();
  auto it = std::find_if(lower_words.begin(), lower_words.end(),
                         [&](const std::string& w) { return !t.filler_words.contains(w); });
  if (it == lower_words.end()) return false;
  const std::string& w1 = *it;
  // An auxiliary makes a question only together with the word directly behind it. That word is
  // taken as it stands, with no fillers skipped, and is empty when the auxiliary is the last word.
  const std::string w2 = (it + 1 != lower_words.end()) ? *(it + 1) : std::string();
  return t.question_words.contains(w1) ||
         (t.question_auxiliaries.contains(w1) && t.question_auxiliary_subjects.contains(w2));
}

// --- paths ---------------------------------------------------------------------------------

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (unicode::is_white_space(unicode::next_scalar(text, pos))) return true;
  return false;
}

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::next_scalar(text, pos);
    // Covers the C0 controls, DEL and the C1 controls. The last group takes two bytes each in
    // UTF-8, which is why the text is decoded and not tested byte by byte.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// One character is left in any case, so "/" stays "/", while "/srv/data//" becomes "/srv/data".
std::string strip_trailing_separators(std::string text) {
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

// With the home directory /home/ana, "~/docs/" gives "/home/ana/docs". Without a known home
// directory the tilde forms give no path. A form such as "~ana/docs" is not expanded and fails the
// absolute path test as well.
std::optional<std::string> local_path_of(std::string_view word, const std::optional<std::filesystem::path>& home) {
  if (word == "~" || word.starts_with("~/")) {
    if (!home) return std::nullopt;
    const std::filesystem::path joined = word == "~" ? *home : *home / std::string(word.substr(2));
    return strip_trailing_separators(joined.string());
  }
  return absolute_local_path(word);
}

}  // namespace

// --- conventions and helpers of the interface ----------------------------------------------

bool starts_with_http_scheme(std::string_view word) {
  const std::string lower = ascii_lower(word.substr(0, 8));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

// Addresses and URLs are kept out of the plain names; the analysis reports them as recipients and
// endpoints instead. The size is counted in bytes, so a single ASCII character fails but a single
// accented letter passes.
bool is_plain_name_text(std::string_view word) {
  return word.size() >= 2 && word.find('@') == std::string_view::npos && !starts_with_http_scheme(word);
}

// The added spaces let a marker that begins or ends with a space match at the edges of the
// sentence too. Each replaced mark becomes exactly one space, so position i of the sentence is
// position i + 1 here, and sentence_clause depends on that. "Now, if" becomes " now  if ", with
// two spaces in the middle.
std::string pad_normalized_sentence(std::string_view sentence) {
  std::string out = " " + ascii_lower(sentence) + " ";
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    switch (out[i]) {
      case '"':
      case '\'':
      case '(':
      case ')':
      case ',':
      case ';':
      case '[':
      case ']':
      case '{':
      case '}':
        out[i] = ' ';
        break;
      default:
        break;
    }
  }
  return out;
}

std::optional<std::string> normalize_email_address(std::string_view candidate) {
  constexpr std::string_view kEnds = "!(),.;<>?[]{}";
  while (!candidate.empty() && kEnds.find(candidate.front()) != std::string_view::npos) candidate.remove_prefix(1);
  while (!candidate.empty() && kEnds.find(candidate.back()) != std::string_view::npos) candidate.remove_suffix(1);
  // The limit applies to what is left after the surrounding punctuation has been removed.
  if (candidate.empty() || candidate.size() > 320) return std::nullopt;
  for (char c : candidate) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < 32 || b == 127) return std::nullopt;
  }
  const std::size_t at = candidate.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view domain = candidate.substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos ||
      domain.starts_with('.') || candidate.ends_with('.'))
    return std::nullopt;
  return ascii_lower(candidate);
}

void parse_address_list(std::string_view text, std::vector<std::string>& addresses) {
  constexpr std::string_view kSeparators = " \t\n\f\r,;";
  std::size_t start = 0;
  // After the last token `start` is one past the size, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(start, end - start);
    start = end + 1;
    // Neighbouring separators, as in ", ", leave an empty token between them; it is passed over
    // and does not end the list.
    if (token.empty() || ascii_lower(token) == "and") continue;
    auto address = normalize_email_address(token);
    if (!address) return;
    addresses.push_back(std::move(*address));
  }
}

std::optional<std::string> absolute_local_path(std::string_view word) {
  std::string_view w = trim_white_space(word);
  const bool rooted = w.starts_with('/');
  // The size test comes first because three bytes are read here; "C:" alone is too short to be a
  // drive path.
  const bool drive = w.size() > 2 && ((w[0] >= 'a' && w[0] <= 'z') || (w[0] >= 'A' && w[0] <= 'Z')) && w[1] == ':' &&
                     (w[2] == '\\' || w[2] == '/');
  if (!rooted && !drive) return std::nullopt;
  if (has_control_character(w)) return std::nullopt;
  // A lone "/" is the root and is kept. A longer word made only of slashes, such as "//", is used
  // up by the loop and then refused as empty.
  if (w.size() > 1)
    while (!w.empty() && (w.back() == '/' || w.back() == '\\')) w.remove_suffix(1);
  if (w.empty()) return std::nullopt;
  return std::string(w);
}

// The tilde forms count even when no home directory is known; local_path_of then returns nothing
// for them.
bool looks_like_local_path(std::string_view word) {
  return word == "~" || word.starts_with("~/") || absolute_local_path(word).has_value();
}

std::optional<std::string> canonical_endpoint_url(std::string_view word,
                                                  const std::vector<std::string_view>& allowed_schemes) {
  auto parsed = whatwg_url::parse(word);
  if (!parsed) return std::nullopt;
  if (std::find(allowed_schemes.begin(), allowed_schemes.end(), parsed->scheme) == allowed_schemes.end())
    return std::nullopt;
  // A URL that carries a user name or a password is refused as a whole; the credentials are not
  // cut out of it.
  if (parsed->host.empty() || !parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  parsed->fragment.reset();
  // Decoding the query and encoding it again levels out differences in escaping. A "?" with no
  // pairs behind it is dropped.
  if (parsed->query) {
    const auto pairs = whatwg_url::parse_form_urlencoded(*parsed->query);
    if (pairs.empty())
      parsed->query.reset();
    else
      parsed->query = whatwg_url::serialize_form_urlencoded(pairs);
  }
  std::string out = whatwg_url::serialize(*parsed);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// An unparsable text and a URL without a query both give an empty list, so the caller cannot tell
// them apart.
std::vector<std::pair<std::string, std::string>> url_query_pairs(std::string_view text) {
  auto parsed = whatwg_url::parse(text);
  if (!parsed || !parsed->query) return {};
  return whatwg_url::parse_form_urlencoded(*parsed->query);
}

// Cuts at the sequence connectors first and at a negating connector second, so a negation reaches
// only to the next sequence connector. If " then " is a sequence connector and " but not " a
// negating one, "send it but not the draft then close it" gives "send it", "the draft" as negated,
// and "close it".
std::vector<ClauseSegment> split_clause_segments(std::string_view clause) {
  const auto& t = tables();
  std::vector<std::string> segments{std::string(clause)};
  // Each connector is applied to the pieces left by the ones before it.
  for (const auto& connector : t.sequence_connectors) {
    std::vector<std::string> next;
    for (const auto& segment : segments) {
      // The search runs on the lower-cased copy but the pieces are cut from the original. This
      // works because ASCII lower-casing leaves each byte at its position.
      const std::string lower = ascii_lower(segment);
      const std::string_view view = segment;
      std::size_t start = 0;
      // A connector in the table must not be empty: `start` would stay where it is and the loop
      // would not end.
      for (std::size_t found; (found = lower.find(connector, start)) != std::string::npos;) {
        if (auto piece = trim_white_space(view.substr(start, found - start)); !piece.empty()) next.emplace_back(piece);
        start = found + connector.size();
      }
      if (auto piece = trim_white_space(view.substr(start)); !piece.empty()) next.emplace_back(piece);
    }
    segments = std::move(next);
  }
  std::vector<ClauseSegment> out;
  for (const auto& segment : segments) {
    // Only the earliest negating connector cuts; everything behind it in the segment is negated as
    // one piece.
    const Found negating = earliest_marker(ascii_lower(segment), t.negating_connectors, Tie::shorter);
    if (!negating.found()) {
      out.push_back({segment, false});
      continue;
    }
    const std::string_view view = segment;
    if (auto before = trim_white_space(view.substr(0, negating.pos)); !before.empty())
      out.push_back({std::string(before), false});
    if (auto after = trim_white_space(view.substr(negating.pos + negating.length)); !after.empty())
      out.push_back({std::string(after), true});
  }
  return out;
}

// One fitting segment is enough. Negation words inside a segment are not looked at here;
// segment_kind does that when the words are collected.
bool clause_has_effect_verb(std::string_view clause) {
  const auto& t = tables();
  for (const auto& segment : split_clause_segments(clause)) {
    if (segment.negated) continue;
    const std::string first = first_non_filler(lower_words_of(segment.text));
    if (t.effect_verbs.contains(first) && !t.analysis_verbs.contains(first)) return true;
  }
  return false;
}

// --- the stages ----------------------------------------------------------------------------

namespace owner_request_stages {

// A marker has to fill its line, apart from case and surrounding white space. A block that is not
// closed drops everything to the end of the text, and an end marker outside a block stays as an
// ordinary line.
std::string drop_attachments_block(std::string_view text) {
  const auto& t = tables();
  std::string out;
  bool inside = false;
  for (auto line : split_lines(text)) {
    const std::string marker = ascii_lower(trim_white_space(line));
    if (!inside && marker == t.attachments_start) {
      inside = true;
      continue;
    }
    if (inside) {
      if (marker == t.attachments_end) inside = false;
      continue;
    }
    out.append(line);
    // Each kept line gets a line feed, the last one included, so "a" comes back as "a\n".
    out.push_back('\n');
  }
  return out;
}

// Quoted words are replaced by spaces and not cut out, so the words on either side do not run
// together. The line feeds inside a quotation stay, because the later stages work line by line.
std::string blank_quoted_material(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // One space per character from `from` to `to`, line feeds kept.
  const auto blank = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      if (text[from] == '\n') {
        out.push_back('\n');
        ++from;
      } else {
        unicode::next_scalar(text, from);
        out.push_back(' ');
      }
    }
  };
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      const std::size_t close = text.find('"', pos + 1);
      // A quote that is not closed blanks the text to its end.
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      out.push_back(' ');
      blank(pos + 1, end);
      out.push_back(' ');
      pos = close == std::string_view::npos ? text.size() : close + 1;
    } else if (c == '\\') {
      // The backslash and the character behind it are used up together, so an escaped quote or
      // backtick does not open a quotation.
      out.push_back(' ');
      ++pos;
      if (pos < text.size()) {
        unicode::next_scalar(text, pos);
        out.push_back(' ');
      }
    } else if (c == '`') {
      const std::size_t close = text.find('`', pos + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      const std::string_view content = text.substr(pos + 1, end - pos - 1);
      // A single word in closed backticks, such as a file name, is kept as part of the
      // instruction. Several words, or backticks that are not closed, are blanked.
      const bool one_word = close != std::string_view::npos && !content.empty() && !has_white_space(content);
      out.push_back(' ');
      if (one_word)
        out.append(content);
      else
        blank(pos + 1, end);
      out.push_back(' ');
      pos = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      out.push_back(c);
      ++pos;
    }
  }
  return out;
}

std::string owner_authored_lines(std::string_view text) {
  const auto& t = tables();
  std::string out;
  bool first = true;
  for (auto line : split_lines(text)) {
    // Without this a line ending in "\r\n" would keep its carriage return and could not match the
    // end of an attribution line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string lower = ascii_lower(trim_start(line));
    // The first quoted reply or attribution line ends the reading, so everything below it is
    // dropped too, even lines that carry no quote mark. An attribution must have both its start
    // and its end on the same line.
    if (starts_with_any(lower, t.quoted_reply_starts) ||
        (lower.starts_with(t.attribution_start) && lower.ends_with(t.attribution_end)))
      break;
    // Line feeds go between the lines only, so the result has none added at its end. The flag is
    // used and not out.empty() because the first line may itself be empty.
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

// The result is a view into `text`, so the caller has to keep that string alive. The position
// found in the lower-cased copy holds for the original as well.
std::string_view cut_at_analysis_markers(std::string_view text) {
  const Found marker = earliest_marker(ascii_lower(text), tables().analysis_markers, Tie::shorter);
  return marker.found() ? text.substr(0, marker.pos) : text;
}

// Recipients come from one of two forms, chosen by the first line that is not blank: a mail header
// block, or a directive written as a sentence.
std::vector<std::string> first_line_recipients(std::string_view instruction) {
  const auto& t = tables();
  std::vector<std::string> recipients;
  const auto lines = split_lines(instruction);
  const auto first =
      std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !trim_white_space(l).empty(); });
  if (first == lines.end()) return recipients;

  if (starts_with_any(ascii_lower(trim_start(*first)), t.recipient_headers)) {
    // The block ends at a blank line or at a line that is neither a recipient header nor a
    // subject. The subject is passed over so that a recipient header below it is still read.
    for (auto it = first; it != lines.end(); ++it) {
      const std::string line = ascii_lower(trim_white_space(*it));
      if (line.empty()) break;
      const auto header = std::find_if(t.recipient_headers.begin(), t.recipient_headers.end(),
                                       [&](const std::string& h) { return line.starts_with(h); });
      if (header != t.recipient_headers.end())
        parse_address_list(std::string_view(line).substr(header->size()), recipients);
      else if (!line.starts_with("subject:"))
        break;
    }
  } else {
    std::string_view rest;
    const std::string line = ascii_lower(trim_white_space(*first));
    // `rest` is a view into `line`, so `line` has to live as long as it is used.
    rest = line;
    for (const auto& opening : t.polite_openings)
      if (rest.starts_with(opening)) {
        // Only one opening is removed, the first in table order that fits.
        rest.remove_prefix(opening.size());
        break;
      }
    for (const auto& directive : t.mail_directives)
      if (rest.starts_with(directive)) {
        // Only the token directly behind the directive is tried. `rest` is left unchanged, so the
        // send directives below may match the same line; a repeated address is removed by
        // sort_unique.
        const auto tokens = unicode::split_white_space(rest.substr(directive.size()));
        if (!tokens.empty())
          if (auto address = normalize_email_address(tokens.front())) recipients.push_back(std::move(*address));
        break;
      }
    if (starts_with_any(rest, t.send_directives))
      if (const std::size_t to = rest.find(" to "); to != std::string_view::npos)
        parse_address_list(rest.substr(to + 4), recipients);
  }
  sort_unique(recipients);
  return recipients;
}

// A mark ends a sentence only before white space or at the end of the text, so "3.5" and
// "example.com" stay whole. A line feed ends it in any case, even behind an abbreviation.
std::vector<std::string> split_sentences(std::string_view instruction) {
  const auto& abbreviations = tables().abbreviations;
  std::vector<std::string> sentences;
  std::string current;
  const auto end_sentence = [&] {
    if (auto s = trim_white_space(current); !s.empty()) sentences.emplace_back(s);
    current.clear();
  };
  // The longest abbreviation limits how many bytes of the sentence's end have to be lower-cased
  // for the comparison.
  std::size_t longest = 0;
  for (const auto& a : abbreviations) longest = std::max(longest, a.size());
  // Whether " " + the sentence, trailing white space removed and lower-cased, ends with an
  // abbreviation. Only the sentence's last bytes are looked at, so a long sentence costs no more.
  const auto ends_with_abbreviation = [&] {
    const std::string_view sentence = trim_end(current);
    const std::string tail = ascii_lower(sentence.substr(sentence.size() - std::min(sentence.size(), longest)));
    return std::any_of(abbreviations.begin(), abbreviations.end(), [&](const std::string& a) {
      // A sentence shorter than the abbreviation can match only when it is the whole abbreviation
      // without the leading space: "Dr." is three bytes and matches the four-byte entry " dr.", if
      // the table holds it.
      if (sentence.size() >= a.size()) return std::string_view(tail).ends_with(a);
      return a == " " + tail;
    });
  };
  std::size_t pos = 0;
  while (pos < instruction.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_scalar(instruction, pos);
    if (c == U'\n') {
      end_sentence();
      continue;
    }
    // The closing mark stays with its sentence, because sentence_clause recognises a question by
    // it.
    current.append(instruction.substr(start, pos - start));
    if (c == U'.' || c == U'!' || c == U'?' || c == U';') {
      bool boundary = pos >= instruction.size();
      if (!boundary) {
        std::size_t peek = pos;
        boundary = unicode::is_white_space(unicode::next_scalar(instruction, peek));
      }
      if (boundary && !ends_with_abbreviation()) end_sentence();
    }
  }
  end_sentence();
  return sentences;
}

// Returns the part of a sentence that asks for something, or nothing for a question, a supposition
// or reported speech. In a conditional sentence it is the request without its condition, taken
// from before or behind it.
std::optional<std::string> sentence_clause(std::string_view sentence) {
  const auto& t = tables();
  if (sentence.ends_with('?')) return std::nullopt;
  const std::string n = pad_normalized_sentence(sentence);
  if (contains_any_marker(n, t.hypothetical_markers) || contains_any_marker(n, t.reported_speech_markers))
    return std::nullopt;
  const Found condition = earliest_marker(n, t.condition_markers, Tie::bytewise_smaller);
  if (!condition.found()) return std::string(sentence);

  // Positions in n are one more than in the sentence.
  const std::size_t head_end = condition.pos == 0 ? 0 : condition.pos - 1;
  const std::string_view head = trim_white_space(sentence.substr(0, head_end));
  const auto head_words = lower_words_of(head);
  const bool head_has_content = std::any_of(head_words.begin(), head_words.end(),
                                            [&](const std::string& w) { return !t.filler_words.contains(w); });
  // Words other than fillers before the condition mean that the request came first. A head of
  // fillers only is ignored, and the request is looked for behind the condition.
  if (head_has_content) {
    std::string_view clause = head;
    while (!clause.empty() && (clause.back() == ',' || clause.back() == ';')) clause.remove_suffix(1);
    clause = trim_white_space(clause);
    if (!clause.empty() && clause_has_effect_verb(clause)) return std::string(clause);
    return std::nullopt;
  }

  // The added space at the end of `n` may belong to the marker, which would put the start past the
  // end of the sentence; std::min prevents that.
  const std::size_t tail_start = std::min(sentence.size(), condition.pos + condition.length - 1);
  const std::string_view tail = trim_white_space(sentence.substr(tail_start));
  // The search uses the sentence's own text, where commas are still present, and not `n`, where
  // they are spaces. With " if " and ", " as markers, "If it is ready, send the report." has the
  // tail "it is ready, send the report." and gives "send the report".
  const Found consequence = earliest_marker(ascii_lower(tail), t.consequence_markers, Tie::shorter);
  if (!consequence.found()) return std::nullopt;
  std::string_view clause = trim_white_space(tail.substr(consequence.pos + consequence.length));
  if (clause.empty() || !clause_has_effect_verb(clause)) return std::nullopt;
  while (!clause.empty() && (clause.back() == '!' || clause.back() == '.')) clause.remove_suffix(1);
  return std::string(clause);
}

// Appends to `into`, so the words of several clauses add up. A question clause adds nothing.
void collect_clause_words(std::string_view clause, ClauseWords& into) {
  if (is_question_clause(lower_words_of(clause))) return;
  struct Classified {
    SegmentKind kind;
    std::vector<std::string_view> written;
    std::vector<std::string> lower;
  };
  // The segments are all classified before any word is stored, because whether the other segments
  // count depends on there being an imperative one, which may come last.
  std::vector<Classified> classified;
  bool any_imperative = false;
  // The segments keep their texts alive while their words are viewed.
  const auto segments = split_clause_segments(clause);
  for (const auto& segment : segments) {
    Classified c{SegmentKind::other, words_of(segment.text), {}};
    for (auto w : c.written) c.lower.push_back(ascii_lower(w));
    c.kind = segment_kind(segment, c.lower);
    any_imperative = any_imperative || c.kind == SegmentKind::imperative;
    classified.push_back(std::move(c));
  }
  if (!any_imperative) return;
  for (auto& c : classified) {
    // The words of a negated segment are dropped entirely, so they can support neither a verb test
    // nor a noun test.
    if (c.kind == SegmentKind::negated) continue;
    auto& target = c.kind == SegmentKind::imperative ? into.imperative : into.context;
    target.insert(target.end(), c.lower.begin(), c.lower.end());
    // The written spelling is kept as well, because paths and URLs can depend on case. In a stored
    // segment, `lower` and `written` have the same length and order, which names_app needs to look
    // up both by one index.
    into.instruction.insert(into.instruction.end(), c.written.begin(), c.written.end());
    if (c.kind == SegmentKind::imperative)
      into.imperative_segments.push_back({c.lower, std::vector<std::string>(c.written.begin(), c.written.end())});
  }
}

// Starts from the message before blanking, since blank_quoted_material removes the very words
// wanted here. The attachments block, quoted replies and the text behind an analysis marker are
// still left out.
std::vector<std::string> quoted_words(std::string_view message) {
  constexpr std::size_t kLimit = 64;
  const std::string received = owner_authored_lines(drop_attachments_block(message));
  const std::string_view text = cut_at_analysis_markers(received);
  std::vector<std::string_view> found;
  const auto take = [&](std::string_view content) {
    for (auto w : words_of(content)) found.push_back(w);
  };
  std::size_t pos = 0;
  while (pos < text.size() && found.size() < kLimit) {
    const char32_t c = unicode::next_scalar(text, pos);
    // An escaped character is skipped, so an escaped quote does not start a quotation here either.
    if (c == U'\\') {
      if (pos < text.size()) unicode::next_scalar(text, pos);
    } else if (c == U'"' || c == U'\u201C') {
      const std::size_t content_start = pos;
      std::size_t content_end = text.size();
      while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t d = unicode::next_scalar(text, pos);
        // Straight and curly closing quotes end either kind of opening quote. If neither comes,
        // the content runs to the end of the text.
        if (d == U'"' || d == U'\u201D') {
          content_end = at;
          break;
        }
      }
      take(text.substr(content_start, content_end - content_start));
    } else if (c == U'`') {
      const std::size_t close = text.find('`', pos);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      const std::string_view content = text.substr(pos, end - pos);
      // A single word in closed backticks is left out here because blank_quoted_material already
      // kept it in the instruction.
      if (has_white_space(content)) take(content);
      pos = close == std::string_view::npos ? text.size() : close + 1;
    }
  }
  // One quotation can add many words at once, so the loop's own check may be overshot. The cut
  // comes before the filter below, so a skipped address or URL still uses up one of the 64 places.
  if (found.size() > kLimit) found.resize(kLimit);
  std::vector<std::string> out;
  for (auto w : found)
    if (w.size() != 1 && w.find('@') == std::string_view::npos && !starts_with_http_scheme(w))
      out.push_back(ascii_lower(w));
  return out;
}

}  // namespace owner_request_stages

// --- the analysis --------------------------------------------------------------------------

namespace {

using namespace owner_request_stages;

bool first_word_in(const std::vector<std::string>& lower, const WordSet& verbs) {
  return verbs.contains(first_non_filler(lower));
}

// The words must stand side by side and in order. std::search finds an empty phrase in anything,
// hence the separate test.
bool contains_word_sequence(const std::vector<std::string>& words, const std::vector<std::string>& phrase) {
  return !phrase.empty() && std::search(words.begin(), words.end(), phrase.begin(), phrase.end()) != words.end();
}

// The list must have gone through sort_unique, or the binary search may miss a word.
bool has(const std::vector<std::string>& sorted_words, std::string_view word) {
  return std::binary_search(sorted_words.begin(), sorted_words.end(), word, std::less<>());
}

// Stage 12, rule 12: an imperative segment that opens, starts, launches or runs a name written
// with a capital letter.
bool names_app(const ImperativeSegment& segment) {
  constexpr int kMaxSkipped = 6;
  const auto& t = tables();
  const auto& lower = segment.lower;
  const auto lead =
      std::find_if(lower.begin(), lower.end(), [&](const std::string& w) { return !t.filler_words.contains(w); });
  if (lead == lower.end() || !t.app_name_lead_verbs.contains(*lead)) return false;
  // If "open" is a lead verb and "the" a skip word, "open the Terminal" moves `i` from "open" to
  // "the" and then to "Terminal", whose capital makes it a name. "open the door" fails on the
  // small d.
  std::size_t i = static_cast<std::size_t>(lead - lower.begin()) + 1;
  for (int skipped = 0; skipped < kMaxSkipped && i < lower.size() && t.app_name_skip_words.contains(lower[i]);
       ++skipped)
    ++i;
  if (i >= lower.size()) return false;
  const std::string& written = segment.written[i];
  // Case is read from the written word and the tables are asked with the lower-cased one at the
  // same index. words_of drops empty words, so front() has a byte to read.
  return written.front() >= 'A' && written.front() <= 'Z' && !starts_with_http_scheme(lower[i]) &&
         !looks_like_local_path(written) && written.find('@') == std::string::npos &&
         !t.subject_words.contains(lower[i]);
}

// Holds references only, so the lists must outlive the call; the analysis passes its own local
// lists and result fields.
struct ActionFacts {
  const std::vector<std::string>& imperative;  // sorted, unique
  const std::vector<std::string>& plain;       // sorted, unique
  const ClauseWords& clauses;
  const std::vector<std::string>& recipients;
  const std::vector<std::string>& channels;
};

// Stage 12: the action classes, without the "action:" prefix.
std::vector<std::string> action_classes(const ActionFacts& f) {
  const auto& t = tables();
  // Verbs are sought in the imperative words alone, nouns in `plain`, which also holds the context
  // words. A noun may therefore come from another segment than its verb, but a verb in a context
  // segment asks for nothing.
  const auto imperative = [&](const WordSet& table) { return table.contains_any(f.imperative); };
  const auto plain = [&](const WordSet& table) { return table.contains_any(f.plain); };
  const auto& segments = f.clauses.imperative_segments;
  const auto any_segment = [&](auto predicate) { return std::any_of(segments.begin(), segments.end(), predicate); };
  const auto has_url = [](const ImperativeSegment& s) {
    return std::any_of(s.written.begin(), s.written.end(),
                       [](const std::string& w) { return starts_with_http_scheme(w); });
  };

  std::vector<std::string> classes;
  if (imperative(t.mail_verbs) && !f.recipients.empty() &&
      !(imperative(t.drafting_verbs) && !has(f.imperative, "send")))
    classes.push_back("mail_send");
  if (!f.channels.empty() && imperative(t.channel_send_verbs)) classes.push_back("channel_send");
  if (!f.channels.empty() && imperative(t.channel_reply_verbs)) classes.push_back("channel_reply");
  // The word "push" is enough by itself; the other push verbs need a git noun beside them.
  if (imperative(t.push_verbs) && (plain(t.git_nouns) || has(f.imperative, "push"))) classes.push_back("git_push");
  if (imperative(t.network_verbs) || (any_segment(has_url) && imperative(t.url_read_verbs)))
    classes.push_back("network");
  if (imperative(t.install_words) || (imperative(t.package_verbs) && plain(t.package_nouns)))
    classes.push_back("package_install");
  // This may add "network" a second time; the duplicate goes when the analysis sorts the finished
  // list.
  if (has(f.imperative, "embed")) {
    classes.push_back("embed");
    classes.push_back("network");
  }
  if (plain(t.calendar_nouns) && imperative(t.calendar_verbs)) classes.push_back("calendar");
  if (plain(t.browser_nouns) && imperative(t.browser_verbs)) {
    // "my" has to stand directly before the browser noun, which only the segments can show, since
    // the sorted lists have lost the word order.
    const bool my_browser = any_segment([&](const ImperativeSegment& s) {
      for (std::size_t i = 0; i + 1 < s.lower.size(); ++i)
        if (s.lower[i] == "my" && t.browser_nouns.contains(s.lower[i + 1])) return true;
      return false;
    });
    const bool default_browser = plain(t.default_browser_words) || my_browser;
    const bool managed_browser = plain(t.managed_browser_words);
    // Naming only the managed browser gives "browser", naming only the default one gives
    // "open_url". Naming both or neither gives both classes.
    if (managed_browser || !default_browser) classes.push_back("browser");
    if (default_browser || !managed_browser) classes.push_back("open_url");
  }
  if ((plain(t.desktop_nouns) && imperative(t.desktop_verbs)) ||
      (imperative(t.pointer_verbs) && (plain(t.desktop_nouns) || !plain(t.browser_nouns))))
    classes.push_back("desktop");
  // Has to come after the browser rule, whose "open_url" it looks for. The viewing verb must lead
  // the same segment that holds the URL, so a link in another segment does not count.
  if (std::find(classes.begin(), classes.end(), "open_url") == classes.end() && !plain(t.managed_browser_words) &&
      any_segment([&](const ImperativeSegment& s) { return first_word_in(s.lower, t.viewing_verbs) && has_url(s); }))
    classes.push_back("open_url");
  if ((plain(t.app_nouns) && imperative(t.app_verbs)) || any_segment(names_app)) classes.push_back("app_launch");
  if (imperative(t.image_verbs)) {
    // Phrases need the words in their order, which `plain` no longer has, so the sequence is built
    // again: imperative segments first, then the context words.
    std::vector<std::string> sequence;
    for (const auto& s : segments) sequence.insert(sequence.end(), s.lower.begin(), s.lower.end());
    sequence.insert(sequence.end(), f.clauses.context.begin(), f.clauses.context.end());
    if (plain(t.image_nouns) || std::any_of(t.image_phrases.begin(), t.image_phrases.end(), [&](const auto& phrase) {
          return contains_word_sequence(sequence, phrase);
        }))
      classes.push_back("image_generate");
  }
  if ((plain(t.integration_nouns) && imperative(t.integration_verbs)) ||
      (!f.channels.empty() && imperative(t.channel_setup_verbs)))
    classes.push_back("integration_endpoint");
  if (plain(t.vault_nouns) && imperative(t.vault_verbs)) classes.push_back("vault_save");
  return classes;
}

// Stage 10.3: every run of at least two ASCII letters and digits inside a word.
void add_letter_digit_runs(std::vector<std::string>& words) {
  const auto is_alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Runs are gathered apart, because appending to `words` inside the loop could move its storage
  // and break the reference in use.
  std::vector<std::string> runs;
  for (const auto& word : words) {
    for (std::size_t i = 0; i < word.size();) {
      if (!is_alnum(word[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < word.size() && is_alnum(word[j])) ++j;
      // "report-2024.v2" gives "report", "2024" and "v2". Any byte outside ASCII letters and
      // digits ends a run, an accented letter included.
      if (j - i >= 2) runs.push_back(word.substr(i, j - i));
      i = j;
    }
  }
  words.insert(words.end(), runs.begin(), runs.end());
}

}  // namespace

OwnerRequestSettings owner_request_settings() {
  OwnerRequestSettings settings;
  settings.home = foundation::home_dir();
  if (auto base = foundation::model_proxy_base_url()) {
    // Only the origin of an https address is kept, without its path. With any other scheme or an
    // unparsable address the endpoint stays unset, and an embed request then adds none.
    if (auto parsed = whatwg_url::parse(*base); parsed && parsed->scheme == "https")
      settings.model_proxy_endpoint = whatwg_url::origin(*parsed);
  }
  return settings;
}

OwnerRequestAnalysis analyze_owner_request_text(std::string_view received, const OwnerRequestSettings& settings) {
  // The later stages step through the text character by character, so malformed bytes are replaced
  // before any of them runs.
  const std::string message = unicode::to_valid_utf8(received);
  OwnerRequestAnalysis result;

  // Stages 1 to 4: the owner's own instruction.
  const std::string owner_lines = owner_authored_lines(blank_quoted_material(drop_attachments_block(message)));
  const std::string_view instruction = cut_at_analysis_markers(owner_lines);

  // Double-quoted text is already blank at this point, so an address written there is not taken as
  // a recipient.
  result.recipients = first_line_recipients(instruction);

  // Stages 6 to 8: sentences, their clauses and the words of the imperative segments.
  ClauseWords clauses;
  for (const auto& sentence : split_sentences(instruction))
    if (auto clause = sentence_clause(sentence)) collect_clause_words(*clause, clauses);

  // Stage 9: a message written as a mail header asks for that mail to be sent.
  if (ascii_lower(trim_start(split_lines(instruction).front())).starts_with("to:")) {
    clauses.imperative.emplace_back("send");
    clauses.imperative.emplace_back("email");
  }

  // Stage 10: words.
  std::vector<std::string> plain;
  for (const auto* list : {&clauses.imperative, &clauses.context})
    for (const auto& w : *list)
      if (is_plain_name_text(w)) plain.push_back(w);
  sort_unique(plain);
  // Copied before the quoted words are added, which keeps those out of `plain`: a quoted noun is
  // reported as a word but cannot bring about a channel or an action class.
  result.words = plain;
  // Without an imperative word the message asks for nothing, and its quotations are left out too.
  if (!clauses.imperative.empty()) {
    auto quoted = quoted_words(message);
    result.words.insert(result.words.end(), quoted.begin(), quoted.end());
  }
  add_letter_digit_runs(result.words);
  sort_unique(result.words);

  // Stage 11: channels.
  for (const auto& [word, channel] : tables().channel_words)
    if (has(plain, word)) result.channels.push_back(channel);

  // Stage 12: action classes.
  std::vector<std::string> imperative = clauses.imperative;
  // Sorts a copy, for the binary search in has().
  sort_unique(imperative);
  // The classes stay without their prefix here, because has_class compares the bare names.
  const auto classes = action_classes({imperative, plain, clauses, result.recipients, result.channels});
  for (const auto& c : classes) result.action_classes.push_back("action:" + c);
  const auto has_class = [&](std::string_view c) {
    return std::find(classes.begin(), classes.end(), c) != classes.end();
  };
  if (has(imperative, "embed") && settings.model_proxy_endpoint)
    result.endpoints.push_back(*settings.model_proxy_endpoint);

  // Stage 13: endpoints and local paths.
  const bool reaches_out =
      has_class("network") || has_class("browser") || has_class("open_url") || has_class("integration_endpoint");
  // URLs become endpoints only when a class that reaches out was found; local paths are taken
  // whatever the classes are.
  for (const auto& word : clauses.instruction) {
    if (reaches_out && starts_with_http_scheme(word)) {
      // Plain http is accepted only for opening a page. With that class an https URL is added
      // twice, and the sort below merges the two.
      if (auto endpoint = canonical_endpoint_url(word, {"https"})) result.endpoints.push_back(std::move(*endpoint));
      if (has_class("open_url"))
        if (auto endpoint = canonical_endpoint_url(word, {"https", "http"}))
          result.endpoints.push_back(std::move(*endpoint));
    }
    if (looks_like_local_path(word))
      if (auto path = local_path_of(word, settings.home)) result.local_paths.push_back(std::move(*path));
  }

  // Stage 14.
  sort_unique(result.action_classes);
  sort_unique(result.endpoints);
  sort_unique(result.local_paths);
  sort_unique(result.channels);
  return result;
}

// Reads the settings again on each call, so a changed home directory or proxy address can take
// effect with the next message.
OwnerRequestAnalysis analyze_owner_request_text(std::string_view message) {
  return analyze_owner_request_text(message, owner_request_settings());
}

}  // namespace zorvik::authority
