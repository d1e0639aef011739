#include "core/files/restore.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/files/file_ops.h"
#include "core/files/object_checks.h"
#include "core/files/overwrite.h"
#include "core/files/rollback_store.h"
#include "core/foundation/path_rules.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

using Subphase = WindowsTransactionSubphase;
using Direction = WindowsTransactionDirection;

Error target_mismatch(std::string_view message) { return tool_error_new("rollback_target_mismatch", message); }
Error unknown_staging() {
  return tool_error_new("rollback_recovery_unknown_identity",
                        "unpublished Windows staging identity remains after crash");
}

// Whether a name exists, links not followed.
Result<bool> name_present(const fs::path& path) {
  auto facts = platform::describe_path(path, false);
  if (facts) return true;
  if (facts.error().value() == ENOENT) return false;
  return fail(io_error_to_tool_error(path, facts.error()));
}

// The recorded object under `leaf` beside the target, checked against its recorded state, or
// nothing when the name is gone.
Result<std::optional<FileHandle>> open_persisted_if_present(const fs::path& parent_path, const std::string& leaf,
                                                            const WindowsPersistedObjectState& state) {
  const fs::path path = parent_path / leaf;
  auto present = name_present(path);
  if (!present) return fail(present.error());
  if (!*present) return std::optional<FileHandle>{};
  auto file = open_recorded_object(parent_path, leaf, state.identity);
  if (!file) return fail(file.error());
  if (auto same = verify_persisted_object(*file, path, state); !same) return fail(same.error());
  return std::optional<FileHandle>(std::move(*file));
}

std::optional<ExpectedDacl> recorded_dacl(const RollbackSnapshot& s) {
  if (s.dacl_descriptor && s.dacl_protected) return ExpectedDacl{*s.dacl_descriptor, *s.dacl_protected};
  return std::nullopt;
}

std::vector<WindowsStreamDigest> recorded_streams(const RollbackSnapshot& s) {
  return s.streams ? *s.streams : std::vector<WindowsStreamDigest>{};
}

// The open object against the target's recorded pre-state.
Result<void> verify_pre_state(const FileHandle& file, const fs::path& path, const RollbackSnapshot& s) {
  if (!s.original_identity) return fail(rollback_corrupt("original FileIdInfo is missing"));
  if (!s.content_sha256) return fail(rollback_corrupt("original content hash is missing"));
  return verify_object_state(file, path, *s.original_identity, *s.content_sha256, recorded_streams(s), s.basic_info,
                             recorded_dacl(s));
}

// The open object against the state the change was to leave, with the identity given.
Result<void> verify_new_object(const FileHandle& file, const fs::path& path, const RollbackSnapshot& s,
                               const WindowsFileIdentity& identity) {
  if (!s.post_effect_sha256) return fail(rollback_corrupt("Windows expected content hash is missing"));
  return verify_object_state(file, path, identity, *s.post_effect_sha256, {}, s.basic_info, recorded_dacl(s));
}

Result<void> publish_step(const fs::path& directory, RollbackManifest& manifest, std::size_t index,
                          WindowsTransactionState& t, Subphase subphase) {
  t.subphase = subphase;
  return publish_target_transaction(directory, manifest, index, t);
}

Result<void> clear_transaction(const fs::path& directory, RollbackManifest& manifest, std::size_t index) {
  manifest.targets[index].windows_transaction.reset();
  return write_rollback_manifest(directory, manifest);
}

// One target's parent, opened and proved to be the recorded one.
Result<AuthorizedParent> recorded_parent(const RollbackSnapshot& s, std::string_view no_parent,
                                         std::string_view changed) {
  const fs::path target(s.target);
  if (!target.has_parent_path() || target.parent_path() == target) return fail(rollback_corrupt(no_parent));
  auto parent = open_authorized_parent(target.parent_path());
  if (!parent) return fail(parent.error());
  if (!s.parent_identity || *s.parent_identity != parent->identity) {
    return fail(tool_error_new("path_changed", changed));
  }
  return parent;
}

// The staging leaf of a transaction that stopped while it was being created or removed.
Result<void> remove_interrupted_staging(const fs::path& directory, RollbackManifest& manifest, std::size_t index,
                                        WindowsTransactionState t, const AuthorizedParent& parent,
                                        const fs::path& parent_path) {
  const fs::path staging = parent_path / *t.staging_leaf;
  auto present = name_present(staging);
  if (!present) return fail(present.error());
  if (t.subphase == Subphase::staging_intent) {
    if (*present) {
      // The staging file is created right after this step is announced and gets content only
      // after its identity is published: an empty single-named regular file of this user at the
      // announced random name is the one this transaction created, and removing it loses
      // nothing. Anything else is not proved to be ours and stops the recovery.
      auto facts = platform::describe_path(staging, false);
      if (!facts) return fail(io_error_to_tool_error(staging, facts.error()));
      if (facts->kind != platform::DescriptorFacts::Kind::regular || facts->size != 0 || facts->link_count != 1 ||
          facts->owner != platform::effective_user()) {
        return fail(unknown_staging());
      }
      auto file = open_mutation_handle(staging);
      if (!file) return fail(file.error());
      auto identity = read_file_id_info(*file, display_path(staging));
      if (!identity) return fail(identity.error());
      if (*identity != file_identity_from(facts->device, facts->inode)) return fail(unknown_staging());
      if (auto removed = delete_by_fixed_handle(*file, parent.folder, *t.staging_leaf); !removed) return removed;
    }
    // An interrupted restore keeps its transaction: it still names the object the change left.
    if (t.direction == Direction::rollback) return {};
    return clear_transaction(directory, manifest, index);
  }
  if (*present) {
    if (!t.staging_identity) return fail(rollback_corrupt("created staging FileIdInfo is missing"));
    auto file = open_recorded_object(parent_path, *t.staging_leaf, *t.staging_identity);
    if (!file) return fail(file.error());
    if (auto published = publish_step(directory, manifest, index, t, Subphase::staging_remove_intent); !published) {
      return published;
    }
    if (auto removed = delete_by_fixed_handle(*file, parent.folder, *t.staging_leaf); !removed) return removed;
  }
  if (auto published = publish_step(directory, manifest, index, t, Subphase::staging_removed); !published) {
    return published;
  }
  // An interrupted restore keeps its transaction at staging_removed: its displaced-object record
  // is what the next overwrite checks the target against.
  if (t.direction == Direction::rollback) return {};
  return clear_transaction(directory, manifest, index);
}

