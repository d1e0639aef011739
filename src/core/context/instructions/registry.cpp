#include "core/context/instructions/registry.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/framing.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/context/instructions/compiled.h"
#include "core/context/instructions/index.h"
#include "core/context/instructions/matching.h"
#include "core/foundation/paths.h"
#include "platform/file_objects.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::context {

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// Names the way records are made from the compiled-in entries and the skill files. Saved records
// are taken again only by a program that makes them the same way: change this text whenever that
// way changes (ids, forks, what an official copy is), even within one version of the program.
constexpr std::string_view kRecordMaking = "instruction-records.1";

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
         *skill.baseContentHash == skill.content_hash;
}

// Both take the skill's texts over.
InstructionRecord workspace_skill_record(WorkspaceSkill skill) {
  InstructionRecord r;
  r.instruction_id = "user-skill." + normalize_instruction_text(skill.name) + "." + path_digest12(skill);
  r.name = std::move(skill.name);
  r.content = std::move(skill.content);
  r.content_hash = std::move(skill.content_hash);
  r.version = "user-skill.v1";
  r.provenance = InstructionProvenance{
      .source = "workspace_user_skill", .sourcePath = std::move(skill.path), .sourceVersion = "user-skill.v1"};
  r.priority = 0;
  r.mandatory = false;
  r.namespace_ = InstructionNamespace::Behavior;
  r.scope = InstructionScope::Workspace;
  r.trust = InstructionTrust::User;
  return r;
}

InstructionRecord fork_record(const InstructionRecord& parent, WorkspaceSkill skill) {
  InstructionRecord r;
  r.instruction_id = "user-fork." + parent.name + "." + path_digest12(skill);
  r.name = std::move(skill.name);
  r.content = std::move(skill.content);
  r.content_hash = std::move(skill.content_hash);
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
                                       .sourcePath = std::move(skill.path),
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

// The skill files of one open: what the store kept of them, what was read again to be kept,
// and which kept files still showed their stamps.
struct SkillFileMemory {
  KeptSkillFiles kept;
  KeptSkillFiles fresh;
  std::unordered_set<std::string> current;
};

std::string stamp_text(const platform::FileStamp& s) {
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", s.device, s.inode, s.size, s.modified.seconds,
                     s.modified.nanoseconds, s.changed.seconds, s.changed.nanoseconds);
}

// The skill from its open SKILL.md and, when there is one, its open marker.
std::optional<WorkspaceSkill> read_skill_files(WorkspaceSkill skill, const platform::FileHandle& file,
                                               const platform::FileHandle* marker) {
  auto text = platform::read_open_regular_file(file);
  if (!text || text->empty() || !unicode::is_valid_utf8(*text)) return std::nullopt;
  skill.content = std::move(*text);
  skill.content_hash = sha256_hex_text(skill.content);
  if (marker != nullptr) {
    auto marker_text = platform::read_open_regular_file(*marker);
    if (auto parsed = marker_text ? parse_instruction_base_marker(*marker_text) : std::nullopt) {
      skill.baseContentHash = std::move(parsed->contentHash);
      skill.baseVersion = std::move(parsed->version);
    }
  }
  return skill;
}

