#include "core/jobs/tools.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/jobs/job_record.h"
#include "core/jobs/settle.h"

namespace zorvik::jobs {

namespace {

constexpr std::size_t kJobToolOutputBytes = 30'720;
constexpr int kJobToolCapRounds = 512;
constexpr std::size_t kShortenStepChars = 32;
constexpr std::size_t kShortenFloorChars = 16;

// One round of shortening of a summary's goal and label.
void shorten_summary(Json& summary) {
  if (!summary.is_object()) return;
  for (const char* key : {"goal", "label"}) {
    const auto it = summary.find(key);
    if (it == summary.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    const std::size_t n = unicode::count_scalars(text);
    const std::size_t limit = std::max(n < kShortenStepChars ? 0 : n - kShortenStepChars, kShortenFloorChars);
    if (n <= limit) continue;
    *it = std::string(unicode::take_scalars(text, limit - 1)) + "\u2026";
  }
}

}  // namespace

Json cap_job_tool_output(Json result) {
  for (int round = 0; round < kJobToolCapRounds; ++round) {
    if (!result.is_object() || result.empty() || json_text(result).size() <= kJobToolOutputBytes) break;
    const auto jobs = result.find("jobs");
    if (jobs != result.end() && jobs->is_array() && jobs->size() > 1) {
      jobs->erase(jobs->size() - 1);
    } else if (jobs != result.end() && jobs->is_array() && jobs->size() == 1) {
      shorten_summary((*jobs)[0]);
    } else if (const auto job = result.find("job"); job != result.end()) {
      shorten_summary(*job);
    } else {
      break;
    }
  }
  return result;
}

Result<Json> jobs_status_tool(const JobStore& store, const std::optional<std::string>& job_id, std::uint64_t limit) {
  if (job_id) {
    auto job = job_store_load(store, *job_id);
    if (!job) return fail(job.error());
    return cap_job_tool_output(Json{{"job", job_summary_json(*job)}});
  }
  auto jobs = job_store_list(store);
  if (!jobs) return fail(jobs.error());
  Json summaries = Json::array();
  const std::size_t count = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), jobs->size());
  for (std::size_t i = 0; i < count; ++i) summaries.push_back(job_summary_json((*jobs)[i]));
  return cap_job_tool_output(Json{{"jobs", std::move(summaries)}});
}

Result<Json> jobs_status_tool(const std::optional<std::string>& job_id, std::uint64_t limit) {
  auto store = open_default();
  if (!store) return fail(store.error());
  return jobs_status_tool(*store, job_id, limit);
}

Result<Json> jobs_cancel_tool(const JobStore& store, const std::string& job_id) {
  auto job = settle_job(store, job_id);
  if (!job) return fail(job.error());
  return Json{{"job", job_summary_json(*job)}};
}

Result<Json> jobs_cancel_tool(const std::string& job_id) {
  auto store = open_default();
  if (!store) return fail(store.error());
  return jobs_cancel_tool(*store, job_id);
}

}  // namespace zorvik::jobs
