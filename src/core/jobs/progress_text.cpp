/*
 * Picks the owner's reply by the job's status and fills it from the record's optional fields, with
 * a fixed wording where a field is absent.
 */
#include "core/jobs/progress_text.h"

#include <optional>
#include <string_view>

#include "base/unicode.h"

namespace zorvik::jobs {

namespace {

// The field trimmed, or none when it is absent or blank.
std::optional<std::string_view> progress_field(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  // A view into the record's own string, so it must not outlive the job; the callers copy it into
  // the reply before they return.
  const std::string_view trimmed = unicode::trim_white_space(*field);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string job_reference(const Job& job) { return "(job " + job.id + ")"; }

}  // namespace

std::string job_progress_text(const Job& job) {
  switch (job.status) {
    case JobStatus::pending:
    case JobStatus::planning:
    case JobStatus::running:
      // Progress of nothing but white space counts as none and falls through to the sentence
      // below.
      if (const auto progress = progress_field(job.progress))
        return "\u25CF still working \u2014 " + std::string(*progress) + ". I'll follow up here when it settles. " +
               job_reference(job);
      return "\u25CF still working on it. I'll follow up here when it settles. " + job_reference(job);
    case JobStatus::waiting_user:
      return "\u23F8 " +
             std::string(progress_field(job.waitingReason).value_or("I need a decision from you before continuing"));
    case JobStatus::paused:
      // The progress as stored: only an absent one reads as "no progress recorded yet".
      return "\u23F8 paused \u2014 " + job.progress.value_or("no progress recorded yet") +
             ". Send \"resume\" and I'll pick it back up.";
    case JobStatus::done:
      // The answer goes out alone, with neither a mark nor the job reference; those belong to the
      // fallback for an absent or blank answer.
      if (const auto answer = progress_field(job.answer)) return std::string(*answer);
      return "\u2713 done, but I produced no written answer. Ask me again and I'll reply directly. " +
             job_reference(job);
    case JobStatus::failed: {
      const std::string reason(progress_field(job.failureReason).value_or("no reason recorded"));
      if (const auto answer = progress_field(job.answer))
        return "\u2717 I stopped before finishing: " + reason + "\n\nHere's how far I got:\n" + std::string(*answer);
      return "\u2717 I couldn't finish this: " + reason;
    }
    case JobStatus::cancelled:
      return "\u25A0 cancelled.";
  }
  // Reached when the status holds a value that matches no case, such as a number cast to the enum;
  // a text must still come back.
  return "\u25A0 cancelled.";
}

}  // namespace zorvik::jobs
