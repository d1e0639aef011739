// The turn evidence files in `runtime-backend-pins`: the identifier check, the write-once file
// protocol, the settled bounded reader and the two blocking tasks that sign and write the
// accepted and terminal records. Used by commitment, the turn end and the checkpoint ledger.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/engine/evidence_records.h"
#include "core/engine/turn_types.h"

namespace zorvik::engine {

inline constexpr std::string_view kEvidenceFolderName = "runtime-backend-pins";
inline constexpr std::string_view kAcceptedFileSuffix = ".agent-session-accepted-v1.json";
inline constexpr std::string_view kTerminalFileSuffix = ".agent-session-terminal-v1.json";
// How long the turn waits for either evidence task; a task that outlives it still finishes.
inline constexpr std::chrono::milliseconds kEvidenceTaskDeadline{2000};
// A terminal record carries all traces up to this many, else the first and last of them.
inline constexpr std::size_t kMaxTerminalTraces = 24;
inline constexpr std::size_t kLeadingTraces = 4;

struct AcceptedInputs {
  std::string turn_id;
  std::string session_id;
  std::string prompt;
  std::string accepted_context;
  std::string tenant_id;
  std::string actor_id;
  std::string device_id;
  std::string session_assertion_sha256;
  std::uint64_t authority_expires_at_ms = 0;
  std::optional<std::chrono::nanoseconds> compute_deadline;
  std::uint16_t max_successful_model_phases = 0;
  std::uint16_t max_model_calls = 0;
};

// What the rest of the turn holds after commitment.
struct AcceptedTurnEvidence {
  std::string turn_id;
  std::string session_id;
  std::string prompt_sha256;
  std::string accepted_record_sha256;
  std::filesystem::path accepted_path;
  std::filesystem::path terminal_path;
  std::string device_id;
  std::string verifying_key;
  std::string tenant_id;
  std::string actor_id;
  std::string session_assertion_sha256;
  std::uint64_t authority_expires_at_ms = 0;
};

struct TerminalInputs {
  AcceptedTurnEvidence evidence;
  // The turn's model-call traces in the order the calls began, and its counters.
  std::vector<ModelCallTrace> traces;
  std::uint32_t model_calls = 0;
  std::uint16_t successful_phases = 0;
  std::uint32_t tool_calls_executed = 0;
  TurnStatus status = TurnStatus::completed;
  std::optional<std::string> error_code;
  std::optional<std::string> reply;
};

enum class WriteOnce { created, already_present };

// 1 to 200 characters of ASCII letters, digits, '-', '.', ':' and '_'.
Result<void> validate_evidence_id(std::string_view id);
// The data folder joined with `runtime-backend-pins`; "home directory unavailable" without a home.
Result<std::filesystem::path> evidence_root_dir();
// Refuses a path that is a link or not a folder, then creates it and its missing parents.
Result<void> ensure_evidence_root(const std::filesystem::path& path);

// Writes a pending owner-only sibling completely, flushes it, then hard-links it into place:
// of any number of writers, in any process, exactly one creates the target. The pending
// sibling is always removed, so the target is left with a single link.
Result<WriteOnce> write_evidence_once(const std::filesystem::path& target, std::string_view bytes);

// A regular file with exactly one link and at most `limit` bytes, links never followed.
Result<std::string> read_bounded_evidence_file(const std::filesystem::path& path, std::size_t limit);
// The same at the evidence bound, retried for about 20 ms while a writer's pending sibling
// still shares the file.
Result<std::string> read_evidence_settled(const std::filesystem::path& path);

// The blocking tasks; they run on the blocking pool, never on an asynchronous worker.
Result<AcceptedTurnEvidence> persist_accepted_record(const AcceptedInputs& inputs);
Result<void> persist_terminal_record(const TerminalInputs& inputs);

// The turns in the evidence folder `root` whose accepted file was written before `started` (this
// process's start) and that have no terminal file: turns whose process ended before they did.
// What such a turn did after its last record is unknown, so no signed outcome can be written for
// it; the start-up diagnostic names them. Sorted; an unreadable folder has none.
std::vector<std::string> turns_left_without_terminal_record(const std::filesystem::path& root,
                                                            std::chrono::system_clock::time_point started);

// All traces when there are at most 24, else the first 4 and the last 20, in order.
std::vector<ModelCallTrace> terminal_traces(const std::vector<ModelCallTrace>& traces);

}  // namespace zorvik::engine
