#include "core/foundation/state_file.h"

#include <atomic>
#include <charconv>
#include <string>

#include "base/uuid.h"
#include "platform/file_append.h"
#include "platform/file_objects.h"
#include "platform/folder_read.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/path_entries.h"
#include "platform/running_process.h"
#include "platform/system.h"
#include "platform/whole_files.h"

namespace zorvik::foundation {

namespace fs = std::filesystem;

namespace {

// A file name may have at most this many bytes on the file systems the data folder lives on.
constexpr std::size_t kFileNameLimit = 255;

std::atomic<std::uint64_t> g_counter{0};

#ifdef ZORVIK_TEST_SEAMS
std::function<void(test_seams::Step)>& step_observer() {
  static std::function<void(test_seams::Step)> observer;
  return observer;
}
thread_local const std::function<void(test_seams::Step)>* t_step_listener = nullptr;
void step_reached(test_seams::Step step) {
  if (step_observer()) step_observer()(step);
  if (t_step_listener != nullptr && *t_step_listener) (*t_step_listener)(step);
}
#define STATE_FILE_STEP(step) step_reached(test_seams::Step::step)
#else
#define STATE_FILE_STEP(step) ((void)0)
#endif

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

Error step_error(std::string_view code, std::error_code error) {
  return tool_error_new(code, platform::io_error_text(error));
}

// The rename or unlink just made in the folder survives a crash only once the folder is on disk.
Result<void> sync_folder(const platform::FileHandle& folder, std::string_view code) {
  if (auto synced = platform::sync_directory(folder); !synced) return fail(step_error(code, synced.error()));
  STATE_FILE_STEP(folder_synced);
  return {};
}

Result<void> sync_folder_of(const fs::path& path, std::string_view code) {
  auto folder = platform::open_directory(folder_of(path));
  if (!folder) return fail(step_error(code, folder.error()));
  return sync_folder(*folder, code);
}

bool entry_present(const fs::path& path) { return platform::describe_path(path, /*follow=*/false).has_value(); }

// The temporary file goes again unless it was given the target's name.
class TemporaryGuard {
 public:
  explicit TemporaryGuard(const fs::path& path) : path_(path) {}
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;
  ~TemporaryGuard() {
    if (!published_) (void)platform::remove_file(path_);
  }
  void published() { published_ = true; }

 private:
  const fs::path& path_;
  bool published_ = false;
};

Result<platform::FileHandle> create_temporary(const fs::path& temporary, FileMode mode) {
  if (mode == FileMode::usual) {
    auto created = platform::create_new_file(temporary);
    if (!created) return fail(step_error(kCreateFailed, created.error()));
    return std::move(*created);
  }
  auto pending = platform::create_protected_pending_file(temporary);
  if (!pending) return fail(tool_error_new(kCreateFailed, pending.error().message));
  // Still locked against readers until it is closed, after its last byte is synced.
  return platform::commit_pending_file(std::move(*pending));
}

// Publish::with_backup: the current target, when there is one, under the backup name.
Result<void> set_target_aside(const fs::path& path, const fs::path& backup) {
  if (backup.empty()) return fail(tool_error_new(kBackupFailed, "no backup name was given"));
  if (!entry_present(path)) return {};
  if (entry_present(backup)) {
    // What a write that ended before its caller removed the backup left; the target is newer.
    if (auto removed = platform::remove_file(backup); !removed) return fail(step_error(kRemoveFailed, removed.error()));
    STATE_FILE_STEP(removed);
    ZORVIK_TRY(sync_folder_of(backup, kRemoveFailed));
  }
  STATE_FILE_STEP(backup_cleared);
  if (auto moved = platform::rename_no_replace(path, backup); !moved)
    return fail(step_error(kBackupFailed, moved.error()));
  STATE_FILE_STEP(backed_up);
  return sync_folder_of(backup, kBackupFailed);
}

}  // namespace

fs::path temporary_path_for(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string tail = "." + std::to_string(platform::process_id()) + "." + std::to_string(g_counter.fetch_add(1)) +
                           "." + random_uuid_text() + ".tmp";
  std::string_view head = name;
  const std::size_t room = kFileNameLimit - 1 - tail.size();
  if (head.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head = head.substr(0, cut);
  }
  return path.parent_path() / ("." + std::string(head) + tail);
}

namespace {

bool is_uuid_v4_lower(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// The decimal number that ends `text` after its last dot, which is cut off with it.
std::optional<std::int64_t> take_number(std::string_view& text) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == text.size() || text.size() - dot > 20) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data() + dot + 1, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  text = text.substr(0, dot);
  return value;
}

}  // namespace

