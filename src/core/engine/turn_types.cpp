/*
 * Maps turn statuses to and from their names, builds turn errors and carries the one-shot stop
 * between threads. A sender and a signal share one mutex-guarded state that leaves open once, for
 * stopped or closed. Firing or dropping the sender settles that state; poll reads it and lets go
 * of it once settled.
 */
#include "core/engine/turn_types.h"

#include <array>
#include <mutex>
#include <utility>

namespace zorvik::engine {

namespace {
// Indexed by the enum's numeric value, so the order must follow TurnStatus; both look-ups below
// depend on it.
constexpr std::array<std::string_view, 6> kStatusNames = {"completed", "failed",           "cancelled",
                                                          "timeout",   "planning_invalid", "budget_exhausted"};
}

std::string_view turn_status_name(TurnStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

std::optional<TurnStatus> turn_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<TurnStatus>(i);
  }
  return std::nullopt;
}

TurnFailure turn_failure_new(std::string_view code, std::string_view message) {
  return turn_failure(code, message, TurnStatus::failed);
}

Error turn_refusal_new(std::string_view code, std::string_view message) { return tool_error_new(code, message); }

TurnFailure turn_failure(std::string_view code, std::string_view message, TurnStatus status) {
  return TurnFailure{tool_error_new(code, message), status};
}

TurnFailure cancelled_turn_failure() { return turn_failure("cancelled", "Stopped by user.", TurnStatus::cancelled); }

namespace detail {
struct StopState {
  std::mutex mutex;
  enum class State { open, stopped, closed } state = State::open;
  std::stop_source source;
};
}  // namespace detail

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    // The channel held until now is closed first, so its receiver sees closed instead of waiting
    // on a lost sender.
    release(false);
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() { release(false); }

void StopSender::fire() { release(true); }

void StopSender::release(bool stop) {
  if (!state_) return;
  {
    // The first outcome wins. State and token change under one lock, so a poll that sees stopped
    // finds the token already requested. The lock ends before the reset below, which may free the
    // mutex.
    std::lock_guard lock(state_->mutex);
    if (state_->state == detail::StopState::State::open) {
      state_->state = stop ? detail::StopState::State::stopped : detail::StopState::State::closed;
      if (stop) state_->source.request_stop();
    }
  }
  state_.reset();
}

StopPoll StopSignal::poll() {
  if (!state_) return StopPoll::closed;
  detail::StopState::State seen;
  {
    std::lock_guard lock(state_->mutex);
    seen = state_->state;
  }
  if (seen == detail::StopState::State::open) return StopPoll::nothing_yet;
  state_.reset();
  return seen == detail::StopState::State::stopped ? StopPoll::stop_requested : StopPoll::closed;
}

std::stop_token StopSignal::stop_token() const {
  if (!state_) return {};
  return state_->source.get_token();
}

StopChannel StopChannel::make() {
  auto state = std::make_shared<detail::StopState>();
  return StopChannel{StopSender(state), StopSignal(state)};
}

}  // namespace zorvik::engine
