// The scheduled-task store on real folders: the file's exact bytes, what the reader accepts and
// refuses, the listing's filter and order, deletes, the folder's own failures, and ids that would
// reach outside the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/scheduled_tasks/task_store.h"
#include "support/test_support.h"

namespace zorvik::scheduled_tasks {
namespace {

namespace fs = std::filesystem;

// A well-formed id: the prefix and twelve lower-case hex digits.
constexpr const char* kId = "st_0123456789ab";

// Builds the record as raw text, so that a test can write what the saver would not. It leaves out
// enabled, and extra_keys goes in just before the closing brace, so it must begin with a comma.
std::string task_text(const std::string& id, const std::string& extra_keys, int created = 20) {
  return R"({"id": ")" + id + R"(", "goal": "water plants", "scheduleExpr": "daily at 07:30", "createdAt": )" +
         std::to_string(created) + R"(, "updatedAt": 21)" + extra_keys + "}";
}

TEST(TaskStore, ANewTaskSavesAsElevenKeysAndReadsBack) {
  test::TempDir dir;
  // Created at 1000 and saved at 1005, so the two stamps cannot be mixed up without the test
  // noticing.
  ScheduledTask task = scheduled_task_new("water plants", "Every 2 Hours", 1000);
  EXPECT_TRUE(is_task_id(task.id)) << task.id;
  // Three characters of prefix and twelve digits.
  EXPECT_EQ(task.id.size(), 15u);
  ASSERT_TRUE(scheduled_task_save(dir.path(), task, 1005));
  EXPECT_EQ(task.updatedAt, 1005u);  // stamped on the caller's record too
  // Written out by hand and not produced by the JSON code, so a change of indent, key order or
  // null handling shows here.
  const std::string expected = "{\n  \"id\": \"" + task.id +
                               "\",\n  \"goal\": \"water plants\",\n  \"scheduleExpr\": \"Every 2 Hours\",\n"
                               "  \"enabled\": true,\n  \"lastRunAt\": null,\n  \"nextRunAt\": null,\n"
                               "  \"maxRuns\": null,\n  \"runCount\": 0,\n  \"notes\": null,\n"
                               "  \"createdAt\": 1000,\n  \"updatedAt\": 1005\n}";
  EXPECT_EQ(test::read_text_file(dir.path() / (task.id + ".json")), expected);
  // Only the owner may read and write the file.
  EXPECT_EQ(test::mode_of(dir.path() / (task.id + ".json")), 0600u);
  auto loaded = scheduled_task_load(dir.path(), task.id);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Holds only because the save also stamped the caller's record; with the old updatedAt the two
  // would differ.
  EXPECT_EQ(*loaded, task);
  // The save goes through a temporary file that is renamed into place, so none may remain after a
  // success.
  EXPECT_FALSE(fs::exists(dir.path() / (task.id + ".tmp")));
}

struct ReadCase {
  const char* name;
  std::string extra;  // keys added to a file that has every required key but `enabled`
  const char* error;  // empty: reads
};

TEST(TaskStore, TheReaderAcceptsAndRefuses) {
  // 4294967296 is 2^32, one past the largest 32-bit limit. Null is accepted for notes but not for
  // runCount, which has to be a number when it is given. The repeated key is checked only by its
  // parse prefix.
  const ReadCase cases[] = {
      {"defaults", R"(, "enabled": true)", ""},
      {"no enabled", "", "parse: missing field `enabled`"},
      {"negative next run", R"(, "enabled": true, "nextRunAt": -5)", "parse: invalid type"},
      {"run limit past u32", R"(, "enabled": true, "maxRuns": 4294967296)", "parse: invalid value"},
      {"repeated key", R"(, "enabled": true, "enabled": false)", "parse: "},
      {"null run count", R"(, "enabled": true, "runCount": null)", "parse: invalid type"},
      {"unknown keys skipped", R"(, "enabled": false, "colour": [1], "notes": null, "maxRuns": 2)", ""},
  };
  for (const ReadCase& c : cases) {
    test::TempDir dir;
    test::write_private_file(dir.path() / (std::string(kId) + ".json"), task_text(kId, c.extra));
    auto loaded = scheduled_task_load(dir.path(), kId);
    // One bad file must not fail the listing. It still succeeds and just leaves the file out, as
    // the branches below check.
    auto listed = list_scheduled_tasks(dir.path());
    ASSERT_TRUE(listed) << c.name;
    // An empty expected error marks a case that must read.
    if (*c.error == '\0') {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      // Keys left out of the file take their defaults: a count of 0, no notes and no next run.
      EXPECT_EQ(loaded->runCount, 0u) << c.name;
      EXPECT_FALSE(loaded->notes) << c.name;
      EXPECT_FALSE(loaded->nextRunAt) << c.name;
      EXPECT_EQ(listed->size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().code, "parse") << c.name;
      EXPECT_EQ(loaded.error().message.rfind(c.error, 0), 0u) << c.name << ": " << loaded.error().message;
      EXPECT_TRUE(listed->empty()) << c.name;
    }
  }
  test::TempDir dir;
  // Text after the closing brace makes the whole file unreadable, even though a complete record
  // comes before it.
  test::write_private_file(dir.path() / (std::string(kId) + ".json"), task_text(kId, R"(, "enabled": true} x)"));
  EXPECT_EQ(scheduled_task_load(dir.path(), kId).error().code, "parse");
  // These two bytes are not valid UTF-8. The failure counts as io from the read step and not as
  // parse, because the content never gets as far as the JSON reader.
  test::write_private_file(dir.path() / (std::string(kId) + ".json"), std::string("\xff\xfe", 2));
  auto not_text = scheduled_task_load(dir.path(), kId);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().code, "io");
  EXPECT_EQ(not_text.error().message.rfind("read: ", 0), 0u);
}

TEST(TaskStore, NothingOrAFolderIsNoTask) {
  test::TempDir dir;
  // A folder with a task file's name must be treated like no file at all.
  fs::create_directory(dir.path() / "st_aaaaaaaaaaaa.json");
  for (const char* id : {"st_aaaaaaaaaaaa", "st_bbbbbbbbbbbb"}) {
    auto loaded = scheduled_task_load(dir.path(), id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error().code, "not_found");
    EXPECT_EQ(loaded.error().message, std::string("task ") + id);
    auto removed = scheduled_task_delete(dir.path(), id);
    // The delete itself succeeds; false says that there was nothing to remove.
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed) << id;
  }
  ScheduledTask task = scheduled_task_new("g", "every 1 days", 5);
  ASSERT_TRUE(scheduled_task_save(dir.path(), task, 5));
  EXPECT_EQ(scheduled_task_delete(dir.path(), task.id), Result<bool>(true));
  EXPECT_EQ(scheduled_task_delete(dir.path(), task.id), Result<bool>(false));
}

