// The chat store's files: where the store lives, which ids it takes, how a chat is found, the
// exact bytes it writes with the backup before each rewrite, what it refuses to read, and that
// a file's inner id never decides where anything is written.
#include "core/chats/chat_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/chats/chat_home.h"
#include "core/chats/history.h"
#include "core/foundation/owner_secrets.h"
#include "support/test_support.h"

namespace zorvik::chats {
namespace {

namespace fs = std::filesystem;
using test::ChatHome;
using test::files_under;
using test::sample_chat;
using zorvik::test::read_text_file;
using zorvik::test::ScopedEnv;
using zorvik::test::TempDir;
using zorvik::test::write_file;
using zorvik::test::write_private_file;

// Each ScopedEnv is confined to a block or a loop pass, so the two settings don't mix. The call
// under test also creates the folder it names, which is why its mode can be checked right after.
TEST(ChatStoreRoot, HomeThenUserProfileAndNoHomeFailsEveryOperation) {
  TempDir home;
  TempDir profile;
  {
    // A HOME of only blanks counts as no HOME, so the lookup moves on to USERPROFILE.
    ScopedEnv blank_home("HOME", " \t");
    ScopedEnv user_profile("USERPROFILE", profile.path().string());
    auto root = studio_root_for_chats();
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, profile.path() / ".zorvik-studio");
    EXPECT_EQ(zorvik::test::mode_of(*root) & 0777, 0700u);
    ASSERT_TRUE(chats_dir());
    EXPECT_TRUE(fs::is_directory(profile.path() / ".zorvik-studio" / "chats"));
  }
  // The first pass has both variables unset, the second has both set to blanks; the two must fail
  // alike.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    ScopedEnv no_home("HOME", blank);
    ScopedEnv no_profile("USERPROFILE", blank);
    // The id "abc" is a valid one, so the lookups get past the id rule and the error they report
    // is the lack of a home.
    const std::vector<Error> errors = {studio_root_for_chats().error(), chats_dir().error(), projects_dir().error(),
                                       scan_chat_files("abc").error(), find_project_dir("abc").error()};
    for (const Error& error : errors) {
      EXPECT_EQ(error.code, "no_home");
      EXPECT_EQ(error.message, "no $HOME / %USERPROFILE% in env; cannot resolve ~/.zorvik-studio/");
    }
  }
}

TEST(ChatStoreIds, TheRuleAndTheQuotedIdInItsRefusal) {
  // The longest id allowed. One more character, 65 in all, opens the refused table below, so both
  // sides of the limit are pinned.
  const std::string max(64, 'a');
  // Three dots pass, as only the exact names "." and ".." are refused for their dots.
  for (const std::string& id : {max, std::string("A-z_0.9"), std::string("...")}) {
    EXPECT_TRUE(validate_chat_id(id)) << id;
  }
  const std::string prefix = "chat / project id must be 1-64 chars of [a-zA-Z0-9._-]; got ";
  const struct {
    std::string id;
    std::string quoted;
  } refused[] = {
      {max + "a", "\"" + max + "a\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a/b", "\"a/b\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {".", "\".\""},
      {"..", "\"..\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"q\"\\\t\r\n\x01", "\"q\\\"\\\\\\t\\r\\n\\u{1}\""},
  };
  for (const auto& [id, quoted] : refused) {
    SCOPED_TRACE(quoted);
    auto valid = validate_chat_id(id);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().code, "invalid_id");
    EXPECT_EQ(valid.error().message, prefix + quoted);
  }
}

