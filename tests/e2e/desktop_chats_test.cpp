// The overlay's saved chats in the running application: a conversation typed in the overlay is
// kept as a chat file and shown again after the application restarts, the Chats list opens and
// deletes chats and groups them under projects with the commands the page calls, and the day's
// copy of the store taken at start brings a deleted chat back from the page's banner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "core/channels/telegram.h"
#include "core/web/host_lookup.h"
#include "support/desktop_session.h"
#include "support/overlay_turn_test.h"
#include "support/telegram_bot_api.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using DesktopChats = OverlayTurnTest;

const std::string kMessages =
    "return Array.from(document.querySelectorAll('#conversation .message')).map(m => m.textContent);";
const std::string kListedTitles =
    "Array.from(document.querySelectorAll('#chat-list li .title')).map(t => t.textContent)";
const std::string kListed = "return " + kListedTitles + ";";

// Chat times are whole seconds: returns once the clock is in a later second than at the call, so
// that what changes next is newer than anything changed before.
void into_the_next_second() {
  const auto next =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(1);
  std::this_thread::sleep_until(next);
}

// The chat files of the loose folder, parsed.
std::vector<json> saved_chats(const fs::path& data) {
  std::vector<json> out;
  if (!fs::exists(data / "chats")) return out;
  for (const auto& entry : fs::directory_iterator(data / "chats"))
    if (entry.path().extension() == ".json") out.push_back(json::parse(read_text_file(entry.path()), nullptr, false));
  return out;
}

TEST_F(DesktopChats, AConversationTypedInTheOverlayIsThereAfterARestart) {
  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Noon.")}});
  type_in_composer("What time is it?");
  ASSERT_TRUE(assistant_says("Noon.")) << turn_report();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto chats = saved_chats(data());
        return chats.size() == 1 && chats[0].is_object() && chats[0]["messages"].size() == 2;
      },
      kDesktopStepSeconds))
      << log();
  const json chat = saved_chats(data())[0];
  EXPECT_EQ(chat["title"], "What time is it?") << "an unnamed chat is called by its first request";
  EXPECT_TRUE(chat["projectId"].is_null());
  const json& asked = chat["messages"][0];
  const json& answered = chat["messages"][1];
  EXPECT_EQ(asked["role"], "user");
  EXPECT_EQ(asked["text"], "What time is it?");
  EXPECT_EQ(answered["role"], "assistant");
  EXPECT_EQ(answered["text"], "Noon.");
  ASSERT_TRUE(answered.contains("terminalState")) << answered.dump();
  EXPECT_TRUE(answered["terminalState"].is_string() && !answered["terminalState"].get<std::string>().empty());
  EXPECT_TRUE(answered["receipts"].is_array());
  EXPECT_TRUE(s->wait_for("return " + kListedTitles + ".join() === 'What time is it?';")) << s->run_sync(kListed);

  ASSERT_TRUE(s->restart({}));
  ASSERT_TRUE(
      s->wait_for("return location.pathname === '/overlay.html' && "
                  "document.querySelectorAll('#conversation .message').length === 2;"))
      << s->run_sync(kMessages) << "\n"
      << log();
  EXPECT_EQ(s->run_sync(kMessages), (json{"YouWhat time is it?", "QuillmereNoon."}));
  EXPECT_EQ(s->run_sync(kListed), (json{"What time is it?"}));
  EXPECT_EQ(s->run_sync("return document.querySelector('#chat-list li').getAttribute('aria-current');"), "true");
}

