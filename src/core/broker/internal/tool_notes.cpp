#include "core/broker/internal/tool_notes.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/broker/internal/output_envelope.h"

namespace zorvik::broker {

namespace {

constexpr std::size_t kCommandDisplayChars = 160;

// clang-format off
constexpr auto kFixedNotes = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"runtime.status", "Read local runtime status"},
    {"time.now", "Read local system time"},
    {"runtime.selfcheck", "Ran the operator self-check"},
    {"channels.catalog", "Read the comms channel catalog"},
    {"channels.list", "Read comms channel connection status"},
    {"channels.enableTeams", "Enabled Microsoft Teams with expanded Chat.ReadWrite scope"},
    {"telegram.status", "Read Telegram connection status"},
    {"telegram.notify", "Sent Telegram message to paired owner"},
    {"archivon.search", "Searched local archivon index"},
    {"archivon.index", "Indexed local archivon directory"},
    {"archivon.embed", "Embedded indexed archivon chunks through the trusted proxy"},
    {"memory.read", "Read personal memory file"},
    {"memory.append", "Appended to personal memory"},
    {"attachments.read", "Read attachment text"},
    {"web.fetch", "Fetched URL content"},
    {"mail.list", "Listed local mail messages"},
    {"calendar.list", "Listed local calendar events"},
    {"mail.draft", "Created local mail draft"},
    {"calendar.create", "Created local calendar event"},
    {"mail.send", "Sent outbound email"},
    {"jobs.status", "Read proactive job status"},
    {"jobs.create", "Created proactive job"},
    {"jobs.cancel", "Cancelled proactive job"},
    {"mcp.servers", "Listed configured MCP servers"},
    {"mcp.tools", "Listed tools for an MCP server"},
    {"mcp.call", "Called an allowlisted MCP tool"},
    {"toolchains.list", "Listed attestable toolchains"},
    {"skills.list", "Listed user-authored skills"},
    {"skills.save", "Saved a user-authored skill"},
    {"skills.remove", "Removed a user-authored skill"},
    {"tools.authored.list", "Listed user-authored tools"},
    {"tools.authored.save", "Saved a user-authored tool"},
    {"agents.list", "Listed saved sub-agent personas"},
    {"vault.save", "Stored a new encrypted vault entry"},
    {"vault.list", "Listed vault entries without decrypting"},
    {"vault.lock", "Locked the vault"},
    {"vault.get", "Decrypted one stored credential after per-use consent"},
    {"image.create", "Generated an image through the governed proxy"},
    {"image.edit", "Edited an image through the governed proxy"},
    {"image.remix", "Remixed images through the governed proxy"},
    {"cursor.position", "Read cursor position"},
    {"cursor.move", "Moved cursor to coordinates"},
    {"cursor.click", "Clicked mouse button"},
    {"cursor.scroll", "Scrolled the pointer wheel"},
    {"cursor.moveRelative", "Moved the cursor by an offset"},
    {"cursor.drag", "Dragged the mouse to a new position"},
    {"keyboard.type", "Typed text via keyboard"},
    {"keyboard.press", "Pressed keyboard key"},
    {"screen.capture", "Captured screen to managed local file"},
    {"apps.list", "Listed installed applications"},
    {"apps.launch", "Launched an installed application"},
    {"browser.open", "Opened a URL in the default browser"},
    {"browser.navigate", "Navigated the automation browser to a URL"},
    {"browser.snapshot", "Read the interactive elements on the page"},
    {"browser.click", "Clicked an element on the page"},
    {"browser.fill", "Filled a form field on the page"},
    {"browser.extract", "Read the text content of the page"},
    {"browser.closePage", "Closed the automation browser"},
    {"browser.submit", "Committed a reviewed material browser action"},
    {"browser.fillSensitive", "Filled a reviewed sensitive browser field"},
    // The rotation writes its own receipt before the note is built; the note only names it.
    {"security.rotateDeviceIdentity", "Rotated this device's identity"},
});
// clang-format on

