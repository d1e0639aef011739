// The daily history snapshots, the restore from them and the integrity check: the task's body
// driven with a given clock reading (the keep rule, pruning, its lines), the listing, a restore
// that brings deleted chats and projects back byte for byte and never replaces anything, and
// writes of both killed at every step.
#include "core/chats/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/version.h"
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
using zorvik::test::names_in;
using zorvik::test::read_text_file;
using zorvik::test::stderr_of;
using zorvik::test::write_private_file;

constexpr std::int64_t kMarch4 = 1772625600;  // 2026-03-04T12:00:00Z
// The day kMarch4 falls on, kept as a separate literal so the expected file names do not come from
// the function under test; TheDateIsTheUtcDay checks that the two agree.
const std::string kMarch4Name = "2026-03-04";

// The timestamp is fixed, so two messages with the same text are equal and a rewritten chat
// differs only where a test means it to.
ChatMessage message(const std::string& text) {
  return ChatMessage{"user", text, "2026-01-02T03:04:05.678Z", {}, {}, {}, {}, {}};
}

// ASSERT_TRUE needs a void function and returns from this helper alone: the calling test goes on
// after a failed write. The project id goes into the record only, so the caller must pick a `file`
// in the matching folder.
void store_chat(const fs::path& file, const std::string& id, int messages, std::optional<std::string> project = {}) {
  Chat chat = test::sample_chat(id, "chat " + id);
  chat.projectId = std::move(project);
  for (int i = 0; i < messages; ++i) chat.messages.push_back(message("m" + std::to_string(i)));
  ASSERT_TRUE(write_chat_file(file, chat));
}

fs::path history(const ChatHome& home) { return home.root() / "chats-history"; }

// With the clock fixed, a second call in a test meets the file written by the first one and goes
// through the keep rule instead of starting a new day. The result is what the task wrote to
// stderr.
std::string snapshot_now() {
  return stderr_of([] { write_history_snapshot_at(kMarch4); });
}

// A snapshot file of `chats` chats of `each` messages.
std::string snapshot_text(int chats, int each, const std::string& saved_at = "2026-01-01T00:00:00Z") {
  HistorySnapshot snapshot{saved_at, "0.0.1", {}, {}};
  for (int i = 0; i < chats; ++i) {
    Chat chat = test::sample_chat("s" + std::to_string(i));
    // assign() sets the message list to exactly `each` entries, so a snapshot's total is chats
    // times each: snapshot_text(7, 3) holds 21 messages.
    chat.messages.assign(static_cast<std::size_t>(each), message("x"));
    snapshot.chats.push_back(chat);
  }
  return json_text(history_snapshot_to_json(snapshot), JsonStyle::pretty);
}

