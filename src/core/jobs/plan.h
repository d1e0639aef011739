// A job's plan: the ordered steps the driver carries out one at a time, a one-line restatement of
// the goal and the kind of goal, kept as plan.json in the job's folder and replaced whole on
// every save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/jobs/job_store.h"

namespace zorvik::jobs {

enum class GoalKind : std::uint8_t {
  produce_artifact,
  mutate_state,
  bounded_enumeration,
  open_ended_exploration,
  reactive_watch
};
enum class StepStatus : std::uint8_t { pending, running, done, failed, skipped };

std::string_view goal_kind_word(GoalKind kind);
std::string_view step_status_word(StepStatus status);
// The words in declared order, for readers that fold or default them.
std::span<const std::string_view> goal_kind_words();

struct PlanStep {
  std::string id;
  std::string title;
  std::string detail;  // what the finished step looks like
  std::vector<std::string> toolAffinity;
  StepStatus status = StepStatus::pending;
  std::uint64_t estimatedTokens = 0;
  bool operator==(const PlanStep&) const = default;
};

struct Plan {
  std::string goalSummary;
  GoalKind goalKind = GoalKind::produce_artifact;
  std::vector<PlanStep> steps;
  std::uint32_t revision = 0;
  bool operator==(const Plan&) const = default;
};

// Every key in record order, also an empty toolAffinity and a revision of 0.
OrderedJson plan_to_json(const Plan& plan);
OrderedJson plan_step_to_json(const PlanStep& step);
// Indented two spaces, no final line feed: the form of plan.json. "parse" "encode plan: ..."
// when a text is not UTF-8.
Result<std::string> encode_plan_pretty(const Plan& plan);

// Strict readers: one object, exact keys, a repeated key, an unknown word, a missing required
// key, a null toolAffinity or a number out of range fails; unknown keys are skipped.
Result<Plan> decode_plan(std::string_view text);
Result<PlanStep> read_plan_step(const Json& value);

// Writes plan.json of the job under the job files lock; the folder must exist. "not_found"
// "no job dir: <id>" for an id that names no job; "parse" "encode plan: ..."; the writer's "io".
Result<void> save_plan(const JobStore& store, std::string_view job_id, const Plan& plan);
// The job's plan. "io" "read plan.json: ..."; "parse" "parse plan.json: ..."; "not_found"
// "no job dir: <id>" for an id that names no job.
Result<Plan> job_store_load_plan(const JobStore& store, std::string_view job_id);

}  // namespace zorvik::jobs
