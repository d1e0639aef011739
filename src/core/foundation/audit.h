// The evidence log `audit.log.jsonl`: one compact JSON line per security-relevant event,
// appended owner-only and never rewritten. Almost every subsystem appends through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace zorvik::foundation {

struct AuditEvent {
  std::string kind;
  std::string severity;
  std::string summary;
  std::optional<std::string> surface;
  std::optional<std::string> tenantId;
  std::optional<Json> details;
  std::string emittedAt;   // empty: filled with now_rfc3339_millis()
  std::string appVersion;  // empty: filled with the application's version
  std::string osVersion;   // empty: filled with the running operating system
};

// Appends the event and flushes it to disk; a failure is {"io_failed", the failing step}.
// Appends are serialised: within the process by a lock, across processes (the command line
// and the desktop application write the same log) by an advisory lock on the data folder.
// Warning, critical and failure events are also posted to the audit endpoint, if one is set.
Result<void> append_audit_event(AuditEvent event);
// Events recorded at one moment, appended as one write with one flush: all of their lines are on
// disk when it returns, or none of them was added (a torn last line is cut away as for one).
Result<void> append_audit_events(std::vector<AuditEvent> events);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the current time, UTC.
std::string now_rfc3339_millis();
// The same text of a clock reading in 100-nanosecond units since 1601 (before 1970: the epoch).
std::string rfc3339_millis_from_reading(std::int64_t reading);

inline constexpr std::string_view kAuditLogName = "audit.log.jsonl";
inline constexpr std::uint64_t kAuditRotationBytes = 52'428'800;

// "<log>.<seconds>.bak": where a full log is moved aside.
std::filesystem::path audit_rotation_path(const std::filesystem::path& log, std::uint64_t unix_seconds);

// The event as one compact JSON object, keys in the record's order, absent optionals left out.
Result<void> write_audit_event_json(const AuditEvent& event, std::string& out);

std::optional<Error> audit_seek_error(std::optional<std::error_code> error);
std::optional<Error> audit_append_error(std::optional<std::error_code> error);
std::optional<Error> audit_flush_error(std::optional<std::error_code> error);

// The tenant and bearer held by the owner authority's slot; the caller wipes the bearer.
struct ActiveTenant {
  std::string tenant;
  SecretString bearer;
};
std::optional<ActiveTenant> audit_active_tenant();

// Reads the saved account credential and gives its tenant id (none on error or absence). By
// default the credential store is read; tests put a reader of their own in its place.
using CredentialTenantReader = std::function<std::optional<std::string>()>;
void set_credential_tenant_reader(CredentialTenantReader reader);

// The tenant cache of the lookup: a found tenant is kept for the process, an absence is
// looked up again once it is a minute old.
struct TenantCache {
  enum class State { never_read, none, tenant };
  State state = State::never_read;
  std::string tenant;
  std::chrono::steady_clock::time_point stored_at{};
};
std::optional<std::string> cached_credential_tenant(TenantCache& cache, std::chrono::steady_clock::time_point now,
                                                    const CredentialTenantReader& read);

// Whether the event goes to the audit endpoint: severity "warn", "warning" or "critical"
// (trimmed, ASCII case ignored), or a kind ending in ".failed" or "_failed".
bool audit_event_is_posted(const AuditEvent& event);
// The argument vector of the posting child, or none when the event is not posted or no
// endpoint is configured (then nothing is started).
std::optional<std::vector<std::string>> audit_post_command(const AuditEvent& event);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Called after an append's lines are on disk, while the log and its folder are still locked.
void set_audit_line_synced_observer(std::function<void()> observer);
}  // namespace test_seams
#endif

}  // namespace zorvik::foundation
