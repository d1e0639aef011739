// The instruction registry: opens `instructions.sqlite3` and reconciles it with the compiled-in set and
// the skill folders. Used by every context assembly, the embedding backfill and the context report.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "core/context/instructions/records.h"

namespace zorvik::context {

// Which store file a connection was opened on: a kept connection is handed out again only
// while the path still names that same file.
struct InstructionStoreFile {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The records sorted by instruction id, and the connection they were written through.
// Dropping a registry that `open_instruction_registry_in` made keeps its connection for the next
// open of the same store (opening one costs SQLite a read and parse of the whole schema, and
// every turn opens the store); any other registry closes its database when dropped.
// The saved records a kept connection last read, with what shows whether its store changed since.
struct KeptSavedRecords;

struct InstructionRegistry {
  std::vector<InstructionRecord> records;
  sqlite::Database connection;

  InstructionRegistry() = default;
  InstructionRegistry(std::vector<InstructionRecord> sorted, sqlite::Database db,
                      std::optional<InstructionStoreFile> kept_for = std::nullopt,
                      std::shared_ptr<const KeptSavedRecords> saved = nullptr);
  InstructionRegistry(InstructionRegistry&&) noexcept = default;
  InstructionRegistry& operator=(InstructionRegistry&&) noexcept = default;
  ~InstructionRegistry();

 private:
  std::optional<InstructionStoreFile> kept_for_;
  std::shared_ptr<const KeptSavedRecords> saved_;
};

// One skill folder found while opening.
struct WorkspaceSkill {
  std::string path;  // canonical path of its SKILL.md (bytes)
  std::string name;  // the folder's name, made valid UTF-8
  std::string content;
  std::string content_hash;  // lowercase hex SHA-256 of `content`
  std::optional<std::string> baseContentHash;
  std::optional<std::string> baseVersion;
};

// Opens the store in the data folder (`data_dir`) and reconciles it. A call takes the connection
// an earlier registry of the same store left when it was dropped, as long as the store's path
// still names the file it was opened on (a store removed or replaced gets a new connection; what
// other connections wrote to the same file SQLite shows to the kept one as to any other), and
// opens a new one otherwise. The records are saved with a digest of what they were made from (the compiled-in
// entries, the skill folders' listings and their files' stamps): a later open that finds the same
// digest takes them as saved, reading no skill file and writing nothing (a kept connection also
// keeps the saved records it read, and takes them again without reading while no connection
// committed to the store since, its own included). Otherwise what it read of
// each skill file is kept in the store with the file's stamp, and it reads and hashes again only
// the files whose stamps changed.
Result<InstructionRegistry> open_instruction_registry();

// The same, in a given data folder.
Result<InstructionRegistry> open_instruction_registry_in(const std::filesystem::path& data_folder);
// The same, with `compiled` in place of this program's compiled-in entries (as another version of
// the program would open the store).
Result<InstructionRegistry> open_instruction_registry_in(const std::filesystem::path& data_folder,
                                                         std::vector<InstructionRecord> compiled);

// The skill roots under a data folder, in the order they are reconciled.
std::vector<std::filesystem::path> skill_roots(const std::filesystem::path& data_folder);

// The usable skill folders of one root: real folders (no links) whose SKILL.md is a regular,
// non-empty UTF-8 file inside the root. A root that cannot be read gives none.
std::vector<WorkspaceSkill> read_workspace_skills(const std::filesystem::path& root);

// Turns the skills of one root into records matched against `records` by normalized name
// (new skills, or forks of the matched record; unchanged official copies make none), adds
// those whose id is new, and sorts `records` by id.
void reconcile_workspace_skills(std::vector<InstructionRecord>& records, std::vector<WorkspaceSkill> skills);

}  // namespace zorvik::context
