// The project commands as the page calls them: names trimmed and bounded in bytes, the record's
// stored and reply forms, the listing's order and what it leaves out, deletion that stays inside
// the project's own folder, and a creation killed midway leaving no torn record.
#include "core/chats/projects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chats/chat_home.h"
#include "core/chats/command_calls.h"
#include "support/test_support.h"

namespace zorvik::chats {
namespace {

namespace fs = std::filesystem;
using test::ChatHome;
using test::files_under;
using test::ok;
using test::refused;
using zorvik::test::mode_of;
using zorvik::test::read_text_file;
using zorvik::test::write_file;
using zorvik::test::write_private_file;

OrderedJson create(const Json& args) { return ok("projects_create", Json{{"args", args}}); }

std::vector<std::string> listed_names() {
  std::vector<std::string> names;
  for (const auto& project : ok("projects_list", Json::object())) names.push_back(project["name"]);
  return names;
}

TEST(ProjectCommands, CreateTrimsBoundsInBytesAndKeepsInstructionsAsGiven) {
  ChatHome home;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string euros27;
  for (int i = 0; i < 27; ++i) euros27 += euro;
  const struct {
    std::string label;
    Json args;
    OrderedJson name;          // the stored name, or null when refused
    OrderedJson instructions;  // as stored
    std::string refusal;
  } cases[] = {
      {"blanks around", {{"name", "  Work  "}}, "Work", nullptr, ""},
      {"80 bytes", {{"name", std::string(80, 'a')}}, std::string(80, 'a'), nullptr, ""},
      {"81 bytes", {{"name", std::string(81, 'a')}}, nullptr, nullptr, "project name must be ≤ 80 chars"},
      {"27 three-byte characters", {{"name", euros27}}, nullptr, nullptr, "project name must be ≤ 80 chars"},
      {"80 bytes once trimmed",
       {{"name", "\xE3\x80\x80" + std::string(80, 'b') + " \t"}},
       std::string(80, 'b'),
       nullptr,
       ""},
      {"blank", {{"name", " \t\xE3\x80\x80\n"}}, nullptr, nullptr, "project name cannot be empty"},
      {"empty", {{"name", ""}}, nullptr, nullptr, "project name cannot be empty"},
      {"null instructions", {{"name", "N"}, {"instructions", nullptr}}, "N", nullptr, ""},
      {"empty instructions", {{"name", "N"}, {"instructions", ""}}, "N", "", ""},
      {"instructions untrimmed", {{"name", "N"}, {"instructions", "  be brief \n"}}, "N", "  be brief \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = files_under(home.root());
    if (!c.refusal.empty()) {
      EXPECT_EQ(refused("projects_create", Json{{"args", c.args}}),
                (OrderedJson{{"kind", "invalid_input"}, {"message", c.refusal}}));
      EXPECT_EQ(files_under(home.root()), before);
      continue;
    }
    const test::Answer answer = test::call("projects_create", Json{{"args", c.args}});
    ASSERT_TRUE(answer.resolved) << answer.text;
    const OrderedJson& project = answer.value;
    const std::string id = project["id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(project["name"], c.name);
    EXPECT_EQ(project["instructions"], c.instructions);
    // The reply is compact, the file pretty, both with the same keys in the same order.
    const fs::path record = home.project(id) / "project.json";
    const std::string stored = read_text_file(record);
    EXPECT_EQ(stored, json_text(project, JsonStyle::pretty));
    EXPECT_EQ(answer.text, json_text(project));
    std::vector<std::string> keys;
    for (const auto& item : project.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "instructions", "createdAt"}));
    EXPECT_EQ(mode_of(record), 0600u);
    EXPECT_FALSE(fs::exists(home.project(id) / "chats"));
  }
  const OrderedJson mistyped = refused("projects_create", Json{{"args", {{"name", 5}}}});
  ASSERT_TRUE(mistyped.is_string());
  EXPECT_TRUE(mistyped.get<std::string>().starts_with("invalid args `args` for command `projects_create`: "))
      << mistyped;
}

TEST(ProjectCommands, TheListIgnoresCaseFullyAndLeavesOutFoldersWithoutARecord) {
  ChatHome home;
  EXPECT_EQ(ok("projects_list", Json::object()), OrderedJson::array());
  EXPECT_TRUE(fs::is_directory(home.root() / "projects"));
  // Ω lower-cases to ω, which sorts after α; compared upper-case it would sort before.
  for (const char* name : {"gamma", "Beta", "alpha", "\xCE\xA9mega", "\xCE\xB1rc"}) create({{"name", name}});
  fs::create_directories(home.project("empty"));
  write_private_file(home.project("broken") / "project.json", "{\"id\":\"broken\",");
  write_private_file(home.project("partial") / "project.json", R"({"id":"partial","name":"aaa","instructions":null})");
  write_private_file(home.project("twice") / "project.json",
                     R"({"id":"twice","name":"aab","name":"x","instructions":null,"createdAt":"t"})");
  write_private_file(home.project("trailing") / "project.json",
                     R"({"id":"trailing","name":"aac","instructions":null,"createdAt":"t"} x)");
  write_private_file(home.root() / "projects" / "plain-file", "{}");
  fs::create_directories(home.project("zero"));
  fs::create_symlink("/dev/zero", home.project("zero") / "project.json");
  write_file(home.project("shared") / "project.json", R"({"id":"shared","name":"aad","createdAt":"t"})");
  write_private_file(home.project("other-id") / "project.json",
                     R"({"createdAt":"t","name":"Delta","id":"not-the-folder","extra":1})");
  EXPECT_EQ(listed_names(),
            (std::vector<std::string>{"alpha", "Beta", "Delta", "gamma", "\xCE\xB1rc", "\xCE\xA9mega"}));
  const OrderedJson list = ok("projects_list", Json::object());
  EXPECT_EQ(list[2],
            OrderedJson::parse(R"({"id":"not-the-folder","name":"Delta","instructions":null,"createdAt":"t"})"));
}

TEST(ProjectCommands, DeleteRemovesOnlyOneProjectsOwnFolder) {
  ChatHome home;
  const std::string id = create({{"name", "Work"}})["id"];
  const OrderedJson chat = ok("chats_create", Json{{"args", {{"projectId", id}}}});
  const OrderedJson loose = ok("chats_create", Json{{"args", Json::object()}});
  zorvik::test::TempDir outside;
  write_private_file(outside.path() / "keep.txt", "outside");
  fs::create_symlink(outside.path(), home.root() / "projects" / "lnk");
  const std::string invalid = "chat / project id must be 1-64 chars of [a-zA-Z0-9._-]; got ";
  const struct {
    std::string id;
    OrderedJson answer;  // the reply, or the refusal when `refusal` is set
    bool refusal = false;
  } cases[] = {
      {"no such", false},
      {"missing", false},
      {".", {{"kind", "invalid_id"}, {"message", invalid + "\".\""}}, true},
      {"..", {{"kind", "invalid_id"}, {"message", invalid + "\"..\""}}, true},
      {"../chats", {{"kind", "invalid_id"}, {"message", invalid + "\"../chats\""}}, true},
      {id + "/chats", {{"kind", "invalid_id"}, {"message", invalid + "\"" + id + "/chats\""}}, true},
  };
  const auto before = files_under(home.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.refusal)
      EXPECT_EQ(refused("projects_delete", Json{{"projectId", c.id}}), c.answer);
    else
      EXPECT_EQ(ok("projects_delete", Json{{"projectId", c.id}}), c.answer);
  }
  EXPECT_EQ(files_under(home.root()), before);
  EXPECT_TRUE(fs::exists(home.loose() / (loose["id"].get<std::string>() + ".json")));

