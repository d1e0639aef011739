// The scanner verdict's JSON forms, the audit event of a flagged scan and the front end's
// `safety_scan` command. Used by the web fetch tool, the browser automation and the front end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/foundation/audit.h"
#include "core/foundation/command_call.h"
#include "core/foundation/safety.h"

namespace zorvik::foundation {

// The record form: keys in field order, flags in report order.
void to_json(OrderedJson& out, const ScanFlag& flag);
void to_json(OrderedJson& out, const ScanReport& report);

// Compact JSON text of the record form (the `safety_scan` command result).
std::string write_scan_report(const ScanReport& report);

// Sets the member "safety" of a tool result object: the report (keys in byte order, as in
// every tool result) or null when the tool produced no report. Leaves a non-object untouched.
void write_safety_field(Json& tool_result, const std::optional<ScanReport>& report);

// Sets the member "severity" of a JSON object to the severity's name.
void write_severity_field(Json& object, ScanSeverity severity);

// At most 200 characters: a longer text becomes its first 199 characters and "…".
std::string truncate_audit_summary(std::string_view text);

// The event recorded for a flagged scan; `source` names what was scanned, `surface` the caller.
AuditEvent safety_scan_audit_event(const std::optional<std::string>& tenant_id, const ScanReport& report,
                                   std::string_view source, std::string_view surface);

// Appends the event above and waits for the append. A failed append is dropped: the scan's
// outcome never depends on the audit log. Callers call it only for a flagged report.
void audit_safety_scan(const std::optional<std::string>& tenant_id, const ScanReport& report, std::string_view source,
                       std::string_view surface);

// Arguments of the front end's `safety_scan` command.
struct SafetyScanArgs {
  std::string text;
  std::optional<std::string> sourceKind;
};

// Reads {text, sourceKind?} as a record; the "parse" error names the field ("missing field
// `text`", ...).
Result<SafetyScanArgs> read_safety_scan_args(const Json& args);
// The same reading of a front-end call's arguments, rejected in the front end's form ("command
// safety_scan missing required key text", ...).
std::expected<SafetyScanArgs, OrderedJson> read_safety_scan_args(const CommandRequest& call);

// The command body: scans `text` as `sourceKind` ("unknown" when absent) and answers the
// report in its record form. Cannot fail once its arguments are read.
OrderedJson safety_scan(const SafetyScanArgs& args);

}  // namespace zorvik::foundation