// Undoes an interrupted change of one target: the target ends holding its recorded object, or
// nothing when it did not exist before, and the staging and backup names are gone.
Result<void> undo_forward(const fs::path& directory, RollbackManifest& manifest, std::size_t index,
                          WindowsTransactionState t, const AuthorizedParent& parent, const fs::path& parent_path,
                          const std::string& leaf) {
  const RollbackSnapshot s = manifest.targets[index];
  const fs::path target = parent_path / leaf;
  const fs::path staging_path = parent_path / *t.staging_leaf;
  auto staging_present = name_present(staging_path);
  if (!staging_present) return fail(staging_present.error());
  if (!t.staging_identity && *staging_present) return fail(unknown_staging());

  std::optional<FileHandle> at_target;
  std::optional<WindowsFileIdentity> target_identity;
  bool holds_new = false;
  bool holds_recorded = false;
  auto target_present = name_present(target);
  if (!target_present) return fail(target_present.error());
  if (*target_present) {
    auto file = open_mutation_handle(target);
    if (!file) return fail(file.error());
    auto identity = read_file_id_info(*file, display_path(target));
    if (!identity) return fail(identity.error());
    if ((t.installed_identity && *identity == *t.installed_identity) ||
        (t.staging_identity && *identity == *t.staging_identity)) {
      holds_new = true;
    } else if (s.original_identity && *identity == *s.original_identity) {
      if (!s.existed) {
        return fail(rollback_corrupt("a target recorded as new holds its recorded original FileIdInfo"));
      }
      holds_recorded = true;
    } else {
      return fail(target_mismatch("unknown object occupies Windows recovery target"));
    }
    target_identity = *identity;
    at_target = std::move(*file);
  } else {
    holds_recorded = !s.original_identity;
  }

  std::optional<FileHandle> staging;
  if (t.staging_identity && *staging_present) {
    auto file = open_recorded_object(parent_path, *t.staging_leaf, *t.staging_identity);
    if (!file) return fail(file.error());
    staging = std::move(*file);
  }
  std::optional<FileHandle> backup;
  if (t.backup_leaf) {
    auto present = name_present(parent_path / *t.backup_leaf);
    if (!present) return fail(present.error());
    if (*present) {
      if (!t.backup_identity) return fail(rollback_corrupt("Windows backup identity metadata is incomplete"));
      auto file = open_recorded_object(parent_path, *t.backup_leaf, *t.backup_identity);
      if (!file) return fail(file.error());
      backup = std::move(*file);
    }
  }

  if (at_target) {
    auto checked = holds_recorded ? verify_pre_state(*at_target, target, s)
                                  : verify_new_object(*at_target, target, s, *target_identity);
    if (!checked) return checked;
  }
  if (backup) {
    if (auto checked = verify_pre_state(*backup, parent_path / *t.backup_leaf, s); !checked) return checked;
  }
  if (staging) {
    if (auto checked = verify_new_object(*staging, staging_path, s, *t.staging_identity); !checked) return checked;
  }

  if (holds_new && s.existed && !staging) {
    if (auto published = publish_step(directory, manifest, index, t, Subphase::restore_displace_intent); !published) {
      return published;
    }
    if (auto renamed = rename_by_parent_handle(*at_target, parent.folder, leaf, *t.staging_leaf); !renamed) {
      return fail(renamed.error());
    }
    if (auto flushed = flush_handle_tolerant(parent.folder, parent_path); !flushed) return flushed;
    if (auto published = publish_step(directory, manifest, index, t, Subphase::restore_displaced); !published) {
      return published;
    }
    staging = std::move(at_target);
    at_target.reset();
  } else if (holds_new && !s.existed) {
    if (auto published = publish_step(directory, manifest, index, t, Subphase::restore_remove_intent); !published) {
      return published;
    }
    if (auto removed = delete_by_fixed_handle(*at_target, parent.folder, leaf); !removed) return removed;
    if (auto published = publish_step(directory, manifest, index, t, Subphase::restore_removed); !published) {
      return published;
    }
    at_target.reset();
  }
  if (s.existed && !holds_recorded) {
    if (!backup) return fail(target_mismatch("original Windows backup is missing"));
    if (auto published = publish_step(directory, manifest, index, t, Subphase::restore_install_intent); !published) {
      return published;
    }
    if (auto renamed = rename_by_parent_handle(*backup, parent.folder, *t.backup_leaf, leaf); !renamed) {
      return fail(renamed.error());
    }
    if (auto flushed = flush_handle_tolerant(parent.folder, parent_path); !flushed) return flushed;
    if (auto published = publish_step(directory, manifest, index, t, Subphase::restore_installed); !published) {
      return published;
    }
    backup.reset();
  }
  if (staging) {
    if (auto published = publish_step(directory, manifest, index, t, Subphase::restore_remove_intent); !published) {
      return published;
    }
    if (auto removed = delete_by_fixed_handle(*staging, parent.folder, *t.staging_leaf); !removed) return removed;
    if (auto published = publish_step(directory, manifest, index, t, Subphase::restore_removed); !published) {
      return published;
    }
  }
  return clear_transaction(directory, manifest, index);
}