  // A link in a project's place goes as a link; what it pointed at stays.
  EXPECT_EQ(ok("projects_delete", Json{{"projectId", "lnk"}}), true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.root() / "projects" / "lnk")));
  EXPECT_EQ(read_text_file(outside.path() / "keep.txt"), "outside");

  EXPECT_EQ(ok("projects_delete", Json{{"projectId", id}}), true);
  EXPECT_FALSE(fs::exists(home.project(id)));
  EXPECT_EQ(test::refused("chats_load", Json{{"chatId", chat["id"]}})["kind"], "not_found");
  EXPECT_EQ(ok("projects_delete", Json{{"projectId", id}}), false);
  EXPECT_EQ(listed_names(), std::vector<std::string>{});
}

TEST(ProjectCommands, ACreationKilledAtAnyStepLeavesTheProjectWholeOrAbsent) {
  using Step = foundation::test_seams::Step;
  for (Step stop_at :
       {Step::temporary_created, Step::piece_written, Step::temporary_synced, Step::published, Step::folder_synced}) {
    SCOPED_TRACE(static_cast<int>(stop_at));
    ChatHome home;
    ASSERT_TRUE(test::killed_at(stop_at, 1, [] { test::call("projects_create", Json{{"args", {{"name", "Work"}}}}); }));
    EXPECT_EQ(listed_names(),
              stop_at >= Step::published ? std::vector<std::string>{"Work"} : std::vector<std::string>{});
    // No half-written record under the real name, whatever was left beside it.
    for (const auto& file : files_under(home.root() / "projects")) {
      if (file.ends_with("project.json")) {
        EXPECT_TRUE(read_project(read_text_file(home.root() / "projects" / file)));
      }
    }
  }
}

}  // namespace
}  // namespace zorvik::chats
