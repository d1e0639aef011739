// The application index over real desktop entries in temporary XDG folders: which entries count
// and under which name, the first of a name winning, the depth, the order, the 400 cap and the
// terminals that stay out of the lists; the tool and the page command give the same names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "core/launcher/app_index.h"
#include "core/launcher/commands.h"
#include "core/launcher/launcher_fixture.h"

namespace zorvik::launcher {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class AppIndex : public ::testing::Test {
 protected:
  XdgFolders xdg;
  // Declared after `xdg` because members are initialised in declaration order and this path is
  // built from its folder.
  fs::path apps = xdg.data_home / "applications";

  Names visible() { return visible_app_names(index_installed_apps()); }
  // The match is exact, case included. The pointer reaches into `index`, so the vector must
  // outlive it; passing a temporary would leave it dangling.
  const InstalledApp* entry(const std::vector<InstalledApp>& index, std::string_view name) {
    for (const auto& app : index)
      if (app.name == name) return &app;
    return nullptr;
  }
};

TEST_F(AppIndex, EntriesCountByTheirKindNameAndPlace) {
  write_entry(apps, "notes.desktop", "  Notes \t");
  // The empty name leaves out the Name line, so the entry is listed under its file stem,
  // "Stemmed".
  write_entry(apps, "Stemmed.desktop", "");
  write_entry(apps, "Upper.DESKTOP", "Upper");
  // A Name line holding only blanks drops the entry; it does not fall back to the stem "blank".
  write_entry(apps, "blank.desktop", "   ");
  write_entry(apps, "editor.desktop", "Editor");
  // Names are compared without case, so this one loses to "Editor" one folder up and only that
  // path stays in the index.
  write_entry(apps / "office", "editor.desktop", "editor");
  write_entry(apps / "office", "sheets.desktop", "Sheets");
  // One folder below `applications` is still read, as Sheets shows; two below is not, so "Deep" is
  // absent.
  write_entry(apps / "office" / "deeper", "deep.desktop", "Deep");
  write_entry(apps, "quiet.desktop", "Quiet", "NoDisplay=true\n");
  write_entry(apps, "gone.desktop", "Gone", "Hidden=true\n");
  // `write_entry` has already written Type=Application, so this entry carries two Type lines and
  // must still stay out.
  write_entry(apps, "link.desktop", "Link", "Type=Link\n");
  write_entry(apps, "apple.desktop", "apple");
  write_entry(apps, "banana.desktop", "Banana");
  write_entry(apps, "cherry.desktop", "cherry");
  // These bytes are a Greek capital omega in UTF-8. It sorts after "zulu", while ASCII names are
  // ordered without regard to case.
  write_entry(apps, "omega.desktop", "\xCE\xA9mega");
  write_entry(apps, "zulu.desktop", "zulu");
  // Terminals stay in the index but out of the lists; a name that only contains one is listed.
  write_entry(apps, "wt.desktop", "Windows Terminal");
  write_entry(apps, "xterm.desktop", "XTerm");
  // The category marks this one as a terminal and Terminal=true marks the next, whereas the two
  // above are known by their names.
  write_entry(apps, "konsolish.desktop", "Konsolish", "Categories=System;TerminalEmulator;\n");
  write_entry(apps, "top.desktop", "TopLike", "Terminal=true\n");
  write_entry(apps, "ise.desktop", "PowerShell ISE");
  // The user's folder comes before the shared ones, the first shared one before the second.
  write_entry(xdg.data_dir_a / "applications", "shared.desktop", "Sheets");
  write_entry(xdg.data_dir_a / "applications", "viewer.desktop", "Viewer");
  write_entry(xdg.data_dir_b / "applications", "viewer.desktop", "viewer");
  // A folder with the right ending is not an entry, so no "Old" appears.
  fs::create_directories(xdg.data_dir_b / "applications" / "Old.desktop");

  EXPECT_EQ(visible(), (Names{"apple", "Banana", "cherry", "Editor", "Notes", "PowerShell ISE", "Sheets", "Stemmed",
                              "Viewer", "zulu", "\xCE\xA9mega"}));
  const auto index = index_installed_apps();
  ASSERT_NE(entry(index, "Editor"), nullptr);
  EXPECT_EQ(entry(index, "Editor")->path, apps / "editor.desktop");
  EXPECT_EQ(entry(index, "Sheets")->path, apps / "office" / "sheets.desktop");
  EXPECT_EQ(entry(index, "Viewer")->path, xdg.data_dir_a / "applications" / "viewer.desktop");
  for (const auto* name : {"Windows Terminal", "XTerm", "Konsolish", "TopLike"}) {
    ASSERT_NE(entry(index, name), nullptr) << name;
    EXPECT_TRUE(is_terminal_app(*entry(index, name))) << name;
  }
}

TEST_F(AppIndex, KeepsTheFirst400WithoutRefillingForHiddenTerminals) {
  for (int i = 0; i < 450; ++i) {
    // Even and odd numbers go to different folders, so cutting off in folder order would keep all
    // 225 of one kind and 175 of the other. Expecting 000 to 399 shows that the cap follows the
    // name order.
    write_entry(apps / (i % 2 ? "odd" : "even"), fmt::format("app{:03}.desktop", i), fmt::format("App {:03}", i),
                i == 10 ? "Terminal=true\n" : "");
  }
  const auto index = index_installed_apps();
  EXPECT_EQ(index.size(), kMaxIndexedApps);
  Names expected;
  // App 010 is a terminal but uses one of the 400 places, so 399 names remain and App 400 does not
  // move up.
  for (int i = 0; i < 400; ++i)
    if (i != 10) expected.push_back(fmt::format("App {:03}", i));
  EXPECT_EQ(visible_app_names(index), expected);
}

TEST_F(AppIndex, ToolAndCommandGiveTheSameNames) {
  const Json empty_args = Json::object();
  const foundation::CommandRequest call{
      .name = "apps_list", .args = empty_args, .window_label = "overlay", .events = {}};
  auto none = execute_apps_list();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, (Json{{"apps", Json::array()}, {"count", 0}}));
  EXPECT_EQ(apps_list_body(call), OrderedJson::array());

  write_entry(apps, "b.desktop", "Beta");
  write_entry(apps, "a.desktop", "Alpha");
  // Counted as a terminal, hence two names from three entries.
  write_entry(apps, "c.desktop", "Command Prompt");
  auto listed = execute_apps_list();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, (Json{{"apps", {"Alpha", "Beta"}}, {"count", 2}}));
  auto answered = apps_list_body(call);
  ASSERT_TRUE(answered);
  EXPECT_EQ(Json((*answered)), (*listed)["apps"]);
}

}  // namespace
}  // namespace zorvik::launcher
