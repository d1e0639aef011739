// The process-wide emergency stop, the approval-prompt window and the shared effect gate.
// Effecting code, the outbound leases and the front-end commands of the stop use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "core/foundation/app_shell.h"
#include "core/foundation/command_call.h"
#include "platform/runtime.h"

namespace zorvik::foundation {

using ChangeWatch = platform::Watch<std::uint64_t>;

// One instance for the whole process. Every field but the watch starts at a constant, so the
// stop works from the first instruction; nothing of it is kept on disk.
struct InputHaltState {
  std::atomic<bool> halted{false};
  // Set only together with `halted`; never cleared while the process runs.
  std::atomic<bool> release_blocked{false};
  std::atomic<std::uint64_t> generation{1};
  // Epoch that new outbound leases take; an unblocked release advances it.
  std::atomic<std::uint64_t> lease_epoch{1};
  // Leases whose epoch is at or below this were cancelled by an engage.
  std::atomic<std::uint64_t> cancelled_through{0};
  std::mutex reason_mutex;
  std::optional<std::string> reason;  // under reason_mutex

  // The approval prompts on screen, each under its own key with its own deadline in Unix
  // milliseconds; a prompt is open while the clock reads below its deadline.
  std::mutex approval_prompts_mutex;
  std::map<std::string, std::uint64_t, std::less<>> approval_prompts;  // under approval_prompts_mutex
};

InputHaltState& input_halt_state();

// The change watch, created on first use with the current generation. Engages and unblocked
// releases publish on it; waiters only learn that something changed and re-check the state.
std::shared_ptr<ChangeWatch> input_halt_watch();
void input_halt_watch_send(std::uint64_t generation);

struct InputHaltStatus {
  bool halted = false;
  bool releaseBlocked = false;
  std::optional<std::string> reason;  // written as null when absent
  bool operator==(const InputHaltStatus&) const = default;
};
OrderedJson to_json(const InputHaltStatus& status);

// One atomic load: effecting code reads it before it acts.
inline bool is_input_halted() { return input_halt_state().halted.load(); }

// Engages the stop. The audit event "agent.halt.engaged" is appended only when this call
// changed the stop; leases are cancelled and the watch is published on every call.
void engage_input_halt(std::string_view reason, bool release_blocked,
                       std::source_location location = std::source_location::current());

std::optional<std::string> input_halt_reason();
InputHaltStatus input_halt_status_snapshot();

// White space runs become single spaces, nothing around, at most 240 characters.
std::string format_halt_reason(std::string_view text);
std::string halted_refusal_message();

inline constexpr std::string_view kApprovalPendingMessage =
    "Synthetic input is disabled while the user is being asked to approve something. Do not retry, "
    "and do not attempt to answer the prompt yourself \xE2\x80\x94 wait for the user to decide.";

// The codes of a call the stop ended or held back: the effect gate's two, and the one of work
// cancelled because its lease expired.
inline constexpr std::string_view kApprovalPendingCode = "approval_pending";
inline constexpr std::string_view kInputHaltedCode = "input_halted";
inline constexpr std::string_view kInputCancelledCode = "input_cancelled";

// The shared effect gate: "approval_pending" while an approval prompt is open, else
// "input_halted" while the stop is engaged.
Result<void> ensure_input_permitted();
// The gate's "input_halted" refusal while the stop is engaged, else none; the approval prompt is
// not looked at (for long work that must end when the stop is engaged, read again as it goes).
std::optional<Error> input_halted_refusal();

// Every prompt that asks the owner to approve something holds its own entry, named by its key
// (a material proposal's, the authored-tool review's): opening it again moves only its own
// deadline, and closing it removes only its own entry, so one prompt ending never lets input
// through while another is still showing.
inline constexpr std::uint64_t kApprovalPromptWindowMs = 7'200'000;
// Opens (or reopens) the prompt `key` until `now_ms` plus the window.
void begin_approval_prompt(std::string_view key, std::uint64_t now_ms = current_time_ms());
void end_approval_prompt(std::string_view key);
// Whether any approval prompt is open now (its window not yet past).
bool approval_prompt_open();
// Whether the prompt `key` is open now.
bool approval_prompt_open(std::string_view key);

// "path/last/three:line" of a calling site, as the audit details show it.
std::string halt_location_text(std::string_view file, std::uint32_t line);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Closes every approval prompt, whoever opened it (a test's clean start).
void close_all_approval_prompts();
}  // namespace test_seams
#endif

inline const ShellEvent kInputHaltedEvent{"zorvik:input-halted"};
Result<void> emit_input_halted_event(const EventSink& events, bool halted);

// The work of the front-end commands, which send their events to every window through
// `events`. None fails; each answers with the status after its work.
InputHaltStatus input_halt_engage(const EventSink& events);
InputHaltStatus input_halt_release(const EventSink& events);
InputHaltStatus input_halt_status();

}  // namespace zorvik::foundation
