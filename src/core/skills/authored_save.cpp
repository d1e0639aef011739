/*
 * Turns a script from the assistant into a stored file and answers with what was really written.
 * tool_save makes its checks, composes the final text and scans it before it creates anything,
 * then writes the file and its audit entry. The executor runs that as a self-healing operation,
 * reads the file back through the review view and takes the source, hash and approval from there.
 * The time in a generated header comes from a clock that test builds can replace.
 */
#include "core/skills/authored_save.h"

#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/foundation/safety.h"
#include "core/skills/authored_review.h"
#include "core/skills/authored_tools.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

namespace {

#ifdef ZORVIK_TEST_SEAMS
std::mutex& save_clock_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<std::uint64_t()>& save_clock() {
  static std::function<std::uint64_t()> clock;
  return clock;
}
#endif

std::uint64_t tool_save_unix_seconds() {
#ifdef ZORVIK_TEST_SEAMS
  // The lock stays held while the test clock runs, so that clock must not call
  // set_authored_tool_save_clock, which takes the same non-recursive mutex.
  std::lock_guard lock(save_clock_mutex());
  if (save_clock()) return save_clock()();
#endif
  return unix_secs_from_reading(wall_clock_100ns_since_1601());
}

// Accepts one to eight lower-case ASCII letters or digits: "ps1" passes, "PY" and "tar.gz" do not.
// The extension therefore cannot bring a dot or a path separator into the file name.
bool is_tool_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > 8) return false;
  for (char c : extension)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::string tool_script_header(std::string_view name, std::string_view extension, std::string_view description,
                               std::uint64_t unix_seconds) {
  // Just the first line is used because a second one would fall outside the comment and be run as
  // code. "Copies logs\r\nMore" gives "Copies logs", and a description without a line feed is
  // taken whole.
  std::string_view first_line = description.substr(0, description.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  const std::string generated_at = rfc3339_seconds_from_unix(unix_seconds);
  std::string_view interpreter;
  std::string_view comment;
  if (extension == "sh") {
    interpreter = "#!/usr/bin/env bash";
    comment = "#";
  } else if (extension == "py") {
    interpreter = "#!/usr/bin/env python3";
    comment = "#";
  } else if (extension == "js" || extension == "mjs") {
    interpreter = "#!/usr/bin/env node";
    comment = "//";
  } else if (extension == "ts") {
    // No "#!" line is written here, so a run picks the first of its TypeScript programs found on
    // PATH.
    comment = "//";
  } else {
    return {};
  }
  std::string header;
  if (!interpreter.empty()) (header += interpreter) += '\n';
  const std::string lead = std::string(comment) + " ";
  header += lead + "zorvik self-healing tool: " + std::string(name) + "\n";
  header += lead + std::string(first_line) + "\n";
  header += lead + "generated_at: " + generated_at + "\n";
  // Makes bash stop at a failing command, an unset variable or a failure inside a pipeline. It
  // follows the comments because the "#!" line must be the first in the file.
  if (extension == "sh") header += "set -euo pipefail\n";
  header += '\n';
  return header;
}

Result<SelfHealingSaveResult> tool_save(std::string_view name, std::string_view content, std::string_view extension,
                                        std::string_view description) {
  ZORVIK_TRY(validate_agent_name(name));
  if (!is_tool_extension(extension))
    return fail(tool_error_invalid_request("tool extension " + std::string(extension) +
                                           " is not a short alphanumeric extension"));
  // The cap applies to the content before the header is added: 1,048,576 bytes pass and one more
  // is refused.
  if (content.size() > kToolContentMaxBytes)
    return fail(tool_error_invalid_request("tool content is " + std::to_string(content.size()) + " bytes; cap is " +
                                           std::to_string(kToolContentMaxBytes)));
  if (unicode::trim_white_space(description).empty())
    return fail(tool_error_invalid_request("tool description is required so the next session knows what it does"));
  std::string text;
  // A "#!" works only as the first two bytes of a file, so a header in front would disable the
  // script's own line.
  if (content.starts_with("#!")) {
    text = std::string(content);
  } else {
    // The header holds the current time, so saving the same content again in a later second
    // changes the hash, and an approval of the earlier bytes no longer matches.
    text = tool_script_header(name, extension, description, tool_save_unix_seconds());
    text += content;
    text += '\n';
  }
  // The scan sees the composed text, since the name and description are stored in the file too.
  const foundation::ScanReport report = foundation::scan_prompt_injection(text, "self_healing.tool_save");
  auto warning = ZORVIK_TRY(scan_self_healing_content(report, "tool_save"));
  auto data = ZORVIK_TRY(ensure_studio_state_dir());
  const fs::path folder = data / "tools";
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_io_failed("mkdir tools: " + platform::io_error_text(made.error())));
  const std::string file_name = std::string(name) + "." + std::string(extension);
  const fs::path file = folder / file_name;
  ZORVIK_TRY(write_artifact_file(file, text));
  self_healing_audit("self_healing.tool.saved", name, report, text.size());
  return SelfHealingSaveResult{.kind = "tool",
                               .name = file_name,
                               .path = file.string(),
                               .bytes = text.size(),
                               .safetyWarning = std::move(warning)};
}

Result<Json> save_authored_tool_tool(std::string name, std::string content, std::string extension,
                                     std::string description) {
  auto saved = ZORVIK_TRY(run_self_healing_operation<SelfHealingSaveResult>(
      "tools.authored.save", [&] { return tool_save(name, content, extension, description); }));
  Json result = self_healing_save_result_to_json(saved);
  // The stored bytes as read back, so the answer shows exactly what a review would.
  auto data = ZORVIK_TRY(authored_tools_data_dir());
  // The lookup uses the saved file name with its extension. An error here reaches the caller
  // although the file has already been written.
  auto view = ZORVIK_TRY(show_authored_tool_source(data, saved.name));
  result["source"] = std::move(view.source);
  result["contentSha256"] = view.contentSha256;
  // The match flag is used because the view's status reads "execution_disabled" while the switch
  // is on, which would hide an existing approval.
  result["approval"] = view.approval_matches ? "approved" : "pending_review";
  return result;
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_authored_tool_save_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(save_clock_mutex());
  save_clock() = std::move(clock);
}
}  // namespace test_seams
#endif

}  // namespace zorvik::skills
