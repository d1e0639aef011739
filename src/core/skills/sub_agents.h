// Saved sub-agents: a persona (the system prompt AGENT.md) and the manifest of the tools it may
// call, kept in a folder named after it under the data folder's "agents". The save, and the
// reading of a manifest for a turn run as one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/skills/self_extension.h"

namespace zorvik::skills {

// A saved sub-agent's persona may hold at most this many bytes.
inline constexpr std::uint64_t kAgentContentMaxBytes = 32'768;

// A turn run for a saved sub-agent carries an id of this prefix, the name and then ":" and more.
inline constexpr std::string_view kSubAgentRunPrefix = "agent-run:";

struct AgentManifest {
  std::vector<std::string> allowedTools;
  std::vector<std::string> allowedSkills;
  std::vector<std::string> allowedMcpServers;
  std::optional<std::string> purposeTag;
  bool operator==(const AgentManifest&) const = default;
};

// manifest.json as written: two-space indent, the keys in field order, a non-empty list one
// string per line, an empty one "[]", an absent purposeTag null, no line feed at the end.
std::string agent_manifest_text(const AgentManifest& manifest);

// manifest.json as read: an object whose keys are all optional (other keys ignored). A key given
// twice, a value of the wrong type or anything after the object is a "parse" error.
Result<AgentManifest> parse_agent_manifest(std::string_view text);

// Checks the name and the persona's size, scans the persona (never the manifest), writes
// <data>/agents/<name>/AGENT.md and manifest.json and appends the audit line. `bytes` is the
// manifest's and the persona's lengths together; `path` is the folder.
Result<SelfHealingSaveResult> agent_save(std::string_view name, std::string_view content,
                                         const AgentManifest& manifest);

// The executor of agents.save (after the host pin): no skills, no servers.
Result<Json> save_sub_agent_tool(std::string name, std::string content, std::vector<std::string> allowed_tools,
                                 std::optional<std::string> purpose_tag);

// The sub-agent name of a turn id: none unless the id begins with "agent-run:"; then the text
// after it up to the next ":" (possibly empty).
std::optional<std::string> sub_agent_name_of(const std::optional<std::string>& turn_agent_id);

// The tools a sub-agent's manifest lists, as written. None when the id is not a sub-agent's. A
// bad name, an unusable data folder, a missing or unreadable manifest all read as an empty list:
// the sub-agent then keeps only what every sub-agent has.
std::optional<std::vector<std::string>> read_sub_agent_manifest_tools(const std::optional<std::string>& turn_agent_id);

}  // namespace zorvik::skills
