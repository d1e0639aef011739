// The tool names in the order of the catalogue's table, as the broker's tests expect them.
#pragma once

#include <string_view>
#include <vector>

namespace zorvik::broker {

inline const std::vector<std::string_view> kCatalogueOrder = {
      "runtime.status", "time.now", "channels.catalog", "channels.list", "channels.connect",
      "channels.enableTeams", "channels.pair", "channels.send", "channels.adapter.save",
      "channels.adapter.remove", "telegram.status", "telegram.notify", "archivon.search", "attachments.read",
      "web.fetch", "mail.list", "calendar.list", "jobs.status", "jobs.create", "jobs.cancel",
      "archivon.index", "archivon.embed", "mail.draft", "calendar.create", "screen.capture", "mcp.servers",
      "mcp.tools", "mcp.call", "mcp.add", "mcp.remove", "memory.read", "memory.append", "skills.list",
      "skills.save", "skills.remove", "tools.authored.list", "tools.authored.save", "tools.authored.review",
      "tools.authored.run", "files.read", "files.list", "files.search", "files.write", "files.edit",
      "documents.read", "documents.replace", "documents.write", "documents.append", "files.copy",
      "files.mkdir", "files.move", "files.trash", "files.delete", "files.deletePermanent", "shell.run",
      "git.status", "git.diff", "git.init", "git.commit", "git.push", "git.rewrite", "tools.authored.approve",
      "agents.run", "agents.list", "agents.save", "vault.save", "vault.list", "vault.get", "vault.lock",
      "toolchains.list", "image.create", "image.edit", "image.remix", "browser.submit",
      "browser.fillSensitive", "cursor.position", "cursor.move", "cursor.click", "cursor.scroll",
      "cursor.moveRelative", "cursor.drag", "keyboard.type", "keyboard.press", "mail.send",
      "runtime.selfcheck", "apps.list", "apps.launch", "browser.open", "browser.navigate", "browser.snapshot",
      "browser.click", "browser.fill", "browser.extract", "browser.closePage", "runtime.restart",
      "security.rotateDeviceIdentity",
};

}  // namespace zorvik::broker
