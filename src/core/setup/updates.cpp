/*
 * Checks for a release, downloads, publishes and relaunches into it, for two sets of callers. The
 * command bodies go through check_for_update and install_update, which record events and, for a
 * check, post a report. The shell operations can split the work instead: a download leaves a
 * staged release in a mutex-guarded global, and a later install takes it. Both routes share one
 * process-wide slot, so downloads and installations never overlap. Installing has no success
 * value: it ends in a relaunch, and whatever comes back from that is returned as an error.
 */
#include "core/setup/updates.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/unicode.h"
#include "core/foundation/app_shell.h"
#include "core/foundation/audit.h"
#include "core/foundation/service_config.h"
#include "core/setup/maker_requests.h"
#include "core/updates/installation.h"
#include "core/updates/updater.h"

namespace zorvik::setup {

namespace {

// Counted in Unicode scalars, not bytes, so a long error is not cut in the middle of a character.
constexpr std::size_t kReportErrorScalars = 1000;

// One installation at a time in a process: a second (the automatic task and a page together)
// downloads nothing.
std::atomic<bool> g_installing{false};

// Scope guard over g_installing. Callers must test held() and leave when it is false; each early
// return then frees the flag through the destructor.
class InstallSlot {
 public:
  // The exchange sets the flag and returns its old value in one atomic step, so of two threads
  // arriving together only one reads false and holds the slot.
  InstallSlot() : held_(!g_installing.exchange(true)) {}
  ~InstallSlot() {
    // A guard that lost the race must not clear the flag, or it would open the slot while the
    // winner is still installing.
    if (held_) g_installing.store(false);
  }
  // A copy would carry held_ with it and release the slot a second time, possibly under a later
  // holder.
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

Json target_details(const std::string& version) { return Json{{"target_version", version}}; }

}  // namespace

// Absent optional values leave their key out rather than writing null, so a result with no update
// carries just updateAvailable and currentVersion.
OrderedJson UpdateCheckResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["updateAvailable"] = updateAvailable;
  out["currentVersion"] = currentVersion;
  if (availableVersion) out["availableVersion"] = *availableVersion;
  if (notes) out["notes"] = *notes;
  if (pubDate) out["pubDate"] = *pubDate;
  return out;
}

// A case-sensitive substring test on the error's wording: "signature mismatch" matches, "disk
// full" does not. Rewording the updater's messages can therefore change which failure
// install_update reports.
bool names_signature_failure(std::string_view text) {
  return text.find("signature") != std::string_view::npos || text.find("verify") != std::string_view::npos;
}

std::string current_app_version() { return updates::running_version(); }

std::string update_check_report_body(std::string_view outcome, std::string_view current,
                                     const std::optional<std::string>& available,
                                     const std::optional<std::string>& error) {
  Json context = Json::object();
  if (available) context["availableVersion"] = *available;
  context["currentVersion"] = std::string(current);
  if (error) context["error"] = std::string(unicode::take_scalars(*error, kReportErrorScalars));
  context["outcome"] = std::string(outcome);
  Json report = Json::object();
  report["appVersion"] = std::string(current);
  report["context"] = std::move(context);
  report["kind"] = "update_check";
  report["message"] = "[update_check " + std::string(outcome) + "] current=" + std::string(current) +
                      " available=" + (available ? *available : std::string("-"));
  report["osFamily"] = "linux";
  return json_text(report);
}

void post_update_check_report(std::string_view outcome, std::string_view current,
                              const std::optional<std::string>& available, const std::optional<std::string>& error) {
  const auto endpoint = foundation::update_check_endpoint();
  // With no endpoint configured, nothing is built or sent, and the check itself carries on as
  // usual.
  if (!endpoint || endpoint->empty()) return;
  curl_post_detached(*endpoint, update_check_report_body(outcome, current, available, error), "8");
}

// The pages hear the updater's progress as "update." events that only it raises.
const foundation::ShellEvent kUpdaterEvents{"update.", foundation::ShellEvent::Family};

// Writes the audit entry first, then tells the listener if there is one. Both results are
// discarded, so a failure reported by either does not stop an update.
void record_updater_event(const foundation::EventSink& events, std::string_view kind, const Json& details) {
  foundation::AuditEvent event;
  event.kind = std::string(kind);
  event.severity = "info";
  event.summary = std::string(kind);
  event.surface = "updater";
  event.details = details;
  (void)foundation::append_audit_event(std::move(event));
  if (events) (void)events(kind, details);
}

// Each outcome posts one report before returning, but only a found release is also recorded as an
// event. Finding no update is a success with updateAvailable left as it was constructed, not a
// failure.
std::expected<UpdateCheckResult, UpdateFailure> check_for_update(const foundation::EventSink& events) {
  const std::string current = current_app_version();
  auto updater = updates::build_updater(current);
  if (!updater) {
    std::string text = "plugin init: " + updater.error().message;
    post_update_check_report("plugin_init_failed", current, std::nullopt, text);
    return std::unexpected(UpdateFailure{"check_failed", std::move(text)});
  }
  auto offered = updates::check_release(*updater);
  if (!offered) {
    post_update_check_report("check_failed", current, std::nullopt, offered.error().message);
    return std::unexpected(UpdateFailure{"check_failed", offered.error().message});
  }
  UpdateCheckResult result;
  result.currentVersion = current;
  if (!*offered) {
    post_update_check_report("no_update", current, std::nullopt, std::nullopt);
    return result;
  }
  // The first star unwraps the expected, the second the optional inside it. The reference points
  // into offered, which must outlive its use.
  const updates::ReleaseManifest& release = **offered;
  post_update_check_report("update_available", current, release.version, std::nullopt);
  record_updater_event(events, "update.check.found", Json{{"current", current}, {"available", release.version}});
  result.updateAvailable = true;
  result.availableVersion = release.version;
  result.notes = release.notes;
  if (release.pub_date) result.pubDate = updates::display_publication_date(*release.pub_date);
  return result;
}

// Returns a failure on every path, since a relaunch that works has nothing to return. The release
// is looked up again here, so what gets installed is what is on offer now, not what an earlier
// check showed.
UpdateFailure install_update(const foundation::EventSink& events) {
  const InstallSlot slot;
  if (!slot.held()) return {"install_failed", "an update is already being installed"};
  const std::string current = current_app_version();
  auto updater = updates::build_updater(current);
  if (!updater) return {"install_failed", "plugin init: " + updater.error().message};
  auto offered = updates::check_release(*updater);
  if (!offered) return {"install_failed", "re-check: " + offered.error().message};
  if (!*offered) return {"install_failed", "no update available; maybe the check raced a new release?"};
  const updates::ReleaseManifest& release = **offered;
  record_updater_event(events, "update.install.starting", target_details(release.version));

  // Download, verification and installation, in that order, as one operation.
  auto installed = [&]() -> Result<updates::InstallLayout> {
    // Each ZORVIK_TRY leaves only this lambda, so a failure at any step lands in installed and is
    // recorded below instead of escaping the function without an event.
    auto layout = ZORVIK_TRY(updates::installation_layout());
    auto partial = ZORVIK_TRY(updates::download_release(layout, release));
    ZORVIK_TRY(updates::publish_release(layout, release, partial));
    return layout;
  }();
  if (!installed) {
    const std::string& text = installed.error().message;
    Json details = target_details(release.version);
    details["detail"] = text;
    // A copy that is no installation says so naming its folder, whose words are the owner's: a
    // folder called "verify" says nothing of a signature.
    if (installed.error().code != updates::kNotUpdatable && names_signature_failure(text)) {
      record_updater_event(events, "update.install.signature_mismatch", details);
      return {"signature_verification_failed", text};
    }
    // The caller gets a fixed message here; the underlying text goes into the event's details
    // only.
    record_updater_event(events, "update.install.failed", details);
    return {"install_failed", "install returned Err"};
  }
  record_updater_event(events, "update.install.ok", Json{{"installed_version", release.version}});
  // The ok event has to come before this, because a successful relaunch does not come back to
  // record it.
  const Error relaunched = updates::relaunch(*installed);
  return {"install_failed", relaunched.message};
}

namespace {

// What a download by the shell's operation left for its install.
struct StagedRelease {
  // Layout and partial file are kept beside the manifest so the install publishes exactly what was
  // downloaded, without another release check.
  updates::ReleaseManifest release;
  updates::InstallLayout layout;
  std::filesystem::path partial;
};
// Guards g_staged only; InstallSlot is what keeps whole operations apart.
std::mutex g_staged_mutex;
std::optional<StagedRelease> g_staged;

Error busy() { return tool_error_new("install_failed", "an update is already being installed"); }

}  // namespace

std::optional<std::string> shell_bundle_type() {
  // Only whether a layout can be found matters here; the error explaining why not is dropped.
  if (updates::installation_layout()) return "user-install";
  return std::nullopt;
}

void set_update_relaunch_arguments(std::vector<std::string> args) { updates::set_relaunch_arguments(std::move(args)); }

Result<OrderedJson> shell_updater_check() {
  auto updater = updates::build_updater(current_app_version());
  if (!updater) return fail(tool_error_with_message("check_failed", "plugin init: " + updater.error().message));
  auto offered = ZORVIK_TRY(updates::check_release(*updater));
  // No release on offer is a successful JSON null, distinct from a failed check.
  if (!offered) return OrderedJson(nullptr);
  OrderedJson out = OrderedJson::object();
  out["version"] = offered->version;
  out["currentVersion"] = updater->current_version;
  if (offered->notes) out["notes"] = *offered->notes;
  if (offered->pub_date) {
    if (auto shown = updates::display_publication_date(*offered->pub_date)) out["pubDate"] = *shown;
  }
  return out;
}

// Downloads without publishing. A failure at any step returns before g_staged is assigned, so an
// earlier staged release remains; a success replaces it.
Result<void> shell_updater_download() {
  const InstallSlot slot;
  if (!slot.held()) return fail(busy());
  auto updater = updates::build_updater(current_app_version());
  if (!updater) return fail(tool_error_with_message("install_failed", "plugin init: " + updater.error().message));
  auto offered = ZORVIK_TRY(updates::check_release(*updater));
  if (!offered)
    return fail(tool_error_new("install_failed", "no update available; maybe the check raced a new release?"));
  auto layout = ZORVIK_TRY(updates::installation_layout());
  auto partial = ZORVIK_TRY(updates::download_release(layout, *offered));
  std::lock_guard lock(g_staged_mutex);
  g_staged = StagedRelease{std::move(*offered), std::move(layout), std::move(partial)};
  return {};
}

Result<void> shell_updater_install(const foundation::EventSink& events) {
  const InstallSlot slot;
  if (!slot.held()) return fail(busy());
  std::optional<StagedRelease> staged;
  {
    std::lock_guard lock(g_staged_mutex);
    // Swapping with an empty optional takes the release out, so it can be installed once. The lock
    // ends with this block and is not held during publishing.
    staged.swap(g_staged);
  }
  if (!staged) return fail(tool_error_new("install_failed", "no downloaded update to install; download it first"));
  record_updater_event(events, "update.install.starting", target_details(staged->release.version));
  // The staged release is already consumed, so after a failure here another download is needed
  // before trying again.
  if (auto published = updates::publish_release(staged->layout, staged->release, staged->partial); !published) {
    Json details = target_details(staged->release.version);
    details["detail"] = published.error().message;
    record_updater_event(events, "update.install.failed", details);
    return fail(std::move(published.error()));
  }
  record_updater_event(events, "update.install.ok", Json{{"installed_version", staged->release.version}});
  return fail(updates::relaunch(staged->layout));
}

Result<void> shell_updater_download_and_install(const foundation::EventSink& events) {
  // Wrapped in fail unconditionally because install_update yields nothing but failures.
  return fail(install_update(events).to_error());
}

foundation::CommandOutcome updater_check_body(const foundation::CommandRequest& call) {
  auto checked = check_for_update(call.events);
  if (!checked) return std::unexpected(foundation::command_error_rejection(checked.error().to_error()));
  return checked->to_json();
}

// Like the shell version, a reply from this command is a rejection; a successful installation
// shows itself by the relaunch and the recorded events.
foundation::CommandOutcome updater_install_body(const foundation::CommandRequest& call) {
  return std::unexpected(foundation::command_error_rejection(install_update(call.events).to_error()));
}

}  // namespace zorvik::setup
