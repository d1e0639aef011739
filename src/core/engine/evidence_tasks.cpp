/*
 * Runs the two evidence writers on the blocking pool and turns each way the wait can end into a
 * result for the caller. Both entry points move their inputs into the task, wait through one
 * shared helper and then switch on how the wait ended. Giving up on the wait does not cancel the
 * write, so a deadline result leaves open whether the record reaches disk later.
 */
#include "core/engine/evidence_tasks.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/runtime.h"

namespace zorvik::engine {

namespace {

#ifdef ZORVIK_TEST_SEAMS
// Atomic because the setter and the pool tasks may touch it from different threads.
std::atomic<std::int64_t>& task_delay_ms() {
  static std::atomic<std::int64_t> delay{0};
  return delay;
}
#endif

// Runs inside the task, so the delay counts against the evidence deadline. Without the test seams
// it does nothing.
void before_evidence_write() {
#ifdef ZORVIK_TEST_SEAMS
  if (const auto delay = task_delay_ms().load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
#endif
}

// Runs `fn` on the blocking pool and waits for it until the evidence deadline. Past the deadline
// the task is left to finish by itself; `lost` says why a task gave no value.
template <typename T>
platform::BlockingOutcome<T> run_with_deadline(std::string name, std::function<T()> fn, std::string& lost) {
  // The task ignores its stop token, so a write that has begun is not broken off halfway. `fn`
  // must own what it uses, since it can outlive this call. `lost` is set by the waiting thread
  // only, so a late task never touches the caller's string.
  auto outcome = platform::run_blocking_until<T>(
      std::move(name), [fn = std::move(fn)](std::stop_token) { return fn(); },
      platform::Clock::now() + kEvidenceTaskDeadline);
  if (outcome.end == platform::BlockingEnd::not_started) lost = "evidence task could not be started";
  if (outcome.end == platform::BlockingEnd::threw)
    lost = outcome.thrown.empty() ? "evidence task panicked" : "evidence task panicked: " + outcome.thrown;
  return outcome;
}

}  // namespace

AcceptedPersistence persist_accepted_within_deadline(AcceptedInputs inputs) {
  std::string lost;
  auto awaited = run_with_deadline<Result<AcceptedTurnEvidence>>(
      "evidence-accepted",
      [in = std::move(inputs)] {
        before_evidence_write();
        return persist_accepted_record(in);
      },
      lost);
  auto& value = awaited.value;
  AcceptedPersistence out;
  switch (awaited.end) {
    case platform::BlockingEnd::deadline:
    case platform::BlockingEnd::stopped:
      out.kind = AcceptedPersistenceKind::deadline_passed;
      out.message = "accepted turn durability deadline exceeded";
      break;
    case platform::BlockingEnd::not_started:
    case platform::BlockingEnd::threw:
      out.kind = AcceptedPersistenceKind::task_lost;
      out.message = std::move(lost);
      break;
    case platform::BlockingEnd::value:
      // Two layers: the outcome holds an optional, and inside it is the writer's own Result.
      // Reaching this case means the task returned, not that the write succeeded.
      if (*value) {
        out.kind = AcceptedPersistenceKind::written;
        out.evidence = std::move(**value);
      } else {
        out.kind = AcceptedPersistenceKind::task_error;
        out.message = value->error().message;
      }
      break;
  }
  return out;
}

Result<void> commit_terminal_record(TerminalInputs inputs) {
  std::string lost;
  auto awaited = run_with_deadline<Result<void>>(
      "evidence-terminal",
      [in = std::move(inputs)] {
        before_evidence_write();
        return persist_terminal_record(in);
      },
      lost);
  switch (awaited.end) {
    case platform::BlockingEnd::deadline:
    case platform::BlockingEnd::stopped:
      return fail(Error{std::string(kEvidenceErrorCode), std::string(kTerminalDeadlineExceeded)});
    case platform::BlockingEnd::not_started:
    case platform::BlockingEnd::threw:
      return fail(Error{std::string(kEvidenceErrorCode), std::move(lost)});
    case platform::BlockingEnd::value:
      break;
  }
  // Only the value case gets here, so the optional is filled; the writer's success or error passes
  // through unchanged.
  return std::move(*awaited.value);
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_evidence_task_delay(std::chrono::milliseconds delay) { task_delay_ms().store(delay.count()); }
}  // namespace test_seams
#endif

}  // namespace zorvik::engine
