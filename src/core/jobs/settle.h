// Ending and freezing jobs outside the driver: a cancellation on the owner's or the assistant's
// word, and the start-up pass that puts the steps a previous process left running back in line
// and pauses its jobs that have been silent for too long.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/jobs/job_record.h"
#include "core/jobs/job_store.h"

namespace zorvik::jobs {

// What starts the diagnostics upload of a job that has just ended.
using UploadStarter = std::function<void(const JobStore& store, std::string_view job_id)>;

// Cancels the job unless it has ended already (then it comes back as it was: nothing written, no
// event, no upload): status cancelled, one `cancel` event (which rewrites state.json), then the
// diagnostics upload started without waiting for it. The store's and the transcript's errors
// come back unchanged; a job whose event could not be appended keeps its stored status.
Result<Job> settle_job(const JobStore& store, std::string_view job_id);
Result<Job> settle_job(const JobStore& store, std::string_view job_id, const UploadStarter& start_upload);

// The start-up pass. Every plan step a job that has not ended left running goes back to pending,
// so that the step runs again. Every pending, planning or running job whose record was last
// written more than 60 seconds before the store's clock (a heartbeat in the future counts 0
// seconds) is paused: a waiting reason naming the restart and its age, a `pause` event with reason
// "app_restart" (a failed append is passed over), and the record saved; a younger one keeps its
// status. A failed save ends the pass. Answers the diagnostic lines of the pass (without their
// "[jobs] " tag): none when nothing was paused.
std::vector<std::string> mark_crashed_jobs_paused(const JobStore& store);

// The start-up task: the pass over the default store in the background, its lines on standard
// error. Nothing waits for it and nothing it meets stops the application.
void recover_crashed_jobs_task();

}  // namespace zorvik::jobs