TEST(TaskStore, TheListingKeepsTaskFilesOnlyOldestFirstAndNamesTheDamaged) {
  test::TempDir dir;
  // The suffix is matched with its case, so b.JSON is passed over, as are temporary files. Only
  // the last name has the form of a task file, and its bad content makes it the first damaged
  // entry.
  for (const char* other : {"a.txt", "b.JSON", "c.tmp", "st_cccccccccccc.tmp", "st_dddddddddddd.json"})
    test::write_private_file(dir.path() / other, "{ not json");
  fs::create_directory(dir.path() / "st_aaaaaaaaaaaa.json");
  // createdAt 30, 10, 20, and a copy of a task under another task's name.
  const std::pair<const char*, int> stored[] = {
      {"st_000000000001", 30}, {"st_000000000002", 10}, {"st_000000000003", 20}};
  for (const auto& [id, created] : stored) {
    ScheduledTask task = scheduled_task_new("g", "every 1 days", static_cast<std::uint64_t>(created));
    // The made-up id is replaced before the save, since the file name comes from it and the checks
    // below need fixed names.
    task.id = id;
    ASSERT_TRUE(scheduled_task_save(dir.path(), task, 99));
  }
  fs::copy_file(dir.path() / "st_000000000003.json", dir.path() / "st_eeeeeeeeeeee.json");
  auto listed = list_scheduled_tasks(dir.path());
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> ids;
  for (const auto& task : *listed) ids.push_back(task.id);
  // Ordered by createdAt, 10, 20, 30, which is neither the order of the names nor the order of
  // writing.
  EXPECT_EQ(ids, (std::vector<std::string>{"st_000000000002", "st_000000000003", "st_000000000001"}));
  auto read = read_task_folder(dir.path());
  ASSERT_TRUE(read) << read.error().message;
  // The plain listing has to equal the readable half of the folder reading, in the same order.
  EXPECT_EQ(read->tasks, *listed);
  ASSERT_EQ(read->damaged.size(), 2u);
  // Damaged files are expected in the order of their names, which a directory iterator by itself
  // does not promise.
  EXPECT_EQ(read->damaged[0].file_id, "st_dddddddddddd");
  EXPECT_EQ(read->damaged[0].reason.rfind("parse: ", 0), 0u) << read->damaged[0].reason;
  EXPECT_EQ(read->damaged[1], (DamagedTaskFile{"st_eeeeeeeeeeee",
                                               "parse: the file st_eeeeeeeeeeee.json holds the record of task "
                                               "st_000000000003"}));
  // The copy neither loads nor changes under its name; the task it copied is untouched.
  auto copy = scheduled_task_load(dir.path(), "st_eeeeeeeeeeee");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().code, "parse");
  auto changed = scheduled_task_change(
      dir.path(), "st_eeeeeeeeeeee",
      [](ScheduledTask& t) {
        // Had this change been saved under the id in the record, the original task would now be
        // disabled, which is checked below.
        t.enabled = false;
        return true;
      },
      100);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(scheduled_task_load(dir.path(), "st_000000000003")->enabled);
  // A missing folder gives an empty list and not an error.
  EXPECT_TRUE(list_scheduled_tasks(fs::path(dir.path() / "missing"))->empty());
}

