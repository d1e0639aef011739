// The scheduled-task commands as the pages call them: arguments as JSON, answers and refusals as
// the page receives them, and the task files they leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/clock.h"
#include "core/scheduled_tasks/commands.h"
#include "core/scheduled_tasks/task_store.h"
#include "support/command_rows.h"
#include "support/test_support.h"

namespace zorvik::scheduled_tasks {
namespace {

namespace fs = std::filesystem;

// Looks the command up by name in the table and runs it with the given JSON, so the tests take the
// same route for successes and refusals. The two helpers below differ only in which outcome they
// expect.
foundation::CommandOutcome call(std::string_view name, const Json& args) {
  return test::call_command_row(kCommandRows, name, args);
}

// A refusal is recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. The test then goes on with a default-constructed JSON value, and the
// printed error text tells what the command answered.
OrderedJson ok(std::string_view name, const Json& args) {
  auto outcome = call(name, args);
  EXPECT_TRUE(outcome) << name << ": " << (outcome ? "" : outcome.error().dump());
  return outcome.value_or(OrderedJson());
}

// The counterpart of ok: it hands back the error exactly as the command gave it, which may be an
// object with kind and message or a bare string. An unexpected success is printed and replaced by
// a default JSON value.
OrderedJson refused(std::string_view name, const Json& args) {
  auto outcome = call(name, args);
  EXPECT_FALSE(outcome) << name << " answered " << (outcome ? outcome->dump() : "");
  return outcome ? OrderedJson() : outcome.error();
}

// Points HOME at a temporary folder for one test. The member order matters: home_ is built first
// because env_ needs its path, and it is destroyed last, after env_ is gone.
class CommandsHome {
 public:
  CommandsHome() : env_("HOME", home_.path().string()) {}
  // Only names the path and creates nothing, so a test can still check that the folder does not
  // exist.
  fs::path folder() const { return home_.path() / ".zorvik-studio" / "scheduled-tasks"; }

 private:
  test::TempDir home_;
  test::ScopedEnv env_;
};

// Counts files ending in exactly .json, so a leftover temporary file would not be counted. A
// missing folder counts as zero; without the check, the directory iterator would throw.
std::size_t task_files(const fs::path& folder) {
  std::size_t n = 0;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".json" ? 1 : 0;
  return n;
}

TEST(ScheduledTaskCommands, CreateTrimsTheGoalAndKeepsTheExpressionAsTyped) {
  CommandsHome home;
  const OrderedJson task =
      ok("scheduled_tasks_create", Json{{"args", {{"goal", "  water plants  "}, {"schedule_expr", "Every 2 Hours"}}}});
  const std::string id = task["id"];
  // regex_match has to cover the whole string: the prefix, then twelve lower-case hex digits and
  // nothing after them.
  EXPECT_TRUE(std::regex_match(id, std::regex("st_[0-9a-f]{12}"))) << id;
  EXPECT_EQ(task["goal"], "water plants");
  EXPECT_EQ(task["scheduleExpr"], "Every 2 Hours");
  EXPECT_EQ(task["enabled"], true);
  EXPECT_EQ(task["runCount"], 0);
  // Two hours are 2 * 3600 = 7200 seconds, counted from the creation time itself and not from a
  // rounded hour.
  EXPECT_EQ(task["nextRunAt"], task["createdAt"].get<std::uint64_t>() + 7200);
  EXPECT_EQ(task["updatedAt"], task["createdAt"]);
  // The file has to equal the command's answer printed in the pretty style, byte for byte and
  // without a final line feed. A field added to one and not to the other fails here.
  const std::string file = test::read_text_file(home.folder() / (id + ".json"));
  EXPECT_EQ(file, json_text(task, JsonStyle::pretty));
  EXPECT_NE(file.back(), '\n');
  std::vector<std::string> keys;
  for (const auto& [key, value] : task.items()) keys.push_back(key);
  // Compares names and order together, since the ordered JSON type keeps keys in the order they
  // were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "goal", "scheduleExpr", "enabled", "lastRunAt", "nextRunAt",
                                            "maxRuns", "runCount", "notes", "createdAt", "updatedAt"}));
  // Values that are not set are written as null; the keys are not left out.
  EXPECT_TRUE(task["lastRunAt"].is_null());
  EXPECT_TRUE(task["maxRuns"].is_null());
  EXPECT_TRUE(task["notes"].is_null());
  // Listed and read back as saved.
  EXPECT_EQ(ok("scheduled_tasks_list", Json::object()), OrderedJson::array({task}));
  // The id travels as task_id inside args, although the task's own key is id.
  EXPECT_EQ(ok("scheduled_tasks_get", Json{{"args", {{"task_id", id}}}}), task);
}