// Two chats made through the page's commands: the one changed last is shown at start, the other
// opens from the list, a deleted open chat leaves an empty pane, and New chat's first message
// makes a chat of its own.
TEST_F(DesktopChats, TheListOpensAndDeletesChatsAndShowsTitlesAsText) {
  const auto make = [&](const std::string& title, const std::string& text) {
    const json created = s->run_async(turn_call("chats_create", json{{"args", {{"title", title}}}}.dump()));
    EXPECT_EQ(created["ok"], true) << created.dump();
    const std::string id = created["value"]["id"];
    const json messages = json::array({{{"role", "user"}, {"text", text}, {"ts", "2026-01-01T00:00:00.000Z"}}});
    const json updated = s->run_async(
        turn_call("chats_update", json{{"args", {{"chatId", id}, {"title", nullptr}, {"messages", messages}}}}.dump()));
    EXPECT_EQ(updated["ok"], true) << updated.dump();
    return id;
  };
  const std::string older = make("<b>Older</b>", "first words");
  // The second chat is changed in a later second.
  into_the_next_second();
  const std::string newer = make("Newer", "second words");

  s->run_sync("location.reload(); return true;");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#conversation .message').length === 1;"))
      << s->run_sync(kMessages);
  EXPECT_EQ(s->run_sync(kMessages), (json{"Yousecond words"}));
  EXPECT_EQ(s->run_sync(kListed), (json{"Newer", "<b>Older</b>"}));
  EXPECT_EQ(s->run_sync("return document.querySelectorAll('#chat-list b').length;"), 0);

  s->run_sync("document.querySelector('#chat-list li[data-chat-id=\"" + older +
              "\"] .open-chat').click(); return true;");
  ASSERT_TRUE(
      s->wait_for("return document.querySelector('#conversation .message')?.textContent === "
                  "'Youfirst words';"))
      << s->run_sync(kMessages);
  s->run_sync(
      "const row = document.querySelector('#chat-list li[aria-current=\"true\"]');"
      "row.querySelector('.delete-chat').click(); row.querySelector('.confirm-delete .confirm').click(); return true;");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#conversation .message').length === 0 && " +
                          kListedTitles + ".join() === 'Newer';"))
      << s->run_sync(kListed);
  EXPECT_FALSE(fs::exists(data() / "chats" / (older + ".json")));
  EXPECT_TRUE(fs::exists(data() / "chats-backup" / (older + ".bak.json")));

  s->run_sync("document.getElementById('new-chat').click(); return true;");
  into_the_next_second();
  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Hello.")}});
  type_in_composer("Hi");
  ASSERT_TRUE(assistant_says("Hello.")) << turn_report();
  // The list shows the new chat as soon as the turn starts and its title once the turn has ended.
  EXPECT_TRUE(s->wait_for("return " + kListedTitles + ".join('|') === 'Hi|Newer';")) << s->run_sync(kListed);
  EXPECT_EQ(s->run_sync(kListed), (json{"Hi", "Newer"}));
  EXPECT_EQ(s->run_sync(kMessages), (json{"YouHi", "QuillmereHello."}));
}

