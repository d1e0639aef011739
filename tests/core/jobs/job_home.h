// A jobs folder in a fresh temporary folder, with a clock the test moves, and the helpers the
// job tests share: jobs written straight to disk in a given state, and the files of a job.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/jobs/job_store.h"
#include "core/jobs/plan.h"
#include "core/jobs/transcript.h"
#include "support/test_support.h"

namespace zorvik::jobs::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

class JobHome : public ::testing::Test {
 protected:
  zorvik::test::TempDir temp;
  std::uint64_t clock = 1'800'000'000;
  JobStore store;

  void SetUp() override {
    store.root = temp.path() / "data" / "jobs";
    store.now = [this] { return clock; };
  }

  // A job created through the store, then given the status and times asked for.
  Job created(JobStatus status, std::uint64_t updated_at, const std::string& goal = "tidy the downloads folder",
              JobClassification classification = JobClassification::multi_step_job) {
    auto job = job_store_create(store, job_new(goal, classification, JobOrigin::user_chat, clock));
    if (!job) ADD_FAILURE() << job.error().message;
    job->status = status;
    const std::uint64_t saved_clock = clock;
    clock = updated_at;
    if (auto saved = job_store_save(store, *job); !saved) ADD_FAILURE() << saved.error().message;
    clock = saved_clock;
    return *job;
  }

  std::filesystem::path folder(const Job& job) const { return store.root / job.id; }
  std::string file(const Job& job, const std::string& name) const {
    return zorvik::test::read_text_file(folder(job) / name);
  }
  Job stored(const Job& job) const {
    auto loaded = job_store_load(store, job.id);
    if (!loaded) ADD_FAILURE() << loaded.error().message;
    return loaded ? *loaded : Job{};
  }
  // The transcript's lines, without their line feeds.
  std::vector<std::string> lines(const Job& job) const {
    std::vector<std::string> out;
    const std::string text = file(job, "transcript.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
};

inline PlanStep step(std::string id, StepStatus status = StepStatus::pending) {
  return PlanStep{id, "Step " + id, "done when " + id + " is", {}, status, 0};
}

}  // namespace zorvik::jobs::test
