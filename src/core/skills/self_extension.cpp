/*
 * Supplies the shared steps that a save or removal of an artifact is put together from. A save
 * checks the name, turns the scan report into a go-ahead, a warning or a refusal, obtains the data
 * folder, writes through a temporary sibling and then records the audit line. The order matters:
 * the name becomes part of a path, and a refusal has to come before the write. The functions share
 * no state, and their failures come back as error results for a tool's caller.
 */
#include "core/skills/self_extension.h"

#include <string>
#include <vector>

#include "base/unicode.h"
#include "core/foundation/audit.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_files.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

namespace {

// The ranges are spelled out so the answer doesn't depend on the locale; a byte of a multi-byte
// UTF-8 character fails them all.
bool is_artifact_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The categories of the report's flags, in order, each quoted: ["a", "b"].
std::string quoted_categories(const foundation::ScanReport& report) {
  // A category flagged twice is listed twice, and a report without flags gives "[]".
  std::string list = "[";
  for (std::size_t i = 0; i < report.flags.size(); ++i) {
    if (i > 0) list += ", ";
    list += json_quote(report.flags[i].category);
  }
  return list + "]";
}

}  // namespace

Result<void> validate_agent_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return fail(tool_error_invalid_request("name must be 1..=64 chars"));
  for (char c : name) {
    if (!is_artifact_name_byte(c))
      return fail(tool_error_invalid_request("name " + unicode::debug_quoted(name) +
                                             " contains characters outside [A-Za-z0-9._-]"));
  }
  // This also rejects "." and "..", which consist of permitted bytes and would otherwise name the
  // folder itself or its parent.
  if (name.starts_with('.'))
    return fail(tool_error_invalid_request("name must not start with a dot (no hidden artifacts)"));
  return {};
}

Result<fs::path> ensure_studio_state_dir() {
  auto data = foundation::data_dir();
  if (!data) return fail(tool_error_io_failed("neither HOME nor USERPROFILE set"));
  if (auto made = platform::create_private_directories(*data); !made)
    return fail(tool_error_io_failed("mkdir state dir: " + platform::io_error_text(made.error())));
  return *data;
}

Json self_healing_save_result_to_json(const SelfHealingSaveResult& result) {
  return Json{{"kind", result.kind},
              {"name", result.name},
              {"path", result.path},
              {"bytes", result.bytes},
              {"safetyWarning", result.safetyWarning ? Json(*result.safetyWarning) : Json(nullptr)}};
}

Result<std::optional<std::string>> scan_self_healing_content(const foundation::ScanReport& report,
                                                             std::string_view label) {
  using foundation::ScanRecommendation;
  // Two recommendations let the save go on; whatever else the scanner returns falls to the default
  // and is refused, so a newly added value blocks until it is given its own case.
  switch (report.recommendation) {
    case ScanRecommendation::allow:
      return std::optional<std::string>{};
    case ScanRecommendation::allow_with_warning:
      return std::optional<std::string>("safety scanner flagged the " + std::string(label) +
                                        " (categories: " + quoted_categories(report) +
                                        "); the artifact was saved but you should review it");
    default:
      return fail(tool_error_with_message("safety_refused", "safety scanner refused the " + std::string(label) +
                                                                ": matched " + quoted_categories(report) +
                                                                "; ask the user to confirm before re-attempting"));
  }
}

fs::path artifact_temporary_path(const fs::path& target) {
  const std::string name = target.filename().string();
  // For "notes." the last dot is at 5 and the size is 6, so the extension is empty and the result
  // is "notes.tmp", not "notes..tmp". A dot at position 0 doesn't count as starting an extension:
  // "." becomes "..tmp".
  const auto dot = name.rfind('.');
  // A name ending in its extension's dot has an empty one, which "tmp" replaces.
  const bool empty_extension = dot != std::string::npos && dot != 0 && dot + 1 == name.size();
  return target.parent_path() / (name + (empty_extension ? "tmp" : ".tmp"));
}

Result<void> write_artifact_file(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = artifact_temporary_path(target);
  auto written = foundation::replace_through(target, temporary, bytes);
  if (written) return {};
  const std::string& step = written.error().code;
  // The error code tells which step failed. Creating and writing concern the temporary file, so
  // that path is named; any other code is reported as the rename, with both paths.
  if (step == foundation::kCreateFailed || step == foundation::kWriteFailed)
    return fail(tool_error_io_failed("write " + temporary.string() + ": " + written.error().message));
  return fail(
      tool_error_io_failed("rename " + temporary.string() + " -> " + target.string() + ": " + written.error().message));
}

void self_healing_audit(std::string_view kind, std::string_view name, const foundation::ScanReport& report,
                        std::uint64_t bytes) {
  std::vector<std::string> categories;
  categories.reserve(report.flags.size());
  // Only the categories are copied out of the flags. They are kept as a list here, so the audit
  // details hold a JSON array and not the quoted text used in the messages.
  for (const auto& flag : report.flags) categories.push_back(flag.category);
  foundation::AuditEvent event;
  event.kind = std::string(kind);
  event.severity = report.flagged ? "warning" : "info";
  event.summary = std::string(kind) + ": " + std::string(name) + " (" + std::to_string(bytes) + " bytes)";
  event.surface = "self_healing";
  event.details =
      Json{{"name", name}, {"bytes", bytes}, {"safety_flagged", report.flagged}, {"safety_categories", categories}};
  (void)foundation::append_audit_event(std::move(event));
}

Error self_healing_run_error(SelfHealingRunFailure failure, std::string_view label, std::string_view reason) {
  // A throwing "skills.save" operation, for instance, reads "join temporary runtime for
  // skills.save: receiving on a closed channel".
  std::string_view verb = failure == SelfHealingRunFailure::spawn    ? "spawn"
                          : failure == SelfHealingRunFailure::create ? "create"
                                                                     : "join";
  return tool_error_io_failed(std::string(verb) + " temporary runtime for " + std::string(label) + ": " +
                              std::string(reason));
}

}  // namespace zorvik::skills
