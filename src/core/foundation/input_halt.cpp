/*
 * Runs the process-wide emergency stop and the approval-prompt windows, and answers whether input
 * may act now. Engaging raises atomic flags, records the reason, cancels outbound leases,
 * publishes a new generation and, if the stop changed, writes an audit line. Releasing lowers the
 * flag and moves the lease epoch on, unless the release is blocked. The gate consults the open
 * prompts and then the stop. The flags and counters are atomics, while the reason and the prompt
 * map each have their own mutex, and no function here holds both.
 */
#include "core/foundation/input_halt.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/foundation/audit.h"

namespace zorvik::foundation {

namespace {

constexpr std::size_t kReasonMaxChars = 240;
constexpr std::size_t kSummaryMaxChars = 200;

// Starts with a space because it is glued straight onto the refusal message, which ends in a full
// stop.
constexpr std::string_view kInputHaltedSuffix =
    " Do not retry \xE2\x80\x94 acknowledge the stop, say what you were in the middle of, and wait to be told "
    "to continue.";

void store_reason(std::optional<std::string> value) {
  auto& state = input_halt_state();
  std::lock_guard lock(state.reason_mutex);
  state.reason = std::move(value);
}

// Raises `cancelled_through` to the current epoch, keeping the larger value.
void cancel_outbound_leases() {
  auto& state = input_halt_state();
  const std::uint64_t epoch = state.lease_epoch.load();
  std::uint64_t current = state.cancelled_through.load();
  // A failed exchange reloads current, so the loop ends once this or another thread has reached
  // the epoch. With epoch 5 and mark 3 the mark becomes 5: leases taken at 5 are cancelled, while
  // those taken after an unblocked release get 6 and are not.
  while (current < epoch && !state.cancelled_through.compare_exchange_weak(current, epoch)) {
  }
}

void publish_change() {
  // fetch_add answers the old value, so the 1 is added again to publish the new one; the first
  // change publishes 2.
  const std::uint64_t next = input_halt_state().generation.fetch_add(1) + 1;
  input_halt_watch_send(next);
}

void audit_engage(const std::string& reason, bool release_blocked, const std::source_location& location) {
  AuditEvent event;
  event.kind = "agent.halt.engaged";
  event.severity = "warning";
  // The prefix takes 17 of the 200 characters, so a reason longer than 183 is cut here; the
  // details below carry it as stored.
  event.summary = std::string(unicode::take_scalars("Autonomy halted: " + reason, kSummaryMaxChars));
  event.surface = "agent";
  event.details = Json{{"location", halt_location_text(location.file_name(), location.line())},
                       {"reason", reason},
                       {"releaseBlocked", release_blocked}};
  event.appVersion = std::string(kAppVersion);
  // The stop holds whether or not the log takes the line, but a missing line must not go unnoticed.
  if (auto appended = append_audit_event(std::move(event)); !appended) {
    diagnostic_line("input-halt", "the stop is engaged, but its audit line was not written: " +
                                      appended.error().message + " (" + appended.error().code + ")");
  }
}

}  // namespace

InputHaltState& input_halt_state() {
  static auto* state = new InputHaltState;  // read by threads that may outlive static teardown
  return *state;
}

std::shared_ptr<ChangeWatch> input_halt_watch() {
  static const std::shared_ptr<ChangeWatch> watch = std::make_shared<ChangeWatch>(input_halt_state().generation.load());
  return watch;
}

void input_halt_watch_send(std::uint64_t generation) { input_halt_watch()->publish(generation); }

OrderedJson to_json(const InputHaltStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["halted"] = status.halted;
  out["releaseBlocked"] = status.releaseBlocked;
  out["reason"] = status.reason ? OrderedJson(*status.reason) : OrderedJson(nullptr);
  return out;
}

// Splitting and rejoining trims and collapses in one go, and the cut comes last so that it counts
// the cleaned text. Text of white space alone gives an empty string.
std::string format_halt_reason(std::string_view text) {
  std::string joined;
  for (const std::string_view piece : unicode::split_white_space(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return std::string(unicode::take_scalars(joined, kReasonMaxChars));
}

std::string halt_location_text(std::string_view file, std::uint32_t line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece, which has no separator after
  // it, is also collected.
  for (std::size_t i = 0; i <= file.size(); ++i) {
    if (i == file.size() || file[i] == '/' || file[i] == '\\') {
      parts.push_back(file.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::size_t first = parts.size() > 3 ? parts.size() - 3 : 0;
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) out.push_back('/');
    out.append(parts[i]);
  }
  return out + ":" + std::to_string(line);
}

void engage_input_halt(std::string_view reason, bool release_blocked, std::source_location location) {
  auto& state = input_halt_state();
  bool changed = false;
  bool blocked_now = false;
  if (release_blocked) {
    // The block goes up before the stop, so a thread that sees the stop raised by this call also
    // sees that it cannot be released.
    const bool was_blocked = state.release_blocked.exchange(true);
    const bool was_halted = state.halted.exchange(true);
    // Blocking a stop that was already engaged counts as a change, so it gets its own reason and
    // audit line.
    changed = !was_blocked || !was_halted;
    blocked_now = true;
  } else {
    blocked_now = state.release_blocked.load();
    // Engaging again without a block changes nothing, and a block set earlier stays in force.
    changed = !state.halted.exchange(true);
  }
  const std::string normalised = format_halt_reason(reason);
  // A repeat keeps the reason of the engage that changed the stop, instead of replacing it with a
  // later one.
  if (changed) store_reason(normalised);
  // Leases go before the publish, so a waiter woken by this engage finds its lease cancelled.
  cancel_outbound_leases();
  publish_change();
  if (changed) audit_engage(normalised, blocked_now, location);
}

std::optional<std::string> input_halt_reason() {
  auto& state = input_halt_state();
  std::lock_guard lock(state.reason_mutex);
  return state.reason;
}

InputHaltStatus input_halt_status_snapshot() {
  auto& state = input_halt_state();
  InputHaltStatus status;
  status.halted = state.halted.load();
  status.releaseBlocked = state.release_blocked.load();
  // The reason is left out when the flag read above was down, even if another thread engages in
  // between.
  if (status.halted) status.reason = input_halt_reason();
  return status;
}

std::string halted_refusal_message() {
  std::string message = "Autonomy is halted";
  if (auto reason = input_halt_reason()) message += " (" + *reason + ")";
  message += ". Nothing ran and nothing changed. ";
  // Chosen by the block, because the release button has no effect while it is set.
  message += input_halt_state().release_blocked.load()
                 ? "It can be released only after the startup repair it names; restart Quillmere after repairing."
                 : "Release it with the \"Release halt\" button in the banner to continue.";
  return message;
}

bool approval_prompt_open() {
  auto& state = input_halt_state();
  const std::uint64_t now = current_time_ms();
  std::lock_guard lock(state.approval_prompts_mutex);
  // Expired prompts may still be in the map, so the deadline is compared rather than the map
  // tested for emptiness. At exactly the deadline a prompt no longer counts as open.
  return std::ranges::any_of(state.approval_prompts, [now](const auto& prompt) { return now < prompt.second; });
}

bool approval_prompt_open(std::string_view key) {
  auto& state = input_halt_state();
  const std::uint64_t now = current_time_ms();
  std::lock_guard lock(state.approval_prompts_mutex);
  // The map's transparent comparator lets the view be looked up without building a string.
  const auto it = state.approval_prompts.find(key);
  return it != state.approval_prompts.end() && now < it->second;
}

Result<void> ensure_input_permitted() {
  if (approval_prompt_open()) return fail(tool_error_new(kApprovalPendingCode, kApprovalPendingMessage));
  if (auto halted = input_halted_refusal()) return fail(std::move(*halted));
  return {};
}

std::optional<Error> input_halted_refusal() {
  // While the stop is not engaged this costs one atomic load and takes no lock, which suits long
  // work that asks repeatedly.
  if (!input_halt_state().halted.load()) return std::nullopt;
  return tool_error_with_message(kInputHaltedCode, halted_refusal_message() + std::string(kInputHaltedSuffix));
}

void begin_approval_prompt(std::string_view key, std::uint64_t now_ms) {
  auto& state = input_halt_state();
  // The sweep uses the real clock, while the new deadline comes from the caller's now_ms; the two
  // may differ.
  const std::uint64_t now = current_time_ms();
  std::lock_guard lock(state.approval_prompts_mutex);
  // Prompts whose windows ran out without an end go now, so the set stays small.
  std::erase_if(state.approval_prompts, [now](const auto& prompt) { return prompt.second <= now; });
  // Comes after the sweep, so this call cannot remove the entry it adds. With now_ms at 1000000
  // the deadline is 8200000, and the prompt is open up to 8199999.
  state.approval_prompts.insert_or_assign(std::string(key), now_ms + kApprovalPromptWindowMs);
}

void end_approval_prompt(std::string_view key) {
  auto& state = input_halt_state();
  std::lock_guard lock(state.approval_prompts_mutex);
  // Ending a key that is absent does nothing, so a prompt already swept after its window can still
  // be ended.
  if (const auto it = state.approval_prompts.find(key); it != state.approval_prompts.end())
    state.approval_prompts.erase(it);
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void close_all_approval_prompts() {
  auto& state = input_halt_state();
  std::lock_guard lock(state.approval_prompts_mutex);
  state.approval_prompts.clear();
}
}  // namespace test_seams
#endif

Result<void> emit_input_halted_event(const EventSink& events, bool halted) {
  if (!events) return fail(tool_error_new("event_failed", "no event sink"));
  return events(kInputHaltedEvent, Json(halted));
}

InputHaltStatus input_halt_engage(const EventSink& events) {
  // The text is shown in parentheses in later refusals. The default location argument is taken at
  // this call, so the audit line names this place and not the front end's caller.
  engage_input_halt("you pressed STOP ALL", false);
  (void)emit_input_halted_event(events, true);
  return input_halt_status_snapshot();
}

InputHaltStatus input_halt_release(const EventSink& events) {
  auto& state = input_halt_state();
  // A blocked stop skips all of this: flag, reason, epoch and generation stay as they are.
  if (!state.release_blocked.load()) {
    // The reason is cleared only by the call that lowered the flag.
    if (state.halted.exchange(false)) store_reason(std::nullopt);
    // Every lease taken before this release expires, engaged or not.
    state.lease_epoch.fetch_add(1);
    // Follows the epoch step, so a waiter woken by this release already finds the new epoch.
    publish_change();
  }
  // The event below carries the state read here and not a fixed false, so a blocked release tells
  // the windows that the stop still holds.
  const InputHaltStatus status = input_halt_status_snapshot();
  (void)emit_input_halted_event(events, status.halted);
  return status;
}

InputHaltStatus input_halt_status() { return input_halt_status_snapshot(); }

}  // namespace zorvik::foundation
