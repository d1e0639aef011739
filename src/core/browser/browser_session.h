// The one open managed browser of the process: its record in a process-wide slot, whether it is
// still usable, its release and its end when the emergency stop fires, and what every browser
// operation shares (the halt refusals, the audit line). Used by every browser tool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/browser/browser_proxy.h"
#include "core/browser/devtools_pipe.h"
#include "core/foundation/outbound_lease.h"
#include "platform/child_process.h"
#include "platform/runtime.h"

namespace zorvik::browser {

inline constexpr std::string_view kNoSessionMessage = "no browser session is open. Call browser.navigate first.";

struct BrowserSession {
  platform::ChildProcess browser;  // leads a process group of its own
  BrowserProxy proxy;
  foundation::OutboundLease lease;  // the session's own
  platform::TaskHandle watcher;     // ends the session when the stop fires; filled once registered
  std::shared_ptr<DevToolsPipe> devtools;
  // The record of the browser's process in its profile (see browser_process_record.h), removed
  // with the session; empty when there is none.
  std::filesystem::path process_record;
};

// "input_halted", "approval_pending" or "input_cancelled" with the browser's texts.
Error browser_halt_refusal(foundation::OutboundStop reason);

// The DevTools connection of the session in the slot while it is usable: its lease and the
// proxy's hold, the proxy runs, the connection is open and the browser has not exited. An
// unusable session is released here.
std::shared_ptr<DevToolsPipe> usable_session_devtools();
// The same, "no_session" when there is none.
Result<std::shared_ptr<DevToolsPipe>> require_browser_session();

// Stores the session in the slot, releasing the one it held under the slot's lock, so that
// another caller waits until the old browser has ended.
void store_browser_session(BrowserSession session);
// Starts the watcher of the stored session: a task on the blocking pool, holding a copy of the
// session's lease, that ends the session in the slot once the stop fires or the lease ends.
// Nothing when the slot is empty.
void start_session_watcher();
// Both: the one way a started browser becomes the session.
void register_browser_session(BrowserSession session);

// Ends and releases the session in the slot, if any, under the slot's lock.
void release_stored_browser_session();
// Forgets the last page scan, then the same.
void end_browser_session();
// Whether the slot holds a session, usable or not; nothing is judged or released.
bool has_browser_session();
// Takes the session out of the slot, if there is one, without releasing it.
std::optional<BrowserSession> take_browser_session();
// The watcher goes, the browser's whole process group is ended, its DevTools connection closed
// and its process record removed, the proxy stopped, both leases let go.
void release_browser_session(BrowserSession session);
// SIGKILL to the browser's process group and a wait until the browser is reaped.
void kill_browser_process_tree(platform::ChildProcess& browser);

// One audit line of severity "info", surface "browser_automation" and no tenant; a failure to
// append is dropped.
void append_browser_audit(std::string_view kind, std::string_view summary, Json details);

}  // namespace zorvik::browser
