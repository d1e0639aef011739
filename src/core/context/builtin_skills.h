// The skills that ship with the program: forty SKILL.md documents (Markdown, CRLF line endings,
// a front matter between two "---" lines), which the start-up installs into the runtime's skills
// folder.
#pragma once

#include <span>
#include <string>

namespace zorvik::context {

struct BuiltinSkill {
  std::string name;
  std::string text;
};

// All forty, in install order.
std::span<const BuiltinSkill> builtin_skills();

}  // namespace zorvik::context