// The pencil renames a chat and moves it into a project; the cross asks first, Keep (focused)
// keeps the chat, and Delete removes it. The date under a title stays on one line.
TEST_F(DesktopChats, AChatIsRenamedMovedIntoAProjectAndDeletedOnlyAfterAsking) {
  const json project = s->run_async(turn_call("projects_create", json{{"args", {{"name", "Trips"}}}}.dump()));
  ASSERT_EQ(project["ok"], true) << project.dump();
  const std::string project_id = project["value"]["id"];
  const json created = s->run_async(turn_call("chats_create", json{{"args", json::object()}}.dump()));
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string id = created["value"]["id"];
  const json messages = json::array({{{"role", "user"}, {"text", "Find a train"}, {"ts", "2026-01-01T00:00:00.000Z"}}});
  ASSERT_EQ(
      s->run_async(turn_call("chats_update", json{{"args", {{"chatId", id}, {"messages", messages}}}}.dump()))["ok"],
      true);
  s->run_sync("location.reload(); return true;");
  const std::string row = "document.querySelector('#chat-list li[data-chat-id=\"" + id + "\"]')";
  ASSERT_TRUE(s->wait_for("return " + row + "?.querySelector('.title').textContent === 'Find a train';"))
      << s->run_sync(kListed);
  // One line, and whole: not wrapped, not cut.
  EXPECT_EQ(s->run_sync("const time = " + row +
                        ".querySelector('.time'); return time.getBoundingClientRect().height < "
                        "2 * parseFloat(getComputedStyle(time).fontSize) && time.scrollWidth <= time.clientWidth;"),
            true)
      << s->run_sync("return " + row + ".querySelector('.time').textContent;");

  s->run_sync(row + ".querySelector('.edit-chat').click(); return true;");
  ASSERT_EQ(s->run_sync("return document.activeElement === " + row + ".querySelector('input.chat-name');"), true);
  EXPECT_EQ(s->run_sync("return Array.from(" + row + ".querySelectorAll('select option')).map(o => o.textContent);"),
            (json{"No project", "Trips"}));
  s->run_sync("const form = " + row +
              ".querySelector('form'); form.querySelector('input').value = '  Train to Oslo '; "
              "form.querySelector('select').value = '" +
              project_id + "'; form.requestSubmit(); return true;");
  const std::string kInProject =
      "Array.from(document.querySelectorAll('#chat-list li.project li .title')).map(t => t.textContent)";
  ASSERT_TRUE(s->wait_for("return " + kInProject + ".join() === 'Train to Oslo';")) << s->run_sync(kListed);
  const fs::path moved = data() / "projects" / project_id / "chats" / (id + ".json");
  ASSERT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(data() / "chats" / (id + ".json")));
  EXPECT_EQ(json::parse(read_text_file(moved))["title"], "Train to Oslo");

  // Asked, kept with Keep (which has the focus), asked again and deleted.
  s->run_sync(row + ".querySelector('.delete-chat').click(); return true;");
  ASSERT_EQ(s->run_sync("return document.activeElement?.textContent;"), "Keep");
  EXPECT_EQ(s->run_sync("return " + row + ".querySelector('.confirm-delete span').textContent;"), "Delete this chat?");
  ASSERT_TRUE(s->press_keys({"\uE007"}));
  ASSERT_TRUE(s->wait_for("return !" + row + ".querySelector('.confirm-delete');"));
  EXPECT_TRUE(fs::exists(moved)) << "Keep keeps the chat";
  s->run_sync(row + ".querySelector('.delete-chat').click(); " + row +
              ".querySelector('.confirm-delete .confirm').click(); return true;");
  ASSERT_TRUE(s->wait_for("return " + kInProject + ".length === 0;")) << s->run_sync(kListed);
  EXPECT_FALSE(fs::exists(moved));
}