// The skill in the folder `name` of the root: what the store kept of it when neither its
// SKILL.md nor its marker changed since, else read from the files. The files are opened either
// way, so a file that can no longer be opened leaves the registry just as when every open read it.
std::optional<WorkspaceSkill> read_skill_folder(const platform::FileHandle& root_dir, const std::filesystem::path& root,
                                                const std::string& name, SkillFileMemory& memory) {
  // Opened without following links at either level, so the file read is the one inside
  // the root whatever the folder holds meanwhile.
  auto file = platform::open_nested_file_no_links(root_dir, name, kSkillFile);
  if (!file) return std::nullopt;
  auto facts = platform::stat_descriptor(*file);
  if (!facts) return std::nullopt;
  const std::filesystem::path folder = root / name;
  WorkspaceSkill skill{.path = (folder / kSkillFile).string(), .name = unicode::to_valid_utf8(name)};
  KeptSkillFile now{.stamp = stamp_text(platform::stamp_of(*facts))};
  bool keep = platform::stamp_is_settled(platform::stamp_of(*facts));
  // A marker that cannot be opened is no marker.
  auto marker = platform::open_file_for_reading(folder / kSkillBaseMarkerFile);
  if (marker) {
    auto marker_facts = platform::stat_descriptor(*marker);
    keep = keep && marker_facts && platform::stamp_is_settled(platform::stamp_of(*marker_facts));
    if (marker_facts) now.marker_stamp = stamp_text(platform::stamp_of(*marker_facts));
  }

  if (auto kept = memory.kept.find(skill.path);
      kept != memory.kept.end() && kept->second.stamp == now.stamp && kept->second.marker_stamp == now.marker_stamp) {
    skill.content = std::move(kept->second.content);
    skill.content_hash = std::move(kept->second.content_hash);
    skill.baseContentHash = std::move(kept->second.base_content_hash);
    skill.baseVersion = std::move(kept->second.base_version);
    // Taken: a second root that names the same folder reads the files again.
    kept->second.stamp.clear();
    memory.current.insert(skill.path);
    return skill;
  }
  auto read = read_skill_files(std::move(skill), *file, marker ? &*marker : nullptr);
  if (read && keep) {
    now.content = read->content;
    now.content_hash = read->content_hash;
    now.base_content_hash = read->baseContentHash;
    now.base_version = read->baseVersion;
    memory.fresh.insert_or_assign(read->path, std::move(now));
  }
  return read;
}

std::vector<WorkspaceSkill> read_workspace_skills(const std::filesystem::path& root, SkillFileMemory& memory) {
  auto canonical_root = platform::canonical_path(root);
  if (!canonical_root) return {};
  auto entries = platform::list_folder(*canonical_root);
  if (!entries) return {};
  auto root_dir = platform::open_directory(*canonical_root);
  if (!root_dir) return {};
  std::vector<WorkspaceSkill> skills;
  skills.reserve(entries->size());
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::directory) continue;
    if (auto skill = read_skill_folder(*root_dir, *canonical_root, entry.name, memory)) {
      skills.push_back(std::move(*skill));
    }
  }
  return skills;
}

// The kept files this open found gone or changed.
std::vector<std::string> gone_skill_files(const SkillFileMemory& memory) {
  std::vector<std::string> gone;
  for (const auto& [path, file] : memory.kept) {
    if (!memory.current.contains(path) && !memory.fresh.contains(path)) gone.push_back(path);
  }
  return gone;
}

// What an open's records are made from, as one digest: the program's way of making them, the
// compiled-in entries, and for each root its canonical path, its folders by name with the stamps
// of their SKILL.md and marker (or the error that stands for a missing one), and at last the
// root's own stamp, taken after the listing so that an entry renamed, added or removed meanwhile
// shows. One listing and a stat per file: no skill file is opened. `settled` when every stamp can
// stand for its file later (see platform::stamp_is_settled): only then may the records made from
// these inputs be taken again for them.
struct RegistryInputs {
  std::string digest;
  bool settled = true;
};

void append_entry_facts(std::string& out, const std::expected<platform::DescriptorFacts, std::error_code>& facts,
                        bool& settled) {
  if (!facts) {
    append_framed(out, "error");
    append_framed_u64(out, static_cast<std::uint64_t>(facts.error().value()));
    return;
  }
  const platform::FileStamp stamp = platform::stamp_of(*facts);
  append_framed_u32(out, static_cast<std::uint32_t>(facts->kind));
  append_framed_u32(out, facts->permission_bits);
  append_framed_u64(out, facts->owner);
  append_framed(out, stamp_text(stamp));
  settled = settled && platform::stamp_is_settled(stamp);
}

