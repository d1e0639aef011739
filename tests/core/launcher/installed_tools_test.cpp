// The installed-tools command over temporary XDG folders and PATH entries: applications in table
// order at the first folder holding their desktop entry (a folder counts), then command-line
// tools at the first executable regular file along PATH; nothing at all without PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/launcher/commands.h"
#include "core/launcher/installed_tools.h"
#include "core/launcher/launcher_fixture.h"

namespace zorvik::launcher {
namespace {

namespace fs = std::filesystem;

OrderedJson detect() {
  const Json none = Json::object();
  const foundation::CommandRequest call{"tools_detect_installed", none, "main", {}, nullptr};
  auto answer = tools_detect_installed_body(call);
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(OrderedJson::array());
}

std::vector<std::string> ids_of(const OrderedJson& entries, const std::string& kind) {
  std::vector<std::string> ids;
  for (const auto& entry : entries)
    if (entry["kind"] == kind) ids.push_back(entry["id"]);
  return ids;
}

const OrderedJson* entry_of(const OrderedJson& entries, const std::string& id) {
  for (const auto& entry : entries)
    if (entry["id"] == id) return &entry;
  return nullptr;
}

TEST(InstalledTools, ApplicationsComeFromTheFirstFolderHoldingTheirEntryThenToolsAlongPath) {
  XdgFolders xdg;
  write_entry(xdg.data_dir_b / "applications", "slack.desktop", "Slack");
  write_entry(xdg.data_dir_b / "applications", "code.desktop", "Code");
  write_entry(xdg.data_home / "applications", "code.desktop", "Code");
  fs::create_directories(xdg.data_dir_a / "applications" / "firefox-esr.desktop");
  // A folder named like a command is no hit, nor is a file nobody may run; a later entry's
  // executable is.
  const fs::path first = xdg.temp.path() / "bin-a", second = xdg.temp.path() / "bin-b";
  fs::create_directories(first / "git");
  fs::create_directories(second);
  test::write_private_file(first / "stripe", "not runnable");
  write_script(second / "stripe", "exit 0");
  test::ScopedEnv path("PATH", first.string() + "::" + second.string() + ":/usr/bin:/bin");

  const OrderedJson entries = detect();
  EXPECT_EQ(ids_of(entries, "app"), (std::vector<std::string>{"vscode", "firefox", "slack"}));
  const std::string apps = (xdg.data_home / "applications").string();
  EXPECT_EQ(json_text(*entry_of(entries, "vscode")),
            R"({"id":"vscode","display_name":"Visual Studio Code","kind":"app","path":")" + apps +
                R"(/code.desktop","detection":"Programs scan"})");
  EXPECT_EQ((*entry_of(entries, "firefox"))["path"],
            (xdg.data_dir_a / "applications" / "firefox-esr.desktop").string());
  ASSERT_NE(entry_of(entries, "git"), nullptr);
  EXPECT_EQ(json_text(*entry_of(entries, "git")),
            R"({"id":"git","display_name":"Git","kind":"cli","path":"/usr/bin/git","detection":"PATH lookup"})");
  EXPECT_EQ((*entry_of(entries, "stripe"))["path"], (second / "stripe").string());
  // Applications first, each group in its table's order.
  std::size_t at = 0;
  for (const auto& entry : entries) {
    const bool app = entry["kind"] == "app";
    EXPECT_EQ(app, at < 3) << entry["id"];
    ++at;
  }
  std::vector<std::string> table_order;
  for (const auto& known : kKnownCommands) {
    if (entry_of(entries, std::string(known.id))) table_order.push_back(std::string(known.id));
  }
  EXPECT_EQ(ids_of(entries, "cli"), table_order);
}

TEST(InstalledTools, WithoutPathOnlyApplicationsAreReported) {
  XdgFolders xdg;
  write_entry(xdg.data_home / "applications", "dev.warp.Warp.desktop", "Warp");
  test::ScopedEnv path("PATH", std::nullopt);
  const OrderedJson entries = detect();
  EXPECT_EQ(ids_of(entries, "cli"), std::vector<std::string>{});
  EXPECT_EQ(ids_of(entries, "app"), std::vector<std::string>{"warp"});
}

}  // namespace
}  // namespace zorvik::launcher
