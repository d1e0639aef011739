#include "core/context/instructions/registry.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/context/instructions/compiled.h"
#include "core/context/instructions/index.h"
#include "core/context/instructions/matching.h"
#include "core/foundation/paths.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::context {

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

void sort_by_id(std::vector<InstructionRecord>& records) {
  auto before = [&](std::size_t a, std::size_t b) { return instruction_entry_order(records[a], records[b]) < 0; };
  // A record is a few hundred bytes of strings and lists: sorting positions and then moving
  // each record once costs far less than moving records through every step of the sort.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (std::is_sorted(order.begin(), order.end(), before)) return;
  std::stable_sort(order.begin(), order.end(), before);
  std::vector<InstructionRecord> sorted;
  sorted.reserve(records.size());
  for (std::size_t i : order) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}

std::string path_digest12(const WorkspaceSkill& skill) {
  return sha256_hex_text(unicode::to_valid_utf8(skill.path)).substr(0, 12);
}

// An unchanged copy of the built-in skill of the parent's name: the shipped text (possibly
// with the closing fence the installer may add), or a marker vouching for exactly this text.
bool is_official_copy(const InstructionRecord& parent, const WorkspaceSkill& skill) {
  if (auto shipped = builtin_skill_document(parent.name)) {
    if (skill.content == *shipped) return true;
    std::string fenced(*shipped);
    fenced += "\n```\n";
    if (skill.content == fenced) return true;
  }
  return skill.baseContentHash && matches_builtin_skill_hash(parent.name, *skill.baseContentHash) &&
         *skill.baseContentHash == sha256_hex_text(skill.content);
}

InstructionRecord workspace_skill_record(const WorkspaceSkill& skill) {
  InstructionRecord r;
  r.instruction_id = "user-skill." + normalize_instruction_text(skill.name) + "." + path_digest12(skill);
  r.name = skill.name;
  r.content = skill.content;
  r.content_hash = sha256_hex_text(skill.content);
  r.version = "user-skill.v1";
  r.provenance = InstructionProvenance{
      .source = "workspace_user_skill", .sourcePath = skill.path, .sourceVersion = "user-skill.v1"};
  r.priority = 0;
  r.mandatory = false;
  r.namespace_ = InstructionNamespace::Behavior;
  r.scope = InstructionScope::Workspace;
  r.trust = InstructionTrust::User;
  return r;
}

InstructionRecord fork_record(const InstructionRecord& parent, const WorkspaceSkill& skill) {
  InstructionRecord r;
  r.instruction_id = "user-fork." + parent.name + "." + path_digest12(skill);
  r.name = skill.name;
  r.content = skill.content;
  r.content_hash = sha256_hex_text(skill.content);
  r.version = "user-fork.v1";
  r.aliases = parent.aliases;
  r.triggers = parent.triggers;
  r.requires_ = parent.requires_;
  r.conflicts = parent.conflicts;
  r.denies = parent.denies;

  const bool marker_vouches = skill.baseContentHash && matches_builtin_skill_hash(parent.name, *skill.baseContentHash);
  std::string parent_hash;
  if (marker_vouches) {
    parent_hash = *skill.baseContentHash;
  } else if (auto shipped = builtin_skill_document(parent.name)) {
    parent_hash = sha256_hex_text(*shipped);
  } else {
    parent_hash = parent.content_hash;
  }
  const std::string parent_version = marker_vouches && skill.baseVersion ? *skill.baseVersion : parent.version;
  r.provenance = InstructionProvenance{.source = "workspace_user_fork",
                                       .sourcePath = skill.path,
                                       .forkedFrom = parent.instruction_id,
                                       .sourceVersion = "user-fork.v1",
                                       .parentVersion = parent_version,
                                       .parentHash = parent_hash,
                                       .signer = std::nullopt};
  r.priority = parent.priority;
  r.mandatory = false;
  r.namespace_ = parent.namespace_;
  r.scope = InstructionScope::Workspace;
  r.trust = InstructionTrust::User;
  return r;
}

}  // namespace

std::vector<std::filesystem::path> skill_roots(const std::filesystem::path& data_folder) {
  return {data_folder / "agent-runtime" / "workspace" / "skills", data_folder / "skills"};
}

std::vector<WorkspaceSkill> read_workspace_skills(const std::filesystem::path& root) {
  auto canonical_root = platform::canonical_path(root);
  if (!canonical_root) return {};
  auto entries = platform::list_folder(*canonical_root);
  if (!entries) return {};
  std::vector<WorkspaceSkill> skills;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::directory) continue;
    // Opened without following links at either level, so the file read is the one inside
    // the root whatever the folder holds meanwhile.
    auto text = platform::read_nested_file_no_links(*canonical_root, entry.name, kSkillFile);
    if (!text || text->empty() || !unicode::is_valid_utf8(*text)) continue;
    const std::filesystem::path folder = *canonical_root / entry.name;
    WorkspaceSkill skill{.path = (folder / kSkillFile).string(),
                         .name = unicode::to_valid_utf8(entry.name),
                         .content = std::move(*text)};
    if (auto marker = read_instruction_base_marker(folder)) {
      skill.baseContentHash = std::move(marker->contentHash);
      skill.baseVersion = std::move(marker->version);
    }
    skills.push_back(std::move(skill));
  }
  return skills;
}

void reconcile_workspace_skills(std::vector<InstructionRecord>& records, const std::vector<WorkspaceSkill>& skills) {
  // Each normalised name leads to the first record that has it.
  std::unordered_map<std::string, std::size_t> by_name;
  by_name.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) by_name.emplace(normalize_instruction_text(records[i].name), i);

  std::vector<InstructionRecord> fresh;
  fresh.reserve(skills.size());
  for (const WorkspaceSkill& skill : skills) {
    auto match = by_name.find(normalize_instruction_text(skill.name));
    if (match == by_name.end()) {
      fresh.push_back(workspace_skill_record(skill));
      continue;
    }
    const InstructionRecord& parent = records[match->second];
    if (is_official_copy(parent, skill)) continue;
    fresh.push_back(fork_record(parent, skill));
  }
  sort_by_id(fresh);
  std::unordered_set<std::string> ids;
  for (const InstructionRecord& r : records) ids.insert(r.instruction_id);
  records.reserve(records.size() + fresh.size());
  for (InstructionRecord& r : fresh) {
    if (ids.insert(r.instruction_id).second) records.push_back(std::move(r));
  }
  sort_by_id(records);
}

Result<InstructionRegistry> open_instruction_registry() {
  auto data_folder = foundation::data_dir();
  if (!data_folder) return std::unexpected(index_io_error("HOME and USERPROFILE are unset or blank"));
  return open_instruction_registry_in(*data_folder);
}

Result<InstructionRegistry> open_instruction_registry_in(const std::filesystem::path& data_folder) {
  if (auto made = platform::create_private_directories(data_folder); !made) {
    return std::unexpected(index_io_error("create " + data_folder.string() + ": " + made.error().message()));
  }
  auto db = open_instruction_database(data_folder / kInstructionDatabaseFile);
  if (!db) return std::unexpected(std::move(db.error()));

  std::vector<InstructionRecord> records = compiled_instruction_entries();
  for (const std::filesystem::path& root : skill_roots(data_folder)) {
    reconcile_workspace_skills(records, read_workspace_skills(root));
  }
  sort_by_id(records);

  if (auto written = upsert_instruction_records(*db, records); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return InstructionRegistry{std::move(records), std::move(*db)};
}

}  // namespace zorvik::context
