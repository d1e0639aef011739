#include "core/web/internal/outbound_race.h"

namespace zorvik::web::internal {

namespace {

// What the watch task saw.
struct RaceEnd {
  std::mutex mutex;
  std::optional<foundation::OutboundStop> reason;
  bool deadline_passed = false;
};

// The watch task borrows the race's state, so it is stopped and joined before that goes.
struct RaceWatchTask {
  platform::TaskHandle task;
  explicit RaceWatchTask(platform::TaskHandle handle) : task(std::move(handle)) {}
  RaceWatchTask(const RaceWatchTask&) = delete;
  RaceWatchTask& operator=(const RaceWatchTask&) = delete;
  ~RaceWatchTask() { end(); }
  void end() {
    if (!task.valid()) return;
    task.request_stop();
    task.join();
  }
};

bool deadline_passed(const platform::Deadline& deadline) { return deadline && platform::Clock::now() >= *deadline; }

}  // namespace

Error outbound_halt_error(foundation::OutboundStop reason) {
  switch (reason) {
    case foundation::OutboundStop::halted:
      return tool_error_new("halted", "outbound operation cancelled by global halt");
    case foundation::OutboundStop::approval_pending:
      return tool_error_new("approval_pending", "outbound operation cancelled because an approval prompt is pending");
    case foundation::OutboundStop::lease_expired:
      break;
  }
  return tool_error_new("lease_expired", "outbound operation cancellation lease expired");
}

Error outbound_deadline_error() { return tool_error_new("timeout", "outbound request exceeded its total deadline"); }

Error outbound_abandoned_error() { return tool_error_new("cancelled", "outbound request was abandoned by its caller"); }

std::optional<Error> outbound_cut(const foundation::OutboundLease& lease, const OutboundRace& race) {
  if (auto reason = foundation::outbound_lease_stop(lease.epoch())) return outbound_halt_error(*reason);
  if (deadline_passed(race.deadline)) return outbound_deadline_error();
  if (race.caller.stop_requested()) return outbound_abandoned_error();
  return std::nullopt;
}

Result<void> run_outbound_raced(foundation::OutboundLease& lease, const OutboundRace& race,
                                const std::function<void(std::stop_token)>& work) {
  if (auto cut = outbound_cut(lease, race)) return fail(std::move(*cut));
  std::stop_source step;
  std::stop_callback forward(race.caller, [&step] { step.request_stop(); });
  RaceEnd seen;
  RaceWatchTask watch(platform::spawn_blocking("outbound-halt-watch", [&](std::stop_token watch_stop) {
    const auto reason = foundation::poll_input_halt_watch(lease, watch_stop, race.deadline);
    if (watch_stop.stop_requested()) return;
    {
      std::lock_guard lock(seen.mutex);
      if (reason)
        seen.reason = reason;
      else
        seen.deadline_passed = true;
    }
    step.request_stop();
  }));
  // Unwatched, the wait would run on through a stop: it does not run at all.
  if (!watch.task.valid())
    return fail(tool_error_new("runtime_failed", "no thread is available to watch the emergency stop"));
  work(step.get_token());
  watch.end();
  std::lock_guard lock(seen.mutex);
  if (seen.reason) return fail(outbound_halt_error(*seen.reason));
  if (auto cut = outbound_cut(lease, race)) return fail(std::move(*cut));
  if (seen.deadline_passed) return fail(outbound_deadline_error());
  return {};
}

}  // namespace zorvik::web::internal
