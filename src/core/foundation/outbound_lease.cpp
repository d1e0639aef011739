#include "core/foundation/outbound_lease.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/system.h"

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

namespace {

// The races running now, watched by one thread of their own for the whole process. A race that
// started a watching task of its own would pay two hand-offs between threads (the task's start
// and its join) on every exchange it guards; registering here costs a lock, and the thread is
// woken only by a halt or a lease's end, or to watch a deadline earlier than any it watches.
struct LeaseRace {
  std::uint64_t epoch = 0;
  platform::Deadline deadline;
  std::stop_source* step = nullptr;
  LeaseRaceEnd* seen = nullptr;
  bool ended = false;
  bool stopping = false;  // the watcher is stopping its token, outside the lock
};

struct LeaseRaceWatcher {
  std::int64_t process = 0;  // a child made by fork has none of its parent's threads
  std::mutex mutex;
  std::condition_variable stopped;  // a race's `stopping` went back to false
  std::vector<LeaseRace*> races;
  platform::Deadline armed;  // the deadline the thread waits for; none: only the halt watch
  std::stop_source rearm;    // wakes the thread to watch an earlier deadline
  bool started = false;
};

std::atomic<LeaseRaceWatcher*> current_race_watcher{nullptr};

void watch_lease_races(LeaseRaceWatcher& w) {
  const auto halt = input_halt_watch();
  std::vector<LeaseRace*> ending;
  for (;;) {
    std::stop_token woken;
    platform::Deadline wake;
    // The version is read before the leases are checked: a halt published in between changes it,
    // so the wait below returns at once rather than missing it.
    const std::uint64_t since = halt->current().first;
    {
      std::lock_guard lock(w.mutex);
      const auto now = platform::Clock::now();
      for (LeaseRace* race : w.races) {
        if (race->ended) continue;
        if (auto reason = outbound_lease_stop(race->epoch))
          race->seen->lease_ended = reason;
        else if (race->deadline && *race->deadline <= now)
          race->seen->deadline_passed = true;
        else {
          if (race->deadline && (!wake || *race->deadline < *wake)) wake = race->deadline;
          continue;
        }
        race->ended = true;
        race->stopping = true;
        ending.push_back(race);
      }
      w.armed = wake;
      w.rearm = std::stop_source();
      woken = w.rearm.get_token();
    }
    if (!ending.empty()) {
      // The work's stop callbacks run here, under no lock of ours: one that takes a lock of its
      // own cannot wait on a thread that waits for this watcher. A race in `ending` stays in its
      // frame until `stopping` is cleared.
      for (LeaseRace* race : ending) race->step->request_stop();
      {
        std::lock_guard lock(w.mutex);
        for (LeaseRace* race : ending) race->stopping = false;
      }
      w.stopped.notify_all();
      ending.clear();
    }
    halt->wait_changed(since, woken, wake);
  }
}

// The watcher of this process.
LeaseRaceWatcher* race_watcher() {
  const std::int64_t process = platform::process_id();
  LeaseRaceWatcher* w = current_race_watcher.load();
  if (w == nullptr || w->process != process) {
    // Never destroyed: its thread runs until the process ends. A forked child's copy (its lock
    // perhaps held by a thread the child does not have) is left as it is.
    static std::mutex making;
    std::lock_guard lock(making);
    w = current_race_watcher.load();
    if (w == nullptr || w->process != process) {
      w = new LeaseRaceWatcher;
      w->process = process;
      current_race_watcher.store(w);
    }
  }
  return w;
}

}  // namespace

LeaseRaceEnd run_lease_raced(OutboundLease& lease, platform::Deadline deadline, std::stop_token caller,
                             const std::function<void(std::stop_token)>& work) {
  std::stop_source step;
  std::stop_callback forward(caller, [&step] { step.request_stop(); });
  LeaseRaceEnd seen;
  LeaseRace race{lease.epoch(), deadline, &step, &seen};
  LeaseRaceWatcher& w = *race_watcher();
  {
    std::lock_guard lock(w.mutex);
    if (!w.started) {
      // Started on first use; a start that fails leaves this race unwatched and the next one
      // tries again.
      auto thread = platform::start_named_thread("lease-races", [&w](std::stop_token) { watch_lease_races(w); });
      if (!thread) {
        seen.unwatched = true;
        return seen;
      }
      thread->detach();
      w.started = true;
    }
    if (auto reason = outbound_lease_stop(race.epoch)) {
      seen.lease_ended = reason;
      race.ended = true;
    }
    w.races.push_back(&race);
    if (deadline && (!w.armed || *deadline < *w.armed)) w.rearm.request_stop();
  }
  if (race.ended) step.request_stop();
  work(step.get_token());
  // The watcher holds pointers into this frame: the race leaves its list before the frame ends.
  std::unique_lock lock(w.mutex);
  w.stopped.wait(lock, [&] { return !race.stopping; });
  std::erase(w.races, &race);
  return seen;
}

}  // namespace zorvik::foundation
