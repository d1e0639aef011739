#include "core/broker/approval_card.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/catalog_store.h"
#include "core/broker/internal/tool_texts.h"

namespace zorvik::broker {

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
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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

std::string_view material_action_label(std::string_view tool_name) {
  const auto* row = detail::find_governance_row(tool_name);
  if (row && row->action_label) return *row->action_label;
  return "Perform a high-risk action";
}

std::string render_approval_card_text(const LocalToolInvocation& invocation) {
  const LocalToolDefinition* tool = find_local_tool(invocation.tool_name);
  if (!tool || tool->traits.card.empty()) return "Perform material action " + escape_card_text(invocation.tool_name);
  return detail::render_tool_text(tool->traits.card, detail::TextUse::card, invocation);
}

}  // namespace zorvik::broker