// Brings one target's interrupted transaction to a clean end.
Result<void> recover_target(const fs::path& directory, RollbackManifest& manifest, std::size_t index) {
  const RollbackSnapshot& s = manifest.targets[index];
  if (!s.windows_transaction || s.windows_transaction->subphase == Subphase::none ||
      s.windows_transaction->subphase == Subphase::cleanup) {
    return {};
  }
  const WindowsTransactionState t = *s.windows_transaction;
  auto parent =
      recorded_parent(s, "Windows target has no parent", "Windows recovery parent differs from authorized FileIdInfo");
  if (!parent) return fail(parent.error());
  const fs::path target(s.target);
  const fs::path parent_path = target.parent_path();
  const std::string leaf = target.filename().string();
  if (leaf.empty()) return fail(rollback_corrupt("Windows target has no leaf"));
  if (!t.staging_leaf) return fail(rollback_corrupt("Windows transaction has no staging leaf"));
  switch (t.subphase) {
    case Subphase::staging_intent:
    case Subphase::staging_created:
    case Subphase::staging_remove_intent:
    case Subphase::staging_removed:
      return remove_interrupted_staging(directory, manifest, index, t, *parent, parent_path);
    default:
      break;
  }
  if (t.direction == Direction::rollback) return restore_deleted_file_rollback(directory, manifest, index);
  return undo_forward(directory, manifest, index, t, *parent, parent_path, leaf);
}

// A rename's failure naming the path whose name it was to give.
Error rename_failed(const fs::path& path, const Error& error) {
  return tool_error_with_message(error.code, display_path(path) + ": " + error.message);
}

