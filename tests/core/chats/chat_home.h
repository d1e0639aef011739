// A home folder of the test's own for the chat store, with the store's folders and a chat file
// writer the tests share.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "core/chats/chat_store.h"
#include "support/test_support.h"

namespace zorvik::chats::test {

class ChatHome {
 public:
  ChatHome() : home_env_("HOME", home_.path().string()), profile_env_("USERPROFILE", std::nullopt) {}
  std::filesystem::path root() const { return home_.path() / ".zorvik-studio"; }
  std::filesystem::path loose() const { return root() / "chats"; }
  std::filesystem::path project(const std::string& id) const { return root() / "projects" / id; }
  std::filesystem::path backup(const std::string& id) const { return root() / "chats-backup" / (id + ".bak.json"); }

 private:
  zorvik::test::TempDir home_;
  zorvik::test::ScopedEnv home_env_;
  zorvik::test::ScopedEnv profile_env_;
};

inline Chat sample_chat(const std::string& id, const std::string& title = "Plans") {
  return Chat{id, title, std::nullopt, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", {}};
}

// Every file under the folder, as paths relative to it.
inline std::set<std::string> files_under(const std::filesystem::path& folder) {
  std::set<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (!entry.is_directory()) out.insert(std::filesystem::relative(entry.path(), folder).string());
  return out;
}

}  // namespace zorvik::chats::test
