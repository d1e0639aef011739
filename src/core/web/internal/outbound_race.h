// One wait of an outbound operation (a lookup, a send) raced against the emergency stop's watch
// on the caller's lease, the caller's stop token and the operation's deadline: whichever ends
// first cuts the wait at once, and the stop's reason is asked first when the wait ends.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "core/foundation/outbound_lease.h"
#include "platform/runtime.h"

namespace zorvik::web::internal {

struct OutboundRace {
  std::stop_token caller;
  platform::Deadline deadline;  // none: no limit of the race's own
};

Error outbound_halt_error(foundation::OutboundStop reason);
Error outbound_deadline_error();
Error outbound_abandoned_error();

// The error that ends the operation now, if any: the lease first, then the deadline, then the caller.
std::optional<Error> outbound_cut(const foundation::OutboundLease& lease, const OutboundRace& race);

// Runs `work` with a token that is stopped when the lease ends, the deadline passes or the
// caller stops; the lease's end, then the deadline, then the caller decide over the work's result.
Result<void> run_outbound_raced(foundation::OutboundLease& lease, const OutboundRace& race,
                                const std::function<void(std::stop_token)>& work);

template <typename T>
Result<T> race_outbound(foundation::OutboundLease& lease, const OutboundRace& race,
                        const std::function<Result<T>(std::stop_token)>& work) {
  std::optional<Result<T>> out;
  ZORVIK_TRY(run_outbound_raced(lease, race, [&](std::stop_token stop) { out.emplace(work(stop)); }));
  return std::move(*out);
}

}  // namespace zorvik::web::internal
