#include "core/foundation/state_file.h"

#include <atomic>
#include <charconv>
#include <string>

#include "base/uuid.h"
#include "platform/file_append.h"
#include "platform/folder_read.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/running_process.h"
#include "platform/system.h"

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
#define STATE_FILE_STEP(step) \
  if (step_observer()) step_observer()(test_seams::Step::step)
#else
#define STATE_FILE_STEP(step) ((void)0)
#endif

enum class Publish { replacing, once };
enum class FolderSync { now, later };

Result<void> write_state_file(const fs::path& path, const fs::path& temporary,
                              std::initializer_list<std::string_view> pieces, Publish how,
                              FolderSync folder_sync = FolderSync::now) {
  auto pending = platform::create_protected_pending_file(temporary);
  if (!pending) return fail(tool_error_new(kCreateFailed, pending.error().message));
  STATE_FILE_STEP(temporary_created);
  for (std::string_view piece : pieces) {
    if (auto written = platform::write_all(pending->handle(), piece); !written)
      return fail(tool_error_new(kWriteFailed, platform::io_error_text(written.error())));
    STATE_FILE_STEP(piece_written);
  }
  // The bytes are on disk before the target's name points at them.
  if (auto synced = platform::sync_file(pending->handle()); !synced)
    return fail(tool_error_new(kWriteFailed, platform::io_error_text(synced.error())));
  STATE_FILE_STEP(temporary_synced);
  // Closed, so that the lock a reader of the target waits for is gone with the rename; from here
  // on the temporary name is removed by hand.
  platform::commit_pending_file(std::move(*pending)).close();

  auto published = how == Publish::replacing ? platform::rename_replacing(temporary, path)
                                             : platform::rename_no_replace(temporary, path);
  if (!published) {
    (void)platform::remove_file(temporary);
    if (how == Publish::once && published.error() == std::errc::file_exists)
      return fail(tool_error_new(kExists, platform::io_error_text(published.error())));
    return fail(tool_error_new(kPublishFailed, platform::io_error_text(published.error())));
  }
  STATE_FILE_STEP(published);
  if (folder_sync == FolderSync::later) return {};
  // The new name survives a crash only once its folder is on disk too.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto folder = platform::open_directory(parent);
  if (!folder) return fail(tool_error_new(kSyncFailed, platform::io_error_text(folder.error())));
  if (auto synced = platform::sync_directory(*folder); !synced)
    return fail(tool_error_new(kSyncFailed, platform::io_error_text(synced.error())));
  STATE_FILE_STEP(folder_synced);
  return {};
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

Result<void> replace(const fs::path& path, std::string_view bytes) {
  return write_state_file(path, temporary_path_for(path), {bytes}, Publish::replacing);
}

Result<void> replace(const fs::path& path, std::initializer_list<std::string_view> pieces) {
  return write_state_file(path, temporary_path_for(path), pieces, Publish::replacing);
}

Result<void> replace_syncing_folder_later(const fs::path& path, std::string_view bytes) {
  return write_state_file(path, temporary_path_for(path), {bytes}, Publish::replacing, FolderSync::later);
}

Result<void> replace_through(const fs::path& path, const fs::path& temporary, std::string_view bytes) {
  // Unlinked, never opened: a link left at the name is not followed.
  (void)platform::remove_file(temporary);
  return write_state_file(path, temporary, {bytes}, Publish::replacing);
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

Result<void> create_once(const fs::path& path, std::string_view bytes) {
  return write_state_file(path, temporary_path_for(path), {bytes}, Publish::once);
}

}  // namespace zorvik::foundation

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::foundation::test_seams {
void set_step_observer(std::function<void(Step)> observer) { step_observer() = std::move(observer); }
}  // namespace zorvik::foundation::test_seams
#endif