void append_root_inputs(std::string& out, const std::filesystem::path& root, bool& settled) {
  append_framed(out, root.string());
  // A root that cannot be read gives no skills, whatever the reason.
  auto canonical_root = platform::canonical_path(root);
  auto root_dir = canonical_root ? platform::open_directory(*canonical_root)
                                 : std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto entries = root_dir ? platform::list_folder_entries(*root_dir) : std::unexpected(root_dir.error());
  if (!entries) {
    append_framed(out, "unreadable");
    return;
  }
  append_framed(out, canonical_root->string());
  std::sort(entries->begin(), entries->end(),
            [](const platform::WalkEntry& a, const platform::WalkEntry& b) { return a.name < b.name; });
  const std::string marker_suffix = "/" + std::string(kSkillBaseMarkerFile);
  const std::string skill_suffix = "/" + std::string(kSkillFile);
  for (const platform::WalkEntry& entry : *entries) {
    if (entry.kind != platform::WalkEntryKind::directory) continue;
    append_framed(out, entry.name);
    append_entry_facts(out, platform::stat_under(*root_dir, entry.name + skill_suffix, false), settled);
    append_entry_facts(out, platform::stat_under(*root_dir, entry.name + marker_suffix, true), settled);
  }
  append_entry_facts(out, platform::stat_descriptor(*root_dir), settled);
}

// `compiled_digest`: the digest of the compiled-in entries' bytes (`compiled_records_digest`).
RegistryInputs registry_inputs(const std::vector<std::filesystem::path>& roots, std::string_view compiled_digest) {
  std::string out;
  append_framed(out, kRecordMaking);
  append_framed(out, kAppVersion);
  append_framed(out, compiled_digest);
  bool settled = true;
  for (const std::filesystem::path& root : roots) append_root_inputs(out, root, settled);
  return RegistryInputs{.digest = sha256_hex_text(out), .settled = settled};
}

// The one connection kept between opens, with the file it was opened on. Never destroyed: a
// background backfill may still drop its registry while the process's statics are destroyed.
struct KeptInstructionStore {
  InstructionStoreFile file;
  sqlite::Database db;
  std::shared_ptr<const KeptSavedRecords> saved;
};

// Handed out and put back whole under its lock, so that one registry at a time holds it.
struct KeptInstructionStoreSlot {
  std::mutex lock;
  std::optional<KeptInstructionStore> kept;
  // Puts `put` in the slot (none: leaves it empty) and answers what it held.
  std::optional<KeptInstructionStore> exchange(std::optional<KeptInstructionStore> put) {
    std::lock_guard held(lock);
    kept.swap(put);
    return put;
  }
};

KeptInstructionStoreSlot& kept_instruction_store() {
  static auto* slot = new KeptInstructionStoreSlot;
  return *slot;
}

std::optional<InstructionStoreFile> instruction_store_file(const std::filesystem::path& file) {
  auto facts = platform::describe_path(file, /*follow=*/false);
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::regular) return std::nullopt;
  return InstructionStoreFile{.path = file.string(), .device = facts->device, .inode = facts->inode};
}

bool same_instruction_store_file(const InstructionStoreFile& a, const InstructionStoreFile& b) {
  return a.path == b.path && a.device == b.device && a.inode == b.inode;
}

struct OpenedInstructionStore {
  sqlite::Database db;
  std::optional<InstructionStoreFile> file;       // set when the connection may be kept afterwards
  std::shared_ptr<const KeptSavedRecords> saved;  // what a kept connection read before
};

// The kept connection when the path still names the file it was opened on, else a new one. A
// kept connection that no longer matches is closed here: it may hold a removed file open.
Result<OpenedInstructionStore> open_instruction_store(const std::filesystem::path& file) {
  // The file's privacy is checked at every open, kept connection or not.
  if (auto ready = platform::prepare_private_file(file); !ready) {
    return std::unexpected(index_io_error("prepare " + file.string() + ": " + ready.error().message()));
  }
  const std::optional<InstructionStoreFile> before = instruction_store_file(file);
  std::optional<KeptInstructionStore> taken = kept_instruction_store().exchange(std::nullopt);
  if (taken && before && same_instruction_store_file(taken->file, *before)) {
    return OpenedInstructionStore{
        .db = std::move(taken->db), .file = std::move(taken->file), .saved = std::move(taken->saved)};
  }
  taken.reset();
  auto db = ZORVIK_TRY(open_instruction_database(file));
  // Kept later only when the path named one file from before the open to after it.
  const std::optional<InstructionStoreFile> after = instruction_store_file(file);
  const bool settled = before && after && same_instruction_store_file(*before, *after);
  return OpenedInstructionStore{.db = std::move(db), .file = settled ? after : std::nullopt, .saved = nullptr};
}

