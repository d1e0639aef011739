// The one listing of everything the assistant saved for itself: its saved skills (and the
// application's built-in ones), its authored tools and its saved sub-agents, each with a
// one-line headline from its file, newest first. Read by the tools that list them, the
// front end, the command line and the personal memory digest of every model call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::skills {

struct SelfHealingEntry {
  std::string kind;  // "skill", "tool" or "agent"
  std::string name;
  std::string path;  // the described file: SKILL.md, the tool file, AGENT.md
  std::uint64_t bytes = 0;
  std::int64_t modifiedUnix = 0;  // whole seconds, 0 before 1970
  std::string headline;
  std::string source;  // "user" or "bundled"
  bool operator==(const SelfHealingEntry&) const = default;
};

// The one line a file is shown by: its "description:" line, else its first line of prose cut to
// 120 characters (blank lines, "---", "# " and "#!" lines and one-word key lines skipped), else
// "(no body)" (also for a file that is not UTF-8 text).
std::string self_healing_headline(std::string_view text);

// The entries of one kind ("skill", "tool", "agent") or of all three, newest first; equal times
// keep saved skills, built-in skills, tools, sub-agents and each folder's order. A missing folder
// gives nothing; a folder that cannot be read fails the whole listing ("io_failed").
Result<std::vector<SelfHealingEntry>> list_self_healing_entries(const std::optional<std::string>& kind);

// {kind, name, path, bytes, modifiedUnix, headline, source}
OrderedJson self_healing_entry_json(const SelfHealingEntry& entry);
// {"artifacts": [...]}, in list order.
Json self_healing_entries_to_json(const std::vector<SelfHealingEntry>& entries);

// The executor of skills.list (after the host pin) and the listing agents.list answers:
// {"agents": [{name, path, headline, bytes, modifiedUnix}]}.
Result<Json> execute_skills_list();
Result<Json> execute_agents_list();

}  // namespace zorvik::skills