// "staging_intent" as "StagingIntent": how the move recovery's refusal names a subphase.
std::string subphase_camel(Subphase subphase) {
  std::string out;
  bool upper = true;
  for (const char c : subphase_text(subphase)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// The names of a move: S the source, T the destination, B the backup leaf beside T, each parent
// opened and proved to be the recorded one.
struct MoveNames {
  AuthorizedParent source_parent;
  AuthorizedParent target_parent;
  fs::path source;
  fs::path target;
  std::string source_leaf;
  std::string target_leaf;
};

Result<MoveNames> move_names(const RollbackManifest& manifest, std::string_view changed) {
  const RollbackSnapshot& from = manifest.targets[0];
  const RollbackSnapshot& to = manifest.targets[1];
  auto source_parent = recorded_parent(from, "move source has no parent", changed);
  if (!source_parent) return fail(source_parent.error());
  auto target_parent = recorded_parent(to, "move target has no parent", changed);
  if (!target_parent) return fail(target_parent.error());
  const fs::path source(from.target);
  const fs::path target(to.target);
  return MoveNames{std::move(*source_parent),  std::move(*target_parent), source, target,
                   source.filename().string(), target.filename().string()};
}

// The committed move undone: the moved file back under the source name, the destination's old
// file back from the backup leaf. Each run decides from the names on disk, so a run cut short at
// any point resumes.
Result<RollbackRestoreOutcome> committed_move_rollback(const OpenedRollbackReference& opened,
                                                       RollbackManifest& manifest) {
  const fs::path& directory = opened.directory;
  if (!manifest.targets[1].windows_transaction) {
    return fail(rollback_corrupt("committed Windows move has no transaction identity state"));
  }
  WindowsTransactionState t = *manifest.targets[1].windows_transaction;
  if (!t.installed_state) return fail(rollback_corrupt("committed move source state is missing"));
  if (!t.displaced_state) return fail(rollback_corrupt("committed move target state is missing"));
  const WindowsPersistedObjectState installed = *t.installed_state;
  const WindowsPersistedObjectState displaced = *t.displaced_state;
  t.direction = Direction::rollback;
  auto names = move_names(manifest, "Windows move parent changed before rollback");
  if (!names) return fail(names.error());
  if (!t.backup_leaf) return fail(rollback_corrupt("committed move backup leaf is missing"));
  const std::string backup_leaf = *t.backup_leaf;
  const fs::path backup_path = names->target.parent_path() / backup_leaf;
  const auto publish = [&](Subphase subphase) { return publish_step(directory, manifest, 1, t, subphase); };
  auto s_present = name_present(names->source);
  if (!s_present) return fail(s_present.error());
  auto t_present = name_present(names->target);
  if (!t_present) return fail(t_present.error());
  auto b_present = name_present(backup_path);
  if (!b_present) return fail(b_present.error());
  const auto open_backup = [&]() -> Result<FileHandle> {
    auto file = open_recorded_object(names->target.parent_path(), backup_leaf, displaced.identity);
    if (!file) return fail(file.error());
    if (auto same = verify_persisted_object(*file, backup_path, displaced); !same) return fail(same.error());
    return file;
  };

  std::optional<FileHandle> backup;
  if (!*s_present && *t_present && *b_present) {
    auto moved = open_mutation_handle(names->target);
    if (!moved) return fail(moved.error());
    if (auto same = verify_object_allowing_tunnel(*moved, names->target, installed); !same) return fail(same.error());
    auto found = open_backup();
    if (!found) return fail(found.error());
    backup = std::move(*found);
    if (auto published = publish(Subphase::restore_displace_intent); !published) return fail(published.error());
    manifest.phase = RollbackPhase::restoring;
    if (auto published = write_rollback_manifest(directory, manifest); !published) return fail(published.error());
    if (auto renamed = rename_by_parent_handle(*moved, names->target_parent.folder, names->target_leaf,
                                               names->source_parent.folder, names->source_leaf);
        !renamed) {
      return fail(rename_failed(names->source, renamed.error()));
    }
    if (auto basic = restore_basic_info_checked(*moved, names->source, installed.basic_info); !basic) {
      return fail(basic.error());
    }
    if (auto flushed = flush_handle_tolerant(names->source_parent.folder, names->source.parent_path()); !flushed) {
      return fail(flushed.error());
    }
    if (auto published = publish(Subphase::restore_displaced); !published) return fail(published.error());
    if (auto published = publish(Subphase::restore_install_intent); !published) return fail(published.error());
  } else if (*s_present && !*t_present && *b_present) {
    auto at_source = open_mutation_handle(names->source);
    if (!at_source) return fail(at_source.error());
    if (auto same = verify_persisted_object(*at_source, names->source, installed); !same) return fail(same.error());
    auto found = open_backup();
    if (!found) return fail(found.error());
    backup = std::move(*found);
    if (auto published = publish(Subphase::restore_install_intent); !published) return fail(published.error());
  } else if (!(*s_present && *t_present && !*b_present)) {
    return fail(target_mismatch("committed move rollback found an unsupported namespace layout"));
  }
  if (backup) {
    if (auto renamed = rename_by_parent_handle(*backup, names->target_parent.folder, backup_leaf, names->target_leaf);
        !renamed) {
      return fail(rename_failed(names->target, renamed.error()));
    }
    if (auto basic = restore_basic_info_checked(*backup, names->target, displaced.basic_info); !basic) {
      return fail(basic.error());
    }
    if (auto flushed = flush_handle_tolerant(names->target_parent.folder, names->target.parent_path()); !flushed) {
      return fail(flushed.error());
    }
    if (auto published = publish(Subphase::restore_installed); !published) return fail(published.error());
    backup.reset();
  }

  auto at_source = open_mutation_handle(names->source);
  if (!at_source) return fail(at_source.error());
  auto at_target = open_mutation_handle(names->target);
  if (!at_target) return fail(at_target.error());
  if (auto same = verify_persisted_object(*at_source, names->source, installed); !same) return fail(same.error());
  if (auto same = verify_object_allowing_tunnel(*at_target, names->target, displaced); !same) {
    return fail(same.error());
  }
  if (auto published = publish(Subphase::cleanup); !published) return fail(published.error());
  manifest.phase = RollbackPhase::restored;
  if (auto published = write_rollback_manifest(directory, manifest); !published) return fail(published.error());
  RollbackRestoreOutcome outcome{opened.reference, {}, true};
  for (const RollbackSnapshot& s : manifest.targets) outcome.targets.push_back(s.target);
  return outcome;
}

// A move cut short before its commit, taken back to the state before it: what each of the three
// names holds, with the last published subphase, decides which renames are still to be undone.
// Ends with the transaction cleared; the snapshot restore then finds both targets as they were.
Result<void> interrupted_move_recovery(const fs::path& directory, RollbackManifest& manifest) {
  const RollbackSnapshot from = manifest.targets[0];
  const RollbackSnapshot to = manifest.targets[1];
  if (!to.windows_transaction || to.windows_transaction->subphase == Subphase::none ||
      to.windows_transaction->subphase == Subphase::cleanup) {
    return {};
  }
  WindowsTransactionState t = *to.windows_transaction;
  auto names = move_names(manifest, "Windows move recovery parent identity changed");
  if (!names) return fail(names.error());
  if (!t.backup_leaf) return fail(rollback_corrupt("Windows move backup leaf is missing"));
  if (!t.backup_identity) return fail(rollback_corrupt("Windows move backup identity is missing"));
  // The store's checks guarantee these for a move's transaction; a record without them is refused
  // before anything moves.
  if (!from.original_identity || !to.original_identity || !t.installed_state || !t.displaced_state) {
    return fail(rollback_corrupt("Windows move recovery state is incomplete"));
  }
  const WindowsPersistedObjectState installed = *t.installed_state;
  const WindowsPersistedObjectState displaced = *t.displaced_state;
  const std::string backup_leaf = *t.backup_leaf;
  const fs::path backup_path = names->target.parent_path() / backup_leaf;
  const auto publish = [&](Subphase subphase) { return publish_step(directory, manifest, 1, t, subphase); };

  std::optional<FileHandle> at_source;
  auto s_present = name_present(names->source);
  if (!s_present) return fail(s_present.error());
  if (*s_present) {
    auto file = open_recorded_object(names->source.parent_path(), names->source_leaf, *from.original_identity);
    if (!file) return fail(file.error());
    at_source = std::move(*file);
  }
  std::optional<FileHandle> at_target;
  std::optional<bool> target_holds_moved;
  auto t_present = name_present(names->target);
  if (!t_present) return fail(t_present.error());
  if (*t_present) {
    auto file = open_mutation_handle(names->target);
    if (!file) return fail(file.error());
    auto identity = read_file_id_info(*file, display_path(names->target));
    if (!identity) return fail(identity.error());
    if (*identity == *to.original_identity) {
      if (auto same = verify_object_allowing_tunnel(*file, names->target, displaced); !same) return fail(same.error());
      target_holds_moved = false;
    } else if (t.installed_identity && *identity == *t.installed_identity) {
      if (auto same = verify_object_allowing_tunnel(*file, names->target, installed); !same) return fail(same.error());
      target_holds_moved = true;
    } else {
      return fail(target_mismatch("unknown object occupies Windows move recovery target"));
    }
    at_target = std::move(*file);
  }
  std::optional<FileHandle> backup;
  auto b_present = name_present(backup_path);
  if (!b_present) return fail(b_present.error());
  if (*b_present) {
    auto file = open_recorded_object(names->target.parent_path(), backup_leaf, *t.backup_identity);
    if (!file) return fail(file.error());
    backup = std::move(*file);
  }

  const Subphase sub = t.subphase;
  const auto among = [sub](std::initializer_list<Subphase> set) {
    return std::find(set.begin(), set.end(), sub) != set.end();
  };
  const auto put_backup_back = [&]() -> Result<void> {
    if (auto published = publish(Subphase::restore_install_intent); !published) return published;
    if (auto renamed = rename_by_parent_handle(*backup, names->target_parent.folder, backup_leaf, names->target_leaf);
        !renamed) {
      return fail(rename_failed(names->target, renamed.error()));
    }
    if (auto basic = restore_basic_info_checked(*backup, names->target, displaced.basic_info); !basic) return basic;
    if (auto flushed = flush_handle_tolerant(names->target_parent.folder, names->target.parent_path()); !flushed) {
      return flushed;
    }
    return publish(Subphase::restore_installed);
  };

  if (at_source && target_holds_moved == false && !backup &&
      among({Subphase::staged, Subphase::displace_intent, Subphase::restore_install_intent,
             Subphase::restore_installed})) {
    // Nothing was moved, or everything was moved back.
    if (auto same = verify_persisted_object(*at_source, names->source, installed); !same) return same;
  } else if (at_source && !at_target && backup &&
             among({Subphase::displace_intent, Subphase::displaced, Subphase::install_intent,
                    Subphase::restore_displace_intent, Subphase::restore_displaced,
                    Subphase::restore_install_intent})) {
    if (auto same = verify_persisted_object(*at_source, names->source, installed); !same) return same;
    if (auto same = verify_persisted_object(*backup, backup_path, displaced); !same) return same;
    if (auto back = put_backup_back(); !back) return back;
  } else if (!at_source && target_holds_moved == true && backup &&
             among({Subphase::install_intent, Subphase::installed, Subphase::restore_displace_intent})) {
    if (auto same = verify_persisted_object(*backup, backup_path, displaced); !same) return same;
    if (auto published = publish(Subphase::restore_displace_intent); !published) return published;
    if (auto renamed = rename_by_parent_handle(*at_target, names->target_parent.folder, names->target_leaf,
                                               names->source_parent.folder, names->source_leaf);
        !renamed) {
      return fail(rename_failed(names->source, renamed.error()));
    }
    if (auto basic = restore_basic_info_checked(*at_target, names->source, installed.basic_info); !basic) return basic;
    if (auto flushed = flush_handle_tolerant(names->source_parent.folder, names->source.parent_path()); !flushed) {
      return flushed;
    }
    if (auto published = publish(Subphase::restore_displaced); !published) return published;
    if (auto back = put_backup_back(); !back) return back;
  } else {
    const std::string t_text = !at_target ? "None" : (*target_holds_moved ? "Some(true)" : "Some(false)");
    return fail(target_mismatch("Windows move recovery found layout (" + std::string(at_source ? "true" : "false") +
                                ", " + t_text + ", " + (backup ? "true" : "false") + ") invalid for " +
                                subphase_camel(sub)));
  }
  return clear_transaction(directory, manifest, 1);
}

// A displaced object of this run's restore, waiting for the cleanup pass.
struct PendingCleanup {
  std::size_t index = 0;
  OverwriteHandles handles;
};

Result<RollbackRestoreOutcome> snapshot_restore(const OpenedRollbackReference& opened, RollbackManifest& manifest,
                                                const foundation::SensitiveLocations& locations) {
  // An undone move's transaction describes the moved file, which the undo took away again: its
  // targets in their pre-state are checked against the record of each.
  const bool undone_move = manifest.operation == RollbackOperation::move_overwrite;
  const fs::path& directory = opened.directory;
  RollbackRestoreOutcome outcome{opened.reference, {}, false};
  for (const RollbackSnapshot& s : manifest.targets) outcome.targets.push_back(s.target);

  // Every target is classified before anything changes.
  std::vector<std::optional<std::string>> current(manifest.targets.size());
  bool any_to_restore = false;
  for (std::size_t i = 0; i < manifest.targets.size(); ++i) {
    const RollbackSnapshot& s = manifest.targets[i];
    const fs::path target(s.target);
    auto digest = rollback_content_digest(target, &locations);
    if (!digest) return fail(digest.error());
    current[i] = std::move(*digest);
    if (current[i] == s.content_sha256) continue;
    if (current[i] && s.existed) {
      if (auto dacl = verify_dacl_prestate(target, s); !dacl) return fail(dacl.error());
    }
    if (current[i] != s.post_effect_sha256) {
      return fail(target_mismatch(s.target + " does not match either the snapshotted or committed state"));
    }
    if (s.existed) {
      if (auto bytes = read_verified_snapshot(directory, s); !bytes) return fail(bytes.error());
    }
    any_to_restore = true;
  }
  if (any_to_restore) {
    manifest.phase = RollbackPhase::restoring;
    if (auto published = write_rollback_manifest(directory, manifest); !published) return fail(published.error());
  }

  std::vector<PendingCleanup> cleanups;
  for (std::size_t i = 0; i < manifest.targets.size(); ++i) {
    const RollbackSnapshot s = manifest.targets[i];
    const fs::path target(s.target);
    if (current[i] == s.content_sha256) {
      if (!s.existed) continue;
      auto file = open_mutation_handle(target);
      if (!file) return fail(file.error());
      const auto& t = s.windows_transaction;
      if (!undone_move && t && t->direction == Direction::rollback && t->installed_state) {
        if (auto same = verify_persisted_object(*file, target, *t->installed_state); !same) return fail(same.error());
      } else if (auto same = verify_pre_state(*file, target, s); !same) {
        return fail(same.error());
      }
      continue;
    }
    if (s.existed) {
      auto bytes = read_verified_snapshot(directory, s);
      if (!bytes) return fail(bytes.error());
      auto handles = transactional_overwrite(directory, manifest, i, *bytes, &locations);
      if (!handles) return fail(handles.error());
      const auto& t = manifest.targets[i].windows_transaction;
      if (!t || !t->installed_identity) return fail(rollback_corrupt("restore installed identity is missing"));
      if (!s.content_sha256) return fail(rollback_corrupt("restore pre-state hash is missing"));
      if (auto same = verify_object_state(handles->installed, target, *t->installed_identity, *s.content_sha256,
                                          recorded_streams(s), s.basic_info, recorded_dacl(s));
          !same) {
        return fail(same.error());
      }
      cleanups.push_back(PendingCleanup{i, std::move(*handles)});
    } else {
      auto present = name_present(target);
      if (!present) return fail(present.error());
      if (*present) {
        if (!s.windows_transaction)
          return fail(rollback_corrupt("Windows create rollback has no installed FileIdInfo"));
        WindowsTransactionState t = *s.windows_transaction;
        if (!t.installed_state) return fail(rollback_corrupt("Windows create rollback installed state is missing"));
        auto parent = recorded_parent(s, "Windows target has no parent",
                                      "Windows recovery parent differs from authorized FileIdInfo");
        if (!parent) return fail(parent.error());
        auto file = open_mutation_handle(target);
        if (!file) return fail(file.error());
        if (auto same = verify_persisted_object(*file, target, *t.installed_state); !same) return fail(same.error());
        t.direction = Direction::rollback;
        if (auto published = publish_step(directory, manifest, i, t, Subphase::restore_remove_intent); !published) {
          return fail(published.error());
        }
        if (auto removed = delete_by_fixed_handle(*file, parent->folder, target.filename().string()); !removed) {
          return fail(removed.error());
        }
        if (auto flushed = flush_handle_tolerant(parent->folder, target.parent_path()); !flushed) {
          return fail(flushed.error());
        }
        if (auto published = publish_step(directory, manifest, i, t, Subphase::restore_removed); !published) {
          return fail(published.error());
        }
      }
    }
    outcome.restored = true;
  }

  for (PendingCleanup& pending : cleanups) {
    if (auto cleaned = cleanup_displaced_object(directory, manifest, pending.index, pending.handles); !cleaned) {
      return fail(cleaned.error());
    }
  }
  manifest.phase = RollbackPhase::restored;
  if (auto published = write_rollback_manifest(directory, manifest); !published) return fail(published.error());
  return outcome;
}

// Whether a target's transaction still has a displaced object to clear away.
bool cleanup_pending(const WindowsTransactionState& t) {
  return t.subphase == Subphase::installed || t.subphase == Subphase::cleanup_intent;
}

}  // namespace

Result<void> restore_deleted_file_rollback(const fs::path& directory, RollbackManifest& manifest, std::size_t index) {
  const RollbackSnapshot s = manifest.targets[index];
  if (!s.windows_transaction) return fail(rollback_corrupt("rollback installed state is missing"));
  WindowsTransactionState t = *s.windows_transaction;
  auto parent =
      recorded_parent(s, "Windows rollback target has no parent", "Windows rollback recovery parent identity changed");
  if (!parent) return fail(parent.error());
  if (!t.installed_state) return fail(rollback_corrupt("rollback installed state is missing"));
  const WindowsPersistedObjectState installed = *t.installed_state;
  const fs::path target(s.target);
  const fs::path parent_path = target.parent_path();
  const std::string leaf = target.filename().string();
  const auto publish = [&](Subphase subphase) { return publish_step(directory, manifest, index, t, subphase); };
  const auto still_there = [&](std::string_view message) -> Result<void> {
    if (!manifest.targets[index].windows_transaction) return fail(rollback_corrupt(message));
    return {};
  };
  auto target_present = name_present(target);
  if (!target_present) return fail(target_present.error());

  if (s.existed && (s.post_effect_sha256 || t.rollback_displaced_state)) {
    if (!t.rollback_displaced_state) return fail(rollback_corrupt("rollback displaced state is missing"));
    if (!t.staging_leaf) return fail(rollback_corrupt("rollback staging leaf is missing"));
    if (!t.backup_leaf) return fail(rollback_corrupt("rollback backup leaf is missing"));
    const WindowsPersistedObjectState displaced = *t.rollback_displaced_state;
    std::optional<FileHandle> at_target;
    bool holds_installed = false;
    if (*target_present) {
      auto file = open_mutation_handle(target);
      if (!file) return fail(file.error());
      auto identity = read_file_id_info(*file, display_path(target));
      if (!identity) return fail(identity.error());
      if (*identity == installed.identity) {
        holds_installed = true;
        if (auto same = verify_persisted_object(*file, target, installed); !same) return same;
      } else if (*identity == displaced.identity) {
        if (auto same = verify_persisted_object(*file, target, displaced); !same) return same;
      } else {
        return fail(target_mismatch("unknown object occupies rollback recovery target"));
      }
      at_target = std::move(*file);
    }
    const fs::path backup_path = parent_path / *t.backup_leaf;
    auto staging_found = open_persisted_if_present(parent_path, *t.staging_leaf, installed);
    if (!staging_found) return fail(staging_found.error());
    std::optional<FileHandle> staging = std::move(*staging_found);
    auto backup_found = open_persisted_if_present(parent_path, *t.backup_leaf, displaced);
    if (!backup_found) return fail(backup_found.error());
    std::optional<FileHandle> backup = std::move(*backup_found);
    const auto clean_backup = [&]() -> Result<void> {
      if (auto same = verify_persisted_object(*backup, backup_path, displaced); !same) return same;
      if (auto there = still_there("rollback recovery transaction state disappeared before cleanup"); !there)
        return there;
      if (auto published = publish(Subphase::cleanup_intent); !published) return published;
      if (auto removed = delete_by_fixed_handle(*backup, parent->folder, *t.backup_leaf); !removed) return removed;
      backup.reset();
      if (auto flushed = flush_handle_tolerant(parent->folder, parent_path); !flushed) return flushed;
      if (auto there = still_there("rollback recovery transaction state disappeared after cleanup"); !there)
        return there;
      return publish(Subphase::cleanup);
    };
    if (!at_target && staging && backup) {
      if (auto published = publish(Subphase::restore_install_intent); !published) return published;
      if (auto renamed = rename_by_parent_handle(*staging, parent->folder, *t.staging_leaf, leaf); !renamed) {
        return fail(renamed.error());
      }
      auto owns = open_identified_file(*staging, target, false);
      if (!owns) return fail(owns.error());
      if (!*owns) return fail(tool_error_new("path_changed", "rollback install handle does not own the target name"));
      if (auto same = verify_persisted_object(*staging, target, installed); !same) return same;
      t.installed_identity = installed.identity;
      if (auto published = publish(Subphase::restore_installed); !published) return published;
      return clean_backup();
    }
    if (at_target && !holds_installed && staging && !backup) {
      if (auto published = publish(Subphase::restore_remove_intent); !published) return published;
      if (auto removed = delete_by_fixed_handle(*staging, parent->folder, *t.staging_leaf); !removed) return removed;
      return publish(Subphase::restore_removed);
    }
    if (at_target && !holds_installed && !staging && !backup) return {};
    // The install took place but was not recorded yet: the name holds the checked installed
    // object, and the record says so before it moves on to cleanup.
    if (at_target && holds_installed) t.installed_identity = installed.identity;
    if (at_target && holds_installed && !staging && !backup) return publish(Subphase::cleanup);
    if (at_target && holds_installed && !staging && backup) return clean_backup();
    return fail(target_mismatch("rollback recovery found an unsupported namespace layout"));
  }

  if (s.existed) {
    if (!t.staging_leaf) return fail(rollback_corrupt("deleted-file rollback staging leaf is missing"));
    if (t.backup_leaf || t.backup_identity) {
      return fail(rollback_corrupt("deleted-file rollback unexpectedly records a displaced object"));
    }
    std::optional<FileHandle> at_target;
    if (*target_present) {
      auto file = open_mutation_handle(target);
      if (!file) return fail(file.error());
      if (auto same = verify_persisted_object(*file, target, installed); !same) return same;
      at_target = std::move(*file);
    }
    auto staging_found = open_persisted_if_present(parent_path, *t.staging_leaf, installed);
    if (!staging_found) return fail(staging_found.error());
    std::optional<FileHandle> staging = std::move(*staging_found);
    const auto finish = [&]() -> Result<void> {
      if (auto there = still_there("deleted-file rollback state disappeared before cleanup"); !there) return there;
      return publish(Subphase::cleanup);
    };
    if (!at_target && staging) {
      if (auto published = publish(Subphase::restore_install_intent); !published) return published;
      if (auto renamed = rename_by_parent_handle(*staging, parent->folder, *t.staging_leaf, leaf); !renamed) {
        return fail(renamed.error());
      }
      if (auto restored = restore_basic_info_checked(*staging, target, installed.basic_info); !restored)
        return restored;
      auto owns = open_identified_file(*staging, target, false);
      if (!owns) return fail(owns.error());
      if (!*owns) {
        return fail(
            tool_error_new("path_changed", "deleted-file rollback install handle does not own the target name"));
      }
      if (auto same = verify_persisted_object(*staging, target, installed); !same) return same;
      if (auto there = still_there("deleted-file rollback state disappeared after install"); !there) return there;
      t.installed_identity = installed.identity;
      if (auto published = publish(Subphase::restore_installed); !published) return published;
      return finish();
    }
    if (at_target && !staging) return finish();
    return fail(target_mismatch("deleted-file rollback found an unsupported target/staging layout"));
  }

  if (!*target_present) return {};
  auto file = open_mutation_handle(target);
  if (!file) return fail(file.error());
  if (auto same = verify_persisted_object(*file, target, installed); !same) return same;
  if (auto published = publish(Subphase::restore_remove_intent); !published) return published;
  if (auto removed = delete_by_fixed_handle(*file, parent->folder, leaf); !removed) return removed;
  return publish(Subphase::restore_removed);
}

Result<RollbackRestoreOutcome> apply_files_rollback(const OpenedRollbackReference& opened,
                                                    const RollbackScopeEnvelope& scope) {
  if (rollback_scope_digest(scope) != opened.scope_sha256) {
    return fail(tool_error_new("rollback_contract_mismatch", "rollback scope does not match the host-issued contract"));
  }
  // Worked out once for the whole restore: every check compares against the same locations.
  const auto locations = foundation::SensitiveLocations::current();
  auto manifest = reload_rollback_manifest(opened, &locations);
  if (!manifest) return fail(manifest.error());
  const RollbackPhase phase = manifest->phase;
  if (manifest->operation == RollbackOperation::move_overwrite) {
    if (manifest->targets.size() < 2 && phase != RollbackPhase::snapshotted && phase != RollbackPhase::restored) {
      return fail(rollback_corrupt("move rollback record has fewer than two targets"));
    }
    std::optional<WindowsTransactionState> t;
    if (manifest->targets.size() >= 2) t = manifest->targets[1].windows_transaction;
    if (phase == RollbackPhase::committed ||
        (phase == RollbackPhase::restoring && t && t->direction == Direction::rollback)) {
      return committed_move_rollback(opened, *manifest);
    }
    if (phase == RollbackPhase::prepared || phase == RollbackPhase::applying || phase == RollbackPhase::restoring) {
      if (auto recovered = interrupted_move_recovery(opened.directory, *manifest); !recovered) {
        return fail(recovered.error());
      }
      manifest = reload_rollback_manifest(opened, &locations);
      if (!manifest) return fail(manifest.error());
    }
    return snapshot_restore(opened, *manifest, locations);
  }
  if (phase == RollbackPhase::prepared || phase == RollbackPhase::applying || phase == RollbackPhase::restoring) {
    for (std::size_t i = 0; i < manifest->targets.size(); ++i) {
      if (auto recovered = recover_target(opened.directory, *manifest, i); !recovered) return fail(recovered.error());
    }
    manifest = reload_rollback_manifest(opened, &locations);
    if (!manifest) return fail(manifest.error());
  } else if (phase == RollbackPhase::committed) {
    // A committed change whose cleanup was cut short still has its previous file at the backup
    // leaf; the backward overwrite records a transaction of its own, so that leaf would be
    // forgotten. Clear it away first, as every start does.
    for (std::size_t i = 0; i < manifest->targets.size(); ++i) {
      if (auto cleaned = cleanup_committed_target(opened.directory, *manifest, i); !cleaned) {
        return fail(cleaned.error());
      }
    }
  }
  return snapshot_restore(opened, *manifest, locations);
}

Result<RollbackRestoreOutcome> restore_rollback_locked(const OpenedRollbackReference& opened,
                                                       const RollbackScopeEnvelope& scope) {
  auto guard = lock_rollback_mutation();
  if (!guard) return fail(guard.error());
  return apply_files_rollback(opened, scope);
}

Result<RollbackRestoreOutcome> restore_rollback_record(std::string_view reference, const RollbackScopeEnvelope& scope) {
  auto opened = open_rollback_reference(reference, scope);
  if (!opened) return fail(opened.error());
  auto manifest = reload_rollback_manifest(*opened);
  if (!manifest) return fail(manifest.error());
  if (manifest->phase == RollbackPhase::committed || manifest->phase == RollbackPhase::restored) {
    RollbackRestoreOutcome unchanged{opened->reference, {}, false};
    for (const RollbackSnapshot& s : manifest->targets) unchanged.targets.push_back(s.target);
    return unchanged;
  }
  auto outcome = restore_rollback_locked(*opened, scope);
  if (!outcome) return fail(outcome.error());
  auto restored = reload_rollback_manifest(*opened);
  if (!restored) return fail(restored.error());
  restored->phase = RollbackPhase::restored;
  if (auto written = write_rollback_manifest(opened->directory, *restored); !written) return fail(written.error());
  return outcome;
}

Result<void> cleanup_committed_target(const fs::path& directory, RollbackManifest& manifest, std::size_t index) {
  if (index >= manifest.targets.size()) return fail(rollback_corrupt("missing Windows transaction target"));
  const RollbackSnapshot s = manifest.targets[index];
  if (!s.windows_transaction || !cleanup_pending(*s.windows_transaction)) return {};
  WindowsTransactionState t = *s.windows_transaction;
  if (!t.backup_leaf || !t.backup_identity) return publish_step(directory, manifest, index, t, Subphase::cleanup);
  if (auto published = publish_step(directory, manifest, index, t, Subphase::cleanup_intent); !published) {
    return published;
  }
  const fs::path target(s.target);
  if (!target.has_parent_path() || target.parent_path() == target) {
    return fail(rollback_corrupt("Windows target has no parent"));
  }
  const fs::path parent_path = target.parent_path();
  auto parent = open_authorized_parent(parent_path);
  if (!parent) return fail(parent.error());
  if (!s.parent_identity || *s.parent_identity != parent->identity) {
    return fail(tool_error_new("path_changed", "Windows backup parent identity changed during cleanup"));
  }
  auto present = name_present(parent_path / *t.backup_leaf);
  if (!present) return fail(present.error());
  if (!*present) return publish_step(directory, manifest, index, t, Subphase::cleanup);
  auto backup = open_recorded_object(parent_path, *t.backup_leaf, *t.backup_identity);
  if (!backup) return fail(backup.error());
  if (!t.displaced_state) return fail(rollback_corrupt("cleanup displaced state is missing"));
  if (*t.backup_identity != t.displaced_state->identity) {
    return fail(rollback_corrupt("cleanup backup identity disagrees with displaced state"));
  }
  const fs::path backup_path = parent_path / *t.backup_leaf;
  if (auto same = verify_persisted_object(*backup, backup_path, *t.displaced_state); !same) return same;
  if (auto removed = delete_by_fixed_handle(*backup, parent->folder, *t.backup_leaf); !removed) return removed;
  if (auto flushed = flush_handle_tolerant(parent->folder, parent_path); !flushed) return flushed;
  return publish_step(directory, manifest, index, t, Subphase::cleanup);
}

Result<void> map_evidence_compaction_result(std::error_code removal) {
  if (!removal) return {};
  return fail(io_error("compact retained rollback evidence: " + platform::io_error_text(removal)));
}

}  // namespace zorvik::files