std::optional<std::int64_t> temporary_name_process(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  if (name.ends_with(".claim")) name.remove_suffix(6);
  if (name.size() < 37 || !is_uuid_v4_lower(name.substr(name.size() - 36)) || name[name.size() - 37] != '.') {
    return std::nullopt;
  }
  name.remove_suffix(37);
  if (!take_number(name)) return std::nullopt;  // the counter
  const auto pid = take_number(name);
  if (!pid || name.size() < 2) return std::nullopt;  // the dot and at least one byte of the name
  return pid;
}

std::uint64_t remove_leftover_temporaries(const fs::path& folder, std::chrono::system_clock::time_point started) {
  auto entries = platform::list_folder(folder);
  if (!entries) return 0;
  const auto started_s = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  std::uint64_t removed = 0;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::other) continue;
    const auto pid = temporary_name_process(entry.name);
    if (!pid || *pid == platform::process_id() || platform::process_id_is_running(*pid)) continue;
    const fs::path path = folder / entry.name;
    auto facts = platform::describe_path(path, /*follow=*/false);
    if (!facts || facts->kind != platform::DescriptorFacts::Kind::regular ||
        facts->owner != platform::effective_user() || facts->modified.seconds >= started_s) {
      continue;
    }
    if (platform::remove_file(path)) ++removed;
  }
  return removed;
}

Result<void> write(const fs::path& path, std::initializer_list<std::string_view> pieces, const WriteFlags& flags) {
  const fs::path temporary = flags.temporary.empty() ? temporary_path_for(path) : flags.temporary;
  auto file = ZORVIK_TRY(create_temporary(temporary, flags.mode));
  TemporaryGuard guard(temporary);
  STATE_FILE_STEP(temporary_created);
  for (std::string_view piece : pieces) {
    if (auto written = platform::write_all(file, piece); !written)
      return fail(step_error(kWriteFailed, written.error()));
    STATE_FILE_STEP(piece_written);
  }
  // The bytes are on disk before the target's name points at them.
  if (auto synced = platform::sync_file(file); !synced) return fail(step_error(kWriteFailed, synced.error()));
  STATE_FILE_STEP(temporary_synced);
  // Closed (which gives up its lock, for a program another thread started meanwhile too), so
  // that the lock a reader of the target waits for is gone with the rename.
  file.close();

  if (flags.publish == Publish::with_backup) {
    ZORVIK_TRY(set_target_aside(path, flags.backup));
  }
  // With a backup the target has moved away: a name taken meanwhile is another writer's.
  auto published = flags.publish == Publish::replace ? platform::rename_replacing(temporary, path)
                                                     : platform::rename_no_replace(temporary, path);
  if (!published) {
    if (flags.publish == Publish::create_new && published.error() == std::errc::file_exists)
      return fail(step_error(kExists, published.error()));
    return fail(step_error(kPublishFailed, published.error()));
  }
  guard.published();
  STATE_FILE_STEP(published);
  if (flags.sync_folder_later) return {};
  return sync_folder_of(path, kSyncFailed);
}

Result<void> write(const fs::path& path, std::string_view bytes, const WriteFlags& flags) {
  return write(path, {bytes}, flags);
}

Result<void> archive_aside(const fs::path& from, const fs::path& to) {
  const auto failed = [](std::error_code error) {
    return fail(step_error(error == std::errc::file_exists ? kExists : kMoveFailed, error));
  };
  const fs::path from_folder = folder_of(from);
  const fs::path to_folder = folder_of(to);
  auto source = platform::open_directory(from_folder);
  if (!source) return failed(source.error());
  const std::string from_name = from.filename().string();
  const std::string to_name = to.filename().string();
  if (from_folder == to_folder) {
    if (auto moved = platform::rename_in_folder(*source, from_name, to_name, /*replace=*/false); !moved)
      return failed(moved.error());
    STATE_FILE_STEP(moved);
    return sync_folder(*source, kMoveFailed);
  }
  auto destination = platform::open_directory(to_folder);
  if (!destination) return failed(destination.error());
  if (auto moved = platform::rename_between_folders(*source, from_name, *destination, to_name); !moved)
    return failed(moved.error());
  STATE_FILE_STEP(moved);
  // The new name first: the entry is never lost to a crash that kept only the old name's removal.
  ZORVIK_TRY(sync_folder(*destination, kMoveFailed));
  return sync_folder(*source, kMoveFailed);
}