TEST(HistorySnapshot, TheFirstRunWritesTheWholeStoreUnderTheUtcDate) {
  ChatHome home;
  store_chat(home.loose() / "a.json", "a", 2);
  store_chat(home.project("p1") / "chats" / "b.json", "b", 1, "p1");
  // This chat has neither a project id nor a project record, yet it must be among the three chats
  // below, while the list of projects holds p1 alone.
  store_chat(home.project("bare") / "chats" / "c.json", "c", 0);  // a folder without project.json counts
  write_private_file(home.project("p1") / "project.json",
                     R"({"id":"p1","name":"Work","instructions":null,"createdAt":"2026-01-01T00:00:00Z"})");
  const fs::path file = history(home) / (kMarch4Name + ".json");
  // Comparing the whole output also proves that no chat file was reported as left out.
  EXPECT_EQ(snapshot_now(), "[chats-history] snapshot OK at " + file.string() + "\n");
  EXPECT_EQ(names_in(history(home)), std::vector<std::string>{kMarch4Name + ".json"});
  EXPECT_EQ(mode_of(file), 0600u);
  auto snapshot = parse_history_snapshot(read_text_file(file));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->zorvikVersion, kAppVersion);
  ASSERT_EQ(snapshot->chats.size(), 3u);
  EXPECT_EQ(snapshot->chats[0].id, "a") << "loose chats come first";
  EXPECT_EQ(snapshot->projects, (std::vector<Project>{{"p1", "Work", std::nullopt, "2026-01-01T00:00:00Z"}}));
  // The stored form: pretty, the keys in their order, `instructions` written as null.
  const std::string text = read_text_file(file);
  // The indentation and the key order are checked on the text itself, because parsing would accept
  // any layout.
  EXPECT_TRUE(text.starts_with("{\n  \"savedAt\": \"")) << text.substr(0, 40);
  EXPECT_NE(text.find("\"zorvikVersion\": \"" + std::string(kAppVersion) + "\",\n  \"chats\": ["), std::string::npos);
  EXPECT_NE(text.find("\"instructions\": null"), std::string::npos);

  // The keep rule, each case from that first file.
  const std::string first = text;
  // The first file holds 3 chats and 3 messages (2 + 1 + 0). Deleting a chat leaves 2 and 1 live,
  // so the file stays; equal counts keep it too. One message more makes 3 and 4 and replaces it.
  // With `a` emptied and `d` added the store has 4 chats but 1 message, and is still written: more
  // chats win over fewer messages.
  const struct {
    std::string label;
    std::function<void()> change;
    bool replaced;
  } cases[] = {
      {"a chat deleted", [&] { fs::remove(home.loose() / "a.json"); }, false},
      {"nothing changed", [] {}, false},
      {"one message more", [&] { store_chat(home.loose() / "a.json", "a", 3); }, true},
      {"one chat more, fewer messages",
       [&] {
         store_chat(home.loose() / "a.json", "a", 0);
         store_chat(home.loose() / "d.json", "d", 0);
       },
       true},
      // Its members in byte order (projects and the message records before the messages'
      // texts): only a chat's own messages count, not the arrays inside them.
      {"a richer day's file in another order, its messages with records",
       [&] {
         // Three chats of two messages make 6 against the 3 live ones, so this file must be
         // recognised as the richer one and left alone.
         HistorySnapshot richer{"2026-01-01T00:00:00Z", "0.0.1", {}, {{"p1", "Work", std::nullopt, "x"}}};
         for (const char* id : {"a", "b", "c"}) {
           Chat chat = test::sample_chat(id);
           chat.messages.assign(2, message("x"));
           chat.messages[0].receipts = Json::array({Json::object({{"steps", Json::array({1, 2, 3})}}), 4, 5});
           richer.chats.push_back(chat);
         }
         write_private_file(file, json_text(Json(history_snapshot_to_json(richer)), JsonStyle::pretty));
       },
       false},
      {"the day's file does not parse", [&] { write_private_file(file, "{\"savedAt\":"); }, true},
      // As many chats and messages, but a chat in it no longer reads: it is no copy to keep.
      {"a message of the day's file without its role",
       [&] {
         std::string broken = first;
         // The 6 is the length of "role" with its quotes. Only the first match changes, so one bad
         // message in one chat is enough to make the file replaceable.
         broken.replace(broken.find("\"role\""), 6, "\"rolle\"");
         write_private_file(file, broken);
       },
       true},
      {"the day's chats not a list",
       [&] {
         std::string broken = first;
         // The 10 characters cover the key, the colon, the space and the bracket. The list ends up
         // inside an object, under "x".
         broken.replace(broken.find("\"chats\": ["), 10, "\"chats\": {\"x\": [");
         // Closes the object opened above, just before the next top-level key. The text stays
         // valid JSON, so the case tests the shape of `chats` and not a syntax error.
         broken.replace(broken.find(",\n  \"projects\""), 0, "}");
         write_private_file(file, broken);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the loose chats only. The chats `b` and `c` live under their projects and stay for
    // the whole loop, so each case starts again from the 3 chats and 3 messages of the first file.
    fs::remove_all(home.root() / "chats");
    store_chat(home.loose() / "a.json", "a", 2);
    write_private_file(file, first);
    c.change();
    // Read after the change, since some cases rewrite the day's file themselves; what counts is
    // whether the snapshot run alters it after that.
    const std::string before = read_text_file(file);
    // A kept file is reported with the same line as a written one, so the output cannot tell the
    // two outcomes apart and the bytes have to.
    EXPECT_EQ(snapshot_now(), "[chats-history] snapshot OK at " + file.string() + "\n");
    if (c.replaced) {
      EXPECT_NE(read_text_file(file), before);
      auto now = parse_history_snapshot(read_text_file(file));
      ASSERT_TRUE(now);
      EXPECT_EQ(now->chats.size(), collect_all_chats()->chats.size());
    } else {
      EXPECT_EQ(read_text_file(file), before);
    }
    // A leftover temporary file would show up here as a second name.
    EXPECT_EQ(names_in(history(home)), std::vector<std::string>{kMarch4Name + ".json"});
  }
}

TEST(HistorySnapshot, PruningKeepsThirtyDatedNamesAndTheListingReadsNamesNotContents) {
  ChatHome home;
  store_chat(home.loose() / "a.json", "a", 1);
  // Day 30 makes 2026-02-30, which is on no calendar: names are judged by their form, not as real
  // dates. The files hold 0, 1 or 2 chats, so a snapshot without chats is listed like the others.
  for (int day = 1; day <= 30; ++day) {
    const std::string name = "2026-02-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".json";
    write_private_file(history(home) / name, snapshot_text(day % 3, 2));
  }
  write_private_file(history(home) / "notes.json", snapshot_text(1, 1));
  write_private_file(history(home) / "2020-01-01.json.tmp", snapshot_text(1, 1));
  // As long as a date but not shaped like one: the listing takes it in, while pruning neither
  // counts nor removes it.
  write_private_file(history(home) / "abcdefghij.json", snapshot_text(4, 1, "1999-12-31T00:00:00Z"));
  write_private_file(history(home) / "2026-01-31.json", "not a snapshot");  // pruned all the same

  snapshot_now();
  const auto names = names_in(history(home));
  const auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  // The dated names are 30 from February, one from January and the one just written: 32, cut to
  // 30. The three names that are not dates stay, which makes 33.
  EXPECT_EQ(names.size(), 33u);
  EXPECT_FALSE(has("2026-02-01.json")) << "32 dated names: the two oldest go";
  EXPECT_FALSE(has("2026-01-31.json"));
  for (const char* kept :
       {"2026-02-02.json", "2026-03-04.json", "notes.json", "2020-01-01.json.tmp", "abcdefghij.json"})
    EXPECT_TRUE(has(kept)) << kept;

  const OrderedJson list = ok("chats_history_snapshots", Json::object());
  ASSERT_EQ(list.size(), 31u);  // 30 dated names and the 10-byte name; not notes.json, not the .tmp
  // Names are ordered by their bytes, highest first, and 'a' sorts above '2', so this one leads
  // although its savedAt is the oldest. Four chats of one message give both counts of 4.
  EXPECT_EQ(list[0], (OrderedJson{{"date", "abcdefghij"},
                                  {"savedAt", "1999-12-31T00:00:00Z"},
                                  {"chatCount", 4},
                                  {"messageCount", 4},
                                  {"projectCount", 0},
                                  {"fileSizeBytes", fs::file_size(history(home) / "abcdefghij.json")}}));
  EXPECT_EQ(list[1]["date"], kMarch4Name);
  EXPECT_EQ(list[1]["chatCount"], 1);
  EXPECT_EQ(list[2]["date"], "2026-02-30") << "newest name first, whatever the file's own savedAt";
  // Entries 2 to 30 run from 2026-02-30 down to 2026-02-02, the oldest name that survived the
  // pruning.
  EXPECT_EQ(list[30]["date"], "2026-02-02");
  EXPECT_EQ(list[2]["savedAt"], "2026-01-01T00:00:00Z");
}

TEST(HistorySnapshot, AnEmptyStoreAndAMissingFolderAnswerEmptyAndAFailureIsOneLine) {
  {
    ChatHome home;
    EXPECT_EQ(ok("chats_history_snapshots", Json::object()), OrderedJson::array());
    // The listing itself creates the folder when it is missing, so a first start gets an empty
    // list and not an error.
    EXPECT_TRUE(fs::is_directory(history(home)));
    // A store without chats still gets its file for the day, with both lists empty.
    snapshot_now();
    auto snapshot = parse_history_snapshot(read_text_file(history(home) / (kMarch4Name + ".json")));
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->chats.empty());
    EXPECT_TRUE(snapshot->projects.empty());
    const OrderedJson list = ok("chats_history_snapshots", Json::object());
    ASSERT_EQ(list.size(), 1u);
    for (const char* count : {"chatCount", "messageCount", "projectCount"}) EXPECT_EQ(list[0][count], 0) << count;
  }
  {
    ChatHome home;
    // A plain file under the folder's name makes creating the folder fail, whatever user runs the
    // test.
    write_private_file(history(home), "a file in the folder's place");
    const std::string line = snapshot_now();
    EXPECT_TRUE(line.starts_with("[chats-history] snapshot failed (non-fatal): io_failed (create history dir: "))
        << line;
    EXPECT_EQ(std::ranges::count(line, '\n'), 1);
    // The same obstacle that the background task only logs is returned to the caller as an error
    // by the listing command.
    EXPECT_EQ(refused("chats_history_snapshots", Json::object())["kind"], "io_failed");
  }
}

