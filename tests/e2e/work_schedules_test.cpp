// The scheduled tasks of the overlay's Work view in the running application: a schedule the back
// end refuses is shown with its message and nothing is stored; a task goes through create, the
// list with its next run, edit, run now, turn off and a delete that asks once; the schedule is
// checked while it is typed, once the typing pauses, and an earlier text's late answer never
// replaces the latest one.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/clock.h"
#include "support/desktop_session.h"
#include "support/overlay_turn_test.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string js(const std::string& text) { return json(text).dump(); }

std::string iso(std::uint64_t seconds) { return rfc3339_seconds_from_unix(seconds); }

class WorkSchedules : public OverlayTurnTest {
 protected:
  void SetUp() override {
    OverlayTurnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Every command the page calls is recorded with its answer; a check of a text named in
    // window.__slowChecks answers that many milliseconds late.
    s->run_sync(R"(
      window.__calls = [];
      window.__slowChecks = {};
      const core = window.__ZORVIK__.core;
      const real = core.invoke;
      core.invoke = (name, args) => {
        const call = {name, args: JSON.parse(JSON.stringify(args === undefined ? {} : args))};
        window.__calls.push(call);
        const late = name === 'scheduled_tasks_validate_expr' ? (window.__slowChecks[args.expr] || 0) : 0;
        return real(name, args).then(
          (v) => new Promise((r) => setTimeout(r, late)).then(() => { call.ok = true; call.value = v; return v; }),
          (e) => { call.ok = false; call.error = e; throw e; });
      };
      return true;)");
    s->run_sync(
        "document.getElementById('open-work').click();"
        "document.getElementById('tab-work-schedules').click(); return true;");
    // The application's own nightly task is listed once it is in place: the store is settled.
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('#schedule-list [data-task-id=\"sleep-cycle-system\"]');"))
        << log();
  }

