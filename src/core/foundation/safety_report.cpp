/*
 * Turns a scan verdict into JSON and into an audit event, and runs the scan for the front end's
 * command. The JSON builders are templates over the object type, so the command result and the
 * tool results share one field list. A command's arguments pass through one shared reader,
 * whichever form they arrive in, and the resulting record is handed to the scan. The audit path
 * builds the complete event first and appends it as a separate step. Nothing is kept between
 * calls.
 */
#include "core/foundation/safety_report.h"

#include <utility>

#include "base/unicode.h"

namespace zorvik::foundation {
namespace {

// Counted in Unicode scalars, not bytes, and including the ellipsis that marks a cut.
constexpr std::size_t kSummaryLimit = 200;

// One builder for both JSON flavours: record order for the command result, byte order inside
// tool results (the object type decides how the keys come out).
template <typename J>
J flag_value(const ScanFlag& flag) {
  // In the record form the order of these assignments is the order of the keys, so moving a line
  // changes the command's output. The tool-result form sorts its keys whatever the order here.
  J out = J::object();
  out["category"] = flag.category;
  out["severity"] = severity_name(flag.severity);
  out["start"] = flag.start;
  out["end"] = flag.end;
  out["matched_excerpt"] = flag.matched_excerpt;
  out["explanation"] = flag.explanation;
  return out;
}

template <typename J>
J report_value(const ScanReport& report) {
  J flags = J::array();
  for (const ScanFlag& flag : report.flags) flags.push_back(flag_value<J>(flag));
  J out = J::object();
  out["flagged"] = report.flagged;
  out["severity"] = severity_name(report.severity);
  out["flags"] = std::move(flags);
  out["recommendation"] = recommendation_name(report.recommendation);
  out["chars_scanned"] = report.chars_scanned;
  return out;
}

// The last part of the audit event's kind, shorter than the names used in the report:
// sanitize_and_allow becomes "sanitize" here, giving "safety.scan.sanitize".
std::string_view audit_action(ScanRecommendation recommendation) {
  switch (recommendation) {
    case ScanRecommendation::allow:
      return "allow";
    case ScanRecommendation::allow_with_warning:
      return "warn";
    case ScanRecommendation::sanitize_and_allow:
      return "sanitize";
    case ScanRecommendation::block:
      return "block";
  }
  // Reached only by a value outside the enumerators; it gives every path a return value.
  return "allow";
}

// The recommendation is tested before the severity, so a blocked scan is "critical" even at low
// severity, while a high one that is not blocked is "warning". The comparison relies on the
// enumerators' numeric order.
std::string_view audit_severity(const ScanReport& report) {
  if (report.recommendation == ScanRecommendation::block) return "critical";
  if (report.severity >= ScanSeverity::medium) return "warning";
  return "info";
}

// The one reading of the scan's arguments, over either source of fields: a JSON record (its
// errors name the field) or a front-end call (rejected in the front end's form).
struct RecordFields {
  using Fault = Error;
  // Held by reference, so the reader must not outlive the arguments; it is built as a temporary
  // for a single read.
  const Json& args;
  Result<void> object() const { return json_field::is_object(args, "arguments"); }
  Result<std::string> string(std::string_view key) const { return json_field::string(args, key); }
  Result<std::optional<std::string>> optional_string(std::string_view key) const {
    return json_field::optional_string(args, key);
  }
};

// Offers the same three method names and a Fault type as RecordFields, which is all the shared
// reader asks of either.
struct CallFields {
  using Fault = OrderedJson;
  const CommandRequest& call;
  // A call's arguments that are no object lack every key, which the field readers say.
  std::expected<void, OrderedJson> object() const { return {}; }
  std::expected<std::string, OrderedJson> string(std::string_view key) const { return arg_string(call, key); }
  std::expected<std::optional<std::string>, OrderedJson> optional_string(std::string_view key) const {
    return arg_optional_string(call, key);
  }
};

// Checks the container, then "text", then "sourceKind", so when several are wrong the error is
// about the earliest. Only "sourceKind" may be missing.
template <typename Fields>
std::expected<SafetyScanArgs, typename Fields::Fault> read_scan_args(const Fields& fields) {
  ZORVIK_TRY(fields.object());
  auto text = ZORVIK_TRY(fields.string("text"));
  auto source_kind = ZORVIK_TRY(fields.optional_string("sourceKind"));
  return SafetyScanArgs{std::move(text), std::move(source_kind)};
}

}  // namespace

void to_json(OrderedJson& out, const ScanFlag& flag) { out = flag_value<OrderedJson>(flag); }

void to_json(OrderedJson& out, const ScanReport& report) { out = report_value<OrderedJson>(report); }

std::string write_scan_report(const ScanReport& report) {
  return json_text(report_value<OrderedJson>(report), JsonStyle::compact);
}

void write_safety_field(Json& tool_result, const std::optional<ScanReport>& report) {
  if (!tool_result.is_object()) return;
  tool_result["safety"] = report ? report_value<Json>(*report) : Json(nullptr);
}

void write_severity_field(Json& object, ScanSeverity severity) {
  if (!object.is_object()) return;
  object["severity"] = severity_name(severity);
}

// Exactly 200 scalars pass unchanged; 201 become the first 199 plus the ellipsis, 200 again.
// Cutting by scalars never splits a multi-byte character, though the result may exceed 200 bytes.
std::string truncate_audit_summary(std::string_view text) {
  if (unicode::count_scalars(text) <= kSummaryLimit) return std::string(text);
  std::string out(unicode::take_scalars(text, kSummaryLimit - 1));
  out += "\u2026";
  return out;
}

AuditEvent safety_scan_audit_event(const std::optional<std::string>& tenant_id, const ScanReport& report,
                                   std::string_view source, std::string_view surface) {
  const std::size_t count = report.flags.size();
  std::string summary = "Scanner flagged ";
  // The first flag in report order names the category, not the most severe one. Two flags from
  // "web_fetch" read "Scanner flagged <category> in web_fetch (2 flags)".
  summary += report.flags.empty() ? std::string_view("unknown") : std::string_view(report.flags.front().category);
  summary += " in ";
  summary += source;
  summary += " (";
  summary += std::to_string(count);
  summary += count == 1 ? " flag)" : " flags)";

  Json categories = Json::array();
  // One entry per flag with repeats kept, so the array's length equals flag_count.
  for (const ScanFlag& flag : report.flags) categories.push_back(flag.category);
  std::string recommendation(recommendation_display_name(report.recommendation));
  // Lowers the display name, so AllowWithWarning is logged as "allowwithwarning", without the
  // underscores of the report's own "allow_with_warning".
  recommendation = unicode::ascii_lower(recommendation);
  Json details = Json::object();
  details["categories"] = std::move(categories);
  details["chars_scanned"] = report.chars_scanned;
  details["flag_count"] = count;
  details["recommendation"] = std::move(recommendation);
  details["source_kind"] = std::string(source);

  AuditEvent event;
  event.kind = "safety.scan." + std::string(audit_action(report.recommendation));
  event.severity = std::string(audit_severity(report));
  // Cut only after the whole sentence is built, so a long source can push out the flag count;
  // details still holds both in full.
  event.summary = truncate_audit_summary(summary);
  event.surface = std::string(surface);
  event.tenantId = tenant_id;
  event.details = std::move(details);
  return event;
}

void audit_safety_scan(const std::optional<std::string>& tenant_id, const ScanReport& report, std::string_view source,
                       std::string_view surface) {
  // The verdict stands whatever the audit log does, so a failed append is not reported.
  static_cast<void>(append_audit_event(safety_scan_audit_event(tenant_id, report, source, surface)));
}

Result<SafetyScanArgs> read_safety_scan_args(const Json& args) { return read_scan_args(RecordFields{args}); }

std::expected<SafetyScanArgs, OrderedJson> read_safety_scan_args(const CommandRequest& call) {
  return read_scan_args(CallFields{call});
}

OrderedJson safety_scan(const SafetyScanArgs& args) {
  // Only an absent kind becomes "unknown"; one that is present but empty is passed on as it is.
  const ScanReport report = scan_prompt_injection(args.text, args.sourceKind.value_or("unknown"));
  return report_value<OrderedJson>(report);
}

}  // namespace zorvik::foundation