Result<void> publish_link(const fs::path& path, const fs::path& target) {
  const fs::path temporary = temporary_path_for(path);
  if (auto made = platform::make_symbolic_link(target, temporary); !made)
    return fail(step_error(kCreateFailed, made.error()));
  TemporaryGuard guard(temporary);
  STATE_FILE_STEP(temporary_created);
  if (auto published = platform::rename_replacing(temporary, path); !published)
    return fail(step_error(kPublishFailed, published.error()));
  guard.published();
  STATE_FILE_STEP(published);
  return sync_folder_of(path, kSyncFailed);
}

Result<bool> remove_durably(const fs::path& path) {
  auto folder = platform::open_directory(folder_of(path));
  if (!folder) {
    if (folder.error() == std::errc::no_such_file_or_directory) return false;
    return fail(step_error(kRemoveFailed, folder.error()));
  }
  if (auto removed = platform::unlink_entry(*folder, path.filename().string()); !removed) {
    if (removed.error() == std::errc::no_such_file_or_directory) return false;
    return fail(step_error(kRemoveFailed, removed.error()));
  }
  STATE_FILE_STEP(removed);
  ZORVIK_TRY(sync_folder(*folder, kRemoveFailed));
  return true;
}

Result<void> replace(const fs::path& path, std::string_view bytes) { return write(path, {bytes}, {}); }

Result<void> replace(const fs::path& path, std::initializer_list<std::string_view> pieces) {
  return write(path, pieces, {});
}

Result<void> replace_syncing_folder_later(const fs::path& path, std::string_view bytes) {
  return write(path, {bytes}, {.sync_folder_later = true});
}

Result<void> replace_through(const fs::path& path, const fs::path& temporary, std::string_view bytes) {
  // Unlinked, never opened: a link left at the name is not followed.
  (void)platform::remove_file(temporary);
  return write(path, {bytes}, {.temporary = temporary});
}

fs::path fixed_temporary_path(const fs::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return target.parent_path() / (stem + ".tmp");
}

Result<void> replace_with_fixed_temporary(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = fixed_temporary_path(target);
  auto written = replace_through(target, temporary, bytes);
  if (written) return {};
  const std::string& step = written.error().code;
  if (step == kCreateFailed || step == kWriteFailed)
    return fail(
        tool_error_with_message(error_code::io, "write " + temporary.string() + ": " + written.error().message));
  return fail(tool_error_with_message(error_code::io, "rename " + target.string() + ": " + written.error().message));
}

namespace {

// An owner-only file made once is written with no name and given its name once its bytes are on
// disk: nothing half-written is ever visible, no temporary name is made and renamed, and the
// folder's descriptor serves both the link and its sync. None where this file system or system
// cannot make or link a nameless file; the caller then writes through a temporary name.
std::optional<Result<void>> create_once_nameless(const fs::path& path, std::string_view bytes) {
  auto made = platform::create_protected_nameless_file(folder_of(path));
  if (!made) return std::nullopt;
  if (!*made) return fail(tool_error_new(kCreateFailed, made->error().message));
  platform::ProtectedNamelessFile& nameless = **made;
  STATE_FILE_STEP(temporary_created);
  if (auto written = platform::write_all(nameless.file, bytes); !written)
    return fail(step_error(kWriteFailed, written.error()));
  STATE_FILE_STEP(piece_written);
  if (auto synced = platform::sync_file(nameless.file); !synced) return fail(step_error(kWriteFailed, synced.error()));
  STATE_FILE_STEP(temporary_synced);
  if (auto linked = platform::link_nameless_file(nameless.file, nameless.folder, path.filename().string()); !linked) {
    // A folder removed meanwhile answers as a system without the link does: that is this write's
    // failure, and writing again by name could land in a folder made anew at the same path.
    const auto folder = platform::stat_descriptor(nameless.folder);
    const bool folder_gone = folder && folder->link_count == 0;
    if (platform::nameless_link_unsupported(linked.error()) && !folder_gone) return std::nullopt;
    return fail(step_error(linked.error() == std::errc::file_exists ? kExists : kPublishFailed, linked.error()));
  }
  nameless.file.close();
  STATE_FILE_STEP(published);
  return sync_folder(nameless.folder, kSyncFailed);
}

}  // namespace

Result<void> create_once(const fs::path& path, std::string_view bytes) {
  if (auto written = create_once_nameless(path, bytes)) return std::move(*written);
  return write(path, {bytes}, {.publish = Publish::create_new});
}

}  // namespace zorvik::foundation

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::foundation::test_seams {
void set_step_observer(std::function<void(Step)> observer) { step_observer() = std::move(observer); }

Result<void> observe_steps(const std::function<void(Step)>& listener, const std::function<Result<void>()>& body) {
  const auto* earlier = t_step_listener;
  t_step_listener = &listener;
  auto result = body();
  t_step_listener = earlier;
  return result;
}
}  // namespace zorvik::foundation::test_seams
#endif