// The commits other connections made to the store as this connection sees them, and the rows
// this connection changed itself: together they move with every change of the file's content.
struct InstructionStoreVersion {
  std::int64_t others = 0;
  std::int64_t own = 0;
  bool operator==(const InstructionStoreVersion&) const = default;
};

Result<InstructionStoreVersion> instruction_store_version(const sqlite::Database& db) {
  auto statement = db.prepare_cached("PRAGMA data_version");
  if (!statement) return std::unexpected(index_io_error("data version: " + statement.error().message));
  auto row = statement->step();
  if (!row) return std::unexpected(index_io_error("data version: " + row.error().message));
  if (!*row) return std::unexpected(index_io_error("data version: no row"));
  const std::int64_t others = statement->column_int64(0);
  return InstructionStoreVersion{.others = others, .own = sqlite3_total_changes64(db.handle())};
}

// The compiled-in entries sorted by id, and the digest of their bytes that the registry's
// inputs name: both the same for the whole process, so made once.
struct CompiledInstructionSet {
  std::vector<InstructionRecord> sorted;
  std::string digest;
};

std::string compiled_records_digest(const std::vector<InstructionRecord>& sorted) {
  return sha256_hex_text(instruction_records_bytes(sorted));
}

const CompiledInstructionSet& program_compiled_set() {
  // Never destroyed, like the compiled-in entries themselves.
  static const auto* set = [] {
    auto* made = new CompiledInstructionSet{.sorted = compiled_instruction_entries(), .digest = {}};
    sort_by_id(made->sorted);
    made->digest = compiled_records_digest(made->sorted);
    return made;
  }();
  return *set;
}

Result<InstructionRegistry> open_registry_from(const std::filesystem::path& data_folder,
                                               const std::vector<InstructionRecord>& compiled_sorted,
                                               std::string_view compiled_digest);

}  // namespace

// The saved records of one inputs digest as a kept connection read them, at the store version it
// read them at: taken again only while that version stands.
struct KeptSavedRecords {
  std::string inputs;
  InstructionStoreVersion version;
  std::vector<InstructionRecord> records;
};

InstructionRegistry::InstructionRegistry(std::vector<InstructionRecord> sorted, sqlite::Database db,
                                         std::optional<InstructionStoreFile> kept_for,
                                         std::shared_ptr<const KeptSavedRecords> saved)
    : records(std::move(sorted)), connection(std::move(db)), kept_for_(std::move(kept_for)), saved_(std::move(saved)) {}

InstructionRegistry::~InstructionRegistry() {
  if (!kept_for_ || !connection.is_open()) return;
  // One left inside a transaction is closed, never handed on.
  if (sqlite3_get_autocommit(connection.handle()) == 0) return;
  // One kept before (another registry's, dropped first) is closed here, outside the lock.
  (void)kept_instruction_store().exchange(
      KeptInstructionStore{std::move(*kept_for_), std::move(connection), std::move(saved_)});
}

std::vector<std::filesystem::path> skill_roots(const std::filesystem::path& data_folder) {
  return {data_folder / "agent-runtime" / "workspace" / "skills", data_folder / "skills"};
}

std::vector<WorkspaceSkill> read_workspace_skills(const std::filesystem::path& root) {
  SkillFileMemory memory;
  return read_workspace_skills(root, memory);
}

