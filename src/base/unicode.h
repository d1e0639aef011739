// Unicode helpers over ICU for UTF-8 texts: scalar counts, full lower-casing, White_Space,
// cutting at scalar boundaries. Lengths count scalar values; offsets are UTF-8 bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar at byte `pos` and advances `pos` past it. An ill-formed sequence
// yields U+FFFD and advances by the maximal ill-formed subpart (at least one byte).
char32_t next_scalar(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);
// Ill-formed sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t scalar);

// Number of scalar values (each ill-formed subpart counts as one U+FFFD).
std::size_t count_scalars(std::string_view text);

// Unicode full lower-casing of the whole text (final sigma included), language-neutral.
// Texts of any size: long ones are lower-cased in pieces cut just after white space.
std::string to_lower_full(std::string_view text);
// ASCII-only lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t scalar);
std::string_view trim_white_space(std::string_view text);
// The lines of a text, each ended by a line feed and without it, a carriage return before its end
// dropped (files and programs of other systems end lines so); a last piece without a line feed is
// a line too, and an empty text has none.
std::vector<std::string_view> lines_of(std::string_view text);
// The lines joined with a line feed between each two, none after the last.
std::string join_lines(std::initializer_list<std::string_view> lines);
// Letters and digits: the Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t scalar);
// Pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a scalar boundary.
std::string_view cut_at_byte_limit(std::string_view text, std::size_t max_bytes);
// The first `max_scalars` scalar values.
std::string_view take_scalars(std::string_view text, std::size_t max_scalars);
// True when `pos` is 0, the end, or the start of a scalar (not a continuation byte).
bool is_scalar_boundary(std::string_view text, std::size_t pos);

// An error code made safe to show and to use in a code of its own: only a-z, digits, '.', '_'
// and '-' kept (nothing folded), at most 48 of them; "other" when none is left.
std::string slugify_bounded(std::string_view text);

// "&" to "&amp;", then "<" to "&lt;", then ">" to "&gt;"; nothing else changes. What keeps a
// text from opening or closing the tags that fence it off as data.
std::string escape_html(std::string_view text);
// The same, added to the end of `out`.
void append_escaped_html(std::string& out, std::string_view text);

// The text between double quotes with '\\' and '"' escaped, \t \r \n, and \u{hex} for other
// control characters: how a refused name or path is shown in a message.
std::string debug_quoted(std::string_view text);

namespace detail {
// to_lower_full with pieces of at most `piece_bytes` (where white space allows the cut).
std::string to_lower_full_in_pieces(std::string_view text, std::size_t piece_bytes);
}  // namespace detail

}  // namespace zorvik::unicode
