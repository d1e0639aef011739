// Running an authored tool: only the bytes the owner approved, through an interpreter chosen by
// the tool's "#!" line or its extension, as a contained process tree of the shell runner that
// ends at two hours, on the emergency stop and when an approval prompt opens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::skills {

struct AuthoredToolRunOutcome {
  std::string tool;
  std::string contentSha256;
  std::optional<std::int32_t> exitCode;
  bool timedOut = false;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  std::uint64_t durationMs = 0;
  std::optional<std::string> stdoutPath;
  std::optional<std::string> stderrPath;
};

// {tool, contentSha256, exitCode, timedOut, stdout, stderr, truncated, durationMs} and the two
// spill paths only when present.
Json authored_tool_run_outcome_json(const AuthoredToolRunOutcome& outcome);

// The program a run starts and the arguments placed before the tool's path.
struct AuthoredInterpreter {
  std::filesystem::path program;
  std::vector<std::string> fixed_args;
};

// The interpreter of a tool named `name` with these bytes: its "#!" line's program (found on PATH
// by its file name, after the last "/" or "\"; "env" names the next word), else the first
// candidate of the extension's row found on PATH.
Result<AuthoredInterpreter> choose_authored_interpreter(std::string_view name, std::string_view bytes);

// Runs the tool `name` with `args`, in this order: the data folder, the tool's bytes and their
// hash, the ledger (unparsable: its error), the execution switch ("execution_disabled"), the
// owner's approval of exactly these bytes ("approval_required"), the interpreter; then a private
// copy of the hashed bytes runs, so a save meanwhile cannot run unapproved bytes.
Result<AuthoredToolRunOutcome> run_authored_tool(std::string_view name, const std::vector<std::string>& args);

// The executor of tools.authored.run (after the host pin).
Result<Json> run_authored_tool_tool(std::string name, std::vector<std::string> args);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: called with the tool's path right after its bytes were hashed (none: nothing).
void set_authored_tool_after_hash(std::function<void(const std::filesystem::path&)> hook);
}  // namespace test_seams
#endif

}  // namespace zorvik::skills