std::string utc_today() {
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  gmtime_r(&now, &day);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &day);
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST_F(DesktopChats, ProjectsGroupChatsAndTheDaysCopyBringsADeletedChatBackFromTheBanner) {
  const fs::path day = data() / "chats-history" / (utc_today() + ".json");
  const std::string ok_line = "[chats-history] snapshot OK at " + day.string() + "\n";
  ASSERT_TRUE(wait_until([&] { return occurrences(log(), ok_line) == 1; }, kDesktopStepSeconds)) << log();
  EXPECT_TRUE(fs::exists(day));
  EXPECT_FALSE(fs::exists(day.string() + ".tmp"));
  EXPECT_EQ(json::parse(read_text_file(day))["chats"], json::array());

  // A project made from the page's form; a loose chat and one in the project.
  s->run_sync(
      "document.getElementById('new-project-name').value = '  Work <i>x</i> '; "
      "document.getElementById('new-project').requestSubmit(); return true;");
  const std::string kProjectNames =
      "Array.from(document.querySelectorAll('#chat-list li.project .project-name')).map(n => n.textContent)";
  ASSERT_TRUE(s->wait_for("return " + kProjectNames + ".join() === 'Work <i>x</i>';"))
      << s->run_sync("return " + kProjectNames + ";");
  const std::string project = s->run_sync("return document.querySelector('#chat-list li.project').dataset.projectId;");
  EXPECT_EQ(s->run_sync("return document.querySelectorAll('#chat-list i').length;"), 0);
  const auto make = [&](const std::string& title, const json& project_id) {
    const json created =
        s->run_async(turn_call("chats_create", json{{"args", {{"title", title}, {"projectId", project_id}}}}.dump()));
    EXPECT_EQ(created["ok"], true) << created.dump();
    const std::string id = created["value"]["id"];
    const json messages =
        json::array({{{"role", "user"}, {"text", title + " words"}, {"ts", "2026-01-01T00:00:00.000Z"}}});
    const json updated = s->run_async(
        turn_call("chats_update", json{{"args", {{"chatId", id}, {"title", nullptr}, {"messages", messages}}}}.dump()));
    EXPECT_EQ(updated["ok"], true) << updated.dump();
    return id;
  };
  make("Kept", nullptr);
  const std::string lost = make("Lost", project);
  const fs::path lost_file = data() / "projects" / project / "chats" / (lost + ".json");
  const std::string lost_bytes = read_text_file(lost_file);

  // The next start copies the grown store; the list shows the chat under its project.
  ASSERT_TRUE(s->restart({}));
  ASSERT_TRUE(wait_until([&] { return occurrences(log(), ok_line) == 2; }, kDesktopStepSeconds)) << log();
  EXPECT_EQ(json::parse(read_text_file(day))["chats"].size(), 2u);
  const std::string saved_at = json::parse(read_text_file(day))["savedAt"];
  const std::string kInProject =
      "Array.from(document.querySelectorAll('#chat-list li.project li .title')).map(t => t.textContent)";
  ASSERT_TRUE(
      s->wait_for("return " + kInProject + ".join() === 'Lost' && " + kListedTitles + ".join() === 'Kept,Lost';"))
      << s->run_sync(kListed);
  EXPECT_EQ(s->run_sync("return document.getElementById('restore-banner').classList.contains('shown');"), false);

  // Deleted from the list, then a start on the same day: the copy keeps it and the banner offers it.
  s->run_sync("const row = document.querySelector('#chat-list li[data-chat-id=\"" + lost +
              "\"]'); row.querySelector('.delete-chat').click(); row.querySelector('.confirm-delete .confirm').click();"
              "return true;");
  ASSERT_TRUE(s->wait_for("return " + kListedTitles + ".join() === 'Kept';")) << s->run_sync(kListed);
  EXPECT_FALSE(fs::exists(lost_file));
  ASSERT_TRUE(s->restart({}));
  ASSERT_TRUE(s->wait_for("return document.getElementById('restore-banner').classList.contains('shown');")) << log();
  EXPECT_EQ(s->run_sync("return document.getElementById('restore-text').textContent;"),
            "1 chat is missing since the daily copy of " + utc_today() + ".");
  ASSERT_TRUE(wait_until([&] { return occurrences(log(), ok_line) == 3; }, kDesktopStepSeconds)) << log();
  EXPECT_EQ(json::parse(read_text_file(day))["savedAt"], saved_at);

  s->run_sync("document.getElementById('restore-chats').click(); return true;");
  ASSERT_TRUE(s->wait_for("return " + kInProject + ".join() === 'Lost';")) << s->run_sync(kListed);
  EXPECT_EQ(s->run_sync("return document.getElementById('restore-text').textContent;"),
            "Restored 1 chat and 0 projects; 1 chat was still there.");
  // A screen reader is given the banner's words, and the banner can be closed.
  EXPECT_EQ(s->accessible("#restore-banner"),
            (json{{"role", "alert"}, {"label", "Restored 1 chat and 0 projects; 1 chat was still there."}}));
  s->run_sync("document.querySelector('#restore-banner .dismiss').click(); return true;");
  EXPECT_EQ(s->run_sync("return getComputedStyle(document.getElementById('restore-banner')).display;"), "none");
  EXPECT_EQ(read_text_file(lost_file), lost_bytes);

  // A project's delete asks once, then removes it with its chats.
  const std::string kDeleteProject =
      "document.querySelector('#chat-list li.project .delete-project').click(); return true;";
  s->run_sync(kDeleteProject);
  EXPECT_EQ(s->run_sync("return document.querySelector('#chat-list li.project .delete-project').textContent;"),
            "Delete with its chats?");
  EXPECT_TRUE(fs::exists(lost_file));
  s->run_sync(kDeleteProject);
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#chat-list li.project').length === 0;"))
      << s->run_sync(kListed);
  EXPECT_EQ(s->run_sync(kListed), (json{"Kept"}));
  EXPECT_FALSE(fs::exists(data() / "projects" / project));
}