TEST(ChatStoreIds, NewIdsAreVersionFourUuidsAndTimesAreWholeUtcSeconds) {
  // The id has no dashes: 12 hex digits, the version digit 4, 3 more, a variant digit of 8, 9, a
  // or b, then 15, which makes 32 characters and fits the limit of 64.
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::string first = new_random_id();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, new_random_id());
  EXPECT_TRUE(validate_chat_id(first));
  // 2024-02-29T23:59:59.999Z in 100-nanosecond units since 1601.
  EXPECT_EQ(iso8601_from_reading(133'537'247'999'990'000), "2024-02-29T23:59:59Z");
  // Though readings count from 1601, a reading of zero comes out as the Unix epoch and not as a
  // date in 1601.
  EXPECT_EQ(iso8601_from_reading(0), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(std::regex_match(now_iso8601(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// The chat c1 lies in both the loose folder and project p1, while c2 lies only in p2, so one
// lookup shows the precedence and the other the fallback to projects.
TEST(ChatStoreLookup, LooseChatsWinOverProjectsAndAMissingChatIsNamed) {
  ChatHome home;
  // An empty object is no valid chat, yet it is found below: the lookup goes by file name and does
  // not parse what it finds.
  write_file(home.project("p1") / "chats" / "c1.json", "{}");
  write_file(home.project("p2") / "chats" / "c2.json", "{}");
  write_file(home.project("p3"), "a file is no project folder");
  ASSERT_TRUE(write_chat_file(home.loose() / "c1.json", sample_chat("c1")));
  // A failed lookup turns into an empty path here, so it shows as a mismatch and the error value
  // is not dereferenced.
  EXPECT_EQ(scan_chat_files("c1").value_or(fs::path()), home.loose() / "c1.json");
  EXPECT_EQ(scan_chat_files("c2").value_or(fs::path()), home.project("p2") / "chats" / "c2.json");
  // This search finds no match in the loose folder or the projects, and the plain file p3 among
  // them must not turn the result into another error.
  auto missing = scan_chat_files("c9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "chat \"c9\" does not exist");
  EXPECT_EQ(scan_chat_files("..").error().code, "invalid_id");
  EXPECT_EQ(find_project_dir("p1").value_or(fs::path()), home.project("p1"));
  EXPECT_EQ(find_project_dir("p4").error().message, "project \"p4\" does not exist");
  EXPECT_EQ(find_project_dir("..").error().code, "invalid_id") << "'..' would name the whole data folder";
  EXPECT_EQ(find_project_dir(".").error().code, "invalid_id");
}

TEST(ChatStoreWrite, EachRewriteKeepsThePreviousVersionAsTheBackup) {
  ChatHome home;
  const fs::path file = home.loose() / "c1.json";
  // Stderr is captured because a failed backup is reported there and not in the result. An ASSERT
  // inside the lambda leaves only the lambda, so the checks after it still run.
  const std::string said =
      zorvik::test::stderr_of([&] { ASSERT_TRUE(write_chat_file(file, sample_chat("c1", "v1"))); });
  EXPECT_EQ(said, "");
  EXPECT_FALSE(fs::exists(home.root() / "chats-backup")) << "a first write has nothing to back up";
  // The bytes are taken before the rewrite, since the backup is compared byte for byte with what
  // the file held then.
  const std::string v1 = read_text_file(file);
  ASSERT_TRUE(write_chat_file(file, sample_chat("c1", "v2")));
  EXPECT_EQ(read_text_file(home.backup("c1")), v1);
  const std::string v2 = read_text_file(file);
  ASSERT_TRUE(write_chat_file(file, sample_chat("c1", "v3")));
  // The backup now holds v2 and v1 is gone: one previous version is kept per chat.
  EXPECT_EQ(read_text_file(home.backup("c1")), v2);
  EXPECT_EQ(read_chat_file(file).value_or(Chat{}).title, "v3");
  EXPECT_EQ(zorvik::test::mode_of(file) & 0777, 0600u);
  // The chat is the only name left in the folder, so no temporary file remains after three writes.
  EXPECT_EQ(zorvik::test::names_in(home.loose()), std::vector<std::string>{"c1.json"});
}

TEST(ChatStoreWrite, ABackupThatCannotBeMadeIsReportedOnceAndTheWriteGoesOn) {
  ChatHome home;
  const fs::path file = home.loose() / "c1.json";
  ASSERT_TRUE(write_chat_file(file, sample_chat("c1", "v1")));
  // A plain file takes the name of the backup folder, so creating that folder fails.
  write_file(home.root() / "chats-backup", "in the way");
  const std::string said =
      zorvik::test::stderr_of([&] { ASSERT_TRUE(write_chat_file(file, sample_chat("c1", "v2"))); });
  // The whole of stderr has to match and the pattern allows a newline only at its end, so a second
  // report would fail the test.
  EXPECT_TRUE(std::regex_match(said, std::regex(R"(\[chats\] backup before write failed \(non-fatal\): mkdir backup: )"
                                                R"([^\n]+ \(io_failed\)\n)")))
      << said;
  EXPECT_EQ(read_chat_file(file).value_or(Chat{}).title, "v2");
}

TEST(ChatStoreWrite, ASecretTakenFromTheOwnersWordsIsMaskedInTheChatItsBackupAndTheDaysCopy) {
  ChatHome home;
  const std::string token = "9191:OWNERWORDS" + random_hex(10);
  const std::string mask(foundation::kMaskedSecret);
  const fs::path file = home.loose() / "c.json";
  // Saved before any tool took the token: as it stands.
  Chat chat = sample_chat("c");
  chat.messages.push_back(ChatMessage{"user", "connect with " + token, "t1", {}, {}, {}, {}, {}});
  ASSERT_TRUE(write_chat_file(file, chat));
  ASSERT_NE(read_text_file(file).find(token), std::string::npos);

  // From here on the store masks the token in what it writes. The chat in memory still holds it in
  // clear, so the masks read back below come from the store.
  foundation::note_owner_secret(token);
  chat.title = token;
  // The token sits in an object inside an array to show that masking reaches nested strings, while
  // the number beside it stays as it is.
  chat.messages.push_back(ChatMessage{"assistant", "Connected " + token + ".", "t2", "completed", std::nullopt,
                                      Json::array({Json{{"args", {{"secret", token}, {"n", 1}}}}}), std::nullopt,
                                      std::nullopt});
  // This one write masks two things: the new chat, and the older file with the token in clear that
  // becomes the backup.
  ASSERT_TRUE(write_chat_file(file, chat));
  auto kept = read_chat_file(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, mask);
  EXPECT_EQ(kept->messages[0].text, "connect with " + mask);
  EXPECT_EQ(kept->messages[1].text, "Connected " + mask + ".");
  EXPECT_EQ(kept->messages[1].steps, Json::array({Json{{"args", {{"secret", mask}, {"n", 1}}}}}));
  auto backup = read_chat_file(home.backup("c"));
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->messages.at(0).text, "connect with " + mask) << "the older copy is masked as it is set aside";
  // A broken file set aside has the token's bytes masked all the same.
  write_private_file(file, "{\"id\": \"" + token + "\"");
  // The text lacks its closing brace and cannot be parsed, so the mask in the backup has to come
  // from replacing text, not from walking a parsed chat.
  ASSERT_TRUE(write_chat_file(file, chat));
  EXPECT_EQ(read_text_file(home.backup("c")), "{\"id\": \"" + mask + "\"");

  // The time is 12:00 UTC on 2026-03-04, which gives the snapshot its file name.
  write_history_snapshot_at(1772625600);
  const auto names = files_under(home.root());
  EXPECT_TRUE(names.contains("chats-history/2026-03-04.json"));
  // Raw bytes are searched here, across the chat, its backup and the snapshot, so a mask applied
  // only on reading would not pass.
  for (const std::string& name : names)
    EXPECT_EQ(read_text_file(home.root() / name).find(token), std::string::npos) << name;
}

TEST(ChatStoreWrite, TheFileNameNotTheInnerIdNamesTheChatAndItsBackup) {
  ChatHome home;
  const fs::path file = home.loose() / "a.json";
  ASSERT_TRUE(write_chat_file(file, sample_chat("a", "mine")));
  // Chat b is written just once, so a backup of b could only come from a write to a.json that
  // followed the inner id.
  ASSERT_TRUE(write_chat_file(home.loose() / "b.json", sample_chat("b", "other")));
  const std::string b_before = read_text_file(home.loose() / "b.json");
  // The first inner id names another existing chat. The second, joined to the backup folder, would
  // climb two levels and leave x.bak.json beside the store's root, which is checked at the end.
  for (const std::string& inner : {std::string("b"), std::string("../../x")}) {
    SCOPED_TRACE(inner);
    ASSERT_TRUE(write_chat_file(file, sample_chat(inner, "rewritten")));
    EXPECT_EQ(read_chat_file(file).value_or(Chat{}).id, "a");
  }
  EXPECT_EQ(read_text_file(home.loose() / "b.json"), b_before);
  EXPECT_FALSE(fs::exists(home.backup("b")));
  EXPECT_TRUE(fs::exists(home.backup("a")));
  EXPECT_EQ(zorvik::test::names_in(home.root() / "chats-backup"), std::vector<std::string>{"a.bak.json"});
  EXPECT_FALSE(fs::exists(home.root().parent_path() / "x.bak.json"));
}

TEST(ChatStoreWrite, TheWrittenFormIsPrettyOrderedAndLeavesAbsentFieldsOut) {
  ChatHome home;
  // Read from a file whose receipt object lists b before a, and whose message has a key the
  // store does not know.
  const std::string source = R"({"messages":[{"role":"user","text":"hi\u0001/é","ts":"t1","extra":1},)"
                             R"({"role":"assistant","text":"ok","ts":"t2","terminalState":"completed",)"
                             R"("receipts":[{"b":1,"a":2.5}],"steps":[],"notes":[{}],"turnId":"u1"}],)"
                             R"("updatedAt":"2026-01-02T03:04:06Z","createdAt":"2026-01-02T03:04:05Z",)"
                             R"("projectId":null,"title":"T","id":"c1","other":true})";
  auto chat = parse_chat_file(source);
  ASSERT_TRUE(chat) << chat.error().message;
  const fs::path file = home.loose() / "c1.json";
  ASSERT_TRUE(write_chat_file(file, *chat));
  // A chat without a project still writes projectId as null, whereas a message leaves its absent
  // fields out; an empty steps array is present, so it is written. The keys extra, turnId and
  // other do not come out, and receipt keys are sorted. The control character stays escaped while
  // the slash and é are written raw, and no newline follows the last brace.
  EXPECT_EQ(read_text_file(file), R"({
  "id": "c1",
  "title": "T",
  "projectId": null,
  "createdAt": "2026-01-02T03:04:05Z",
  "updatedAt": "2026-01-02T03:04:06Z",
  "messages": [
    {
      "role": "user",
      "text": "hi\u0001/é",
      "ts": "t1"
    },
    {
      "role": "assistant",
      "text": "ok",
      "ts": "t2",
      "terminalState": "completed",
      "receipts": [
        {
          "a": 2.5,
          "b": 1
        }
      ],
      "steps": [],
      "notes": [
        {}
      ]
    }
  ]
})");
  EXPECT_EQ(read_chat_file(file).value_or(Chat{}), *chat);
}

TEST(ChatStoreRead, RefusedTextsNameTheirFault) {
  // This text is accepted as it stands, so the cases below are refused for the one thing they
  // change.
  const std::string good = R"({"id":"c","title":"t","createdAt":"a","updatedAt":"b","messages":[]})";
  ASSERT_TRUE(parse_chat_file(good));
  auto nested = [](std::size_t levels) {
    // The chat, its messages and one message make three levels; the receipts the rest.
    std::string text = R"({"id":"c","title":"t","createdAt":"a","updatedAt":"b","messages":[{"role":"r","text":"x",)"
                       R"("ts":"t","receipts":)";
    // For 128 levels this adds 125 brackets to the 3 levels around them. The count is unsigned, so
    // levels must be at least 3.
    text += std::string(levels - 3, '[') + std::string(levels - 3, ']') + "}]}";
    return text;
  };
  // 128 is the deepest nesting accepted; the table below holds 129.
  EXPECT_TRUE(parse_chat_file(nested(128)));
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"id":"c","title":"t","title":"u","createdAt":"a","updatedAt":"b","messages":[]})",
       "duplicate field `title`"},
      {R"({"id":"c","title":"t","createdAt":"a","messages":[]})", "missing field `updatedAt`"},
      {good + " x", "parse error"},
      {nested(129), "nesting deeper than 128 levels at line 1 column"},
      {R"({"id":"c","title":1,"createdAt":"a","updatedAt":"b","messages":[]})", "invalid type for field `title`"},
      {R"({"id":"c","title":"t","createdAt":"a","updatedAt":"b","messages":[{"role":"r","text":"x","ts":"t",)"
       R"("steps":"all"}]})",
       "invalid type for field `steps`"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto chat = parse_chat_file(text);
    ASSERT_FALSE(chat);
    // Only a part of the message is looked for, as the text around it can carry more, such as the
    // column.
    EXPECT_NE(chat.error().message.find(fault), std::string::npos) << chat.error().message;
  }
  // Missing and null optional members are absent.
  auto loose = parse_chat_file(
      R"({"id":"c","title":"t","projectId":null,"createdAt":"a","updatedAt":"b","messages":[{"role":"r","text":"x",)"
      R"("ts":"t","terminalState":null,"receipts":null}]})");
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->projectId);
  EXPECT_FALSE(loose->messages.at(0).terminalState);
  EXPECT_FALSE(loose->messages.at(0).receipts);
}

