/*
 * Turns an installed browser into the registered session, in a fixed order: lease, executable
 * check, proxy, profile, removal of earlier browsers, spawn, process record, DevTools handshake,
 * download ban, registration. Until registration a guard object owns the proxy and, once spawned,
 * the child, so an early return through fail or ZORVIK_TRY tears down what was already started. On
 * success the parts are moved into the session and the guard is emptied of browser and pipe, which
 * leaves their end to the session's own release.
 */
#include "core/browser/browser_launch.h"

#include "core/browser/browser_process_record.h"
#include "core/browser/browser_proxy.h"
#include "core/browser/browser_session.h"
#include "core/browser/browser_settings.h"
#include "core/browser/devtools_client.h"
#include "core/browser/managed_profile.h"
#include "core/launcher/app_launch.h"
#include "platform/executable_trust.h"
#include "platform/owner_only_files.h"

namespace zorvik::browser {

namespace {

namespace fs = std::filesystem;

Error launch_failed(std::string message) { return tool_error_with_message("launch_failed", std::move(message)); }

// The first candidate that is a regular file, links followed.
std::optional<fs::path> find_candidate() {
  // The order of the list is the preference. With the error code a path that is missing or cannot
  // be looked at simply counts as no match, and the search goes on.
  for (const auto& candidate : browser_candidates()) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

// Each path from `path` up to "/", inspected without following links; `refusal` for a link.
Result<void> walk_without_links(const fs::path& path, std::string_view inspect, std::string_view refusal) {
  // For "/opt/b/chrome" this inspects "/opt/b/chrome", "/opt/b", "/opt" and "/", and stops there
  // because the root is its own parent.
  for (auto item = path;; item = item.parent_path()) {
    std::error_code error;
    // Plain status would follow a link and report its target's type, so a link would pass
    // unnoticed.
    const auto status = fs::symlink_status(item, error);
    if (error) return fail(launch_failed(std::string(inspect) + error.message()));
    if (status.type() == fs::file_type::symlink) return fail(launch_failed(std::string(refusal)));
    if (!item.has_parent_path() || item.parent_path() == item) return {};
  }
}

Result<fs::path> trusted_executable() {
  const auto candidate = find_candidate();
  if (!candidate) return fail(tool_error_new("browser_not_found", kBrowserNotFound));
  // This walk has to come before canonical, which resolves links away. A candidate that is itself
  // a link got through find_candidate and is refused here; the launch then fails, and later
  // candidates are not tried.
  ZORVIK_TRY(walk_without_links(*candidate, "inspect browser candidate ancestor: ",
                                "browser executable candidate must not contain symlink ancestors"));
  std::error_code error;
  const fs::path canonical = fs::canonical(*candidate, error);
  if (error) return fail(launch_failed("canonicalize browser executable: " + error.message()));
  ZORVIK_TRY(
      walk_without_links(canonical, "inspect browser ancestor: ", "browser executable has a reparse-point ancestor"));
  if (!platform::is_trusted_executable(canonical))
    return fail(launch_failed("browser executable lacks a valid Authenticode signature"));
  auto identity = launcher::preflight_app_identity("managed_browser", canonical, kMaxBrowserBytes);
  // The launcher's message is kept, but its error code becomes "launch_failed".
  if (!identity) return fail(launch_failed(identity.error().message));
  if (identity->trust != launcher::kTrustedExecutable)
    return fail(
        launch_failed("browser executable requires exact-action attestation (sha256 " + identity->sha256 + ")"));
  return canonical;
}

// A started browser with its proxy, until it is registered: whatever fails on the way ends both.
struct PendingLaunch {
  BrowserProxy proxy;
  std::optional<platform::ChildProcess> browser;
  std::shared_ptr<DevToolsPipe> devtools;
  fs::path process_record;
  bool whole_tree = true;  // the timeout of the first answer ends only the main process

  // Runs on each return from start_managed_browser once the proxy is up. After a success, browser
  // and devtools are empty, so the session's process and pipe are left alone; stop_browser_proxy
  // is still called, on a proxy that has been moved from.
  ~PendingLaunch() {
    if (browser) {
      const pid_t pid = browser->pid();
      if (whole_tree)
        kill_browser_process_tree(*browser);
      else
        browser->kill_main();
      (void)browser->wait();
      // Empty when no record was written. The browser is reaped before this point because the
      // singleton folder stays as long as the process named by the profile's lock can still be
      // found. The record lies directly in the profile, so its parent is the profile folder.
      if (!process_record.empty()) {
        forget_browser_process_record(process_record, pid);
        remove_stale_browser_singleton(process_record.parent_path());
      }
    }
    if (devtools) devtools->close();
    stop_browser_proxy(proxy);
  }
};

}  // namespace

std::vector<std::string> build_browser_command_line(const fs::path& profile, std::string_view proxy_address) {
  return {"--remote-debugging-pipe",
          "--user-data-dir=" + profile.string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-networking",
          "--disable-quic",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
          "--proxy-server=http://" + std::string(proxy_address),
          "--proxy-bypass-list=<-loopback>",
          "--disable-sync",
          "--disable-features=ExternalProtocolDialog,IntentPicker",
          "--disable-extensions",
          "--no-service-autorun",
          "--password-store=basic",
          "--use-mock-keychain",
          "--window-size=1280,900",
          "--new-window",
          "about:blank"};
}

Result<std::shared_ptr<DevToolsPipe>> start_managed_browser() {
  // Taken before anything is started, so a halt or a pending approval refuses the launch with
  // nothing to undo. The proxy holds a separate lease.
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(browser_halt_refusal(lease.error()));
  auto executable = ZORVIK_TRY(trusted_executable());
  auto proxy = ZORVIK_TRY(start_browser_proxy());
  // The guard takes the proxy at once; a return after this line stops it.
  PendingLaunch pending{std::move(proxy), std::nullopt};

  auto profile = ZORVIK_TRY(managed_profile_dir());
  if (auto made = platform::create_private_directories(profile); !made)
    return fail(launch_failed("create profile dir: " + made.error().message()));
  ZORVIK_TRY(verify_managed_browser_profile(profile));
  // The browser locks its profile: a second one on it hands its arguments to the first and
  // exits. A session still registered (a launch is asked for only when it is unusable) ends now,
  // and so does a browser an earlier run of the application left behind.
  release_stored_browser_session();
  // This passes over children of this process, which is why the stored session is released by its
  // own call first. The singleton cleanup follows both, since it does nothing while the lock's
  // process still runs.
  end_leftover_browser(profile, executable);
  remove_stale_browser_singleton(profile);

  auto channel = platform::ChildChannel::create();
  if (!channel) return fail(launch_failed("create the DevTools pipes: " + channel.error().message()));
  auto& [near, far] = *channel;
  platform::ChildSpec spec;
  spec.argv = {executable.string()};
  for (auto& argument : build_browser_command_line(profile, pending.proxy.address())) spec.argv.push_back(argument);
  for (auto& argument : extra_browser_arguments()) spec.argv.push_back(argument);
  // Each pair is a descriptor of this process and the number the browser sees it under: it reads
  // commands on 3 and writes replies on 4, where --remote-debugging-pipe expects them.
  spec.handed = {{far.reading_descriptor(), kDevToolsCommandDescriptor},
                 {far.writing_descriptor(), kDevToolsReplyDescriptor}};
  spec.ends_with_this_process = true;
  auto started = platform::ChildProcess::start(spec);
  // Only the browser holds the far ends now: when it ends, its replies' pipe ends with it.
  far.close();
  if (!started) return fail(launch_failed("spawn " + executable.string() + ": " + started.error().message()));
  pending.browser.emplace(std::move(*started));
  // Written before the handshake, so a later launch can find this browser even if the application
  // dies while waiting for the answer.
  pending.process_record = ZORVIK_TRY(write_browser_process_record(profile, pending.browser->pid()));
  auto devtools = ZORVIK_TRY(DevToolsPipe::open(std::move(near)));
  pending.devtools = devtools;

  // The browser answers once it has set itself up.
  if (auto answered = cdp_browser_call(*devtools, "Browser.getVersion", Json::object(), devtools_start_wait());
      !answered) {
    // Other errors keep their own code and the guard kills the whole group. On a timeout the flag
    // is cleared first, because the guard reads it while this return unwinds.
    if (answered.error().code != error_code::timeout) return fail(answered.error());
    pending.whole_tree = false;
    return fail(tool_error_new(error_code::timeout, "browser did not answer on DevTools within 20s"));
  }
  auto page = ZORVIK_TRY(discover_devtools_targets(devtools));
  // Done before registration, so no caller gets the connection from the session slot while
  // downloads are still allowed.
  ZORVIK_TRY(cdp_session_call(page, "Page.setDownloadBehavior", Json{{"behavior", "deny"}}));

  // The values follow the member order of BrowserSession. The empty braces are the watcher, which
  // registration fills in.
  BrowserSession session{std::move(*pending.browser),      std::move(pending.proxy), std::move(*lease), {}, devtools,
                         std::move(pending.process_record)};
  // An optional that was moved from still holds a value, so without this reset the guard would go
  // on to kill and wait on an emptied child. Without the next one it would close the pipe the
  // session now shares.
  pending.browser.reset();
  pending.devtools.reset();
  register_browser_session(std::move(session));
  const std::string name = executable.filename().string();
  append_browser_audit("browser.session_started", "Started the managed automation browser",
                       Json{{"browser", name.empty() ? Json(nullptr) : Json(name)}});
  return devtools;
}

}  // namespace zorvik::browser
