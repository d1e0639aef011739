// Which well-known desktop applications and command-line tools are present, and where: the
// freedesktop application folders are looked into for each application's desktop entry, PATH for
// each tool. Nothing is started or changed, nothing is remembered between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvik::launcher {

struct DetectedToolEntry {
  std::string id;
  std::string display_name;
  std::string kind;  // "app" or "cli"
  std::string path;
  std::string detection;  // "Programs scan" or "PATH lookup"
};

struct KnownApp {
  std::string_view id;
  std::string_view display_name;
  std::string_view desktop_file;  // the desktop-file id of the application's usual Linux package
};

struct KnownCommand {
  std::string_view id;
  std::string_view display_name;
  std::string_view command;
};

// The applications, in the order they are reported.
inline constexpr KnownApp kKnownApps[] = {
    {"cursor", "Cursor", "cursor.desktop"},
    {"vscode", "Visual Studio Code", "code.desktop"},
    {"chrome", "Google Chrome", "google-chrome.desktop"},
    {"firefox", "Firefox", "firefox-esr.desktop"},
    {"edge", "Microsoft Edge", "microsoft-edge.desktop"},
    {"figma", "Figma", "figma-linux.desktop"},
    {"slack", "Slack", "slack.desktop"},
    {"notion", "Notion", "notion-app.desktop"},
    {"linear", "Linear", "linear.desktop"},
    {"warp", "Warp", "dev.warp.Warp.desktop"},
};

// The command-line tools, in the order they are reported.
inline constexpr KnownCommand kKnownCommands[] = {
    {"cursor-cli", "Cursor CLI", "cursor"},
    {"git", "Git", "git"},
    {"gh", "GitHub CLI", "gh"},
    {"codex", "OpenAI Codex CLI", "codex"},
    {"claude", "Claude Code CLI", "claude"},
    {"stripe", "Stripe CLI", "stripe"},
    {"heroku", "Heroku CLI", "heroku"},
    {"wrangler", "Cloudflare Wrangler", "wrangler"},
    {"docker", "Docker", "docker"},
    {"npm", "npm", "npm"},
    {"pnpm", "pnpm", "pnpm"},
    {"python3", "Python 3", "python3"},
};

// The applications found (each at the first application folder that holds its desktop entry,
// file or folder), then the tools found (the first executable regular file of that name along
// PATH, split at ":"; none without PATH). Never fails: what cannot be read is not found.
std::vector<DetectedToolEntry> detect_installed_tools();

// {"id", "display_name", "kind", "path", "detection"}
OrderedJson detected_tool_entry_json(const DetectedToolEntry& entry);

}  // namespace zorvik::launcher
