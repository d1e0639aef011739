// Updates the owner can trust: the check of the release feed, reported to the maker and recorded
// when a release is offered, and the install of a verified release, which relaunches the program
// on success. Both build their own updater (core/updates) from the built-in key every time; a
// release whose manifest does not verify is neither offered nor installed. The update commands
// and the start-up's automatic update call these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/command_call.h"

namespace zorvik::setup {

struct UpdateCheckResult {
  bool updateAvailable = false;
  std::string currentVersion;
  std::optional<std::string> availableVersion;
  std::optional<std::string> notes;
  std::optional<std::string> pubDate;  // as display_publication_date writes it
  // The keys in this order, an absent optional one left out.
  OrderedJson to_json() const;
};

// kind: "check_failed", "install_failed" or "signature_verification_failed".
struct UpdateFailure {
  std::string kind;
  std::string message;
  Error to_error() const { return Error{kind, message}; }
};

// The version every check and report names: the program's own.
std::string current_app_version();

std::expected<UpdateCheckResult, UpdateFailure> check_for_update(const foundation::EventSink& events);
// Answers only on failure: on success the process is replaced by the new version.
UpdateFailure install_update(const foundation::EventSink& events);

// Whether an install failure is the signature path's: its text contains "signature" or "verify"
// (case-sensitive).
bool names_signature_failure(std::string_view text);

// The update-check report (compact JSON, keys in ascending order) as sent.
std::string update_check_report_body(std::string_view outcome, std::string_view current,
                                     const std::optional<std::string>& available,
                                     const std::optional<std::string>& error);
// Hands the report to curl (form B, "8") and returns; nothing is sent without an endpoint.
void post_update_check_report(std::string_view outcome, std::string_view current,
                              const std::optional<std::string>& available, const std::optional<std::string>& error);

// The audit event (severity "info", summary = kind, surface "updater"), then the same kind and
// details to the pages; failures of either are ignored.
void record_updater_event(const foundation::EventSink& events, std::string_view kind, const Json& details);

// The desktop shell's updater operations the pages may call, over the same check and install:
// the verified release offered ({version, currentVersion, notes?, pubDate?}) or null; the
// download of the offered release into its partial folder, verified and kept for the install;
// the swap of the downloaded release, then the relaunch; and both in one. A call while another
// download or install runs answers "an update is already being installed".
Result<OrderedJson> shell_updater_check();
Result<void> shell_updater_download();
Result<void> shell_updater_install(const foundation::EventSink& events);
Result<void> shell_updater_download_and_install(const foundation::EventSink& events);

// How this copy was installed, as the shell's application query names it: "user-install" when it
// runs from the versioned layout the updater installs into, else none.
std::optional<std::string> shell_bundle_type();

// The arguments the relaunch after an install gives the new version, args[0] included, in place
// of this process's own (see updates::set_relaunch_arguments).
void set_update_relaunch_arguments(std::vector<std::string> args);

foundation::CommandOutcome updater_check_body(const foundation::CommandRequest& call);
foundation::CommandOutcome updater_install_body(const foundation::CommandRequest& call);

}  // namespace zorvik::setup