// One unreadable chat must not cost the others their snapshot: each bad file gets its own line,
// and the run still ends in OK with the rest saved.
TEST(HistorySnapshot, ChatFilesTheStoreCannotReadAreNamedAndLeftOutAndNoSnapshotIsReadPastItsBound) {
  ChatHome home;
  store_chat(home.loose() / "a.json", "a", 2);
  // /dev/zero never ends, so a reader that followed this link without a limit would not come back.
  fs::create_symlink("/dev/zero", home.loose() / "zero.json");
  write_private_file(home.project("p1") / "chats" / "huge.json", "");
  // Growing an empty file sets its length without writing the 400 MiB, on file systems with sparse
  // files. The bound in the message below, 16777216 bytes, is 16 MiB.
  fs::resize_file(home.project("p1") / "chats" / "huge.json", std::uintmax_t{400} << 20);
  const fs::path file = history(home) / (kMarch4Name + ".json");
  EXPECT_EQ(snapshot_now(),
            "[chats-history] chat file \"chats/zero.json\" left out: read chat: private file is a symbolic link\n"
            "[chats-history] chat file \"projects/p1/chats/huge.json\" left out: read chat: private file is larger "
            "than 16777216 bytes\n"
            "[chats-history] snapshot OK at " +
                file.string() + "\n");
  auto snapshot = parse_history_snapshot(read_text_file(file));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_EQ(snapshot->chats.size(), 1u);
  EXPECT_EQ(snapshot->chats[0].id, "a");
  // The integrity check counts only the chats it can read, just as the snapshot does; otherwise
  // the two bad files would distort the comparison between them.
  EXPECT_EQ(ok("chats_integrity_check", Json::object())["liveChatCount"], 1);

  // Older days' files that are no snapshot of this store are not read, however they are made.
  fs::create_symlink("/dev/zero", history(home) / "2026-03-01.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so a listing that simply
  // opened each name would hang here.
  ASSERT_EQ(mkfifo((history(home) / "2026-03-02.json").c_str(), 0600), 0);
  write_private_file(history(home) / "2026-03-03.json", "");
  // One byte past the bound is the smallest size that must be refused.
  fs::resize_file(history(home) / "2026-03-03.json", kHistorySnapshotByteBound + 1);
  const OrderedJson list = ok("chats_history_snapshots", Json::object());
  // The link, the FIFO and the oversized file are passed over without failing the listing. Naming
  // the oversized one in a restore, as below, does give an error.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["date"], kMarch4Name);
  EXPECT_EQ(refused("chats_history_restore", Json{{"args", {{"date", "2026-03-03"}}}})["message"],
            "read snapshot: private file is larger than " + std::to_string(kHistorySnapshotByteBound) + " bytes");
}

// Times before 1970 are held at the first day instead of giving a negative date. 1709251199 is the
// last second of a leap day and the next second is March 1; 253402300799 is the last second whose
// year still has four digits.
TEST(HistorySnapshot, TheDateIsTheUtcDay) {
  const struct {
    std::int64_t seconds;
    std::string date;
  } cases[] = {{0, "1970-01-01"},          {-86400 * 400, "1970-01-01"}, {1709251199, "2024-02-29"},
               {1709251200, "2024-03-01"}, {kMarch4, kMarch4Name},       {253402300799, "9999-12-31"}};
  for (const auto& c : cases) EXPECT_EQ(snapshot_date(c.seconds), c.date) << c.seconds;
}

// A chat whose bytes only survive if every layer keeps them: floats, nested objects, escapes and
// text beyond ASCII.
const Json kMessages = Json::parse(R"([
  {"role":"user","text":"h\u00e9llo \u2713 \ud83d\ude00 \"quoted\" back\\slash\ttab\nline\u0001","ts":"2026-01-02T03:04:05.678Z"},
  {"role":"assistant","text":"done","ts":"2026-01-02T03:04:06.000Z","terminalState":"completed",
   "receipts":[{"tool":"files.read","cost":{"z":0.1,"a":1.5e-7,"m":[1,2.25,-0.0]},"ok":true}],
   "steps":[{"b":{"d":null,"c":"x"}}],"notes":["n\u00f6te"]}
])");