// Chat files that once filled the memory of every start: a link to /dev/zero, a FIFO and a 400 MB
// file. The application stays up, the day's copy and the list hold the readable chat, and the
// list names the other three so that the owner can delete them.
class DesktopChatsBesideHostileFiles : public OverlayTurnTest {
 protected:
  void before_start() override {
    const fs::path chats = data() / "chats";
    write_private_file(chats / "kept.json",
                       R"({"id":"kept","title":"Kept","projectId":null,"createdAt":"2026-01-01T00:00:00Z",)"
                       R"("updatedAt":"2026-01-01T00:00:00Z","messages":[{"role":"user","text":"still here",)"
                       R"("ts":"2026-01-01T00:00:00.000Z"}]})");
    fs::permissions(chats, fs::perms::owner_all);
    fs::create_symlink("/dev/zero", chats / "zero.json");
    ASSERT_EQ(mkfifo((chats / "fifo.json").c_str(), 0600), 0);
    write_private_file(chats / "huge.json", "");
    fs::resize_file(chats / "huge.json", std::uintmax_t{400} << 20);
  }
};

TEST_F(DesktopChatsBesideHostileFiles, TheApplicationStaysUpWithTheOtherChatsLoadedAndNamesTheFilesItLeftOut) {
  const fs::path day = data() / "chats-history" / (utc_today() + ".json");
  ASSERT_TRUE(wait_until([&] { return occurrences(log(), "[chats-history] snapshot OK at " + day.string()) == 1; },
                         kDesktopStepSeconds))
      << log();
  for (const char* name : {"zero", "fifo", "huge"})
    EXPECT_EQ(occurrences(log(), std::string("chat file \"chats/") + name + ".json\" left out: read chat: "), 1u)
        << name << "\n"
        << log();
  const json copy = json::parse(read_text_file(day));
  ASSERT_EQ(copy["chats"].size(), 1u);
  EXPECT_EQ(copy["chats"][0]["id"], "kept");

  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#conversation .message').length === 1;"))
      << s->run_sync(kMessages) << "\n"
      << log();
  EXPECT_EQ(s->run_sync(kMessages), (json{"Youstill here"}));
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#chat-list li.unreadable').length === 3;"))
      << s->run_sync(kListed);
  EXPECT_EQ(s->run_sync("return Array.from(document.querySelectorAll('#chat-list li:not(.unreadable) .title'))"
                        ".map(t => t.textContent);"),
            (json{"Kept"}));
  // The row says what the owner can do; the reader's own words are one hover away.
  EXPECT_EQ(s->run_sync("return document.querySelector('#chat-list li[data-chat-id=\"zero\"] .time').textContent;"),
            "Its file cannot be read; it can only be deleted.");
  EXPECT_EQ(s->run_sync("return document.querySelector('#chat-list li[data-chat-id=\"zero\"] .open-chat').title;"),
            "read chat: private file is a symbolic link");
  EXPECT_EQ(s->run_sync("return document.querySelector('#chat-list li[data-chat-id=\"zero\"] .open-chat').disabled;"),
            true);

  // Deleted from the list, the link goes and what it led to stays.
  s->run_sync(
      "const row = document.querySelector('#chat-list li[data-chat-id=\"zero\"]');"
      "row.querySelector('.delete-chat').click(); row.querySelector('.confirm-delete .confirm').click(); return true;");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#chat-list li.unreadable').length === 2;"))
      << s->run_sync(kListed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "chats" / "zero.json")));
  EXPECT_TRUE(fs::exists("/dev/zero"));
  EXPECT_FALSE(s->app_pids().empty());
}