void reconcile_workspace_skills(std::vector<InstructionRecord>& records, std::vector<WorkspaceSkill> skills) {
  // Each normalised name leads to the first record that has it.
  std::unordered_map<std::string, std::size_t> by_name;
  by_name.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) by_name.emplace(normalize_instruction_text(records[i].name), i);

  std::vector<InstructionRecord> fresh;
  fresh.reserve(skills.size());
  for (WorkspaceSkill& skill : skills) {
    auto match = by_name.find(normalize_instruction_text(skill.name));
    if (match == by_name.end()) {
      fresh.push_back(workspace_skill_record(std::move(skill)));
      continue;
    }
    const InstructionRecord& parent = records[match->second];
    if (is_official_copy(parent, skill)) continue;
    fresh.push_back(fork_record(parent, std::move(skill)));
  }
  // Paths are unique within a root, and so are the ids made from them: the order of `fresh`
  // decides nothing before the sort below.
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
  const CompiledInstructionSet& compiled = program_compiled_set();
  return open_registry_from(data_folder, compiled.sorted, compiled.digest);
}

Result<InstructionRegistry> open_instruction_registry_in(const std::filesystem::path& data_folder,
                                                         std::vector<InstructionRecord> compiled) {
  sort_by_id(compiled);
  return open_registry_from(data_folder, compiled, compiled_records_digest(compiled));
}

namespace {

Result<InstructionRegistry> open_registry_from(const std::filesystem::path& data_folder,
                                               const std::vector<InstructionRecord>& compiled_sorted,
                                               std::string_view compiled_digest) {
  if (auto made = platform::create_private_directories(data_folder); !made) {
    return std::unexpected(index_io_error("create " + data_folder.string() + ": " + made.error().message()));
  }
  auto [db, store_file, kept_saved] = ZORVIK_TRY(open_instruction_store(data_folder / kInstructionDatabaseFile));

  const std::vector<std::filesystem::path> roots = skill_roots(data_folder);
  const RegistryInputs inputs = registry_inputs(roots, compiled_digest);
  // Nothing the records are made from changed since an open saved them: they are taken as saved,
  // and nothing is read again or written. A kept connection that read them before takes them
  // again while no connection has committed to the store since.
  if (inputs.settled) {
    // Read before the records: a commit made after it shows at the next open.
    auto version = ZORVIK_TRY(instruction_store_version(db));
    if (kept_saved && kept_saved->inputs == inputs.digest && kept_saved->version == version) {
      std::vector<InstructionRecord> records = kept_saved->records;
      return InstructionRegistry(std::move(records), std::move(db), std::move(store_file), std::move(kept_saved));
    }
    auto saved = ZORVIK_TRY(saved_registry_records(db, inputs.digest));
    if (saved) {
      auto keep = store_file ? std::make_shared<const KeptSavedRecords>(
                                   KeptSavedRecords{.inputs = inputs.digest, .version = version, .records = *saved})
                             : nullptr;
      return InstructionRegistry(std::move(*saved), std::move(db), std::move(store_file), std::move(keep));
    }
  }

  std::vector<InstructionRecord> records = compiled_sorted;
  auto kept = ZORVIK_TRY(read_kept_skill_files(db));
  SkillFileMemory memory{.kept = std::move(kept)};
  for (const std::filesystem::path& root : roots) {
    reconcile_workspace_skills(records, read_workspace_skills(root, memory));
  }
  sort_by_id(records);

  const std::vector<std::string> gone = gone_skill_files(memory);
  ZORVIK_TRY(save_instruction_registry(
      db, RegistrySave{.records = records,
                       .fresh = memory.fresh,
                       .gone = gone,
                       .inputs = inputs.settled ? std::make_optional(inputs.digest) : std::nullopt}));
  // The records just saved are the ones the next open would read, at the version after the save.
  std::shared_ptr<const KeptSavedRecords> keep;
  if (inputs.settled && store_file) {
    auto version = ZORVIK_TRY(instruction_store_version(db));
    keep = std::make_shared<const KeptSavedRecords>(
        KeptSavedRecords{.inputs = inputs.digest, .version = version, .records = records});
  }
  return InstructionRegistry(std::move(records), std::move(db), std::move(store_file), std::move(keep));
}

}  // namespace

}  // namespace zorvik::context
