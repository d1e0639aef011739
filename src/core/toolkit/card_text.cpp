#include "core/toolkit/card_text.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/unicode.h"

namespace zorvik::toolkit {

namespace {

// Characters that change how the following text is laid out or read: line and paragraph
// breaks beyond the C0 ones, and the marks and overrides of the bidirectional algorithm
// (which can make a path read backwards).
bool is_layout_character(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_card_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::next_scalar(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F || is_layout_character(c)) {
          out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
        } else {
          unicode::append_utf8(out, c);
        }
    }
  }
  return out;
}

}  // namespace zorvik::toolkit
