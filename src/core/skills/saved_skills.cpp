/*
 * Saves and removes skill folders below the data folder, and wraps both operations as tool
 * executors that answer in JSON. A save runs the name rule, the size cap and the safety scan
 * before it creates anything on disk, then makes the folder, writes SKILL.md and appends the audit
 * line. A failing step returns its error at once, so the steps after it don't run. Nothing is kept
 * in memory between calls; the folder on disk is the state.
 */
#include "core/skills/saved_skills.h"

#include <filesystem>

#include "core/foundation/safety.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

std::string skill_front_matter(std::string_view name, std::string_view content,
                               const std::optional<std::string>& description) {
  if (!description || content.starts_with("---")) return std::string(content);
  std::string one_line = *description;
  for (char& c : one_line)
    if (c == '\n') c = ' ';
  std::string text;
  // The fixed pieces come to 63 bytes (10 + 14 + 38 and the closing line feed), so 64 spare bytes
  // hold the whole text without a second allocation.
  text.reserve(content.size() + one_line.size() + name.size() + 64);
  text += "---\nname: ";
  text += name;
  text += "\ndescription: ";
  text += one_line;
  text += "\ntrigger: tool-call\npriority: 50\n---\n\n";
  text += content;
  text += '\n';
  return text;
}

Result<SelfHealingSaveResult> skill_save(std::string_view name, std::string_view content,
                                         const std::optional<std::string>& description) {
  ZORVIK_TRY(validate_agent_name(name));
  if (content.size() > kSkillContentMaxBytes)
    return fail(tool_error_invalid_request("skill content is " + std::to_string(content.size()) + " bytes; cap is " +
                                           std::to_string(kSkillContentMaxBytes) + " bytes"));
  // The scan gets the composed text, not the bare content, because the description also ends up in
  // SKILL.md.
  const std::string text = skill_front_matter(name, content, description);
  const foundation::ScanReport report = foundation::scan_prompt_injection(text, "self_healing.skill_save");
  auto warning = ZORVIK_TRY(scan_self_healing_content(report, "skill_save"));
  auto data = ZORVIK_TRY(ensure_studio_state_dir());
  // Joining the name is sound only after the name rule: it has no separator and no leading dot, so
  // neither "a/b" nor ".." can point outside "skills".
  const fs::path folder = data / "skills" / std::string(name);
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(
        tool_error_io_failed("mkdir skills/" + std::string(name) + ": " + platform::io_error_text(made.error())));
  const fs::path file = folder / "SKILL.md";
  ZORVIK_TRY(write_artifact_file(file, text));
  self_healing_audit("self_healing.skill.saved", name, report, text.size());
  return SelfHealingSaveResult{.kind = "skill",
                               .name = std::string(name),
                               .path = file.string(),
                               .bytes = text.size(),
                               .safetyWarning = std::move(warning)};
}

Result<bool> remove_self_healing_artifact(std::string_view kind, std::string_view name) {
  if (kind != "skill") return fail(tool_error_invalid_request("no removable artifact kind " + std::string(kind)));
  ZORVIK_TRY(validate_agent_name(name));
  auto data = ZORVIK_TRY(ensure_studio_state_dir());
  const fs::path target = data / "skills" / std::string(name);
  // The entry itself, a link not followed: a link is removed as a link.
  auto facts = platform::describe_path(target, /*follow=*/false);
  if (!facts) {
    // A missing entry is an answer, not an error, and leaves before the audit line; any other
    // failure to look is reported.
    if (facts.error() == std::errc::no_such_file_or_directory) return false;
    return fail(tool_error_io_failed("stat " + target.string() + ": " + platform::io_error_text(facts.error())));
  }
  if (facts->kind == platform::DescriptorFacts::Kind::directory) {
    std::uint64_t removed = 0;
    // The callback returns an empty optional each time, so it supplies no error of its own; the
    // count in `removed` isn't used afterwards.
    if (auto gone = platform::remove_tree(
            target, [] { return std::optional<Error>{}; }, removed);
        !gone)
      return fail(tool_error_io_failed("rm -r " + target.string() + ": " + gone.error().message));
  } else if (auto gone = platform::remove_file(target); !gone) {
    return fail(tool_error_io_failed("rm " + target.string() + ": " + platform::io_error_text(gone.error())));
  }
  self_healing_audit("self_healing." + std::string(kind) + ".removed", name, foundation::ScanReport{}, 0);
  return true;
}

Result<Json> save_skill_tool(std::string name, std::string content, std::optional<std::string> description) {
  // Capturing by reference is sound because the wrapper runs the lambda before it returns, while
  // the parameters are still alive.
  auto saved = ZORVIK_TRY(run_self_healing_operation<SelfHealingSaveResult>(
      "skills.save", [&] { return skill_save(name, content, description); }));
  return self_healing_save_result_to_json(saved);
}

Result<Json> remove_self_healing_tool(std::string name) {
  auto removed = ZORVIK_TRY(
      run_self_healing_operation<bool>("skills.remove", [&] { return remove_self_healing_artifact("skill", name); }));
  return Json{{"removed", removed}};
}

}  // namespace zorvik::skills
