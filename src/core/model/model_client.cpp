/*
 * Looks up the names, limits and wire ids of roles and efforts in two fixed tables, and runs a
 * model call as a task that starts late. A ModelCall and its task share one State through a shared
 * pointer. The first wait spawns the task, which stores its outcome and wakes the waiters.
 * Cancelling asks the task to stop, and the destructor also joins it.
 */
#include "core/model/model_client.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/unicode.h"
#include "core/foundation/service_config.h"

namespace zorvik::model {

namespace {

struct RoleRow {
  std::string_view text_name;
  std::string_view display_name;
  std::string_view official_id;
  std::uint32_t ceiling;
};

// The row order must match the ordinals of ModelRole: Brenn is 2 and so gets the third row, with
// ceiling 32000.
constexpr std::array<RoleRow, 4> kKelvarRoles{{
    {"mirel", "Mirel", "openai/gpt-5.6-mirel", 4000},
    {"dovan", "Dovan", "openai/gpt-5.6-dovan", 16000},
    {"brenn", "Brenn", "openai/gpt-5.6-brenn", 32000},
    {"quorin", "Quorin", "openai/gpt-6-quorin", 64000},
}};

struct EffortRow {
  std::string_view wire_name;
  std::uint32_t allowance;
};

// Indexed by the ordinal of ReasoningEffort, so High, which is 2, gives "high" and 4096.
constexpr std::array<EffortRow, 5> kEfforts{{
    {"low", 1024},
    {"medium", 2048},
    {"high", 4096},
    {"xhigh", 8192},
    {"max", 16384},
}};

// Other has ordinal 4, one past the last row, so it gets null; the functions below take null to
// mean a role without a row.
const RoleRow* kelvar_row(ModelRole role) {
  const auto index = static_cast<std::size_t>(role);
  return index < kKelvarRoles.size() ? &kKelvarRoles[index] : nullptr;
}

constexpr std::string_view kOpenAiPrefix = "openai/";

}  // namespace

std::optional<std::string_view> role_text_name(ModelRole role) {
  if (const auto* row = kelvar_row(role)) return row->text_name;
  return std::nullopt;
}

std::optional<std::string_view> role_display_name(ModelRole role) {
  if (const auto* row = kelvar_row(role)) return row->display_name;
  return std::nullopt;
}

std::string role_official_model_id(ModelRole role) {
  if (const auto* row = kelvar_row(role)) return std::string(row->official_id);
  // Used exactly as set, even empty: no trimming, no prefix removal. A value that is not valid
  // UTF-8 counts as unset.
  if (auto meta = foundation::meta_model()) return *meta;
  return "gpt-4o-mini";
}

std::optional<std::uint32_t> role_output_ceiling(ModelRole role) {
  if (const auto* row = kelvar_row(role)) return row->ceiling;
  return std::nullopt;
}

std::optional<ReasoningEffort> role_default_effort(ModelRole role) {
  // Without this test Other, ordinal 4, would turn into Max. Quorin, ordinal 3, gets XHigh, so no
  // role defaults to Max.
  if (kelvar_row(role) == nullptr) return std::nullopt;
  return static_cast<ReasoningEffort>(static_cast<std::uint8_t>(role));
}

std::string_view effort_wire_name(ReasoningEffort effort) {
  // An ordinal past the table is clamped to the last row, "max", so the index stays in range.
  return kEfforts[std::min<std::size_t>(static_cast<std::size_t>(effort), kEfforts.size() - 1)].wire_name;
}

std::uint32_t effort_reasoning_allowance(ReasoningEffort effort) {
  return kEfforts[std::min<std::size_t>(static_cast<std::size_t>(effort), kEfforts.size() - 1)].allowance;
}

Error model_error_network(std::string message) { return {std::string(kModelNetwork), std::move(message), true}; }
Error model_error_upstream(std::string message) { return {std::string(kModelUpstream), std::move(message), false}; }
Error model_error_upstream_text(std::string_view message) {
  return {std::string(kModelUpstream), std::string(message), false};
}
Error model_error_parse(std::string message) { return {"parse", std::move(message), false}; }
Error model_error_parse_text(std::string_view message) { return {"parse", std::string(message), false}; }
Error model_error_auth(std::string message) { return {std::string(kModelAuth), std::move(message), false}; }

std::uint32_t output_token_cap(ModelRole role, ReasoningEffort effort, std::optional<std::uint32_t> budget) {
  const std::uint32_t ceiling = role_output_ceiling(role).value_or(0);
  if (!budget) return ceiling;
  // Added in 64 bits, since a budget of 4294967295 plus 1024 would wrap to 1023 in 32 bits and
  // give a tiny cap. For Mirel at low effort a budget of 3000 makes 4024, which the ceiling then
  // cuts to 4000.
  const std::uint64_t sum = std::uint64_t{*budget} + effort_reasoning_allowance(effort);
  const auto saturated =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  return std::min(saturated, ceiling);
}

// Searched where it lies: the instruction is a whole system prompt, not worth lowering into a copy.
bool instruction_mentions_json(std::string_view instruction) {
  constexpr std::string_view kWord = "json";
  // Adding to i, rather than subtracting from the size, keeps an instruction shorter than four
  // bytes from wrapping the unsigned bound.
  for (std::size_t i = 0; i + kWord.size() <= instruction.size(); ++i) {
    // Setting bit 0x20 turns 'J' into 'j', and no other byte becomes 'j' that way. The word also
    // counts inside a longer one, such as "jsonl".
    if ((instruction[i] | 0x20) != 'j') continue;
    bool same = true;
    for (std::size_t k = 1; k < kWord.size() && same; ++k) {
      const char c = instruction[i + k];
      same = c == kWord[k] || c == static_cast<char>(kWord[k] - 'a' + 'A');
    }
    if (same) return true;
  }
  return false;
}

std::string ensure_json_instruction(std::string_view instruction) {
  if (instruction_mentions_json(instruction)) return std::string(instruction);
  std::string out(instruction);
  out += "\n\nReturn a JSON object.";
  return out;
}

std::string wire_model_id(const ModelRequest& request) {
  if (request.model) return *request.model;
  // The auxiliary model is named exactly as configured.
  if (request.role == ModelRole::Other) return role_official_model_id(request.role);
  std::string id = role_official_model_id(request.role);
  // A view into id, so id must live until the copy is returned.
  std::string_view rest = id;
  while (rest.starts_with(kOpenAiPrefix)) rest.remove_prefix(kOpenAiPrefix.size());
  return std::string(rest);
}

bool quorin_routing_enabled() {
  const auto value = foundation::quorin_routing_setting();
  // An unset or malformed value leaves routing on, as does an empty string or a word such as "no".
  if (!value || !unicode::is_valid_utf8(*value)) return true;
  return !(*value == "0" || unicode::ascii_lower(*value) == "false");
}

// ---- ModelCall ----

struct ModelCall::State {
  Body body;
  // Guards the fields below. The body is called without it, so other threads can cancel or ask for
  // the state meanwhile.
  std::mutex mutex;
  // The _any variant is needed because its waits accept a stop token.
  std::condition_variable_any cv;
  bool started = false;
  bool done = false;
  bool cancelled = false;
  std::optional<ModelOutcome> outcome;
  platform::TaskHandle task;
};

ModelCall::ModelCall(Body body) : state_(std::make_shared<State>()) { state_->body = std::move(body); }

// The moved-from object holds a null state: its cancel and destructor do nothing, finished is true
// and wait returns none.
ModelCall::ModelCall(ModelCall&&) noexcept = default;

ModelCall& ModelCall::operator=(ModelCall&& other) noexcept {
  // Without this test a self-move would cancel the call and leave the object empty.
  if (this != &other) {
    // The old call is cancelled and joined when this local goes out of scope, so the assignment
    // can block until that work ends.
    ModelCall dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ModelCall::~ModelCall() {
  if (!state_) return;
  cancel();
  platform::TaskHandle task;
  {
    // The handle is taken under the lock but joined after its release: the task needs the same
    // mutex to store its outcome, and joining with it held would deadlock.
    std::lock_guard lock(state_->mutex);
    task = std::move(state_->task);
  }
  // The work may borrow the client; it must be gone before the caller lets the client go.
  if (task.valid()) task.join();
}

void ModelCall::cancel() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  if (state_->task.valid()) state_->task.request_stop();
  state_->cv.notify_all();
}

bool ModelCall::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  // A call cancelled before its first wait has no task that could set done. One cancelled while
  // running stays unfinished until its body returns.
  return state_->done || (state_->cancelled && !state_->started);
}

std::optional<ModelOutcome> ModelCall::wait(std::stop_token stop, platform::Deadline deadline) {
  if (!state_) return std::nullopt;
  // Held across the spawn, so the handle is stored before the new task can publish its outcome.
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) return std::nullopt;
  if (!state_->started) {
    state_->started = true;
    // The task holds State rather than this, because the ModelCall may be moved while the work
    // runs.
    auto state = state_;
    state_->task = platform::spawn_blocking("model-call", [state](std::stop_token task_stop) {
      auto outcome = state->body(task_stop);
      {
        std::lock_guard done_lock(state->mutex);
        state->outcome = std::move(outcome);
        state->done = true;
        // Releases what the body captured, even if State lives on.
        state->body = nullptr;
      }
      state->cv.notify_all();
    });
    // With no task to finish the call, the error is stored here, and the wait below returns at
    // once.
    if (!state_->task.valid()) {
      state_->outcome = std::unexpected(model_error_network("model call could not start: no thread is available"));
      state_->done = true;
    }
  }
  auto ready = [&] { return state_->done || state_->cancelled; };
  // Both waits return the value of ready, so an outcome already there is reported even when the
  // deadline has passed.
  const bool ok = deadline ? state_->cv.wait_until(lock, stop, *deadline, ready) : state_->cv.wait(lock, stop, ready);
  if (!ok) {
    if (stop.stop_requested()) {
      state_->cancelled = true;
      if (state_->task.valid()) state_->task.request_stop();
    }
    return std::nullopt;
  }
  // A cancel also makes ready true, possibly with no outcome stored, so it is tested first.
  if (state_->cancelled) return std::nullopt;
  return state_->outcome;
}

}  // namespace zorvik::model
