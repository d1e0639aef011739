// A job's plan step as an agent turn, and the drive of a job from the front end or the
// orchestrator: the step prompt with the job's inherited context, the job's session, and the
// job's owner authority when it carries it; the drive loop with the account's model client as
// the planner's and the evaluator's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/agent/turn_core.h"
#include "core/jobs/driver.h"
#include "core/jobs/job_record.h"
#include "core/jobs/plan.h"

namespace zorvik::agent {

// "\n\n[inherited_context]\nhash=..." with kernel, registry, instructions, role, model and
// governed lines; empty for a job without a context envelope.
std::string job_inherited_context_block(const jobs::Job& job);
// "[goal]\n" + request + "\n\n[step id]\n" + title + "\n\n" + detail + block + the closing ask.
std::string job_step_prompt(std::string_view request_text, const jobs::PlanStep& step, std::string_view block);

// Runs the step as one turn in the session "task:<job id>" from the scheduler's ingress: with
// the job's request grant, owner principal, binding generation, source digest and opened source
// when it has them all (its request-use offset six uses per iteration spent past its own
// offset), else as an internal turn without owner authority. A failed turn is an outcome with
// success false and the turn's "kind: message" as its error. The emergency stop ends the turn;
// a turn it ended is the error "cancelled", so that the step waits to be tried again. A request
// text or sealed source that cannot be read is an error too, and then no turn runs.
Result<jobs::StepOutcome> run_delegated_job_turn(const jobs::Job& job, const jobs::PlanStep& step,
                                                 const SessionTurnRunner& run);

// The step executor the job drivers are handed.
class DelegatedJobTurn final : public jobs::StepExecutor {
 public:
  explicit DelegatedJobTurn(SessionTurnRunner run) : run_(std::move(run)) {}
  Result<jobs::StepOutcome> run_step(const jobs::Job& job, const jobs::PlanStep& step) const override {
    return run_delegated_job_turn(job, step, run_);
  }

 private:
  SessionTurnRunner run_;
};

// Drives the job in the default store: a job whose plan was never made is planned first, then at
// most the bound of `max_turns` iterations run, with the planner and the evaluator over the
// account's one model client and the job step turn. A planner's failure ends the job failed with
// its error. Without a saved account credential it fails "upstream" ("auth: no Quillmere
// credentials saved (sign up first)") before any job file is read.
Result<jobs::IterationResult> start_and_drive_job(std::string_view job_id, std::optional<std::uint32_t> max_turns,
                                                  const SessionTurnRunner& run);

}  // namespace zorvik::agent