TEST(ChatStoreRead, AFolderGivesItsReadableChatsAndNamesEveryOtherChatFile) {
  ChatHome home;
  TempDir outside;
  const fs::path folder = home.loose();
  ASSERT_TRUE(write_chat_file(folder / "a.json", sample_chat("a")));
  ASSERT_TRUE(write_chat_file(folder / "c.json", sample_chat("c")));
  // Neither this name nor d.json.tmp may appear among the chats or the unreadable files: the
  // ending has to be exactly .json, in lower case.
  fs::rename(folder / "c.json", folder / "c.JSON");
  ASSERT_TRUE(write_chat_file(folder / "d.json", sample_chat("d")));
  fs::rename(folder / "d.json", folder / "d.json.tmp");
  // Each of these once filled the memory of every start, or read what is not the store's.
  const std::string valid = read_text_file(folder / "a.json");
  // The content is a valid chat, so the link to it can only be refused for being a link.
  write_private_file(outside.path() / "elsewhere.json", valid);
  write_private_file(folder / "broken.json", "{broken");
  fs::create_symlink("/dev/zero", folder / "zero.json");
  fs::create_symlink(outside.path() / "elsewhere.json", folder / "linked.json");
  // Opening a pipe for plain reading waits for a writer, so a loader that did so would hang here.
  ASSERT_EQ(mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  write_private_file(folder / "huge.json", "");
  fs::resize_file(folder / "huge.json", std::uintmax_t{400} << 20);  // sparse: its size is all that is read
  write_file(folder / "shared.json", valid);
  // The content is valid here too; the read bit for others is the one reason to refuse it.
  fs::permissions(folder / "shared.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // The byte E9 is é in Latin-1, but in UTF-8 it starts a three-byte sequence, and the quote after
  // it cannot continue one.
  write_private_file(folder / "latin1.json", "{\"id\":\"\xE9\"}");

  GatheredChats gathered;
  // The project id is only a label passed along with the folder, which is the loose one here; it
  // comes back on the unreadable entries.
  load_chats_in_dir(folder, "p1", gathered);
  ASSERT_EQ(gathered.chats.size(), 1u);
  EXPECT_EQ(gathered.chats[0].id, "a");
  // Only accepted chats count towards the bytes, so the total is the size of a.json alone.
  EXPECT_EQ(gathered.bytes, valid.size());
  std::map<std::string, std::string> reasons;
  for (const UnreadableChat& file : gathered.unreadable) {
    EXPECT_EQ(file.projectId, std::optional<std::string>("p1")) << file.id;
    // Collecting into a map makes the check independent of the order in which the folder is
    // listed.
    reasons[file.id] = file.reason;
  }
  // Only the start is fixed, as the rest is the parser's wording; the entry is then erased so that
  // the others can be compared exactly.
  EXPECT_TRUE(reasons["broken"].starts_with("parse chat: ")) << reasons["broken"];
  reasons.erase("broken");
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"fifo", "read chat: private file is not a regular file"},
                         {"huge", "read chat: private file is larger than 16777216 bytes"},
                         {"latin1", "read chat: the file is not UTF-8 text"},
                         {"linked", "read chat: private file is a symbolic link"},
                         {"shared", "read chat: private file grants access to another user"},
                         {"zero", "read chat: private file is a symbolic link"},
                     }));

  // The single read refuses alike, and a rewrite copies none of them into the backup.
  EXPECT_EQ(read_chat_file(folder / "zero.json").error().message, "read chat: private file is a symbolic link");
  EXPECT_TRUE(write_chat_file(folder / "linked.json", sample_chat("linked")));
  EXPECT_FALSE(fs::exists(home.backup("linked")));
  EXPECT_EQ(read_text_file(outside.path() / "elsewhere.json"), valid) << "a link is replaced, never written through";

  // A folder that does not exist adds nothing and is no failure; the chats gathered before stay.
  load_chats_in_dir(folder / "missing", std::nullopt, gathered);
  EXPECT_EQ(gathered.chats.size(), 1u);
  EXPECT_EQ(read_text_file(folder / "broken.json"), "{broken") << "a broken file is left as it is";
}

