// Outbound cancellation leases: work that reaches outside the process holds one, so that an
// engage of the emergency stop cancels it at once and a later release does not revive it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "core/foundation/input_halt.h"
#include "platform/runtime.h"

namespace zorvik::foundation {

// Why a lease is no longer valid. The leases themselves yield only halted and lease_expired;
// approval_pending belongs to the broker's own stop checks, which share these kinds.
enum class OutboundStop { halted, approval_pending, lease_expired };

class OutboundLease;
std::expected<OutboundLease, OutboundStop> begin_outbound_lease();
std::optional<OutboundStop> poll_input_halt_watch(OutboundLease& lease, std::stop_token stop,
                                                  platform::Deadline deadline);

// Held by one outbound operation for its whole run; destroying it ends its subscription.
// Only begin_outbound_lease makes one, so its epoch is always one the stop handed out.
class OutboundLease {
 public:
  std::uint64_t epoch() const { return epoch_; }

 private:
  friend std::expected<OutboundLease, OutboundStop> begin_outbound_lease();
  friend std::optional<OutboundStop> poll_input_halt_watch(OutboundLease&, std::stop_token, platform::Deadline);
  OutboundLease(std::shared_ptr<ChangeWatch> watch, std::uint64_t seen_version, std::uint64_t epoch)
      : watch_(std::move(watch)), seen_version_(seen_version), epoch_(epoch) {}

  std::shared_ptr<ChangeWatch> watch_;
  std::uint64_t seen_version_;
  std::uint64_t epoch_;
};

// {"halted", ...} or {"lease_expired", ...}; approval_pending gives the effect gate's refusal.
inline constexpr std::string_view kHaltedCode = "halted";
inline constexpr std::string_view kLeaseExpiredCode = "lease_expired";
Error outbound_stop_error(OutboundStop stop);

// The validity test: a few atomic loads, no lock.
std::optional<OutboundStop> outbound_lease_stop(std::uint64_t epoch);

Result<OutboundLease> take_outbound_lease();
Result<void> check_outbound_lease(const OutboundLease& lease);

// Sleeps until the lease is no longer valid and tells why. None only when `stop` is requested
// or the deadline passes first; it never completes while the lease stays valid, so callers
// race it against their own work. One wait per lease at a time.
std::optional<OutboundStop> poll_input_halt_watch(OutboundLease& lease, std::stop_token stop = {},
                                                  platform::Deadline deadline = std::nullopt);

// How a wait raced against a lease ended: the lease's end, the deadline or the caller's stop
// cut it (all unset when the work ended by itself), or no thread could watch the lease.
struct LeaseRaceEnd {
  std::optional<OutboundStop> lease_ended;
  bool deadline_passed = false;
  bool unwatched = false;  // the work did not run: unwatched, it would run on through a stop
};

// Runs `work` on the calling thread while the process's race watcher watches the lease: the
// token `work` gets is stopped as soon as the lease no longer holds, `deadline` passes or
// `caller` stops. The work ends its waits on that token; this returns once it has.
LeaseRaceEnd run_lease_raced(OutboundLease& lease, platform::Deadline deadline, std::stop_token caller,
                             const std::function<void(std::stop_token)>& work);

}  // namespace zorvik::foundation
