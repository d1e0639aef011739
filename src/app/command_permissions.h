// Which built-in shell commands ("plugin:<part>|<command>") a page may invoke, from which
// window and from which kind of page. The application's own commands are not in this table.
// Consulted by the shell on every built-in command call.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::app {

struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  bool local_only = true;             // only pages served from the asset table
};

using CommandAllowTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

const CommandAllowTable& command_allow_table();

// Whether `key` ("plugin:window|center") may be invoked from that window and webview.
bool command_allowed(std::string_view key, std::string_view window, std::string_view webview, bool page_is_local);

// The shell's open command accepts only mail, telephone and web links.
bool shell_open_target_allowed(std::string_view target);

// `*` any run, `?` one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace zorvik::app