TEST(ChatStoreRead, TheChatsOfOneGatheringStayWithinTheStoreBound) {
  ChatHome home;
  // Five chats of 14 MiB each: four fit the 64 MiB, the fifth is named and left out.
  Chat big = sample_chat("big");
  // One such file stays under the 16 MiB limit for a single chat, so only the shared bound can
  // leave one out: 4 x 14 is 56 MiB, 5 x 14 is 70.
  big.messages.push_back(ChatMessage{"user", std::string(std::size_t{14} << 20, 'x'), "t", {}, {}, {}, {}, {}});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(write_chat_file(home.loose() / ("b" + std::to_string(i) + ".json"), big));
  GatheredChats gathered;
  load_chats_in_dir(home.loose(), std::nullopt, gathered);
  EXPECT_EQ(gathered.chats.size(), 4u);
  EXPECT_LE(gathered.bytes, kChatStoreByteBound);
  // Which of the five is left out depends on the order of loading, so only the count and the
  // reason are checked.
  ASSERT_EQ(gathered.unreadable.size(), 1u);
  EXPECT_EQ(gathered.unreadable[0].reason, "left out: the chats together are larger than 67108864 bytes");

  // What the store would not read back is never written: the chat keeps its last form.
  const std::string before = read_text_file(home.loose() / "b0.json");
  // Two texts of 14 MiB make at least 28 MiB, over the 16 MiB a single chat may take.
  big.messages.push_back(big.messages[0]);
  auto written = write_chat_file(home.loose() / "b0.json", big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "encode chat: larger than 16777216 bytes");
  EXPECT_EQ(read_text_file(home.loose() / "b0.json"), before);
}

}  // namespace
}  // namespace zorvik::chats
