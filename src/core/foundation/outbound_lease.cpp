#include "core/foundation/outbound_lease.h"

#include <mutex>

namespace zorvik::foundation {

Error outbound_stop_error(OutboundStop stop) {
  switch (stop) {
    case OutboundStop::halted:
      return tool_error_new(kHaltedCode, "outbound operation cancelled by global halt");
    case OutboundStop::lease_expired:
      return tool_error_new(kLeaseExpiredCode, "outbound operation cancellation lease expired");
    case OutboundStop::approval_pending:
      break;
  }
  return tool_error_new(kApprovalPendingCode, kApprovalPendingMessage);
}

std::optional<OutboundStop> outbound_lease_stop(std::uint64_t epoch) {
  const auto& state = input_halt_state();
  if (epoch <= state.cancelled_through.load()) return OutboundStop::halted;
  if (epoch != state.lease_epoch.load()) return OutboundStop::lease_expired;
  // An engage between its flag change and its cancellation of leases.
  if (state.halted.load()) return OutboundStop::halted;
  return std::nullopt;
}

std::expected<OutboundLease, OutboundStop> begin_outbound_lease() {
  if (is_input_halted()) return std::unexpected(OutboundStop::halted);
  auto watch = input_halt_watch();
  const std::uint64_t seen = watch->current().first;
  const std::uint64_t epoch = input_halt_state().lease_epoch.load();
  if (auto stop = outbound_lease_stop(epoch)) return std::unexpected(*stop);
  return OutboundLease(std::move(watch), seen, epoch);
}

Result<OutboundLease> take_outbound_lease() {
  auto lease = begin_outbound_lease();
  if (!lease) return fail(outbound_stop_error(lease.error()));
  return std::move(*lease);
}

Result<void> check_outbound_lease(const OutboundLease& lease) {
  if (auto stop = outbound_lease_stop(lease.epoch())) return fail(outbound_stop_error(*stop));
  return {};
}

std::optional<OutboundStop> poll_input_halt_watch(OutboundLease& lease, std::stop_token stop,
                                                  platform::Deadline deadline) {
  for (;;) {
    if (auto reason = outbound_lease_stop(lease.epoch_)) return reason;
    auto changed = lease.watch_->wait_changed(lease.seen_version_, stop, deadline);
    if (!changed) return std::nullopt;
    lease.seen_version_ = changed->first;
  }
}

LeaseRaceEnd run_lease_raced(OutboundLease& lease, platform::Deadline deadline, std::stop_token caller,
                             const std::function<void(std::stop_token)>& work) {
  std::stop_source step;
  std::stop_callback forward(caller, [&step] { step.request_stop(); });
  std::mutex mutex;
  LeaseRaceEnd seen;
  platform::TaskHandle watch = platform::spawn_blocking("lease-race-watch", [&](std::stop_token watch_stop) {
    const auto reason = poll_input_halt_watch(lease, watch_stop, deadline);
    if (watch_stop.stop_requested()) return;
    {
      std::lock_guard lock(mutex);
      if (reason)
        seen.lease_ended = reason;
      else
        seen.deadline_passed = true;
    }
    step.request_stop();
  });
  if (!watch.valid()) {
    seen.unwatched = true;
    return seen;
  }
  work(step.get_token());
  // The watch borrows this frame's state: it ends before the frame does.
  watch.request_stop();
  watch.join();
  return seen;
}

}  // namespace zorvik::foundation