// A chat file damaged after the day's copy was taken: Restore cannot replace a file that is there,
// so the banner names the chat and says what to do; deleted from the list, the next Restore
// brings its copy back.
class DesktopChatsWithADamagedFile : public OverlayTurnTest {
 protected:
  void before_start() override {
    for (const char* id : {"kept", "broken"})
      write_private_file(data() / "chats" / (std::string(id) + ".json"),
                         std::string(R"({"id":")") + id + R"(","title":")" + id +
                             R"(","projectId":null,"createdAt":"2026-01-01T00:00:00Z",)"
                             R"("updatedAt":"2026-01-01T00:00:00Z","messages":[]})");
    fs::permissions(data() / "chats", fs::perms::owner_all);
  }
};

TEST_F(DesktopChatsWithADamagedFile, TheBannerNamesTheDamagedChatAndRestoreBringsItBackOnceDeleted) {
  const fs::path day = data() / "chats-history" / (utc_today() + ".json");
  ASSERT_TRUE(wait_until([&] { return occurrences(log(), "[chats-history] snapshot OK at " + day.string()) == 1; },
                         kDesktopStepSeconds))
      << log();
  const fs::path broken = data() / "chats" / "broken.json";
  write_private_file(broken, "{\"id\":\"broken\", \"title\": tru");
  ASSERT_TRUE(s->restart({}));
  ASSERT_TRUE(s->wait_for("return document.getElementById('restore-banner').classList.contains('shown');")) << log();
  const std::string said =
      "1 chat is missing since the daily copy of " + utc_today() +
      ". One chat file is damaged (\u201cUnreadable chat broken\u201d in the list), and Restore does not replace it: "
      "delete it there, then press Restore to bring back the copy of " +
      utc_today() + ".";
  EXPECT_EQ(s->run_sync("return document.getElementById('restore-text').textContent;"), said);
  EXPECT_EQ(s->accessible("#restore-banner"), (json{{"role", "alert"}, {"label", said}}));

  // Restore first: nothing comes back, and the banner still says what to do.
  s->run_sync("document.getElementById('restore-chats').click(); return true;");
  ASSERT_TRUE(s->wait_for("return document.getElementById('restore-text').textContent.startsWith('Restored');"));
  EXPECT_EQ(s->run_sync("return document.getElementById('restore-text').textContent;"),
            "Restored 0 chats and 0 projects; 2 chats were still there. One chat file is damaged (\u201cUnreadable "
            "chat broken\u201d in the list), and Restore does not replace it: delete it there, then press Restore to "
            "bring back the copy of " +
                utc_today() + ".");
  s->run_sync(
      "const row = document.querySelector('#chat-list li[data-chat-id=\"broken\"]');"
      "row.querySelector('.delete-chat').click(); row.querySelector('.confirm-delete .confirm').click(); return true;");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#chat-list li.unreadable').length === 0;"))
      << s->run_sync(kListed);
  s->run_sync("document.getElementById('restore-chats').click(); return true;");
  ASSERT_TRUE(
      s->wait_for("return document.getElementById('restore-text').textContent === "
                  "'Restored 1 chat and 0 projects; 1 chat was still there.';"))
      << s->run_sync("return document.getElementById('restore-text').textContent;");
  EXPECT_EQ(s->run_sync("return document.getElementById('restore-chats').hidden;"), true);
  ASSERT_TRUE(s->wait_for("return " + kListedTitles + ".sort().join() === 'broken,kept';")) << s->run_sync(kListed);
  EXPECT_EQ(json::parse(read_text_file(broken))["title"], "broken");
}

