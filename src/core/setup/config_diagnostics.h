// Configuration diagnostics: a flat record of whether onboarding's pieces are in place (the
// profile, the account credential, the data folder, the legacy runtime and its private Node.js
// folder, the chat store), reduced for privacy to flags, sizes and counts, and posted to the
// maker's diagnostics service by curl. The start sends one in the background once it has chosen
// the first window; the page command `submit_config_diagnostics` sends one on request and, for
// the trigger "manual", waits for the service's receipt.
//
// Nothing secret or personal leaves: names and pronouns only as presence flags and lengths, the
// credential only as whether it exists (the secret is wiped at once), chats only as counts, and
// the one path (the private Node.js folder) with the home folder written as "~".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::setup {

struct ConfigDiagnosticsSnapshot {
  std::string kind = "config_state";
  std::string trigger;
  std::string appVersion;
  std::string osFamily = "linux";
  std::optional<std::string> osVersion;
  std::string sessionId;
  std::string timestamp;
  bool profileExists = false;
  std::optional<std::uint32_t> profileVersion;
  std::optional<std::uint64_t> profileSizeBytes;
  bool hasUserName = false;
  std::optional<std::uint32_t> userNameLength;
  bool hasAgentName = false;
  std::optional<std::uint32_t> agentNameLength;
  bool hasPronouns = false;
  bool hasStyle = false;
  std::optional<std::string> profileSavedAt;
  std::optional<bool> profileReadbackOk;
  bool credentialsExist = false;
  // Desktop permissions that this platform does not grant one by one: always null.
  std::optional<bool> accessibilityGranted;
  std::optional<bool> screenRecordingGranted;
  std::optional<bool> microphoneGranted;
  std::string homeDirSource = "none";  // "HOME", "USERPROFILE" or "none"
  std::optional<bool> zorvikDataDirExists;
  std::optional<bool> agentRuntimeStateDirExists;
  std::optional<bool> agentRuntimeConfigExists;
  std::optional<std::uint64_t> agentRuntimeConfigSizeBytes;
  std::optional<std::string> managedNodePath;          // "~/.zorvik-studio/runtime/n"
  std::optional<std::uint32_t> managedNodePathLength;  // of the real path, in bytes
  std::optional<bool> nodeBinaryExists;
  std::optional<bool> agentRuntimeCmdExists;
  std::optional<bool> agentRuntimePackageJsonExists;
  std::optional<bool> agentRuntimeEntryScriptExists;
  std::optional<std::uint32_t> chatProjectsCount;
  std::optional<std::uint32_t> chatsCount;
  std::optional<std::uint32_t> chatMessagesCount;
  // Only the front end knows these; a snapshot the start takes leaves them null.
  std::optional<bool> personalizationStanzaInjected;
  std::optional<std::uint32_t> chatHistoryPrependedCount;
  std::optional<std::string> agentRuntimeInvocationStrategy;
  std::optional<std::string> extraNotes;
};

// How many characters of the front end's notes a snapshot carries.
inline constexpr std::size_t kExtraNotesChars = 500;

// The facts as they are now, for `trigger`. Never fails: a fact that cannot be learned is
// false, null or "none".
ConfigDiagnosticsSnapshot collect_config_snapshot(std::string_view trigger);

// This process's diagnostics session id: "cd-", the nanoseconds since 1970 in hexadecimal, "-",
// "ThreadId" and the first caller's thread id, at most 40 characters. Made once, never changed.
std::string config_diagnostics_session_id();

// The snapshot as compact JSON, every key present in the record's order; the writer's error
// when a text is not UTF-8.
Result<std::string> write_diagnostics_event(const ConfigDiagnosticsSnapshot& snapshot);

// Where snapshots go: `ZORVIK_CONFIG_DIAGNOSTICS_ENDPOINT` as set, else the web API's
// "/api/zorvik/config-diagnostics". {"not_configured", ...} with neither.
Result<std::string> config_diagnostics_url();

// Posts in the background and returns; nobody learns the outcome. Its "[config-diag]" line says
// what was sent, or that nothing was for want of an address.
void send_config_snapshot(const ConfigDiagnosticsSnapshot& snapshot);

struct DiagnosticsReceipt {
  bool stored = false;
  std::uint16_t httpStatus = 0;  // 0 when no status was obtained
  std::optional<std::string> snapshotId;
  std::optional<std::string> reason;
};
// {stored, httpStatus} and snapshotId, reason when present.
OrderedJson to_json(const DiagnosticsReceipt& receipt);

// The service's answer read: a success status stores unless its object says "stored": false;
// the reason is the object's "reason", else its "error", else "http_" and the status.
DiagnosticsReceipt parse_snapshot_receipt(std::uint16_t status, std::string_view body);

// Posts and waits (up to 15 seconds of curl). The error is the address's, the writer's or the
// curl runner's; an HTTP error status is a receipt.
Result<DiagnosticsReceipt> post_config_snapshot_blocking(const ConfigDiagnosticsSnapshot& snapshot);

// The start's snapshot: collected and sent on the blocking pool, never on the caller's thread.
void send_startup_config_snapshot(std::string_view trigger);

// What the page may add to a snapshot.
struct ConfigDiagnosticsRequest {
  std::string trigger = "manual";
  std::optional<std::string> extraNotes;
  std::optional<bool> personalizationStanzaInjected;
  std::optional<std::uint32_t> chatHistoryPrependedCount;
  std::optional<std::string> agentRuntimeInvocationStrategy;
};

// A snapshot for the request: sent and awaited for the trigger "manual" (exactly), whose reply
// then carries the receipt (every failure a receipt with `stored` false and status 0), sent in
// the background for any other. The reply: ok, trigger, profileExists, hasUserName,
// credentialsExist, chatMessagesCount and, when awaited, receipt.
OrderedJson submit_config_diagnostics(const ConfigDiagnosticsRequest& request);

}  // namespace zorvik::setup