TEST(TaskStore, OnlyTheTwoIdFormsReachTheFileSystem) {
  test::TempDir home;
  // The task folder lies one level down, so the id ../x would lead to x.json here. That file is
  // the sentinel whose text is checked at the end.
  const fs::path data = home.path() / "data";
  const fs::path folder = data / "scheduled-tasks";
  fs::create_directories(folder);
  test::write_private_file(data / "x.json", "sentinel");
  struct IdCase {
    std::string id;
    bool valid;
  };
  // The refused forms are a path, capital hex digits, eleven digits and thirteen digits. The
  // system task's fixed name is the one accepted form without the prefix.
  const IdCase cases[] = {{"../x", false},
                          {"st_ABCDEF012345", false},
                          {"st_0123456789a", false},
                          {"st_0123456789abc", false},
                          {"sleep-cycle-system", true},
                          {"st_0123456789ab", true}};
  for (const IdCase& c : cases) {
    EXPECT_EQ(is_task_id(c.id), c.valid) << c.id;
    ScheduledTask task = scheduled_task_new("g", "every 1 days", 7);
    task.id = c.id;
    // Saving under a bad id is refused as invalid, while loading and deleting treat it as a task
    // that is not there.
    auto saved = scheduled_task_save(folder, task, 8);
    auto loaded = scheduled_task_load(folder, c.id);
    if (c.valid) {
      ASSERT_TRUE(saved) << c.id;
      ASSERT_TRUE(loaded) << c.id;
      EXPECT_EQ(scheduled_task_delete(folder, c.id), Result<bool>(true)) << c.id;
      continue;
    }
    ASSERT_FALSE(saved) << c.id;
    EXPECT_EQ(saved.error().code, "invalid");
    EXPECT_EQ(saved.error().message, "task id " + c.id + " is not a task id");
    ASSERT_FALSE(loaded) << c.id;
    EXPECT_EQ(loaded.error().code, "not_found");
    EXPECT_EQ(loaded.error().message, "task " + c.id);
    EXPECT_EQ(scheduled_task_delete(folder, c.id), Result<bool>(false)) << c.id;
  }
  EXPECT_EQ(test::read_text_file(data / "x.json"), "sentinel");
  // A file whose own id would lead out of the folder is not listed.
  test::write_private_file(folder / "st_aaaaaaaaaaaa.json", task_text("../../x", R"(, "enabled": true)"));
  // The file name is well formed but the record's id is a path, so listing it would hand that path
  // on to callers.
  EXPECT_TRUE(list_scheduled_tasks(folder)->empty());
}

TEST(TaskStore, TheFolderAndFailedWrites) {
  test::TempDir home;
  {
    test::ScopedEnv no_home("HOME", std::nullopt);
    // A value of blanks only counts as not set, so the folder is still not found.
    test::ScopedEnv no_profile("USERPROFILE", "  ");
    auto none = scheduled_tasks_dir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "io");
    EXPECT_EQ(none.error().message, "HOME/USERPROFILE not set");
  }
  test::ScopedEnv env("HOME", home.path().string());
  auto folder = scheduled_tasks_dir();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(*folder, home.path() / ".zorvik-studio" / "scheduled-tasks");
  // Asking for the folder also creates it, open to its owner alone.
  EXPECT_EQ(test::mode_of(*folder), 0700u);
  fs::remove(*folder);
  // A plain file where the folder belongs makes creating it fail, and the message names that step.
  test::write_private_file(*folder, "a file in the folder's place");
  auto blocked = scheduled_tasks_dir();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message.rfind("create_dir_all: ", 0), 0u) << blocked.error().message;

  test::TempDir dir;
  ScheduledTask task = scheduled_task_new("g", "every 1 days", 7);
  // Saving does not create the folder it is given, so the first step, writing the temporary file,
  // fails.
  auto missing = scheduled_task_save(dir.path() / "gone", task, 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("write tmp: ", 0), 0u) << missing.error().message;
  // A folder with the task file's name cannot be replaced; nothing else changes.
  fs::create_directories(dir.path() / (task.id + ".json") / "inside");
  // The temporary file can be written here; it is the rename onto the folder that fails, and the
  // message says so.
  auto refused = scheduled_task_save(dir.path(), task, 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "io");
  EXPECT_EQ(refused.error().message.rfind("rename: ", 0), 0u) << refused.error().message;
  EXPECT_TRUE(fs::is_directory(dir.path() / (task.id + ".json") / "inside"));
}

}  // namespace
}  // namespace zorvik::scheduled_tasks
