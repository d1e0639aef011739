// Saved skills: short Markdown instructions the assistant writes for itself, each the file
// SKILL.md in a folder named after the skill under the data folder's "skills", and their
// removal. The broker runs the two tools' executors after the host pin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/skills/self_extension.h"

namespace zorvik::skills {

// A saved skill's content may hold at most this many bytes (the front matter not counted).
inline constexpr std::uint64_t kSkillContentMaxBytes = 32'768;

// The text of SKILL.md. With a description and content that does not begin with "---": a front
// matter of name, description (line feeds as blanks, nothing else changed), trigger and priority,
// an empty line, then the content and a line feed. Otherwise the content byte for byte.
std::string skill_front_matter(std::string_view name, std::string_view content,
                               const std::optional<std::string>& description);

// Checks the name and the content's size, scans the whole text ("safety_refused" for what the
// scanner would sanitise or block), writes <data>/skills/<name>/SKILL.md (other files of the
// folder stay) and appends its audit line.
Result<SelfHealingSaveResult> skill_save(std::string_view name, std::string_view content,
                                         const std::optional<std::string>& description);

// Removes <data>/skills/<name> after the name rule: a folder with everything in it, anything else
// (a link included, never followed) as a file. False when nothing is there; an audit line only for
// a removal. Only the kind "skill" exists.
Result<bool> remove_self_healing_artifact(std::string_view kind, std::string_view name);

// The executors of skills.save and skills.remove.
Result<Json> save_skill_tool(std::string name, std::string content, std::optional<std::string> description);
Result<Json> remove_self_healing_tool(std::string name);

}  // namespace zorvik::skills