// The ids come from the create commands, so a test has to carry them along to build the file paths
// it checks.
struct Store {
  std::string loose_id;
  std::string project_id;
  std::string project_chat_id;
};

// Fills the store through the commands, so the files have the form the program itself gives them.
// The project comes first because the second chat needs its id. The accent, the quotes and the
// outer spaces in the instructions are there to be lost if a layer re-encodes or trims.
Store build_store() {
  Store store;
  store.loose_id = ok("chats_create", Json{{"args", {{"title", "Loose \u00e9"}}}})["id"].get<std::string>();
  store.project_id = ok("projects_create", Json{{"args", {{"name", "Work"}, {"instructions", " be \"brief\" "}}}})["id"]
                         .get<std::string>();
  store.project_chat_id =
      ok("chats_create", Json{{"args", {{"projectId", store.project_id}}}})["id"].get<std::string>();
  for (const std::string& id : {store.loose_id, store.project_chat_id})
    ok("chats_update", Json{{"args", {{"chatId", id}, {"messages", kMessages}}}});
  return store;
}

OrderedJson restore(const std::string& date, std::optional<bool> include_projects = std::nullopt) {
  Json args{{"date", date}};
  // The key is left out altogether when no value is given, so that a test can reach the command's
  // own default.
  if (include_projects) args["includeProjects"] = *include_projects;
  return ok("chats_history_restore", Json{{"args", args}});
}

