#include "core/browser/browser_session.h"

#include <mutex>
#include <utility>

#include "core/browser/browser_process_record.h"
#include "core/foundation/audit.h"
#include "core/foundation/last_scan.h"

namespace zorvik::browser {

namespace {

// The slot's lock is held while a replaced or ended browser is released, so that whoever needs
// the slot next waits until that browser is gone; it is never held across a DevTools exchange.
struct SessionSlot {
  std::mutex mutex;
  std::optional<BrowserSession> session;
};

SessionSlot& session_slot() {
  static SessionSlot slot;
  return slot;
}

bool lease_holds(const foundation::OutboundLease& lease) { return !foundation::outbound_lease_stop(lease.epoch()); }

// Whether the browser still runs; its exit is seen without reaping it, so that until the release
// reaps it its group's number stays reserved and the group's kill still reaches what it left.
bool browser_running(platform::ChildProcess& browser) {
  const auto activity =
      browser.pump_output([](platform::ChildOutput, std::string_view) {}, std::chrono::steady_clock::now());
  return !activity.exited && !activity.failure;
}

bool usable(BrowserSession& session) {
  return lease_holds(session.lease) && !session.proxy.task.done() && lease_holds(session.proxy.lease) &&
         session.devtools && session.devtools->is_open() && browser_running(session.browser);
}

}  // namespace

Error browser_halt_refusal(foundation::OutboundStop reason) {
  switch (reason) {
    case foundation::OutboundStop::halted:
      return tool_error_new("input_halted", "browser operation terminated by global halt");
    case foundation::OutboundStop::approval_pending:
      return tool_error_new("approval_pending", "browser operation terminated while human approval is pending");
    case foundation::OutboundStop::lease_expired:
      break;
  }
  return tool_error_new("input_cancelled", "browser operation cancelled because its global execution lease expired");
}

std::shared_ptr<DevToolsPipe> usable_session_devtools() {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.session) return nullptr;
  if (usable(*slot.session)) return slot.session->devtools;
  release_browser_session(std::move(*slot.session));
  slot.session.reset();
  return nullptr;
}

Result<std::shared_ptr<DevToolsPipe>> require_browser_session() {
  if (auto devtools = usable_session_devtools()) return devtools;
  return fail(tool_error_new("no_session", kNoSessionMessage));
}

void store_browser_session(BrowserSession session) {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.session) release_browser_session(std::move(*slot.session));
  slot.session.emplace(std::move(session));
}

void start_session_watcher() {
  auto& slot = session_slot();
  std::optional<foundation::OutboundLease> watched;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.session) return;
    watched = slot.session->lease;
  }
  platform::TaskHandle watcher =
      platform::spawn_blocking("browser-session-watch", [lease = *watched](std::stop_token stop) mutable {
        if (foundation::poll_input_halt_watch(lease, stop)) end_browser_session();
      });
  std::lock_guard lock(slot.mutex);
  // Ended meanwhile: the watcher has nothing to watch.
  if (!slot.session) {
    watcher.request_stop();
    return;
  }
  if (slot.session->watcher.valid()) slot.session->watcher.detach();
  slot.session->watcher = std::move(watcher);
}

void register_browser_session(BrowserSession session) {
  store_browser_session(std::move(session));
  start_session_watcher();
}

void end_browser_session() {
  foundation::forget_last_scan();
  release_stored_browser_session();
}

void release_stored_browser_session() {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.session) return;
  release_browser_session(std::move(*slot.session));
  slot.session.reset();
}

bool has_browser_session() {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  return slot.session.has_value();
}

std::optional<BrowserSession> take_browser_session() {
  auto& slot = session_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.session, std::nullopt);
}

void release_browser_session(BrowserSession session) {
  // Stopped, not joined: the watcher itself may be the caller.
  session.watcher.request_stop();
  session.watcher = {};
  const pid_t pid = session.browser.pid();
  kill_browser_process_tree(session.browser);
  if (session.devtools) session.devtools->close();
  if (!session.process_record.empty()) {
    forget_browser_process_record(session.process_record, pid);
    remove_stale_browser_singleton(session.process_record.parent_path());
  }
  stop_browser_proxy(session.proxy);
  // Both leases go with the record.
}

void kill_browser_process_tree(platform::ChildProcess& browser) {
  browser.kill_group();
  (void)browser.wait();
}

void append_browser_audit(std::string_view kind, std::string_view summary, Json details) {
  foundation::AuditEvent event;
  event.kind = std::string(kind);
  event.severity = "info";
  event.summary = std::string(summary);
  event.surface = "browser_automation";
  event.details = std::move(details);
  (void)foundation::append_audit_event(std::move(event));
}

}  // namespace zorvik::browser