// A bot token typed into the conversation for channels.connect, as the README says to connect a
// channel: the loopback Bot API under its own name over real TLS takes it, the Secret Service
// keeps it, and no file of the data folder holds it: not the chat, not its backup, not the day's
// copy taken at the next start, which shows the conversation with the step's mask in its place.
class DesktopChatsAfterAConnect : public OverlayTurnTest {
 protected:
  const std::string username = "zc_" + random_hex(5) + "_bot";
  const std::string token = "4343:CHATSTOKEN" + random_hex(12) + "abcdefghij";
  FakeTelegramBotApi fake{token, 4343, username};
  TrustedCa trust{proxy.ca_pem() + fake.ca_pem()};
  ScopedEnv resolve{web::kTestResolveVariable, fake.resolve_variable()};

  void TearDown() override {
    channels::delete_telegram_bot_token(username);
    OverlayTurnTest::TearDown();
  }
  // The data folder's files that hold the token, as paths under it.
  std::vector<std::string> files_with_token() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(data()))
      if (entry.is_regular_file() && read_text_file(entry.path()).find(token) != std::string::npos)
        out.push_back(fs::relative(entry.path(), data()).string());
    return out;
  }
};

TEST_F(DesktopChatsAfterAConnect, NoFileOfTheDataFolderKeepsTheTokenAndTheChatShowsItMasked) {
  const std::string words = "Connect my Telegram bot, the token is " + token;
  proxy.script({{json{{"disposition", "requires_tools"},
                      {"toolCalls",
                       {{{"tool", "channels.connect"},
                         {"args", {{"channelId", "telegram"}, {"secret", token}}},
                         {"why", "Connect the bot."}}}}}
                     .dump()},
                {kRespond},
                {answer("Connected.")}});
  type_in_composer(words);
  ASSERT_TRUE(assistant_says("Connected.")) << turn_report();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto chats = saved_chats(data());
        return chats.size() == 1 && chats[0].is_object() && chats[0]["messages"].size() == 2;
      },
      kDesktopStepSeconds))
      << log();
  // The tool took the token from those words: the bot was asked who it is, with it.
  bool asked = false;
  for (const auto& request : fake.requests()) asked = asked || request.target == "/bot" + token + "/getMe";
  EXPECT_TRUE(asked);
  const std::string masked = "Connect my Telegram bot, the token is [redacted \xE2\x80\x94 bound by invocation hash]";
  EXPECT_EQ(saved_chats(data())[0]["messages"][0]["text"], masked);

  // A second exchange copies the first aside; the next start takes the day's copy again.
  proxy.script({{R"({"disposition":"respond_without_tools","toolCalls":[]})"}, {kRespond}, {answer("Done.")}});
  type_in_composer("Thanks");
  ASSERT_TRUE(assistant_says("Done.")) << turn_report();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto chats = saved_chats(data());
        return chats.size() == 1 && chats[0].is_object() && chats[0]["messages"].size() == 4;
      },
      kDesktopStepSeconds))
      << log();
  const std::string id = saved_chats(data())[0]["id"];
  EXPECT_EQ(json::parse(read_text_file(data() / "chats-backup" / (id + ".bak.json")))["messages"][0]["text"], masked);

  ASSERT_TRUE(s->restart({}));
  const fs::path day = data() / "chats-history" / (utc_today() + ".json");
  // The first start may have taken a copy of its own while the chat was new: the copy that counts
  // is the one this start takes, which holds the whole conversation.
  ASSERT_TRUE(wait_until(
      [&] {
        if (!fs::exists(day)) return false;
        const json copy = json::parse(read_text_file(day));
        return copy["chats"].size() == 1 && copy["chats"][0]["messages"].size() == 4;
      },
      kDesktopStepSeconds))
      << log();
  EXPECT_EQ(json::parse(read_text_file(day))["chats"][0]["messages"][0]["text"], masked);
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('#conversation .message').length === 4;"))
      << s->run_sync(kMessages);
  EXPECT_EQ(s->run_sync(kMessages)[0], "You" + masked);

  EXPECT_EQ(files_with_token(), std::vector<std::string>{});
  EXPECT_EQ(log().find(token), std::string::npos);
  auto stored = channels::load_telegram_bot_token(username);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, token) << "the token is kept where tokens are kept";
}

}  // namespace
}  // namespace zorvik::test
