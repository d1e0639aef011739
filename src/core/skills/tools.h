// The saved skills' and authored tools' tools as specs: skills.list, skills.save, skills.remove,
// tools.authored.list, .save, .review and .run, and tools.authored.approve, which always refuses
// (an authored tool is approved only in the owner's own review). The program's table joins these
// rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/toolkit/tool_spec.h"

namespace zorvik::skills {

struct SkillSaveArgs {
  std::string name;
  std::string content;
  std::optional<std::string> description;
};

// skills.remove, tools.authored.review and tools.authored.approve.
struct SkillNameArgs {
  std::string name;
};

struct AuthoredSaveArgs {
  std::string name;
  std::string content;
  std::string extension;
  std::string description;
};

// The text items of "args" in order, other items skipped; none when absent.
struct AuthoredRunArgs {
  std::string name;
  std::vector<std::string> args;
};

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::skills
