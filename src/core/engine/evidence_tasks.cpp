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
std::atomic<std::int64_t>& task_delay_ms() {
  static std::atomic<std::int64_t> delay{0};
  return delay;
}
#endif

void before_evidence_write() {
#ifdef ZORVIK_TEST_SEAMS
  if (const auto delay = task_delay_ms().load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
#endif
}

// What a blocking task left behind. Shared with the task, so that a task that outlives the
// deadline writes into memory that is still there, and nobody reads it.
template <typename T>
struct TaskOutcome {
  std::mutex mutex;
  std::optional<T> value;
  std::optional<std::string> lost;  // the task ended by throwing
};

enum class Awaited { value, lost, deadline };

// Runs `fn` on the blocking pool and waits for it until the evidence deadline. The task is
// never interrupted: past the deadline it is detached and finishes by itself.
template <typename T>
Awaited run_with_deadline(std::string name, std::function<T()> fn, std::optional<T>& value, std::string& lost) {
  auto outcome = std::make_shared<TaskOutcome<T>>();
  const auto deadline = runtime::Clock::now() + kEvidenceTaskDeadline;
  runtime::TaskHandle task = runtime::spawn_blocking(std::move(name), [outcome, fn = std::move(fn)](std::stop_token) {
    try {
      T result = fn();
      std::lock_guard lock(outcome->mutex);
      outcome->value.emplace(std::move(result));
    } catch (const std::exception& e) {
      std::lock_guard lock(outcome->mutex);
      outcome->lost = std::string("evidence task panicked: ") + e.what();
    } catch (...) {
      std::lock_guard lock(outcome->mutex);
      outcome->lost = "evidence task panicked";
    }
  });
  if (!task.valid()) {
    lost = "evidence task could not be started";
    return Awaited::lost;
  }
  if (!task.join(deadline)) {
    task.detach();
    return Awaited::deadline;
  }
  std::lock_guard lock(outcome->mutex);
  if (outcome->value) {
    value = std::move(outcome->value);
    return Awaited::value;
  }
  lost = outcome->lost.value_or("evidence task ended without a result");
  return Awaited::lost;
}

}  // namespace

AcceptedPersistence persist_accepted_within_deadline(AcceptedInputs inputs) {
  std::optional<Result<AcceptedTurnEvidence>> value;
  std::string lost;
  const Awaited awaited = run_with_deadline<Result<AcceptedTurnEvidence>>(
      "evidence-accepted",
      [in = std::move(inputs)] {
        before_evidence_write();
        return persist_accepted_record(in);
      },
      value, lost);
  AcceptedPersistence out;
  switch (awaited) {
    case Awaited::deadline:
      out.kind = AcceptedPersistenceKind::deadline_passed;
      out.message = "accepted turn durability deadline exceeded";
      break;
    case Awaited::lost:
      out.kind = AcceptedPersistenceKind::task_lost;
      out.message = std::move(lost);
      break;
    case Awaited::value:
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
  std::optional<Result<void>> value;
  std::string lost;
  const Awaited awaited = run_with_deadline<Result<void>>(
      "evidence-terminal",
      [in = std::move(inputs)] {
        before_evidence_write();
        return persist_terminal_record(in);
      },
      value, lost);
  switch (awaited) {
    case Awaited::deadline:
      return fail(Error{std::string(kEvidenceErrorCode), std::string(kTerminalDeadlineExceeded)});
    case Awaited::lost:
      return fail(Error{std::string(kEvidenceErrorCode), std::move(lost)});
    case Awaited::value:
      break;
  }
  return std::move(*value);
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_evidence_task_delay(std::chrono::milliseconds delay) { task_delay_ms().store(delay.count()); }
}  // namespace test_seams
#endif

}  // namespace zorvik::engine
