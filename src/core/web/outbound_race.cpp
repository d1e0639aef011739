#include "core/web/internal/outbound_race.h"

namespace zorvik::web::internal {

namespace {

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
  const auto end = foundation::run_lease_raced(lease, race.deadline, race.caller, work);
  if (end.unwatched)
    return fail(tool_error_new("runtime_failed", "no thread is available to watch the emergency stop"));
  if (end.lease_ended) return fail(outbound_halt_error(*end.lease_ended));
  if (auto cut = outbound_cut(lease, race)) return fail(std::move(*cut));
  if (end.deadline_passed) return fail(outbound_deadline_error());
  return {};
}

}  // namespace zorvik::web::internal
