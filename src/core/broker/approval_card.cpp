#include "core/broker/approval_card.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/unicode.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/catalog_store.h"
#include "core/broker/internal/tool_texts.h"
#include "core/foundation/delete_target.h"

namespace zorvik::broker {

namespace {

// Characters that change how the following text is laid out or read: line and paragraph
// breaks beyond the C0 ones, and the marks and overrides of the bidirectional algorithm
// (which can make a path read backwards).
bool is_layout_character(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return grouped(n) + " " + std::string(n == 1 ? one : many);
}

// "512 bytes", "2,934 bytes (2.9 KiB)".
std::string size_text(std::uint64_t bytes) {
  std::string out = counted(bytes, "byte", "bytes");
  if (bytes < 1024) return out;
  constexpr std::array<std::string_view, 5> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return out + fmt::format(" ({:.1f} {})", value, kUnits[unit]);
}

std::uint64_t number_member(const Json& facts, const char* key) {
  const auto it = facts.find(key);
  return it != facts.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

std::optional<std::string> render_reviewed_facts_text(std::string_view tool_name, const Json& host_facts) {
  if (tool_name != "files.deletePermanent" || !host_facts.is_object()) return std::nullopt;
  const auto path = host_facts.find("canonicalPath");
  const auto kind = host_facts.find("kind");
  if (path == host_facts.end() || !path->is_string() || kind == host_facts.end() || !kind->is_string()) {
    return std::nullopt;
  }
  const std::uint64_t entries = number_member(host_facts, "entries");
  const std::uint64_t bytes = number_member(host_facts, "bytes");
  const auto recursive = host_facts.find("recursive");
  std::string out = "Reviewed target: '" + escape_card_text(path->get_ref<const std::string&>()) + "', ";
  const std::string& word = kind->get_ref<const std::string&>();
  if (word == "symlink") {
    out += "a link; only the link is removed, not what it points to";
  } else if (word == "file") {
    out += "a file of " + size_text(bytes);
  } else {
    out += "a folder holding ";
    out += entries > foundation::kMaxCountedEntries
               ? "more than " + counted(foundation::kMaxCountedEntries, "entry", "entries")
               : counted(entries, "entry", "entries");
    out += ", " + size_text(bytes);
    if (recursive != host_facts.end() && recursive->is_boolean() && recursive->get<bool>()) {
      out += ", deleted with everything in it";
    }
  }
  return out;
}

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
