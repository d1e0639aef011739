// The instruction store's records (entries, trust, scope, provenance), compiled-in entries, skill base
// markers and built-in skill documents. Used by the registry, the index writer, retrieval, context assembly.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::context {

enum class InstructionNamespace : std::uint8_t { Policy = 0, Capability = 1, Behavior = 2 };

enum class InstructionScope : std::uint8_t { Global = 0, Workspace = 1, User = 2 };

// Ordered: a higher level outranks a lower one.
enum class InstructionTrust : std::uint8_t {
  ExternalContent = 0,
  Memory = 1,
  SessionInstruction = 2,
  User = 3,
  TenantPolicy = 4,
  BuiltIn = 5,
  PlatformPolicy = 6,
  Kernel = 7,
};

struct InstructionProvenance {
  std::string source;  // "compiled_builtin", "workspace_user_skill" or "workspace_user_fork"
  // The canonical path of the skill's SKILL.md as the file system spells it (bytes).
  std::optional<std::string> sourcePath;
  std::optional<std::string> forkedFrom;
  std::optional<std::string> sourceVersion;
  std::optional<std::string> parentVersion;
  std::optional<std::string> parentHash;
  std::optional<std::string> signer;
  bool operator==(const InstructionProvenance&) const = default;
};

struct InstructionRecord {
  std::string instruction_id;
  std::string name;
  std::string content;
  std::string content_hash;  // lowercase hex SHA-256 of `content`
  std::string version;
  std::vector<std::string> aliases;
  std::vector<std::string> triggers;
  std::vector<std::string> requires_;  // instruction ids (`requires` is a keyword)
  std::vector<std::string> conflicts;
  std::vector<std::string> denies;
  InstructionProvenance provenance;
  std::uint16_t priority = 0;
  bool mandatory = false;
  InstructionNamespace namespace_ = InstructionNamespace::Behavior;  // `namespace` is a keyword
  InstructionScope scope = InstructionScope::Global;
  InstructionTrust trust = InstructionTrust::ExternalContent;
  std::string effect;              // "read", "write" or "material"
  std::vector<std::string> tools;  // the typed tools the instruction is about
  bool operator==(const InstructionRecord&) const = default;
};

// The write side names the same record an entry.
using InstructionEntry = InstructionRecord;

// The store's failures: {"index_io", "instruction index I/O failed: " and the text} and
// {"index_database", "instruction index database failed: " and the database's own text}.
Error index_io_error(std::string_view text);
Error index_database_error(const Error& database);

// "Policy", "Capability", "Behavior".
std::string_view namespace_display(InstructionNamespace ns);
// "policy", "capability", "behavior": the stored form.
std::string namespace_word(InstructionNamespace ns);
// "global", "workspace", "user".
std::string_view scope_word(InstructionScope scope);

// A compiled-in entry: trust PlatformPolicy for a policy, BuiltIn otherwise; global scope,
// version "1.0.0", priority 100, provenance "compiled_builtin" signed "quillmere-release".
InstructionEntry builtin_instruction_entry(std::string id, std::string name, InstructionNamespace ns,
                                           std::string content, std::vector<std::string> aliases,
                                           std::vector<std::string> triggers, std::vector<std::string> requires_ids,
                                           std::vector<std::string> tools, bool mandatory, std::string effect);

// By instruction id, byte by byte (a shorter id before a longer one with the same prefix).
std::strong_ordering instruction_entry_order(const InstructionEntry& a, const InstructionEntry& b);

// The records as length-framed bytes, every member kept, and read back. None when the bytes are
// not exactly what the writer makes (cut short, altered, or with a value out of range).
std::string instruction_records_bytes(const std::vector<InstructionRecord>& records);
std::optional<std::vector<InstructionRecord>> instruction_records_from_bytes(std::string_view bytes);

// The marker ".quillmere-base.json" beside an installed built-in skill.
struct SkillBaseMarker {
  std::optional<std::string> contentHash;
  std::optional<std::string> version;
};

inline constexpr std::string_view kSkillBaseMarkerFile = ".quillmere-base.json";

// None when the marker cannot be read or is not JSON; both members absent when the JSON value
// is not an object; otherwise each member when it is a text.
std::optional<SkillBaseMarker> read_instruction_base_marker(const std::filesystem::path& folder);
// The same for the marker's text already read.
std::optional<SkillBaseMarker> parse_instruction_base_marker(std::string_view text);

// The SKILL.md text shipped for "instruction-adherence" and "reve-image"; none for other names.
std::optional<std::string_view> builtin_skill_document(std::string_view name);

// True when `hash` is the SHA-256 of the built-in document of `name`, or of that document
// followed by "\n```\n". False for a name without a built-in document.
bool matches_builtin_skill_hash(std::string_view name, std::string_view hash);

}  // namespace zorvik::context
