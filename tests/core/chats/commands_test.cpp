// The five chat commands as the page calls them, through the application's command table: their
// answers and refusals as the page receives them, the files they leave behind, a rewrite killed
// at each step of its write, and a job's notices landing while the page renames the chat.
#include "core/chats/commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "core/chats/chat_home.h"
#include "core/chats/command_calls.h"
#include "core/foundation/state_file.h"
#include "support/command_rows.h"
#include "support/test_support.h"

namespace zorvik::chats {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::call;
using test::ChatHome;
using test::files_under;
using test::ok;
using test::refused;
using test::sample_chat;
using zorvik::test::read_text_file;
using zorvik::test::write_private_file;

void put_chat(const fs::path& file, const std::string& id, const std::string& updated,
              std::optional<std::string> project = std::nullopt) {
  Chat chat = sample_chat(id, "chat " + id);
  chat.updatedAt = updated;
  chat.projectId = std::move(project);
  ASSERT_TRUE(write_chat_file(file, chat));
}

Json update_args(const std::string& id, Json more = Json::object()) {
  more["chatId"] = id;
  return Json{{"args", more}};
}

TEST(ChatCommands, AFreshListMakesTheFoldersAndCreateWritesANewChat) {
  ChatHome home;
  EXPECT_EQ(ok("chats_list", Json::object()), OrderedJson::array());
  EXPECT_TRUE(fs::is_directory(home.root() / "chats"));
  EXPECT_TRUE(fs::is_directory(home.root() / "projects"));

  const Answer created = call("chats_create", Json{{"args", Json::object()}});
  ASSERT_TRUE(created.resolved) << created.text;
  const OrderedJson& chat = created.value;
  const std::string id = chat["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(chat["title"], "New chat");
  EXPECT_TRUE(chat["projectId"].is_null());
  EXPECT_EQ(chat["messages"], OrderedJson::array());
  EXPECT_EQ(chat["createdAt"], chat["updatedAt"]);
  // The reply is the file's content in compact form.
  EXPECT_EQ(created.text, json_text(OrderedJson::parse(read_text_file(home.loose() / (id + ".json")))));
  EXPECT_EQ(ok("chats_create", Json{{"args", {{"title", ""}}}})["title"], "");
  EXPECT_EQ(ok("chats_create", Json{{"args", {{"title", nullptr}, {"projectId", nullptr}}}})["title"], "New chat");

  fs::create_directories(home.project("p1"));
  const OrderedJson in_project = ok("chats_create", Json{{"args", {{"projectId", "p1"}, {"title", "Work"}}}});
  EXPECT_EQ(in_project["projectId"], "p1");
  EXPECT_TRUE(fs::exists(home.project("p1") / "chats" / (in_project["id"].get<std::string>() + ".json")));
  EXPECT_EQ(ok("chats_load", Json{{"chatId", in_project["id"]}}), in_project);
}

TEST(ChatCommands, TheListIsNewestFirstKeepsTiesInCollectionOrderAndNamesBrokenFilesLast) {
  ChatHome home;
  put_chat(home.loose() / "l1.json", "l1", "2026-01-01T00:00:02Z");
  put_chat(home.project("p1") / "chats" / "p1a.json", "p1a", "2026-01-01T00:00:02Z");
  put_chat(home.project("p1") / "chats" / "p1b.json", "p1b", "2026-01-01T00:00:09Z");
  write_private_file(home.loose() / "broken.json", "{\"id\":");
  write_private_file(home.project("p2"), "not a project folder");
  fs::create_symlink("/dev/zero", home.project("p1") / "chats" / "zero.json");
  const OrderedJson list = ok("chats_list", Json::object());
  std::vector<std::string> ids;
  for (const auto& summary : list) ids.push_back(summary["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"p1b", "l1", "p1a", "broken", "zero"}));
  // A file that cannot be read is listed by its name and why, so that it can be found and deleted.
  EXPECT_EQ(list[4], OrderedJson::parse(R"({"id":"zero","projectId":"p1",)"
                                        R"("unreadable":"read chat: private file is a symbolic link"})"));
  EXPECT_TRUE(list[3]["projectId"].is_null());
  EXPECT_TRUE(list[3]["unreadable"].get<std::string>().starts_with("parse chat: ")) << list[3];
  EXPECT_EQ(ok("chats_delete", Json{{"chatId", "zero"}}), true);
  EXPECT_EQ(ok("chats_list", Json::object()).size(), 4u);
  // A chat in a project folder is listed with the project it says it has: none here.
  EXPECT_EQ(list[0], OrderedJson::parse(R"({"id":"p1b","title":"chat p1b","projectId":null,)"
                                        R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-01T00:00:09Z",)"
                                        R"("messageCount":0})"));
}

// A file name that is not UTF-8 (copied in from another system) cannot be written into the answer
// as it is: the file is named with its odd bytes replaced, and the other chats are still listed.
TEST(ChatCommands, AFileNameThatIsNotUtf8IsNamedBesideTheOtherChats) {
  ChatHome home;
  put_chat(home.loose() / "l1.json", "l1", "2026-01-01T00:00:02Z");
  write_private_file(home.loose() / "odd\xff.json", "{");
  write_private_file(home.project("p\xfe") / "chats" / "broken.json", "{");
  const Answer answer = call("chats_list", Json::object());
  ASSERT_TRUE(answer.resolved) << answer.text;
  std::vector<std::string> ids;
  std::vector<OrderedJson> projects;
  for (const auto& summary : answer.value) {
    ids.push_back(summary["id"]);
    projects.push_back(summary["projectId"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"l1", "odd\xef\xbf\xbd", "broken"}));
  EXPECT_EQ(projects, (std::vector<OrderedJson>{nullptr, nullptr, "p\xef\xbf\xbd"}));
}

// The list takes what it can from its summary and everything else from the files, and gives its
// last answer again while the chat folders' watch reports no change: whatever another program
// did to the chats, their folders, or the summary itself, it lists what reading every file lists.
TEST(ChatCommands, TheListFromItsSummaryIsTheListFromTheFilesWhateverChangedThem) {
  ChatHome home;
  put_chat(home.loose() / "a.json", "a", "2026-01-01T00:00:01Z");
  put_chat(home.loose() / "b.json", "b", "2026-01-01T00:00:03Z");
  put_chat(home.project("p1") / "chats" / "c.json", "c", "2026-01-01T00:00:02Z", "p1");
  write_private_file(home.loose() / "broken.json", "{\"id\":");
  const fs::path summary = home.root() / "chats-list-summary.json";
  const auto listed = [] { return ok("chats_list", Json::object()); };
  const auto listed_from_files = [&] {
    fs::remove(summary);
    return listed();
  };
  // The text the page is given, byte for byte.
  const auto listed_text = [] {
    const Answer answer = call("chats_list", Json::object());
    EXPECT_TRUE(answer.resolved) << answer.text;
    return answer.text;
  };
  // Files written just now are read again at each listing and recorded once their change times
  // have settled (another write within the same clock tick could keep the same stamp): wait
  // until the summary holds every readable chat.
  const auto all_recorded = [&] {
    std::size_t readable = 0;
    for (const auto& entry : listed()) readable += entry.contains("unreadable") ? 0 : 1;
    // A first line, then one record per line.
    const std::string text = read_text_file(summary);
    return text.starts_with("{\"format\":1}\n") &&
           static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == readable + 1;
  };
  // The summary as it stands with every chat's title changed: what a listing shows of it was
  // taken from the summary.
  const auto tampered = [&] {
    std::string text = read_text_file(summary);
    for (std::size_t at = text.find("\"chat "); at != std::string::npos; at = text.find("\"chat ", at))
      text.replace(at, 6, "\"from the summary ");
    return text;
  };
  ASSERT_TRUE(zorvik::test::wait_until(all_recorded, 10));
  const OrderedJson first = listed();
  // The answer given again while nothing changed is the one a listing reading every file writes,
  // and the command read back as a value is the same answer.
  const std::string kept = listed_text();
  EXPECT_EQ(OrderedJson::parse(kept), first);
  EXPECT_EQ(kept, json_text(first)) << "the text is the compact form of the value";
  EXPECT_EQ(zorvik::test::call_command_row(kCommandRows, "chats_list", Json::object()), first);
  // While nothing changed, the text written once is handed out again, not written anew.
  const Json no_args = Json::object();
  const foundation::CommandRequest request{"chats_list", no_args, "overlay", nullptr, nullptr};
  const auto given = chats_list_text_body(request);
  ASSERT_TRUE(given && *given);
  EXPECT_EQ(**given, kept);
  EXPECT_EQ(chats_list_text_body(request).value_or(nullptr), *given);
  fs::remove(summary);
  EXPECT_EQ(listed_text(), kept);
  ASSERT_TRUE(zorvik::test::wait_until(all_recorded, 10));
  write_private_file(summary, tampered());
  EXPECT_EQ(listed()[2]["title"], "from the summary a");
  EXPECT_EQ(listed_from_files(), first);
  // A chat changed since is read again until its change settles; then its record is added to
  // the summary's end, and that later record is the one a listing takes.
  ok("chats_update", update_args("b", {{"title", "chat b2"}}));
  ASSERT_TRUE(zorvik::test::wait_until(
      [&] {
        return all_recorded() && read_text_file(summary).ends_with(
                                     "\"chat b2\",\"projectId\":null,"
                                     "\"createdAt\":\"2026-01-02T03:04:05Z\","
                                     "\"updatedAt\":\"" +
                                     listed()[0]["updatedAt"].get<std::string>() + "\",\"messageCount\":0}}\n");
      },
      10));
  write_private_file(summary, tampered());
  EXPECT_EQ(listed()[0]["title"], "from the summary b2");
  EXPECT_EQ(listed_from_files()[0]["title"], "chat b2");

  const fs::path a = home.loose() / "a.json";
  const fs::path linked = home.root() / "linked";
  const auto set_summary = [&](std::string text) { write_private_file(summary, text); };
  const struct {
    const char* change;
    std::function<void()> make;
  } changes[] = {
      {"a chat rewritten in place to the same length",
       [&] {
         std::string renamed = read_text_file(a);
         renamed.replace(renamed.find("chat a"), 6, "chat z");
         std::ofstream(a, std::ios::binary | std::ios::in | std::ios::out) << renamed;
       }},
      {"a chat removed", [&] { fs::remove(home.loose() / "b.json"); }},
      {"a chat moved in",
       [&] {
         put_chat(home.root() / "arriving" / "f.json", "f", "2026-01-01T00:00:00Z");
         fs::rename(home.root() / "arriving" / "f.json", home.loose() / "f.json");
       }},
      {"a new chat", [&] { put_chat(home.loose() / "d.json", "d", "2026-01-01T00:00:04Z"); }},
      {"a broken file mended", [&] { put_chat(home.loose() / "broken.json", "broken", "2026-01-01T00:00:05Z"); }},
      {"a project added with a chat",
       [&] { put_chat(home.project("p3") / "chats" / "p3a.json", "p3a", "2026-01-01T00:00:06Z", "p3"); }},
      {"a project's chats folder removed", [&] { fs::remove_all(home.project("p3") / "chats"); }},
      {"a project reached through a link added",
       [&] {
         put_chat(linked / "p4" / "chats" / "p4a.json", "p4a", "2026-01-01T00:00:03Z", "p4");
         fs::create_directory_symlink(linked / "p4", home.project("p4"));
       }},
      // No event reaches the folders watched: they moved along with the folder holding them.
      {"the folder a linked project leads to moved away and another put in its place",
       [&] {
         fs::rename(linked, home.root() / "linked-before");
         put_chat(linked / "p4" / "chats" / "p4b.json", "p4b", "2026-01-01T00:00:03Z", "p4");
       }},
      {"the loose folder replaced by a copy with a chat retitled",
       [&] {
         const fs::path copy = home.root() / "chats-copy";
         fs::copy(home.loose(), copy);
         std::string text = read_text_file(copy / "a.json");
         text.replace(text.find("chat z"), 6, "chat y");
         write_private_file(copy / "a.json", text);
         fs::rename(home.loose(), home.root() / "chats-before");
         fs::rename(copy, home.loose());
       }},
      // Listed as unreadable from here on.
      {"a chat others may read", [&] { fs::permissions(home.project("p1") / "chats" / "c.json", fs::perms::all); }},
      {"the summary cut short", [&] { set_summary(tampered().substr(0, read_text_file(summary).size() - 2)); }},
      {"the summary of another shape",
       [&] {
         std::string text = tampered();
         text.replace(text.find("\"format\":1"), 10, "\"format\":7");
         set_summary(text);
       }},
      {"the summary others may read",
       [&] {
         set_summary(tampered());
         fs::permissions(summary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       }},
      {"a record's stamp out of its form",
       [&] {
         std::string text = tampered();
         const std::size_t stamp = text.find("\"stamp\":\"") + 9;
         text.replace(stamp, text.find(':', stamp) - stamp, "x");
         set_summary(text);
       }},
      {"the summary removed after a listing took it in",
       [&] {
         set_summary(tampered());
         listed();
         fs::remove(summary);
       }},
      {"the summary a link to one that lists other titles",
       [&] {
         write_private_file(home.root() / "elsewhere.json", tampered());
         fs::remove(summary);
         fs::create_symlink(home.root() / "elsewhere.json", summary);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    listed_from_files();
    ASSERT_TRUE(zorvik::test::wait_until(all_recorded, 10));
    listed();  // given from what the last listing kept
    c.make();
    const std::string after = listed_text();
    fs::remove(summary);
    EXPECT_EQ(after, listed_text());
    EXPECT_EQ(after.find("from the summary"), std::string::npos) << after;
  }
  const OrderedJson last = listed();
  std::vector<std::string> ids;
  for (const auto& entry : last) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"broken", "d", "p4b", "a", "f", "c"}));
  EXPECT_EQ(last[3]["title"], "chat y");
  EXPECT_TRUE(last[5]["unreadable"].get<std::string>().starts_with("read chat: ")) << last[5];
}

// A folder of thousands of chats is described by several threads, each a share of its files:
// every file is still matched with its own record, whichever share it falls in.
TEST(ChatCommands, AFolderOfThousandsListsEachChatFromItsOwnRecord) {
  ChatHome home;
  constexpr int kChats = 2'500;
  const auto path_of = [&](int n) { return home.loose() / ("c" + std::to_string(n) + ".json"); };
  for (int n = 0; n < kChats; ++n) {
    Chat chat = sample_chat("c" + std::to_string(n), "chat c" + std::to_string(n));
    write_private_file(path_of(n), json_text(chat_to_json(chat), JsonStyle::pretty));
  }
  const fs::path summary = home.root() / "chats-list-summary.json";
  const auto listed = [] { return ok("chats_list", Json::object()); };
  ASSERT_TRUE(zorvik::test::wait_until(
      [&] {
        listed();
        const std::string text = read_text_file(summary);
        return std::count(text.begin(), text.end(), '\n') == kChats + 1;
      },
      20));
  std::string tampered = read_text_file(summary);
  for (std::size_t at = tampered.find("\"chat c"); at != std::string::npos; at = tampered.find("\"chat c", at))
    tampered.replace(at, 7, "\"summary c");
  write_private_file(summary, tampered);
  // Every 500th chat retitled in place, to the same length: those alone are read again.
  std::set<std::string> changed;
  for (int n = 0; n < kChats; n += 500) {
    std::string text = read_text_file(path_of(n));
    text.replace(text.find("chat c"), 6, "chat z");
    std::ofstream(path_of(n), std::ios::binary | std::ios::in | std::ios::out) << text;
    changed.insert("c" + std::to_string(n));
  }
  std::size_t from_summary = 0;
  for (const auto& entry : listed()) {
    const std::string id = entry["id"];
    const std::string title = entry["title"];
    if (changed.contains(id))
      EXPECT_EQ(title, "chat z" + id.substr(1));
    else
      EXPECT_EQ(title, "summary " + id) << "every unchanged chat is matched with its own record";
    from_summary += title.starts_with("summary ") ? 1 : 0;
  }
  EXPECT_EQ(from_summary, kChats - changed.size());
}

TEST(ChatCommands, UpdateRewritesInPlaceWithABackupAndStoresOnlyTheMessageFields) {
  ChatHome home;
  put_chat(home.loose() / "c1.json", "c1", "2000-01-01T00:00:00Z");
  const std::string before = read_text_file(home.loose() / "c1.json");
  const OrderedJson touched = ok("chats_update", update_args("c1"));
  EXPECT_NE(touched["updatedAt"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(touched["title"], "chat c1");
  EXPECT_EQ(read_text_file(home.backup("c1")), before);

  const Json messages =
      Json::array({{{"role", "user"}, {"text", "hello"}, {"ts", "2026-01-02T03:04:05.678Z"}, {"turnId", "ui-1"}},
                   {{"role", "assistant"},
                    {"text", "hi"},
                    {"ts", "2026-01-02T03:04:06.000Z"},
                    {"terminalState", "completed"},
                    {"receipts", Json::array({{{"tool", "files.read"}}})},
                    {"steps", Json::array()},
                    {"notes", Json::array({"n"})},
                    {"omittedSteps", 0},
                    {"startedAt", 1},
                    {"endedAt", 2}}});
  const OrderedJson updated = ok("chats_update", update_args("c1", {{"messages", messages}, {"title", nullptr}}));
  EXPECT_EQ(updated["title"], "chat c1") << "a null title leaves it";
  ASSERT_EQ(updated["messages"].size(), 2u);
  EXPECT_EQ(updated["messages"][0],
            OrderedJson::parse(R"({"role":"user","text":"hello","ts":"2026-01-02T03:04:05.678Z"})"));
  EXPECT_FALSE(updated["messages"][1].contains("omittedSteps"));
  EXPECT_EQ(updated["messages"][1]["receipts"], OrderedJson::parse(R"([{"tool":"files.read"}])"));
  EXPECT_EQ(ok("chats_load", Json{{"chatId", "c1"}}), updated);

  const OrderedJson shorter = ok("chats_update", update_args("c1", {{"messages", Json::array({messages[1]})}}));
  ASSERT_EQ(shorter["messages"].size(), 1u) << "the list is replaced whole";
  EXPECT_EQ(shorter["messages"][0]["text"], "hi");
}

// An unnamed chat takes its first request as its title once it has one; a title the owner gave,
// a later request or an assistant's notice never change it.
TEST(ChatCommands, AnUnnamedChatIsTitledByItsFirstRequestAndARenameSticks) {
  ChatHome home;
  const std::string id = ok("chats_create", Json{{"args", Json::object()}})["id"];
  const auto message = [](const char* role, const std::string& text) {
    return Json{{"role", role}, {"text", text}, {"ts", "2026-01-02T03:04:05.678Z"}};
  };
  ASSERT_TRUE(append_assistant_notice(id, "A job finished."));
  EXPECT_EQ(ok("chats_load", Json{{"chatId", id}})["title"], "New chat") << "a notice is not a request";

  Json messages =
      Json::array({message("assistant", "A job finished."), message("user", "  Plan the\n trip\tto Oslo ")});
  EXPECT_EQ(ok("chats_update", update_args(id, {{"title", nullptr}, {"messages", messages}}))["title"],
            "Plan the trip to Oslo");
  messages.push_back(message("user", "Something else"));
  EXPECT_EQ(ok("chats_update", update_args(id, {{"messages", messages}}))["title"], "Plan the trip to Oslo");
  EXPECT_EQ(ok("chats_update", update_args(id, {{"title", "Oslo"}}))["title"], "Oslo");
  EXPECT_EQ(ok("chats_update", update_args(id, {{"messages", messages}}))["title"], "Oslo");
  EXPECT_EQ(read_chat_file(home.loose() / (id + ".json"))->title, "Oslo");

  // A turn the back end writes into a new chat titles it the same way.
  const std::string typed = ok("chats_create", Json{{"args", Json::object()}})["id"];
  ASSERT_TRUE(append_chat_messages(
      typed, {ChatMessage{"user", "Book a table for two", "2026-01-02T03:04:05.678Z", {}, {}, {}, {}, {}}}));
  EXPECT_EQ(ok("chats_load", Json{{"chatId", typed}})["title"], "Book a table for two");

  // Long requests are cut on a word, or inside a word without spaces, always on a character.
  const std::string long_words = "Please write a long letter to the council about the broken street lights near us";
  EXPECT_EQ(chat_title_from_request(long_words), "Please write a long letter to the council about the broken\u2026");
  const std::string one_word(70, 'x');
  EXPECT_EQ(chat_title_from_request(one_word), std::string(59, 'x') + "\u2026");
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\u00e9";
  const std::string cut = chat_title_from_request(accents);
  EXPECT_EQ(unicode::count_scalars(cut), kChatTitleScalars);
  EXPECT_TRUE(unicode::is_valid_utf8(cut));
  EXPECT_EQ(chat_title_from_request(" \n\t "), "");
  const std::string blank = ok("chats_create", Json{{"args", Json::object()}})["id"];
  EXPECT_EQ(ok("chats_update", update_args(blank, {{"messages", Json::array({message("user", " ")})}}))["title"],
            "New chat");
}

TEST(ChatCommands, MovesBetweenLooseAndAProjectLeaveNoBackupAndInPlaceCasesStay) {
  ChatHome home;
  fs::create_directories(home.project("p1"));
  put_chat(home.loose() / "c1.json", "c1", "2000-01-01T00:00:00Z");
  const OrderedJson moved = ok("chats_update", update_args("c1", {{"projectId", "p1"}}));
  EXPECT_EQ(moved["projectId"], "p1");
  EXPECT_FALSE(fs::exists(home.loose() / "c1.json"));
  EXPECT_TRUE(fs::exists(home.project("p1") / "chats" / "c1.json"));
  EXPECT_FALSE(fs::exists(home.backup("c1"))) << "a move writes where nothing was";

  ok("chats_update", update_args("c1", {{"projectId", "p1"}}));
  EXPECT_TRUE(fs::exists(home.backup("c1"))) << "its own project: in place";
  fs::remove(home.backup("c1"));

  const OrderedJson back = ok("chats_update", update_args("c1", {{"projectId", nullptr}}));
  EXPECT_TRUE(back["projectId"].is_null());
  EXPECT_TRUE(fs::exists(home.loose() / "c1.json"));
  EXPECT_FALSE(fs::exists(home.project("p1") / "chats" / "c1.json"));
  EXPECT_FALSE(fs::exists(home.backup("c1")));

  ok("chats_update", update_args("c1", {{"projectId", nullptr}}));
  EXPECT_TRUE(fs::exists(home.backup("c1"))) << "null on a loose chat: in place";
  EXPECT_EQ(files_under(home.root() / "chats"), std::set<std::string>{"c1.json"});
}

TEST(ChatCommands, RefusalsAnswerTheirKindAndWriteNothing) {
  ChatHome home;
  put_chat(home.loose() / "c1.json", "c1", "2000-01-01T00:00:00Z");
  write_private_file(home.loose() / "bad.json", "{\"id\":\"bad\"}");
  const std::set<std::string> before = files_under(home.root());
  const std::string invalid = "chat / project id must be 1-64 chars of [a-zA-Z0-9._-]; got ";
  const struct {
    std::string name;
    Json args;
    OrderedJson error;
  } cases[] = {
      {"chats_load", {{"chatId", "nope"}}, {{"kind", "not_found"}, {"message", "chat \"nope\" does not exist"}}},
      {"chats_update", update_args("nope"), {{"kind", "not_found"}, {"message", "chat \"nope\" does not exist"}}},
      {"chats_load", {{"chatId", "a/b"}}, {{"kind", "invalid_id"}, {"message", invalid + "\"a/b\""}}},
      {"chats_delete", {{"chatId", ".."}}, {{"kind", "invalid_id"}, {"message", invalid + "\"..\""}}},
      {"chats_create",
       {{"args", {{"projectId", "p9"}}}},
       {{"kind", "not_found"}, {"message", "project \"p9\" does not exist"}}},
      {"chats_create", {{"args", {{"projectId", ".."}}}}, {{"kind", "invalid_id"}, {"message", invalid + "\"..\""}}},
      {"chats_update",
       update_args("c1", {{"projectId", "."}}),
       {{"kind", "invalid_id"}, {"message", invalid + "\".\""}}},
      {"chats_load",
       {{"chatId", 7}},
       "invalid args `chatId` for command `chats_load`: invalid type: a number, expected a string"},
      {"chats_load", Json::object(), "command chats_load missing required key chatId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(refused(c.name, c.args), c.error);
  }
  // A mistyped record member: the shell's text names the argument and the command.
  const OrderedJson mistyped = refused("chats_update", update_args("c1", {{"title", 5}}));
  ASSERT_TRUE(mistyped.is_string());
  EXPECT_TRUE(mistyped.get<std::string>().starts_with("invalid args `args` for command `chats_update`: ")) << mistyped;
  // A file that does not parse: named by load and update, and by the list after the chats.
  for (const std::string name : {"chats_load", "chats_update"}) {
    const OrderedJson error = refused(name, name == "chats_load" ? Json{{"chatId", "bad"}} : update_args("bad"));
    EXPECT_EQ(error["kind"], "io_failed");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("parse chat: missing field")) << error;
  }
  EXPECT_EQ(files_under(home.root()), before);
  const OrderedJson list = ok("chats_list", Json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "c1");
  EXPECT_EQ(list[1]["id"], "bad");
  EXPECT_TRUE(list[1].contains("unreadable"));
}

TEST(ChatCommands, DeleteAnswersTrueOnceThenFalseAndKeepsTheBackup) {
  ChatHome home;
  put_chat(home.loose() / "c1.json", "c1", "2000-01-01T00:00:00Z");
  ok("chats_update", update_args("c1"));
  EXPECT_EQ(ok("chats_delete", Json{{"chatId", "c1"}}), true);
  EXPECT_EQ(ok("chats_delete", Json{{"chatId", "c1"}}), false);
  EXPECT_FALSE(fs::exists(home.loose() / "c1.json"));
  EXPECT_TRUE(fs::exists(home.backup("c1")));
  EXPECT_EQ(refused("chats_load", Json{{"chatId", "c1"}})["kind"], "not_found");
}

TEST(ChatCommands, AFileClaimingAnotherIdIsWrittenOnlyUnderItsOwnName) {
  ChatHome home;
  fs::create_directories(home.project("p1"));
  put_chat(home.loose() / "b.json", "b", "2000-01-01T00:00:00Z");
  for (const std::string& claimed : {std::string("b"), std::string("../../x")}) {
    SCOPED_TRACE(claimed);
    const std::string b_before = read_text_file(home.loose() / "b.json");
    put_chat(home.loose() / "a.json", "a", "2000-01-01T00:00:00Z");
    // The file says it is another chat.
    std::string text = read_text_file(home.loose() / "a.json");
    text.replace(text.find("\"id\": \"a\""), 9, "\"id\": " + json_quote(claimed));
    write_private_file(home.loose() / "a.json", text);
    fs::remove_all(home.root() / "chats-backup");

    EXPECT_EQ(ok("chats_load", Json{{"chatId", "a"}})["id"], "a");
    EXPECT_EQ(ok("chats_update", update_args("a", {{"title", "renamed"}}))["id"], "a");
    EXPECT_EQ(ok("chats_update", update_args("a", {{"projectId", "p1"}}))["id"], "a");
    EXPECT_EQ(ok("chats_update", update_args("a", {{"projectId", nullptr}}))["id"], "a");
    EXPECT_EQ(read_text_file(home.loose() / "b.json"), b_before);
    EXPECT_EQ(files_under(home.root()),
              (std::set<std::string>{"chats/a.json", "chats/b.json", "chats-backup/a.bak.json"}));
    EXPECT_EQ(files_under(home.root().parent_path()).size(), files_under(home.root()).size());
    EXPECT_EQ(ok("chats_delete", Json{{"chatId", "a"}}), true);
  }
}

TEST(ChatCommands, AnUpdateKilledAtAnyStepLeavesTheOldOrTheNewChatWhole) {
  using Step = foundation::test_seams::Step;
  for (Step stop_at :
       {Step::temporary_created, Step::piece_written, Step::temporary_synced, Step::published, Step::folder_synced}) {
    SCOPED_TRACE(static_cast<int>(stop_at));
    ChatHome home;
    put_chat(home.loose() / "c1.json", "c1", "2000-01-01T00:00:00Z");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The backup is the first write; the chat's own replace is the second.
      int writes = 0;
      foundation::test_seams::set_step_observer([&](Step step) {
        if (step == Step::temporary_created) ++writes;
        if (writes == 2 && step == stop_at) kill(getpid(), SIGKILL);
      });
      call("chats_update", update_args("c1", {{"title", "new"}}));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const OrderedJson list = ok("chats_list", Json::object());
    ASSERT_EQ(list.size(), 1u);
    const std::string title = list[0]["title"];
    EXPECT_EQ(title, stop_at >= Step::published ? "new" : "chat c1");
    // What a write that ended midway left is not a chat, and the next write goes through it.
    for (const std::string& name : zorvik::test::names_in(home.loose()))
      EXPECT_FALSE(name.ends_with(".json") && name != "c1.json");
    EXPECT_EQ(ok("chats_update", update_args("c1", {{"title", "after"}}))["title"], "after");
    EXPECT_EQ(zorvik::test::names_in(home.loose()), std::vector<std::string>{"c1.json"});
  }
}

TEST(ChatCommands, JobNoticesRacingTitleChangesAllLand) {
  ChatHome home;
  put_chat(home.loose() / "c1.json", "c1", "2000-01-01T00:00:00Z");
  constexpr int kNotices = 40;
  constexpr int kTitles = 40;
  std::thread notices([] {
    for (int i = 0; i < kNotices; ++i) {
      auto posted = append_assistant_notice("c1", "notice " + std::to_string(i));
      EXPECT_TRUE(posted) << posted.error().message;
    }
  });
  for (int i = 0; i < kTitles; ++i) ok("chats_update", update_args("c1", {{"title", "title " + std::to_string(i)}}));
  notices.join();
  auto chat = read_chat_file(home.loose() / "c1.json");
  ASSERT_TRUE(chat) << chat.error().message;
  EXPECT_EQ(chat->title, "title " + std::to_string(kTitles - 1));
  ASSERT_EQ(chat->messages.size(), static_cast<std::size_t>(kNotices));
  for (int i = 0; i < kNotices; ++i) {
    EXPECT_EQ(chat->messages[i].role, "assistant");
    EXPECT_EQ(chat->messages[i].text, "notice " + std::to_string(i));
  }
  EXPECT_EQ(append_assistant_notice("gone", "x").error().code, "not_found");
  EXPECT_FALSE(fs::exists(home.loose() / "gone.json"));
}

}  // namespace
}  // namespace zorvik::chats
