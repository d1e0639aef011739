#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zorvik::unicode {

namespace {

constexpr std::int32_t kIllFormed = -1;

// The scalar at `pos`, or kIllFormed after the maximal ill-formed subpart (at least one byte);
// `pos` advances either way. Positions are size_t: texts of more than 2 GiB decode like any other.
std::int32_t decode_at(std::string_view text, std::size_t& pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[pos++];
  if (lead < 0x80) return lead;
  std::size_t needed = 0;
  std::int32_t scalar = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kIllFormed;
  }
  for (; needed > 0; --needed) {
    if (pos >= text.size()) return kIllFormed;
    const unsigned char next = bytes[pos];
    if (next < low || next > high) return kIllFormed;  // this byte starts the next attempt
    low = 0x80;
    high = 0xBF;
    scalar = (scalar << 6) | (next & 0x3F);
    ++pos;
  }
  return scalar;
}

// Whole texts are lower-cased in pieces that ICU's 32-bit lengths can hold.
constexpr std::size_t kLowerPieceBytes = std::size_t{1} << 24;

// ICU lowers UTF-16: the piece goes there (ill-formed bytes as U+FFFD), is lowered with the root
// locale's full mappings, and comes back. Each step is sized from the one before and asked again
// with the length ICU gives when that was too small.
std::string to_lower_piece(std::string_view piece) {
  const auto bytes = static_cast<int32_t>(piece.size());
  std::vector<UChar> source(piece.size() + 1);
  int32_t units = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(source.data(), static_cast<int32_t>(source.size()), &units, piece.data(), bytes, 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return {};
  std::vector<UChar> lowered(static_cast<std::size_t>(units) + static_cast<std::size_t>(units) / 2 + 16);
  status = U_ZERO_ERROR;
  int32_t lowered_units =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), units, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(lowered_units) + 1);
    status = U_ZERO_ERROR;
    lowered_units =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), units, "", &status);
  }
  if (U_FAILURE(status)) return {};
  // A UTF-16 unit never takes more than three bytes of UTF-8.
  std::string out(static_cast<std::size_t>(lowered_units) * 3 + 1, '\0');
  int32_t out_bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_bytes, lowered.data(), lowered_units, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(out_bytes));
  return out;
}

}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const std::int32_t c = decode_at(text, pos);
  return c == kIllFormed ? kReplacement : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, sixteen bytes at a time: most texts are mostly ASCII. Where a run ends, the
    // ASCII bytes before the first other one are passed in one step.
    if (text.size() - pos >= 2 * sizeof(std::uint64_t)) {
      std::uint64_t first = 0;
      std::uint64_t second = 0;
      std::memcpy(&first, bytes + pos, sizeof first);
      std::memcpy(&second, bytes + pos + sizeof first, sizeof second);
      if (((first | second) & kHighBits) == 0) {
        pos += 2 * sizeof first;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        if ((first & kHighBits) == 0) {
          pos += sizeof first;
          first = second;
        }
        pos += static_cast<std::size_t>(std::countr_zero(first & kHighBits)) / 8;
      }
    }
    const unsigned char lead = bytes[pos];
    if (lead < 0x80) {
      ++pos;
      continue;
    }
    // The common two- and three-byte forms checked in place; the rest by the full decoder.
    const auto continues = [&](std::size_t at) { return at < text.size() && (bytes[at] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF && continues(pos + 1)) {
      pos += 2;
      continue;
    }
    if (((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) && continues(pos + 1) && continues(pos + 2)) {
      pos += 3;
      continue;
    }
    if (decode_at(text, pos) == kIllFormed) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) append_utf8(out, next_scalar(text, pos));
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII fast path: most texts are mostly ASCII.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_scalar(text, pos);
    }
    ++n;
  }
  return n;
}

std::string to_lower_full(std::string_view text) { return detail::to_lower_full_in_pieces(text, kLowerPieceBytes); }

namespace detail {

std::string to_lower_full_in_pieces(std::string_view text, std::size_t piece_bytes) {
  if (text.size() <= piece_bytes) return to_lower_piece(text);
  std::string out;
  out.reserve(text.size());
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::string_view rest = text.substr(begin);
    std::string_view piece = cut_at_byte_limit(rest, piece_bytes);
    if (piece.size() < rest.size()) {
      // Ending a piece just after white space keeps the final-sigma context of both sides
      // whole: white space is neither cased nor case-ignorable.
      const std::size_t space = piece.find_last_of(" \t\n\r\f\v");
      if (space != std::string_view::npos) piece = piece.substr(0, space + 1);
      if (piece.empty()) {  // the first scalar alone is longer than a piece
        std::size_t one = 0;
        next_scalar(rest, one);
        piece = rest.substr(0, one);
      }
    }
    out += to_lower_piece(piece);
    begin += piece.size();
  }
  return out;
}

}  // namespace detail

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// ASCII is answered here, exactly as ICU's tables would (White_Space: tab to carriage return and
// space; alphabetic: the Latin letters; numbers: the digits), so that reading a command's
// environment and arguments does not open ICU.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  // Outside these few code points nothing is white space; the library decides inside them. The
  // scanner asks for every character of a text, so letters must not cost a library call.
  if (c != 0x85 && c != 0xA0 && c != 0x1680 && (c < 0x2000 || c > 0x3000)) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto scalar = static_cast<UChar32>(c);
  if (u_isUAlphabetic(scalar)) return true;
  const auto type = u_charType(scalar);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (const std::string_view line : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out += line;
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_scalar(text, next))) break;
    begin = next;
  }
  // From the end backwards, so that a long text is not decoded whole: a scalar counts as white
  // space only when decoding it forwards ends exactly where the scan stands.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && !is_scalar_boundary(text, start)) --start;
    std::size_t probe = start;
    if (!is_white_space(next_scalar(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const bool space = is_white_space(next_scalar(text, pos));
    if (space && in_piece) {
      pieces.push_back(text.substr(start, here - start));
      in_piece = false;
    } else if (!space && !in_piece) {
      start = here;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

bool is_scalar_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos >= text.size()) return true;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::string_view cut_at_byte_limit(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && !is_scalar_boundary(text, cut)) --cut;
  return text.substr(0, cut);
}

std::string_view take_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) next_scalar(text, pos);
  return text.substr(0, pos);
}

std::string slugify_bounded(std::string_view text) {
  constexpr std::size_t kMaxKept = 48;
  std::string out;
  // Bytes of multi-byte characters are all >= 0x80, so none of them is ever kept.
  for (const char c : text) {
    if (out.size() == kMaxKept) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') out.push_back(c);
  }
  return out.empty() ? std::string("other") : out;
}

void append_escaped_html(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_html(out, text);
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = next_scalar(text, at);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(text.substr(start, at - start));
    }
  }
  return out + "\"";
}

}  // namespace zorvik::unicode
