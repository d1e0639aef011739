#include "core/context/instructions/records.h"

#include "base/crypto.h"
#include "base/json.h"
#include "platform/folder_read.h"

namespace zorvik::context {

Error index_io_error(std::string_view text) {
  return tool_error_with_message("index_io", "instruction index I/O failed: " + std::string(text));
}

Error index_database_error(const Error& database) {
  return tool_error_with_message("index_database", "instruction index database failed: " + database.message);
}

std::string_view namespace_display(InstructionNamespace ns) {
  switch (ns) {
    case InstructionNamespace::Policy:
      return "Policy";
    case InstructionNamespace::Capability:
      return "Capability";
    case InstructionNamespace::Behavior:
      break;
  }
  return "Behavior";
}

std::string namespace_word(InstructionNamespace ns) {
  switch (ns) {
    case InstructionNamespace::Policy:
      return "policy";
    case InstructionNamespace::Capability:
      return "capability";
    case InstructionNamespace::Behavior:
      break;
  }
  return "behavior";
}

std::string_view scope_word(InstructionScope scope) {
  switch (scope) {
    case InstructionScope::Workspace:
      return "workspace";
    case InstructionScope::User:
      return "user";
    case InstructionScope::Global:
      break;
  }
  return "global";
}

InstructionEntry builtin_instruction_entry(std::string id, std::string name, InstructionNamespace ns,
                                           std::string content, std::vector<std::string> aliases,
                                           std::vector<std::string> triggers, std::vector<std::string> requires_ids,
                                           std::vector<std::string> tools, bool mandatory, std::string effect) {
  InstructionEntry e;
  e.instruction_id = std::move(id);
  e.name = std::move(name);
  e.content_hash = sha256_hex_text(content);
  e.content = std::move(content);
  e.version = "1.0.0";
  e.aliases = std::move(aliases);
  e.triggers = std::move(triggers);
  e.requires_ = std::move(requires_ids);
  e.provenance = InstructionProvenance{.source = "compiled_builtin",
                                       .sourcePath = std::nullopt,
                                       .forkedFrom = std::nullopt,
                                       .sourceVersion = "1.0.0",
                                       .parentVersion = std::nullopt,
                                       .parentHash = std::nullopt,
                                       .signer = "quillmere-release"};
  e.priority = 100;
  e.mandatory = mandatory;
  e.namespace_ = ns;
  e.scope = InstructionScope::Global;
  e.trust = ns == InstructionNamespace::Policy ? InstructionTrust::PlatformPolicy : InstructionTrust::BuiltIn;
  e.effect = std::move(effect);
  e.tools = std::move(tools);
  return e;
}

std::strong_ordering instruction_entry_order(const InstructionEntry& a, const InstructionEntry& b) {
  return a.instruction_id <=> b.instruction_id;
}

std::optional<SkillBaseMarker> read_instruction_base_marker(const std::filesystem::path& folder) {
  auto text = platform::read_regular_file(folder / kSkillBaseMarkerFile);
  if (!text) return std::nullopt;
  return parse_instruction_base_marker(*text);
}

std::optional<SkillBaseMarker> parse_instruction_base_marker(std::string_view text) {
  // A lenient parse, as any JSON reader would take it: duplicate keys keep the last.
  auto value = std::make_optional(Json::parse(text, nullptr, /*allow_exceptions=*/false));
  if (value->is_discarded()) return std::nullopt;
  SkillBaseMarker marker;
  if (!value->is_object()) return marker;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  marker.contentHash = text_member("contentHash");
  marker.version = text_member("version");
  return marker;
}

bool matches_builtin_skill_hash(std::string_view name, std::string_view hash) {
  auto document = builtin_skill_document(name);
  if (!document) return false;
  if (hash == sha256_hex_text(*document)) return true;
  std::string fenced(*document);
  fenced += "\n```\n";
  return hash == sha256_hex_text(fenced);
}

}  // namespace zorvik::context
