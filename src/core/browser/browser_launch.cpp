#include "core/browser/browser_launch.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/unicode.h"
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
  for (const auto& candidate : browser_candidates()) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

// Each path from `path` up to "/", inspected without following links; `refusal` for a link.
Result<void> walk_without_links(const fs::path& path, std::string_view inspect, std::string_view refusal) {
  for (auto item = path;; item = item.parent_path()) {
    std::error_code error;
    const auto status = fs::symlink_status(item, error);
    if (error) return fail(launch_failed(std::string(inspect) + error.message()));
    if (status.type() == fs::file_type::symlink) return fail(launch_failed(std::string(refusal)));
    if (!item.has_parent_path() || item.parent_path() == item) return {};
  }
}

Result<fs::path> trusted_executable() {
  const auto candidate = find_candidate();
  if (!candidate) return fail(tool_error_new("browser_not_found", kBrowserNotFound));
  if (auto walked = walk_without_links(*candidate, "inspect browser candidate ancestor: ",
                                       "browser executable candidate must not contain symlink ancestors");
      !walked)
    return fail(walked.error());
  std::error_code error;
  const fs::path canonical = fs::canonical(*candidate, error);
  if (error) return fail(launch_failed("canonicalize browser executable: " + error.message()));
  if (auto walked = walk_without_links(canonical,
                                       "inspect browser ancestor: ", "browser executable has a reparse-point ancestor");
      !walked)
    return fail(walked.error());
  if (!platform::is_trusted_executable(canonical))
    return fail(launch_failed("browser executable lacks a valid Authenticode signature"));
  auto identity = launcher::preflight_app_identity("managed_browser", canonical, kMaxBrowserBytes);
  if (!identity) return fail(launch_failed(identity.error().message));
  if (identity->trust != launcher::kTrustedExecutable)
    return fail(
        launch_failed("browser executable requires exact-action attestation (sha256 " + identity->sha256 + ")"));
  return canonical;
}

std::string read_small_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A started browser with its proxy, until it is registered: whatever fails on the way ends both.
struct PendingLaunch {
  BrowserProxy proxy;
  std::optional<platform::ChildProcess> browser;
  bool whole_tree = true;  // the port wait's timeout ends only the main process

  ~PendingLaunch() {
    if (browser) {
      if (whole_tree)
        kill_browser_process_tree(*browser);
      else
        browser->kill_main();
      (void)browser->wait();
    }
    stop_browser_proxy(proxy);
  }
};

}  // namespace

std::vector<std::string> build_browser_command_line(const fs::path& profile, std::string_view proxy_address) {
  return {"--remote-debugging-port=0",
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

std::optional<std::uint16_t> parse_devtools_active_port(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = unicode::trim_white_space(line);
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty() || line.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> start_managed_browser() {
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return fail(browser_halt_refusal(lease.error()));
  auto executable = trusted_executable();
  if (!executable) return fail(executable.error());
  auto proxy = start_browser_proxy();
  if (!proxy) return fail(proxy.error());
  PendingLaunch pending{std::move(*proxy), std::nullopt};

  auto profile = managed_profile_dir();
  if (!profile) return fail(profile.error());
  if (auto made = platform::create_private_directories(*profile); !made)
    return fail(launch_failed("create profile dir: " + made.error().message()));
  if (auto verified = verify_managed_browser_profile(*profile); !verified) return fail(verified.error());
  // The browser locks its profile: a second one on it hands its arguments to the first and
  // exits. A session still registered (a launch is asked for only when it is unusable) ends now.
  release_stored_browser_session();
  const fs::path port_file = *profile / "DevToolsActivePort";
  std::error_code ignored;
  fs::remove(port_file, ignored);

  platform::ChildSpec spec;
  spec.argv = {executable->string()};
  for (auto& argument : build_browser_command_line(*profile, pending.proxy.address())) spec.argv.push_back(argument);
  for (auto& argument : extra_browser_arguments()) spec.argv.push_back(argument);
  auto started = platform::ChildProcess::start(spec);
  if (!started) return fail(launch_failed("spawn " + executable->string() + ": " + started.error().message()));
  pending.browser.emplace(std::move(*started));
  const auto since = std::chrono::steady_clock::now();

  std::optional<std::uint16_t> port;
  for (;;) {
    if (const auto reason = foundation::outbound_lease_stop(lease->epoch())) return fail(browser_halt_refusal(*reason));
    port = parse_devtools_active_port(read_small_file(port_file));
    if (port) break;
    if (std::chrono::steady_clock::now() - since >= devtools_port_wait()) {
      pending.whole_tree = false;
      return fail(tool_error_new("timeout", "browser did not expose a DevTools port within 20s"));
    }
    std::this_thread::sleep_for(kPortPoll);
  }

  auto page = discover_devtools_targets(*port);
  if (!page) return fail(page.error());
  if (auto denied = cdp_session_call(*page, "Page.setDownloadBehavior", Json{{"behavior", "deny"}}); !denied)
    return fail(denied.error());

  BrowserSession session{std::move(*pending.browser), std::move(pending.proxy), std::move(*lease), {}, *port};
  pending.browser.reset();
  register_browser_session(std::move(session));
  const std::string name = executable->filename().string();
  append_browser_audit("browser.session_started", "Started the managed automation browser",
                       Json{{"browser", name.empty() ? Json(nullptr) : Json(name)}});
  return *port;
}

}  // namespace zorvik::browser
