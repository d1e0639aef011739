/*
 * Stores a sub-agent as two files, its persona and its manifest, and later turns a turn's id back
 * into the list of tools that manifest allows. The manifest is written by hand-built text and read
 * by a strict parser, so the keys in both functions have to agree. On the reading side failures
 * become an empty list instead of an error, which keeps a damaged or missing manifest from
 * widening what the sub-agent may call.
 */
#include "core/skills/sub_agents.h"

#include <filesystem>

#include "core/foundation/safety.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

namespace {

// Each list ends with a comma, which is valid JSON only because purposeTag is written after the
// lists. A new last field would have to take over that role.
void put_manifest_list(std::string& text, std::string_view key, const std::vector<std::string>& items) {
  text += "  ";
  text += json_quote(key);
  if (items.empty()) {
    text += ": [],\n";
    return;
  }
  text += ": [\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += "    ";
    text += json_quote(items[i]);
    text += i + 1 < items.size() ? ",\n" : "\n";
  }
  text += "  ],\n";
}

// An absent key reads as an empty list, so a manifest of "{}" parses and allows no tools.
Result<std::vector<std::string>> manifest_list(const Json& object, std::string_view key) {
  if (!object.contains(key)) return std::vector<std::string>{};
  return json_field::string_list(object, key);
}

}  // namespace

std::string agent_manifest_text(const AgentManifest& manifest) {
  std::string text = "{\n";
  put_manifest_list(text, "allowedTools", manifest.allowedTools);
  put_manifest_list(text, "allowedSkills", manifest.allowedSkills);
  put_manifest_list(text, "allowedMcpServers", manifest.allowedMcpServers);
  text += "  \"purposeTag\": ";
  text += manifest.purposeTag ? json_quote(*manifest.purposeTag) : std::string("null");
  text += "\n}";
  return text;
}

Result<AgentManifest> parse_agent_manifest(std::string_view text) {
  auto value = ZORVIK_TRY(parse_json_strict(text));
  ZORVIK_TRY(json_field::is_object(value, "manifest"));
  AgentManifest manifest;
  auto tools = ZORVIK_TRY(manifest_list(value, "allowedTools"));
  auto skills = ZORVIK_TRY(manifest_list(value, "allowedSkills"));
  auto servers = ZORVIK_TRY(manifest_list(value, "allowedMcpServers"));
  auto tag = ZORVIK_TRY(json_field::optional_string(value, "purposeTag"));
  manifest.allowedTools = std::move(tools);
  manifest.allowedSkills = std::move(skills);
  manifest.allowedMcpServers = std::move(servers);
  manifest.purposeTag = std::move(tag);
  return manifest;
}

Result<SelfHealingSaveResult> agent_save(std::string_view name, std::string_view content,
                                         const AgentManifest& manifest) {
  ZORVIK_TRY(validate_agent_name(name));
  if (content.size() > kAgentContentMaxBytes)
    return fail(tool_error_invalid_request("agent content is " + std::to_string(content.size()) + " bytes; cap is " +
                                           std::to_string(kAgentContentMaxBytes) + " bytes"));
  const foundation::ScanReport report = foundation::scan_prompt_injection(content, "self_healing.agent_save");
  auto warning = ZORVIK_TRY(scan_self_healing_content(report, "agent_save"));
  auto data = ZORVIK_TRY(ensure_studio_state_dir());
  const fs::path folder = data / "agents" / std::string(name);
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(
        tool_error_io_failed("mkdir agents/" + std::string(name) + ": " + platform::io_error_text(made.error())));
  // The persona goes first and the manifest second; if either write fails the function returns
  // before the audit line, so a "saved" line means both files were written.
  ZORVIK_TRY(write_artifact_file(folder / "AGENT.md", content));
  const std::string manifest_text = agent_manifest_text(manifest);
  ZORVIK_TRY(write_artifact_file(folder / "manifest.json", manifest_text));
  const std::uint64_t bytes = manifest_text.size() + content.size();
  self_healing_audit("self_healing.agent.saved", name, report, bytes);
  return SelfHealingSaveResult{.kind = "agent",
                               .name = std::string(name),
                               .path = folder.string(),
                               .bytes = bytes,
                               .safetyWarning = std::move(warning)};
}

Result<Json> save_sub_agent_tool(std::string name, std::string content, std::vector<std::string> allowed_tools,
                                 std::optional<std::string> purpose_tag) {
  const AgentManifest manifest{.allowedTools = std::move(allowed_tools),
                               .allowedSkills = {},
                               .allowedMcpServers = {},
                               .purposeTag = std::move(purpose_tag)};
  auto saved = ZORVIK_TRY(run_self_healing_operation<SelfHealingSaveResult>(
      "agents.save", [&] { return agent_save(name, content, manifest); }));
  return self_healing_save_result_to_json(saved);
}

std::optional<std::string> sub_agent_name_of(const std::optional<std::string>& turn_agent_id) {
  if (!turn_agent_id || !turn_agent_id->starts_with(kSubAgentRunPrefix)) return std::nullopt;
  // For "agent-run:helper:42" the rest is "helper:42" and the name "helper". Without a second
  // colon find gives npos and substr takes the whole rest; "agent-run::42" gives an empty name.
  const std::string_view rest = std::string_view(*turn_agent_id).substr(kSubAgentRunPrefix.size());
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::vector<std::string>> read_sub_agent_manifest_tools(const std::optional<std::string>& turn_agent_id) {
  auto name = sub_agent_name_of(turn_agent_id);
  // No value and an empty list are different answers: the first says the turn isn't a sub-agent's,
  // the second that it is one with no listed tools. Callers must not merge them.
  if (!name) return std::nullopt;
  std::vector<std::string> none;
  // The name comes out of a turn id and is about to become part of a path, so it passes the same
  // rule as on saving; the empty name is stopped here too.
  if (!validate_agent_name(*name)) return none;
  auto data = ensure_studio_state_dir();
  if (!data) return none;
  auto text = platform::read_regular_file(*data / "agents" / *name / "manifest.json");
  if (!text) return none;
  auto manifest = parse_agent_manifest(*text);
  if (!manifest) return none;
  // Only the tools are handed back; the manifest's skills, servers and tag have to parse but
  // aren't used here.
  return std::move(manifest->allowedTools);
}

}  // namespace zorvik::skills