const std::string* text_member(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string name_of(const Json& args, std::string_view name) {
  const std::string* text = text_member(args, name);
  return text ? *text : "unknown";
}

std::size_t item_count(const Json& args, std::string_view name) {
  if (!args.is_object()) return 0;
  const auto it = args.find(name);
  return it != args.end() && it->is_array() ? it->size() : 0;
}

std::string adapter_id(const Json& args) {
  if (!args.is_object()) return "unknown";
  const auto spec = args.find("spec");
  return spec != args.end() && spec->is_object() ? name_of(*spec, "id") : "unknown";
}

bool is_true(const Json& args, std::string_view name) {
  if (!args.is_object()) return false;
  const auto it = args.find(name);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string tool_call_note(const broker::LocalToolInvocation& invocation, std::string_view args_sha256) {
  const std::string_view tool = invocation.tool_name;
  const Json& a = invocation.args;
  // Paths are shown as the audit summaries show them: at most 300 characters.
  const auto path_of = [&](const Json&, std::string_view name) { return broker::summary_path_argument(invocation, name); };
  for (const auto& [name, note] : kFixedNotes) {
    if (name == tool) return std::string(note);
  }
  if (tool == "channels.connect") return "Installed credentials for channel " + name_of(a, "channelId");
  if (tool == "channels.pair") return "Minted a pairing code for channel " + name_of(a, "channelId");
  if (tool == "channels.send") return "Sent a message to the paired owner on channel " + name_of(a, "channelId");
  if (tool == "channels.adapter.save") return "Authored comms channel adapter " + adapter_id(a);
  if (tool == "channels.adapter.remove") return "Removed comms channel adapter " + name_of(a, "channelId");
  if (tool == "mcp.add") return "Registered MCP server " + name_of(a, "name") + " at " + name_of(a, "url");
  if (tool == "mcp.remove") return "Removed MCP server " + name_of(a, "name");
  if (tool == "tools.authored.review") return "Read the source of authored tool " + name_of(a, "name");
  if (tool == "tools.authored.run") {
    return fmt::format("Executed authored tool {} with {} argument(s)", name_of(a, "name"), item_count(a, "args"));
  }
  if (tool == "agents.save") return "Saved sub-agent persona " + name_of(a, "name");
  if (tool == "agents.run") return "Ran saved sub-agent " + name_of(a, "name");
  if (tool == "files.read") return "Read " + path_of(a, "path");
  if (tool == "files.list") return "Listed " + path_of(a, "path");
  if (tool == "files.search") return "Searched " + path_of(a, "path") + " for a literal string";
  if (tool == "files.write") {
    const std::string* content = text_member(a, "content");
    return fmt::format("Wrote {} ({} bytes)", path_of(a, "path"), content ? content->size() : 0);
  }
  if (tool == "files.edit") return "Edited " + path_of(a, "path");
  if (tool == "files.mkdir") return "Created directory " + path_of(a, "path");
  if (tool == "files.move") return "Moved " + path_of(a, "from") + " to " + path_of(a, "to");
  if (tool == "files.copy") return "Copied " + path_of(a, "from") + " to " + path_of(a, "to");
  if (tool == "files.trash") return "Moved " + path_of(a, "path") + " to recoverable trash";
  if (tool == "files.delete" || tool == "files.deletePermanent") {
    return "Permanently deleted " + path_of(a, "path") + (is_true(a, "recursive") ? " and everything in it" : "");
  }
  if (tool == "documents.read") return "Read Word document " + path_of(a, "path");
  if (tool == "documents.write") return "Created Word document " + path_of(a, "outputPath");
  if (tool == "documents.append") return "Appended to Word document " + path_of(a, "path");
  if (tool == "documents.replace") {
    return "Created revised Word document " + path_of(a, "outputPath") + " from " + path_of(a, "sourcePath");
  }
  if (tool == "shell.run") {
    const std::string* command = text_member(a, "command");
    return fmt::format("Ran {} with {} argument(s); exact values bound by args digest {}",
                       command ? broker::shorten_text(*command, kCommandDisplayChars) : "unknown", item_count(a, "args"),
                       args_sha256.substr(0, 12));
  }
  if (tool == "git.status") return "Read Git status in " + path_of(a, "repoPath");
  if (tool == "git.diff") return "Read Git diff in " + path_of(a, "repoPath");
  if (tool == "git.init") return "Initialized a new Git repository in " + path_of(a, "repoPath");
  if (tool == "git.commit") return "Created scoped Git commit in " + path_of(a, "repoPath");
  if (tool == "git.push") return "Pushed private feature branch from " + path_of(a, "repoPath");
  if (tool == "git.rewrite") {
    const std::string* operation = text_member(a, "operation");
    return "Performed stepped-up Git " + (operation ? *operation : std::string("rewrite")) + " in " +
           path_of(a, "repoPath");
  }
  return {};
}

}  // namespace zorvik::broker
