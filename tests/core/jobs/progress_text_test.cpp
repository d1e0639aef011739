// The progress texts a remote channel answers with, one row per status and the fields that
// change them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/jobs/progress_text.h"

namespace zorvik::jobs {
namespace {

TEST(JobProgressText, EachStatusHasItsTextAndBlankFieldsFallBack) {
  struct Case {
    std::string name;
    JobStatus status;
    // While a job runs, is pending or is planning, progress is trimmed, and blank text counts as
    // absent. When paused it is used as it stands: " half " keeps its blanks, "" leaves nothing
    // after the dash, and only an absent value gives "no progress recorded yet".
    std::optional<std::string> progress;
    // Shown only for waiting_user, trimmed, with a fixed sentence when blank. A paused job ignores
    // it even when it has no progress to show.
    std::optional<std::string> waiting;
    std::optional<std::string> answer;
    // Trimmed as well, so " budget spent " reads "budget spent", and replaced by "no reason
    // recorded" when absent.
    std::optional<std::string> failure;
    std::string text;
  };
  // The ending shared by the running, pending and planning rows, with the id of the job built in
  // the loop below. The two must stay the same.
  const std::string still = "I'll follow up here when it settles. (job job_0123456789ab)";
  // Several rows also fill fields their status doesn't use, such as "w" and "a" on the running job
  // and all four on the cancelled one, so a text that drew on the wrong field would fail.
  const std::vector<Case> cases = {
      {"running with progress trimmed", JobStatus::running, " \n read 3 files\t\n", "w", "a", std::nullopt,
       "\u25CF still working \u2014 read 3 files. " + still},
      {"pending with blank progress", JobStatus::pending, "  \n", std::nullopt, std::nullopt, std::nullopt,
       "\u25CF still working on it. " + still},
      {"planning without progress", JobStatus::planning, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "\u25CF still working on it. " + still},
      {"waiting with a reason", JobStatus::waiting_user, "p", "  approve mail.send? ", std::nullopt, std::nullopt,
       "\u23F8 approve mail.send?"},
      {"waiting with a blank reason", JobStatus::waiting_user, std::nullopt, " ", std::nullopt, std::nullopt,
       "\u23F8 I need a decision from you before continuing"},
      {"paused with progress kept untrimmed", JobStatus::paused, " half ", "why", std::nullopt, std::nullopt,
       "\u23F8 paused \u2014  half . Send \"resume\" and I'll pick it back up."},
      {"paused with an empty progress", JobStatus::paused, "", std::nullopt, std::nullopt, std::nullopt,
       "\u23F8 paused \u2014 . Send \"resume\" and I'll pick it back up."},
      {"paused with a waiting reason but no progress", JobStatus::paused, std::nullopt,
       "Quillmere restarted while this job was running (61s ago).", std::nullopt, std::nullopt,
       "\u23F8 paused \u2014 no progress recorded yet. Send \"resume\" and I'll pick it back up."},
      {"done with an answer in line ends", JobStatus::done, "p", std::nullopt, "\n\nThe total is 42.\n", std::nullopt,
       "The total is 42."},
      {"done without an answer", JobStatus::done, std::nullopt, std::nullopt, " ", std::nullopt,
       "\u2713 done, but I produced no written answer. Ask me again and I'll reply directly. (job job_0123456789ab)"},
      {"failed with reason and answer", JobStatus::failed, std::nullopt, std::nullopt, " got two of three \n",
       " budget spent ", "\u2717 I stopped before finishing: budget spent\n\nHere's how far I got:\ngot two of three"},
      {"failed without answer or reason", JobStatus::failed, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "\u2717 I couldn't finish this: no reason recorded"},
      {"failed with a reason only", JobStatus::failed, std::nullopt, std::nullopt, std::nullopt, "timeout",
       "\u2717 I couldn't finish this: timeout"},
      {"cancelled whatever it holds", JobStatus::cancelled, "p", "w", "a", "f", "\u25A0 cancelled."},
  };
  for (const Case& c : cases) {
    // A fresh Job for each row keeps values from leaking into the next. Fields the table doesn't
    // set keep their defaults.
    Job job;
    job.id = "job_0123456789ab";
    job.status = c.status;
    job.progress = c.progress;
    job.waitingReason = c.waiting;
    job.answer = c.answer;
    job.failureReason = c.failure;
    EXPECT_EQ(job_progress_text(job), c.text) << c.name;
  }
}

}  // namespace
}  // namespace zorvik::jobs