OrderedJson counts(int restored, int projects, int skipped) {
  return OrderedJson{{"chatsRestored", restored}, {"projectsRestored", projects}, {"chatsSkipped", skipped}};
}

TEST(HistoryRestore, DeletedChatsAndProjectsComeBackByteForByteAndNothingIsReplaced) {
  ChatHome home;
  const Store store = build_store();
  const fs::path loose = home.loose() / (store.loose_id + ".json");
  const fs::path in_project = home.project(store.project_id) / "chats" / (store.project_chat_id + ".json");
  const fs::path record = home.project(store.project_id) / "project.json";
  // These bytes are taken before anything is deleted; the restored files are compared with them
  // and not with a freshly serialised chat.
  const std::string loose_bytes = read_text_file(loose);
  const std::string project_chat_bytes = read_text_file(in_project);
  const std::string record_bytes = read_text_file(record);
  // The snapshot has to come before the deletions, because it records the store as it stands at
  // that moment.
  snapshot_now();

  EXPECT_EQ(ok("chats_delete", Json{{"chatId", store.loose_id}}), true);
  EXPECT_EQ(ok("projects_delete", Json{{"projectId", store.project_id}}), true);
  const OrderedJson report = ok("chats_integrity_check", Json::object());
  // Two chats in the snapshot less none live: deleting the project took its chat along.
  EXPECT_EQ(report["missingChatCount"], 2);
  EXPECT_EQ(report["potentialDataLoss"], true);

  EXPECT_EQ(restore(kMarch4Name), counts(2, 1, 0));
  EXPECT_EQ(read_text_file(loose), loose_bytes);
  EXPECT_EQ(read_text_file(in_project), project_chat_bytes);
  EXPECT_EQ(read_text_file(record), record_bytes);
  for (const fs::path& file : {loose, in_project, record}) EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_EQ(ok("projects_list", Json::object()).size(), 1u);

  // Again: everything is there, so nothing is written; a chat changed since keeps its change.
  ok("chats_update", Json{{"args", {{"chatId", store.loose_id}, {"title", "newer"}}}});
  // Taken after the title change, so the comparison shows what the second restore added or
  // removed.
  const auto before = files_under(home.root());
  const std::string newer = read_text_file(loose);
  // Both chats count as skipped. The project, which is also there already, adds to no count.
  EXPECT_EQ(restore(kMarch4Name), counts(0, 0, 2));
  EXPECT_EQ(read_text_file(loose), newer);
  EXPECT_EQ(files_under(home.root()), before);
  EXPECT_EQ(ok("chats_integrity_check", Json::object())["potentialDataLoss"], false);
}

// Whether a chat is already there is decided by the file at its place in the snapshot, not by
// searching the store for its id.
TEST(HistoryRestore, AMovedChatExistsTwiceAndProjectChatsComeBackWithoutTheirProject) {
  ChatHome home;
  const Store store = build_store();
  snapshot_now();
  // Moved out of its project after the snapshot: the restore writes it at its old place too.
  ok("chats_update", Json{{"args", {{"chatId", store.project_chat_id}, {"projectId", nullptr}}}});
  // The loose chat is still in place and is skipped. The moved one is missing from its old folder,
  // so it is written there and now exists in both places.
  EXPECT_EQ(restore(kMarch4Name), counts(1, 0, 1));
  EXPECT_TRUE(fs::exists(home.loose() / (store.project_chat_id + ".json")));
  EXPECT_TRUE(fs::exists(home.project(store.project_id) / "chats" / (store.project_chat_id + ".json")));

  EXPECT_EQ(ok("projects_delete", Json{{"projectId", store.project_id}}), true);
  // The project's folder is gone, so its chat is written again and the folder is made for it, but
  // without a project.json the project does not appear in the list.
  EXPECT_EQ(restore(kMarch4Name, false), counts(1, 0, 1));
  EXPECT_TRUE(fs::exists(home.project(store.project_id) / "chats" / (store.project_chat_id + ".json")));
  EXPECT_FALSE(fs::exists(home.project(store.project_id) / "project.json"));
  EXPECT_EQ(ok("projects_list", Json::object()), OrderedJson::array());
  // Now only the project record is missing: one project comes back and both chats are skipped.
  EXPECT_EQ(restore(kMarch4Name), counts(0, 1, 2)) << "a missing includeProjects restores projects";
}

