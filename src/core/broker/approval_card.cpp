#include "core/broker/approval_card.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/broker/internal/catalog_store.h"

namespace zorvik::broker {

namespace {

// Characters that change how the following text is laid out or read: line and paragraph
// breaks beyond the C0 ones, and the marks and overrides of the bidirectional algorithm
// (which can make a path read backwards).
bool is_layout_character(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The argument's text when `args` is an object holding a text under `key`.
std::optional<std::string_view> text_argument(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::string argument(const Json& args, std::string_view key, std::string_view fallback) {
  return escape_card_text(text_argument(args, key).value_or(fallback));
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
  const Json& args = invocation.args;
  const std::string_view tool = invocation.tool_name;
  const std::string name = argument(args, "name", "unknown");
  if (tool == "mcp.call")
    return "Call MCP tool '" + argument(args, "server", "unknown server") + "." + argument(args, "tool", "unknown tool") +
           "'";
  if (tool == "vault.get") {
    std::string purpose;
    if (const auto text = text_argument(args, "purpose"))
      purpose = " for: " + escape_card_text(unicode::take_scalars(*text, 160));
    return "Allow one use of the stored credential '" + name + "'" + purpose +
           ". The secret is decrypted inside Quillmere only; the agent never sees or displays it.";
  }
  if (tool == "git.rewrite") {
    std::string target;
    if (const auto text = text_argument(args, "target")) target = " targeting '" + escape_card_text(*text) + "'";
    return "Perform Git '" + argument(args, "operation", "rewrite") + "' in '" +
           argument(args, "repoPath", "unknown repository") + "'" + target;
  }
  if (tool == "runtime.restart") return "Restart the owned local agent gateway";
  if (tool == "channels.enableTeams") return "Enable Microsoft Teams and add delegated Chat.ReadWrite access";
  if (tool == "files.deletePermanent") return "Permanently delete '" + argument(args, "path", "unknown path") + "'";
  if (tool == "tools.authored.approve")
    return "Allow the agent-authored tool '" + name +
           "' to execute real code with your privileges. Read its source before approving; approval is bound to "
           "the exact bytes and is revoked automatically if the tool is edited.";
  if (tool == "security.rotateDeviceIdentity")
    return "Run the forward-only exposed device identity recovery transaction; re-onboarding and explicit halt "
           "release remain required";
  return "Perform material action " + escape_card_text(tool);
}

}  // namespace zorvik::broker