  fs::path tasks() const { return data() / "scheduled-tasks"; }

  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : names_in(tasks())) files[name] = read_text_file(tasks() / name);
    return files;
  }

  json task_file(const std::string& id) const { return json::parse(read_text_file(tasks() / (id + ".json"))); }

  json calls(const std::string& name) {
    return s->run_sync("return window.__calls.filter(c => c.name === " + js(name) + ");");
  }

  // Types `text` into a field one character at a time, as fast as a quick typist.
  void type_into(const std::string& id, const std::string& text) {
    s->run_async("const f = document.getElementById(" + js(id) + "); const t = " + js(text) +
                 "; let i = 0; f.value = ''; f.focus();"
                 "(function next() { if (i > t.length) return done(true);"
                 "  f.value = t.slice(0, i++); f.dispatchEvent(new Event('input', {bubbles: true}));"
                 "  setTimeout(next, 20); })();");
  }

  void set_field(const std::string& id, const std::string& value) {
    s->run_sync("const f = document.getElementById(" + js(id) + "); f.value = " + js(value) +
                "; f.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  }

  std::string check_text() {
    return s->run_sync("return document.getElementById('schedule-expr-check').textContent;").get<std::string>();
  }

  // Runs `script` on the row of task `id`.
  json on_row(const std::string& id, const std::string& script) {
    return s->run_sync("const row = document.querySelector('#schedule-list [data-task-id=' + CSS.escape(" + js(id) +
                       ") + ']'); " + script);
  }
  bool row_shows(const std::string& id, const std::string& condition) {
    return s->wait_for("const row = document.querySelector('#schedule-list [data-task-id=' + CSS.escape(" + js(id) +
                       ") + ']'); return !!row && (" + condition + ");");
  }
};

// Saved at once after typing, before the check while typing has answered: the refusal comes from
// the create itself.
TEST_F(WorkSchedules, AScheduleTheBackEndRefusesShowsItsMessageAndStoresNothing) {
  const struct {
    std::string expr, message;
  } cases[] = {
      {"every 0 days", "interval must be >= 1"},
      {"daily at 25:00", "HH:MM out of range: 25:0"},
      {"weekly on funday at 08:00", "unknown weekday: `funday`"},
      {"every day", "could not parse schedule expression: `every day`"},
  };
  const auto before = stored();
  ASSERT_EQ(before.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const std::size_t refusals = calls("scheduled_tasks_create").size();
    s->run_sync(
        "document.getElementById('schedule-new').click();"
        "document.getElementById('schedule-goal').value = 'Water the plants';"
        "const e = document.getElementById('schedule-expr'); e.value = " +
        js(c.expr) +
        "; e.dispatchEvent(new Event('input'));"
        "document.getElementById('schedule-save').click(); return true;");
    ASSERT_TRUE(
        s->wait_for("return window.__calls.filter(c => c.name === 'scheduled_tasks_create' && 'ok' in c).length"
                    " === " +
                    std::to_string(refusals + 1) + ";"));
    const json create = calls("scheduled_tasks_create").back();
    EXPECT_EQ(create["ok"], false);
    EXPECT_EQ(create["error"], (json{{"kind", "invalid"}, {"message", c.message}}));
    EXPECT_EQ(check_text(), c.message);
    EXPECT_EQ(s->run_sync("const e = document.getElementById('schedule-expr');"
                          "return [e.getAttribute('aria-invalid'), document.activeElement === e];"),
              json::array({"true", true}));
    EXPECT_TRUE(calls("scheduled_tasks_validate_expr").empty()) << "the message was the create's";
    EXPECT_EQ(stored(), before);
    s->run_sync("document.getElementById('schedule-cancel').click(); return true;");
  }
  EXPECT_EQ(s->run_sync("return document.querySelectorAll('#schedule-list > li').length;"), 1);
}

TEST_F(WorkSchedules, ATaskIsCreatedListedWithItsNextRunEditedRunNowTurnedOffAndDeletedAfterOneConfirmation) {
  // The nightly task's row says how it is turned off, not the stored note's setting that does not exist.
  const std::string nightly =
      s->run_sync("return document.querySelector('#schedule-list [data-task-id=\"sleep-cycle-system\"]').innerText;");
  EXPECT_EQ(nightly.find("Disable via Settings"), std::string::npos) << nightly;
  EXPECT_NE(nightly.find("Turn off below stops it."), std::string::npos) << nightly;
  s->run_sync("document.getElementById('schedule-new').click(); return true;");
  set_field("schedule-goal", "  Water the plants  ");
  set_field("schedule-expr", "Every 2 Hours");
  set_field("schedule-max-runs", "3");
  set_field("schedule-notes", "balcony only");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('#schedule-expr-check time.next-run');"));
  s->run_sync("document.getElementById('schedule-save').click(); return true;");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('#schedule-list [data-task-id^=\"st_\"]');")) << log();
  const std::string id =
      s->run_sync("return document.querySelector('#schedule-list [data-task-id^=\"st_\"]').dataset.taskId;")
          .get<std::string>();
  EXPECT_TRUE(s->run_sync("return document.getElementById('schedule-form').hidden;").get<bool>());

  json task = task_file(id);
  EXPECT_EQ(task["goal"], "Water the plants");
  EXPECT_EQ(task["scheduleExpr"], "Every 2 Hours");
  EXPECT_EQ(task["maxRuns"], 3);
  EXPECT_EQ(task["notes"], "balcony only");
  EXPECT_EQ(task["enabled"], true);
  const auto created = task["createdAt"].get<std::uint64_t>();
  EXPECT_EQ(task["nextRunAt"], created + 7200);
  EXPECT_EQ(
      on_row(id,
             "return [row.querySelector('h3').textContent, row.querySelector('.expr').textContent,"
             " row.querySelector('time.next-run').getAttribute('datetime'),"
             " row.querySelector('.count').textContent, row.querySelector('.state').textContent,"
             " row.querySelector('.notes').textContent];"),
      json::array({"Water the plants", "Every 2 Hours", iso(created + 7200), "Runs: 0 of 3", "On", "balcony only"}));

  // Edit: the form opens with the stored values; a new schedule moves the next run.
  on_row(id, "row.querySelector('button.edit').click(); return true;");
  ASSERT_TRUE(s->wait_for("return !document.getElementById('schedule-form').hidden;"));
  EXPECT_EQ(s->run_sync("return ['schedule-goal', 'schedule-expr', 'schedule-max-runs', 'schedule-notes']"
                        ".map(f => document.getElementById(f).value);"),
            json::array({"Water the plants", "Every 2 Hours", "3", "balcony only"}));
  set_field("schedule-expr", "daily at 07:30");
  set_field("schedule-notes", "");
  s->run_sync("document.getElementById('schedule-save').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return task_file(id)["scheduleExpr"] == "daily at 07:30"; }, kDesktopStepSeconds));
  task = task_file(id);
  const auto next = task["nextRunAt"].get<std::uint64_t>();
  const auto updated = task["updatedAt"].get<std::uint64_t>();
  EXPECT_EQ(next % 86400, 7u * 3600 + 30 * 60);
  EXPECT_TRUE(next >= updated && next < updated + 86400) << next << " " << updated;
  EXPECT_EQ(task["goal"], "Water the plants");
  EXPECT_EQ(task["maxRuns"], 3);
  EXPECT_EQ(task["notes"], "");
  EXPECT_TRUE(row_shows(id, "row.querySelector('time.next-run').getAttribute('datetime') === " + js(iso(next))));

  // Run now: a job with the task's goal, one run counted, the schedule left as it was.
  on_row(id, "row.querySelector('button.run-now').click(); return true;");
  ASSERT_TRUE(row_shows(id, "row.querySelector('.count').textContent === 'Runs: 1 of 3'")) << log();
  EXPECT_EQ(calls("scheduled_tasks_run_now").back()["value"], true);
  EXPECT_EQ(on_row(id, "return row.querySelector('.row-status').textContent;"), "Its job was started. Show jobs");
  task = task_file(id);
  EXPECT_EQ(task["runCount"], 1);
  EXPECT_TRUE(task["lastRunAt"].is_number());
  EXPECT_EQ(task["nextRunAt"], next);
  EXPECT_EQ(task["enabled"], true);
  const auto jobs = names_in(data() / "jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(read_text_file(data() / "jobs" / jobs[0] / "goal.md"), "[scheduled task: " + id + "]\n\nWater the plants");

  on_row(id, "row.querySelector('button.toggle').click(); return true;");
  ASSERT_TRUE(row_shows(id, "row.querySelector('.state').textContent === 'Off'"));
  EXPECT_EQ(task_file(id)["enabled"], false);

  // Delete asks first; Keep keeps; the second Delete removes the task.
  on_row(id, "row.querySelector('button.delete').click(); return true;");
  EXPECT_TRUE(row_shows(id, "!!row.querySelector('button.confirm-delete') && !row.querySelector('button.delete')"));
  EXPECT_TRUE(calls("scheduled_tasks_delete").empty());
  on_row(id, "row.querySelector('button.keep').click(); return true;");
  EXPECT_TRUE(row_shows(id, "!!row.querySelector('button.delete') && !row.querySelector('button.confirm-delete')"));
  on_row(
      id,
      "row.querySelector('button.delete').click(); row.querySelector('button.confirm-delete').click(); return true;");
  ASSERT_TRUE(s->wait_for("return !document.querySelector('#schedule-list [data-task-id=' + CSS.escape(" + js(id) +
                          ") + ']');"));
  EXPECT_FALSE(fs::exists(tasks() / (id + ".json")));
  EXPECT_EQ(calls("scheduled_tasks_delete").size(), 1u);
}

TEST_F(WorkSchedules, TheScheduleIsCheckedWhenTypingPausesAndALateAnswerForAnEarlierTextIsIgnored) {
  s->run_sync("document.getElementById('schedule-new').click(); return true;");
  type_into("schedule-expr", "every 0 days");
  ASSERT_TRUE(
      s->wait_for("return document.getElementById('schedule-expr-check').textContent === "
                  "'interval must be >= 1';"));
  const json first = calls("scheduled_tasks_validate_expr");
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_EQ(first[0]["args"], (json{{"expr", "every 0 days"}}));

  // The answer for "every 0 hours" is held back until after the one for the text typed next.
  s->run_sync("window.__slowChecks['every 0 hours'] = 2500; return true;");
  set_field("schedule-expr", "every 0 hours");
  ASSERT_TRUE(s->wait_for("return window.__calls.some(c => c.args.expr === 'every 0 hours');"));
  set_field("schedule-expr", "every 3 hours");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('#schedule-expr-check time.next-run');"));
  ASSERT_TRUE(s->wait_for("return window.__calls.some(c => c.args.expr === 'every 0 hours' && c.ok);"));
  const json latest = calls("scheduled_tasks_validate_expr").back();
  ASSERT_EQ(latest["args"]["expr"], "every 3 hours");
  EXPECT_EQ(s->run_sync("return document.querySelector('#schedule-expr-check time.next-run')"
                        ".getAttribute('datetime');"),
            iso(latest["value"]["next_run_at"].get<std::uint64_t>()));
  EXPECT_EQ(check_text().find("interval"), std::string::npos) << check_text();
  EXPECT_EQ(s->run_sync("return document.getElementById('schedule-expr').getAttribute('aria-invalid');"), nullptr);
}

}  // namespace
}  // namespace zorvik::test
