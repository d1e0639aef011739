// The two evidence writers run as tasks on the runtime's blocking pool, each awaited for at most
// the evidence deadline: the accepted record at commitment and the terminal record at the turn
// end. Used by commitment and the turn end.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "core/engine/evidence_files.h"

#ifdef ZORVIK_TEST_SEAMS
#include <chrono>
#endif

namespace zorvik::engine {

inline constexpr std::string_view kTerminalDeadlineExceeded = "terminal turn durability deadline exceeded";

// How an awaited accepted-record task ended.
enum class AcceptedPersistenceKind : std::uint8_t { written, task_error, task_lost, deadline_passed };

struct AcceptedPersistence {
  AcceptedPersistenceKind kind = AcceptedPersistenceKind::task_lost;
  std::optional<AcceptedTurnEvidence> evidence;  // when written
  std::string message;                           // the task's error, or what was lost
};

// Starts `persist_accepted_record` on the blocking pool and waits for it until the evidence
// deadline. A task still running then is left to finish on its own and its result is dropped.
AcceptedPersistence persist_accepted_within_deadline(AcceptedInputs inputs);

// The same for `persist_terminal_record`; the failure text is the writer's own, the runtime's
// description of a lost task, or kTerminalDeadlineExceeded.
Result<void> commit_terminal_record(TerminalInputs inputs);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: each evidence task sleeps this long before it writes (zero: not at all).
void set_evidence_task_delay(std::chrono::milliseconds delay);
}  // namespace test_seams
#endif

}  // namespace zorvik::engine