TEST(HistoryRestore, RefusalsWriteNothingAndBrokenIdsAreSkippedUncounted) {
  ChatHome home;
  zorvik::test::TempDir outside;
  write_private_file(outside.path() / "elsewhere.json", snapshot_text(2, 1));
  write_private_file(history(home) / "2026-02-02.json", "{\"savedAt\":");
  // The link leads to a valid snapshot, so the refusal below comes from its being a link and not
  // from its contents.
  fs::create_symlink(outside.path() / "elsewhere.json", history(home) / "2026-02-03.json");
  const auto before = files_under(home.root());
  // The form asks for ten bytes with dashes as the fifth and the eighth, not for digits:
  // 2024-"1-01 passes it and is merely not found. The path ../../-a-b also has ten bytes, but its
  // dashes are elsewhere, so it is refused before it can name a file.
  const struct {
    Json args;
    OrderedJson error;
  } cases[] = {
      {{{"date", "2024-1-1"}}, {{"kind", "invalid_input"}, {"message", "date must be YYYY-MM-DD"}}},
      {{{"date", "2024-01-011"}}, {{"kind", "invalid_input"}, {"message", "date must be YYYY-MM-DD"}}},
      {{{"date", "2024_01_01"}}, {{"kind", "invalid_input"}, {"message", "date must be YYYY-MM-DD"}}},
      {{{"date", "../../-a-b"}}, {{"kind", "invalid_input"}, {"message", "date must be YYYY-MM-DD"}}},
      {{{"date", "2024-01-01"}}, {{"kind", "not_found"}, {"message", "snapshot \"2024-01-01\" does not exist"}}},
      {{{"date", "2024-\"1-01"}}, {{"kind", "not_found"}, {"message", "snapshot \"2024-\\\"1-01\" does not exist"}}},
      {{{"date", "2026-02-03"}}, {{"kind", "not_found"}, {"message", "snapshot \"2026-02-03\" does not exist"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(refused("chats_history_restore", Json{{"args", c.args}}), c.error);
  }
  const OrderedJson unparsable = refused("chats_history_restore", Json{{"args", {{"date", "2026-02-02"}}}});
  EXPECT_EQ(unparsable["kind"], "io_failed");
  EXPECT_TRUE(unparsable["message"].get<std::string>().starts_with("parse snapshot: ")) << unparsable;
  // A wrong type or a missing date is answered with a plain string, while the refusals above are
  // objects with a kind and a message.
  for (const Json& args : {Json{{"date", 20240101}}, Json{{"date", "2024-01-01"}, {"includeProjects", "yes"}},
                           Json{{"includeProjects", true}}}) {
    const OrderedJson mistyped = refused("chats_history_restore", Json{{"args", args}});
    ASSERT_TRUE(mistyped.is_string()) << mistyped;
    EXPECT_TRUE(mistyped.get<std::string>().starts_with("invalid args `args` for command `chats_history_restore`: "))
        << mistyped;
  }
  EXPECT_EQ(refused("chats_history_restore", Json::object()),
            OrderedJson("command chats_history_restore missing required key args"));
  EXPECT_EQ(files_under(home.root()), before);

  // Ids that are not ids name no file: skipped and counted nowhere. A chat whose project id is
  // not one is loose.
  HistorySnapshot broken{"2026-01-01T00:00:00Z", "0.0.1", {}, {}};
  // Each id is used for a chat and for a project, so both kinds of path are tried with names that
  // would leave their folder.
  for (const char* id : {"..", ".", "a/b", "", "../../escape"}) {
    broken.chats.push_back(test::sample_chat(id));
    broken.projects.push_back(Project{id, "P", std::nullopt, "t"});
  }
  Chat stray = test::sample_chat("stray");
  stray.projectId = "..";
  broken.chats.push_back(stray);
  write_private_file(history(home) / "2026-02-04.json", json_text(history_snapshot_to_json(broken), JsonStyle::pretty));
  // Only `stray` is counted. The five other chats are not reported as skipped either, since that
  // count stands for chats already in place.
  EXPECT_EQ(restore("2026-02-04"), counts(1, 0, 0));
  EXPECT_EQ(names_in(home.loose()), std::vector<std::string>{"stray.json"});
  EXPECT_TRUE(!fs::exists(home.root() / "projects") || fs::is_empty(home.root() / "projects"));
  // Equal counts for the root and its parent mean that no file was written beside the root.
  EXPECT_EQ(files_under(home.root().parent_path()).size(), files_under(home.root()).size());
}

TEST(HistoryRestore, ALinkInAProjectsPlaceIsNotWrittenThrough) {
  ChatHome home;
  const Store store = build_store();
  snapshot_now();
  ASSERT_EQ(ok("projects_delete", Json{{"projectId", store.project_id}}), true);
  zorvik::test::TempDir outside;
  // With a chats folder ready behind the link, a write that followed it would succeed and be seen;
  // without the folder the test could pass for the wrong reason.
  fs::create_directories(outside.path() / "chats");
  fs::create_symlink(outside.path(), home.project(store.project_id));
  // The loose chat was never deleted and is skipped as present. The project's chat is counted as
  // skipped too, and its record is not restored.
  EXPECT_EQ(restore(kMarch4Name), counts(0, 0, 2));
  EXPECT_EQ(files_under(outside.path()), (std::set<std::string>{}));
}

TEST(HistoryRestore, ARestoreKilledAtAnyStepAndRunAgainBringsEveryChatBackWhole) {
  using Step = foundation::test_seams::Step;
  // A full restore here writes three files, two chats and a project record, so the kill is tried
  // at the first, second and third time a step is reached. With five steps that makes 15 runs,
  // each with a store of its own.
  for (int nth : {1, 2, 3}) {
    for (Step stop_at :
         {Step::temporary_created, Step::piece_written, Step::temporary_synced, Step::published, Step::folder_synced}) {
      SCOPED_TRACE(std::to_string(nth) + " " + std::to_string(static_cast<int>(stop_at)));
      ChatHome home;
      const Store store = build_store();
      std::map<fs::path, std::string> originals;
      // Collected before the snapshot, so the history file is not among them. The copies under
      // chats-backup are left out because the restore is not expected to bring them back.
      for (const auto& file : files_under(home.root()))
        if (file.ends_with(".json") && !file.starts_with("chats-backup"))
          originals[home.root() / file] = read_text_file(home.root() / file);
      snapshot_now();
      ok("chats_delete", Json{{"chatId", store.loose_id}});
      ok("projects_delete", Json{{"projectId", store.project_id}});
      ASSERT_TRUE(test::killed_at(stop_at, nth, [] { restore(kMarch4Name); }));
      // Whatever the killed restore left under a real name is whole.
      for (const auto& [path, bytes] : originals) {
        // A file the killed restore had not reached may be missing; one that exists must be
        // complete.
        if (fs::exists(path)) {
          EXPECT_EQ(read_text_file(path), bytes) << path;
        }
      }
      const OrderedJson again = restore(kMarch4Name);
      // How the two chats divide depends on where the kill fell: 2 and 0 if none had been
      // published, 0 and 2 if both had. Only the sum is fixed.
      EXPECT_EQ(again["chatsRestored"].get<int>() + again["chatsSkipped"].get<int>(), 2);
      for (const auto& [path, bytes] : originals) EXPECT_EQ(read_text_file(path), bytes) << path;
    }
  }
}

TEST(HistoryRestore, AChatAppearingJustBeforePublicationIsKeptAndCountedSkipped) {
  using Step = foundation::test_seams::Step;
  ChatHome home;
  const Store store = build_store();
  snapshot_now();
  ok("chats_delete", Json{{"chatId", store.loose_id}});
  const fs::path loose = home.loose() / (store.loose_id + ".json");
  // At this step the restored chat is complete in its temporary file but not yet under its real
  // name. Writing the real name now gets between any earlier check and the publication, so
  // publication itself must refuse to replace a file. The exists() test keeps the observer from
  // writing it twice.
  foundation::test_seams::set_step_observer([&](Step step) {
    if (step == Step::temporary_synced && !fs::exists(loose)) write_private_file(loose, "the page's own chat");
  });
  const OrderedJson result = restore(kMarch4Name, false);
  // The observer is global and holds references to this test's locals, so it is removed before the
  // checks and cannot fire in a later write.
  foundation::test_seams::set_step_observer(nullptr);
  // One skip is the project's chat, which was never deleted; the other is the loose chat that lost
  // its place to the newcomer.
  EXPECT_EQ(result, counts(0, 0, 2));
  EXPECT_EQ(read_text_file(loose), "the page's own chat");
  EXPECT_EQ(names_in(home.loose()), std::vector<std::string>{store.loose_id + ".json"}) << "no temporary left";
}

TEST(HistorySnapshot, ASnapshotWriteKilledAtAnyStepLeavesTheOldFileOrTheNewOneWhole) {
  using Step = foundation::test_seams::Step;
  for (Step stop_at :
       {Step::temporary_created, Step::piece_written, Step::temporary_synced, Step::published, Step::folder_synced}) {
    SCOPED_TRACE(static_cast<int>(stop_at));
    ChatHome home;
    store_chat(home.loose() / "a.json", "a", 1);
    snapshot_now();
    const fs::path file = history(home) / (kMarch4Name + ".json");
    const std::string old_bytes = read_text_file(file);
    // A second chat makes the store richer than the day's file, so the next run has to write and
    // cannot stop at the keep rule.
    store_chat(home.loose() / "b.json", "b", 1);
    ASSERT_TRUE(test::killed_at(stop_at, 1, [] { write_history_snapshot_at(kMarch4); }));
    auto snapshot = parse_history_snapshot(read_text_file(file));
    ASSERT_TRUE(snapshot) << "torn";
    // This comparison relies on Step being declared in the order of the write. From `published` on
    // the real name holds the new file with two chats; before that, the old bytes must be
    // untouched.
    if (stop_at >= Step::published)
      EXPECT_EQ(snapshot->chats.size(), 2u);
    else
      EXPECT_EQ(read_text_file(file), old_bytes);
    // The next start goes through whatever the killed one left.
    snapshot_now();
    // Both ways lead to two chats: an old file is replaced because the store has more, and a new
    // one is kept because the counts are equal.
    EXPECT_EQ(parse_history_snapshot(read_text_file(file))->chats.size(), 2u);
    // The temporary file of the killed run must be gone as well after this run.
    EXPECT_EQ(names_in(history(home)), std::vector<std::string>{kMarch4Name + ".json"});
  }
}

TEST(IntegrityCheck, ComparesTheLiveChatCountWithTheNewestSnapshot) {
  ChatHome home;
  const OrderedJson none = ok("chats_integrity_check", Json::object());
  // Without a snapshot there is nothing to compare with, so the result is no loss and a null
  // entry, not an error.
  EXPECT_EQ(none, (OrderedJson{{"liveChatCount", 0},
                               {"liveMessageCount", 0},
                               {"latestSnapshot", nullptr},
                               {"potentialDataLoss", false},
                               {"missingChatCount", 0}}));
  write_private_file(history(home) / "2026-01-01.json", snapshot_text(20, 1));
  write_private_file(history(home) / "2026-01-02.json", snapshot_text(7, 3));
  // The newest name cannot be parsed, so the check falls back to 2026-01-02 with its 7 chats. The
  // 20 chats of the day before play no part, though they are the larger number.
  write_private_file(history(home) / "2026-01-03.json", "unreadable");
  // `missing` is 7 less the live chats and is not cut off at zero: 5 live give 2, 9 live give -2.
  // Only a positive number means loss. Messages do not matter: 7 live chats with 7 messages
  // against 21 in the snapshot are no loss.
  const struct {
    int live;
    int each;
    std::int64_t missing;
    bool loss;
  } cases[] = {{5, 1, 2, true}, {9, 1, -2, false}, {7, 1, 0, false}, {7, 9, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live);
    fs::remove_all(home.loose());
    for (int i = 0; i < c.live; ++i)
      store_chat(home.loose() / ("c" + std::to_string(i) + ".json"), "c" + std::to_string(i), c.each);
    // Taken once the case's chats are stored, so a difference could only come from the check
    // itself.
    const auto before = files_under(home.root());
    const OrderedJson report = ok("chats_integrity_check", Json::object());
    EXPECT_EQ(report["liveChatCount"], c.live);
    EXPECT_EQ(report["liveMessageCount"], c.live * c.each);
    EXPECT_EQ(report["latestSnapshot"]["date"], "2026-01-02");
    EXPECT_EQ(report["latestSnapshot"]["messageCount"], 21);
    EXPECT_EQ(report["missingChatCount"], c.missing);
    EXPECT_EQ(report["potentialDataLoss"], c.loss);
    EXPECT_EQ(files_under(home.root()), before) << "the check writes nothing";
  }
}

}  // namespace
}  // namespace zorvik::chats
