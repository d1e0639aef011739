// The steps every save and removal of the assistant's own artifacts (saved skills, authored tools,
// saved sub-agents) shares: the name rule, the data folder, the safety decision on the text to be
// saved, the write through a temporary file, the audit line, the save result, and the one wrapper
// that runs such an operation for a tool's executor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/safety.h"

namespace zorvik::skills {

// 1 to 64 bytes of A-Z, a-z, 0-9, ".", "_" and "-", not beginning with "."; so the name is one
// plain entry of its folder. "invalid_request" otherwise, the length tested first.
Result<void> validate_agent_name(std::string_view name);

// The data folder, created with its missing parents (each new folder 0700); "io_failed" with
// "neither HOME nor USERPROFILE set" or "mkdir state dir: <reason>".
Result<std::filesystem::path> ensure_studio_state_dir();

struct SelfHealingSaveResult {
  std::string kind;  // "skill", "tool" or "agent"
  std::string name;
  std::string path;  // the saved file or folder
  std::uint64_t bytes = 0;
  std::optional<std::string> safetyWarning;
  bool operator==(const SelfHealingSaveResult&) const = default;
};
// {"kind", "name", "path", "bytes", "safetyWarning"}, the warning null when there is none.
Json self_healing_save_result_to_json(const SelfHealingSaveResult& result);

// The scanner's verdict on a text about to be saved, by its recommendation alone: allowed (no
// warning), allowed with the warning to hand back, or "safety_refused". `label` names the
// operation in both texts ("skill_save", "agent_save", "tool_save").
Result<std::optional<std::string>> scan_self_healing_content(const foundation::ScanReport& report,
                                                             std::string_view label);

// The sibling an artifact is written through: SKILL.md -> SKILL.md.tmp, notes -> notes.tmp.
std::filesystem::path artifact_temporary_path(const std::filesystem::path& target);
// `target` holds exactly `bytes`, replaced whole through that sibling; "io_failed" with
// "write <temporary>: <reason>" or "rename <temporary> -> <target>: <reason>".
Result<void> write_artifact_file(const std::filesystem::path& target, std::string_view bytes);

// Appends the audit line of a save or removal: `kind` the event word, severity "warning" when the
// report is flagged. A failed append is dropped: the operation it records has happened.
void self_healing_audit(std::string_view kind, std::string_view name, const foundation::ScanReport& report,
                        std::uint64_t bytes);

// The failures of the wrapper below, each naming the operation's label: its thread could not
// start, its runtime could not be made, or it ended without an answer.
enum class SelfHealingRunFailure { spawn, create, join };
Error self_healing_run_error(SelfHealingRunFailure failure, std::string_view label, std::string_view reason);

// Runs a self-extension operation for a tool's executor and gives its answer unchanged. The work
// runs inline on the calling thread (the broker's call already blocks for it); an operation that
// throws ends without an answer, which is the "join" failure, never a terminated process.
template <typename T>
Result<T> run_self_healing_operation(std::string_view label, const std::function<Result<T>()>& operation) {
  try {
    return operation();
  } catch (...) {
    return fail(self_healing_run_error(SelfHealingRunFailure::join, label, "receiving on a closed channel"));
  }
}

}  // namespace zorvik::skills
