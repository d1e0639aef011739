// The self-check: thirteen rows, each one prerequisite of a working assistant (data folder,
// device key, account credential, tool catalogue, commands, instruction context, evidence,
// desktop input, channels, memory), and the report they make. Read by the `self_check_run`
// command, the start-up line and the `runtime.selfcheck` tool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvik::setup {

enum class CheckStatus { ok, warn, fail };  // ordered
std::string_view check_status_word(CheckStatus status);

struct SelfCheckRow {
  std::string_view id;
  std::string_view label;
  CheckStatus status = CheckStatus::ok;
  std::string detail;
  std::optional<std::string> remedy;  // never for ok, always otherwise
  // The remedy in the owner's words, where `remedy` tells the assistant what to call: the Health
  // page shows this one.
  std::optional<std::string> ownerRemedy;
  // An optional channel nobody has set up: a warning for the assistant, which may offer it; for
  // the owner it is a choice not taken, not a fault.
  bool notSetUp = false;
};

struct SelfCheckReport {
  std::string appVersion;
  CheckStatus status = CheckStatus::ok;
  std::size_t ok = 0, warn = 0, fail = 0;
  std::vector<SelfCheckRow> checks;  // the thirteen rows in report order
  std::string summary;
  // The status and summary the owner's page shows: rows not set up count as fine.
  CheckStatus ownerStatus = CheckStatus::ok;
  std::string ownerSummary;
};

// Never fails: every problem is a row. Makes at most the data folder and its
// `runtime-backend-pins` folder, and a probe file in each that it removes again.
SelfCheckReport build_self_check_rows();

// {appVersion, status, ok, warn, fail, checks: [{id, label, status, detail, remedy}], summary}:
// what the assistant reads.
OrderedJson self_check_report_json(const SelfCheckReport& report);
// The same with what the owner's Health page shows besides: each row's "ownerRemedy" and
// "notSetUp", and the report's "ownerStatus" and "ownerSummary".
OrderedJson self_check_page_json(const SelfCheckReport& report);

// The start-up lines, each printed after the tag "[self-check] ": "STATUS — SUMMARY", then one
// per warn or fail row.
std::vector<std::string> startup_self_check_lines(const SelfCheckReport& report);
// Runs the check in the background and prints its lines on standard error as one block.
void run_startup_self_check();

// Creates the folder (and its parents) when missing, writes `.self-check-probe` with "ok" and
// removes it; none, or the system's text of the first step that failed.
std::optional<std::string> probe_state_dir_writable(const std::filesystem::path& folder);

// The interpreter agent-run commands go through: `/bin/sh`, the shell runner's fixed one.
std::string_view command_interpreter_path();

// The instruction-context mode for a subject key, from ZORVIK_CONTEXT_MODE and
// ZORVIK_CONTEXT_ROLLOUT_PERCENT: "legacy", "shadow" or "external-retrieval".
std::string_view context_mode_for(std::string_view subject_key);

// The input backend asked for by QUILLMERE_INPUT_BACKEND: the X server's synthetic input
// ("injection") is the one this build drives.
struct InputBackendSelection {
  enum class Outcome { default_choice, explicit_choice, fell_back } outcome = Outcome::default_choice;
  std::string wanted;  // when fell back: "virtualHid" or "unknown"
  std::string reason;  // when fell back
  std::string_view active = "injection";
};
InputBackendSelection select_input_backend();

}  // namespace zorvik::setup