// Two kinds of refusal are told apart: arguments that cannot be decoded answer with a plain
// string, while a rule broken by well-formed arguments answers with an object holding kind and
// message.
TEST(ScheduledTaskCommands, RefusalsChangeNothing) {
  CommandsHome home;
  struct Refusal {
    const char* command;
    Json args;
    // Holds either form of refusal, the string or the object, so one comparison serves the whole
    // table.
    OrderedJson answer;
  };
  // A missing outer args key and a missing field inside args give different messages. An id that
  // is no task id, such as ../x, answers not_found just like a well-formed id without a file.
  const Refusal refusals[] = {
      {"scheduled_tasks_create",
       {{"args", {{"goal", " "}, {"schedule_expr", "daily at 07:00"}}}},
       {{"kind", "invalid"}, {"message", "goal is empty"}}},
      {"scheduled_tasks_create",
       {{"args", {{"goal", "g"}, {"schedule_expr", "every 0 days"}}}},
       {{"kind", "invalid"}, {"message", "interval must be >= 1"}}},
      {"scheduled_tasks_create",
       {{"args", {{"goal", "g"}}}},
       "invalid args `args` for command `scheduled_tasks_create`: missing field `schedule_expr`"},
      {"scheduled_tasks_get", Json::object(), "command scheduled_tasks_get missing required key args"},
      {"scheduled_tasks_get",
       {{"args", {{"task_id", "st_000000000000"}}}},
       {{"kind", "not_found"}, {"message", "task st_000000000000"}}},
      {"scheduled_tasks_get", {{"args", {{"task_id", "../x"}}}}, {{"kind", "not_found"}, {"message", "task ../x"}}},
      {"scheduled_tasks_run_now",
       {{"args", {{"task_id", "st_000000000000"}}}},
       {{"kind", "not_found"}, {"message", "task st_000000000000"}}},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(refused(r.command, r.args), r.answer) << r.command << " " << r.args;
  const std::string negative =
      refused("scheduled_tasks_create",
              Json{{"args", {{"goal", "g"}, {"schedule_expr", "daily at 07:00"}, {"max_runs", -1}}}})
          .get<std::string>();
  // rfind with position 0 can match only at the start, so this checks a prefix. Whatever the
  // message says after the expected type is left open.
  EXPECT_EQ(negative.rfind("invalid args `args` for command `scheduled_tasks_create`: invalid type for field "
                           "`max_runs`: expected an unsigned integer",
                           0),
            0u)
      << negative;
  // The refused creates, the one with max_runs -1 included, must not have left a task file behind.
  EXPECT_EQ(task_files(home.folder()), 0u);
}

// Follows one task through a chain of updates. Each step starts from the file the step before
// left, so the order of the blocks matters.
TEST(ScheduledTaskCommands, UpdateFollowsItsRules) {
  CommandsHome home;
  OrderedJson task = ok("scheduled_tasks_create",
                        Json{{"args", {{"goal", "g"}, {"schedule_expr", "daily at 07:00"}, {"max_runs", 0}}}});
  const std::string id = task["id"];
  // A limit of zero is kept as the number 0 and does not turn into null, which stands for a limit
  // that was not given.
  EXPECT_EQ(task["maxRuns"], 0);
  // Kept to compare after the refused updates. Any save in between would show, as the whole text
  // is compared.
  const std::string stored = test::read_text_file(home.folder() / (id + ".json"));
  // The goal is checked before the expression; a refusal leaves the file as it was.
  EXPECT_EQ(refused("scheduled_tasks_update",
                    Json{{"args", {{"task_id", id}, {"goal", "  "}, {"schedule_expr", "daily at 25:00"}}}}),
            (OrderedJson{{"kind", "invalid"}, {"message", "goal cannot be empty"}}));
  // The message prints hour and minute as plain numbers, so 25:00 comes back as 25:0.
  EXPECT_EQ(refused("scheduled_tasks_update", Json{{"args", {{"task_id", id}, {"schedule_expr", "daily at 25:00"}}}}),
            (OrderedJson{{"kind", "invalid"}, {"message", "HH:MM out of range: 25:0"}}));
  EXPECT_EQ(test::read_text_file(home.folder() / (id + ".json")), stored);

  // Disabling keeps the next run; enabling again keeps it too.
  OrderedJson off = ok("scheduled_tasks_update", Json{{"args", {{"task_id", id}, {"enabled", false}}}});
  EXPECT_EQ(off["enabled"], false);
  // Disabling must not clear the planned time, or enabling the task again would have nothing to
  // keep.
  EXPECT_EQ(off["nextRunAt"], task["nextRunAt"]);
  OrderedJson on = ok("scheduled_tasks_update",
                      Json{{"args", {{"task_id", id}, {"enabled", true}, {"notes", " mine "}, {"goal", nullptr}}}});
  EXPECT_EQ(on["nextRunAt"], task["nextRunAt"]);
  // Notes keep their outer blanks, unlike the goal, which is trimmed on create.
  EXPECT_EQ(on["notes"], " mine ");
  // A null goal in an update counts as not given: the old goal stays, and the empty-goal refusal
  // does not apply.
  EXPECT_EQ(on["goal"], "g");

  // A task without a next run gets one when enabled; a new expression always sets it.
  ScheduledTask bare = *scheduled_task_load(home.folder(), id);
  // The next run is cleared through the store, not through a command. Passing the old updatedAt to
  // the save keeps that stamp as it was.
  bare.nextRunAt.reset();
  ASSERT_TRUE(scheduled_task_save(home.folder(), bare, bare.updatedAt));
  // Taken before the command runs, so it is a lower bound for the next run that the command works
  // out.
  const std::uint64_t before = unix_now_secs();
  OrderedJson scheduled = ok("scheduled_tasks_update", Json{{"args", {{"task_id", id}, {"enabled", true}}}});
  // Stops the test here if the value is still null, because reading null as a number below would
  // throw.
  ASSERT_TRUE(scheduled["nextRunAt"].is_number());
  EXPECT_GE(scheduled["nextRunAt"].get<std::uint64_t>(), before);
  // Unix days are 86400 seconds long, so the remainder is the UTC time of day: 7 * 3600 = 25200 is
  // 07:00.
  EXPECT_EQ(scheduled["nextRunAt"].get<std::uint64_t>() % 86'400, 7u * 3600);
  OrderedJson every = ok("scheduled_tasks_update",
                         Json{{"args", {{"task_id", id}, {"schedule_expr", "every 3 minutes"}, {"max_runs", 4}}}});
  EXPECT_EQ(every["scheduleExpr"], "every 3 minutes");
  EXPECT_EQ(every["maxRuns"], 4);
  // Three minutes are 180 seconds. The exact match holds because the update uses one instant for
  // both its stamp and the next run.
  EXPECT_EQ(every["nextRunAt"], every["updatedAt"].get<std::uint64_t>() + 180);
  EXPECT_EQ(every["runCount"], 0);
  EXPECT_EQ(refused("scheduled_tasks_update", Json{{"args", {{"task_id", "st_000000000000"}, {"enabled", true}}}}),
            (OrderedJson{{"kind", "not_found"}, {"message", "task st_000000000000"}}));
}

TEST(ScheduledTaskCommands, ValidateDeleteAndAnEmptyTick) {
  CommandsHome home;
  const OrderedJson weekday = ok("scheduled_tasks_validate_expr", Json{{"expr", "weekdays at 9:00"}});
  EXPECT_EQ(weekday["ok"], true);
  EXPECT_TRUE(weekday["error"].is_null());
  const std::uint64_t next = weekday["next_run_at"];
  EXPECT_EQ(next % 86'400, 9u * 3600);
  // Day 0 of Unix time was a Thursday, so adding 4 makes Sunday 0 and Saturday 6. For example, 1
  // January 2026 is day 20454, and (20454 + 4) % 7 = 4, a Thursday. Values 1 to 5 are Monday to
  // Friday.
  const std::uint64_t day_of_week = (next / 86'400 + 4) % 7;
  EXPECT_TRUE(day_of_week >= 1 && day_of_week <= 5) << day_of_week;
  // An expression that does not parse is still a successful answer with ok set to false. That is
  // why this goes through the helper for successes.
  EXPECT_EQ(
      ok("scheduled_tasks_validate_expr", Json{{"expr", "every week"}}),
      (OrderedJson{
          {"ok", false}, {"error", "could not parse schedule expression: `every week`"}, {"next_run_at", nullptr}}));
  EXPECT_FALSE(fs::exists(home.folder()));  // validation touches no file

  const OrderedJson task =
      ok("scheduled_tasks_create", Json{{"args", {{"goal", "g"}, {"schedule_expr", "daily at 07:00"}}}});
  // The extra key shows that unknown arguments are skipped. The same object serves run now, get
  // and delete below.
  const Json id_args{{"args", {{"task_id", task["id"]}, {"colour", "ignored"}}}};
  // The new task waits for its next 07:00 UTC, so the tick finds nothing due and answers 0.
  EXPECT_EQ(ok("scheduled_tasks_tick", Json::object()), 0);
  // Run now makes the job of a disabled task and counts the run; the task stays as it was set.
  const OrderedJson off = ok("scheduled_tasks_update", Json{{"args", {{"task_id", task["id"]}, {"enabled", false}}}});
  EXPECT_EQ(ok("scheduled_tasks_run_now", id_args), true);
  const OrderedJson ran = ok("scheduled_tasks_get", id_args);
  EXPECT_EQ(ran["runCount"], 1);
  EXPECT_EQ(ran["enabled"], false);
  // A run by hand counts and stamps lastRunAt, but leaves the planned time where the update had
  // it.
  EXPECT_EQ(ran["nextRunAt"], off["nextRunAt"]);
  EXPECT_TRUE(ran["lastRunAt"].is_number());
  std::size_t jobs = 0;
  // The jobs folder sits beside the task folder, and each subfolder counts as one job. A missing
  // jobs folder makes the iterator throw, which fails the test too.
  for (const auto& entry : fs::directory_iterator(home.folder().parent_path() / "jobs")) jobs += entry.is_directory();
  EXPECT_EQ(jobs, 1u);
  EXPECT_EQ(ok("scheduled_tasks_delete", id_args), true);
  // Deleting a task that is already gone answers false and is not refused, so a repeated delete
  // does no harm.
  EXPECT_EQ(ok("scheduled_tasks_delete", id_args), false);
  EXPECT_EQ(ok("scheduled_tasks_list", Json::object()), OrderedJson::array());
}

// What the owner sees of a task the tick holds back and of a file that does not load, and how an
// update lets the held task run again.
TEST(ScheduledTaskCommands, HeldAndDamagedTasksAreListedWithWhy) {
  CommandsHome home;
  fs::create_directories(home.folder());
  const std::string id = "st_00000000000a";
  // Written by hand to leave out lastRunAt, maxRuns, runCount and notes, and to have an enabled
  // task with no next run.
  const std::string record = R"({"id": ")" + id + R"(", "goal": "backup", "scheduleExpr": "every 1 days",
                                 "enabled": true, "nextRunAt": null, "createdAt": 1, "updatedAt": 1})";
  test::write_private_file(home.folder() / (id + ".json"), record);
  // The same record under another file name: the id inside no longer agrees with the name, which
  // makes this file the damaged one.
  test::write_private_file(home.folder() / "st_00000000000b.json", record);
  // A save writes to the .tmp name before it renames, so a folder of that name makes each save of
  // this task fail.
  fs::create_directory(home.folder() / (id + ".tmp"));
  // The ticks' lines on standard error are caught and dropped, which keeps them out of the test
  // output.
  testing::internal::CaptureStderr();
  // The first tick takes the task up and answers 1 even though its record cannot be saved. The
  // second answers 0 because the task is now held.
  EXPECT_EQ(ok("scheduled_tasks_tick", Json::object()), 1);
  EXPECT_EQ(ok("scheduled_tasks_tick", Json::object()), 0);
  testing::internal::GetCapturedStderr();
  const OrderedJson listed = ok("scheduled_tasks_list", Json::object());
  // The entries are indexed below, so the test stops here if either one is missing.
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["enabled"], false);
  // Only the ending is fixed; the text before it is left open.
  EXPECT_TRUE(listed[0]["held"].get<std::string>().ends_with("; it will not run until it is changed"))
      << listed[0].dump();
  EXPECT_EQ(ok("scheduled_tasks_get", Json{{"args", {{"task_id", id}}}}), listed[0]);
  // A damaged entry carries just two keys: the id taken from the file name, and the reason.
  EXPECT_EQ(listed[1],
            (OrderedJson{{"id", "st_00000000000b"},
                         {"damaged", "parse: the file st_00000000000b.json holds the record of task " + id}}));
  // A file that exists but does not load is refused as parse, which keeps it apart from a task
  // that is not there.
  EXPECT_EQ(refused("scheduled_tasks_get", Json{{"args", {{"task_id", "st_00000000000b"}}}})["kind"], "parse");
  // The obstacle has to go before the update, since the update saves through the same temporary
  // name.
  fs::remove(home.folder() / (id + ".tmp"));
  // Only the notes are sent, yet the answer is enabled again: a change of any one field shown here
  // is enough, without sending enabled.
  const OrderedJson looked = ok("scheduled_tasks_update", Json{{"args", {{"task_id", id}, {"notes", "disk freed"}}}});
  EXPECT_EQ(looked["enabled"], true);
  EXPECT_FALSE(ok("scheduled_tasks_get", Json{{"args", {{"task_id", id}}}}).contains("held"));
  EXPECT_EQ(ok("scheduled_tasks_tick", Json::object()), 1);
  // The count is 1 after two ticks that answered 1, so the run whose record could not be saved
  // left no count.
  EXPECT_EQ(ok("scheduled_tasks_get", Json{{"args", {{"task_id", id}}}})["runCount"], 1);
}

}  // namespace
}  // namespace zorvik::scheduled_tasks
