/*
 * Moves a runtime's state folder from its old name to its new one, and merges pending scope
 * requests into the records of paired devices. The folder move takes one of three routes: a
 * rename, a copy followed by removal, or an entry-by-entry merge when the new folder is already
 * there. The scope approval works apart from it, on two JSON files that it reads whole, edits in
 * memory and writes back in a fixed order. Failures in both end as diagnostic lines, while the
 * tree copy returns its error so that the move can decide what to do with the source.
 */
#include "core/setup/legacy_runtime.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::setup {

namespace fs = std::filesystem;

namespace {

Error legacy_io_error(std::error_code error) { return tool_error_with_message("io", platform::io_error_text(error)); }

std::string legacy_io_text(std::error_code error) { return platform::io_error_text(error); }

// A device file as UTF-8 text, never through a final link; none when it cannot be read.
std::optional<std::string> read_device_file(const fs::path& path) {
  // The file is opened once and read through that same handle, so the path is not looked up a
  // second time. Missing, unreadable and non-UTF-8 files all give no value, and the approval then
  // returns without a line.
  auto file = platform::open_existing_nofollow(path, /*write=*/false);
  if (!file) return std::nullopt;
  auto text = platform::read_open_regular_file(*file);
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void migration_line(const std::string& text) { diagnostic_line("agent-runtime", text); }

// Works on the top level only: a folder present on both sides is not merged inside, the whole
// legacy one is parked. With `a` and `b` in legacy and `b` in modern, `a` moves across, `b` goes
// to the archive, and the last line reads moved=1 shadowed=1 failed=0.
void merge_into_modern(const fs::path& legacy, const fs::path& modern) {
  // A failure here is logged but does not end the merge, because entries whose names are free in
  // the modern folder do not need the archive.
  const fs::path archive = legacy / ".migrated" / migration_stamp();
  if (auto made = platform::create_private_directories(archive); !made)
    migration_line("could not prepare archive dir " + archive.string() + ": " + legacy_io_text(made.error()));
  // The whole listing first: entries are renamed out of the folder while it is walked.
  std::vector<fs::path> listed;
  std::error_code error;
  fs::directory_iterator entries(legacy, error);
  if (error) {
    migration_line("could not read legacy dir " + legacy.string() + ": " + legacy_io_text(error));
    return;
  }
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    listed.push_back(entries->path());
  }
  std::uint64_t moved = 0, shadowed = 0, failed = 0;
  for (const fs::path& entry : listed) {
    const std::string name = entry.filename().string();
    // The archive lies inside the folder being listed, so it turns up among the entries. Without
    // this test the merge would move its own archive into the modern folder.
    if (name == ".migrated") continue;
    const fs::path target = modern / name;
    std::error_code exists_error;
    // The name itself is examined, so a dangling link in the modern folder counts as taken. A
    // status that cannot be read is not `not_found` either, so in doubt the entry is parked
    // instead of moved onto something unknown.
    const bool taken = fs::symlink_status(target, exists_error).type() != fs::file_type::not_found;
    // Each move is on disk before the next: a crash never loses an entry that had moved.
    if (!taken) {
      if (auto renamed = foundation::archive_aside(entry, target); !renamed) {
        ++failed;
        migration_line("move " + entry.string() + " -> " + target.string() + " failed: " + renamed.error().message);
      } else {
        ++moved;
      }
    } else {
      // Counts the name clash before the parking is tried; a parking that fails gets its own line
      // and is not added to `failed`.
      ++shadowed;
      if (auto renamed = foundation::archive_aside(entry, archive / name); !renamed)
        migration_line("could not park " + entry.string() + ": " + renamed.error().message);
    }
  }
  migration_line("merged legacy \u2192 modern: moved=" + std::to_string(moved) + " shadowed=" +
                 std::to_string(shadowed) + " failed=" + std::to_string(failed) + " archive=" + archive.string());
}

// The first `n` characters of a text (all of a shorter one).
std::string first_chars(std::string_view text, std::size_t n) { return std::string(unicode::take_scalars(text, n)); }

// A missing key or a value of the wrong type gives an empty list, and elements that are not text
// are dropped, so a malformed record adds no scopes. For example, ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> text_elements(const Json& record, const char* key) {
  std::vector<std::string> out;
  if (!record.is_object()) return out;
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return out;
  for (const Json& element : *it)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

}  // namespace

// Calls itself for each subfolder and adds that count to its own. Folders are not counted
// themselves: two files beside an empty folder give 2.
Result<std::uint64_t> copy_tree_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return fail(legacy_io_error(error));
  fs::directory_iterator entries(source, error);
  if (error) return fail(legacy_io_error(error));
  std::uint64_t count = 0;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return fail(legacy_io_error(error));
    const fs::path from = entries->path();
    const fs::path to = destination / from.filename();
    // The entry's own kind: a link is never followed, so a loop or a link out of the tree
    // is recreated as a link, never entered or read through.
    const fs::file_status status = entries->symlink_status(error);
    if (error) return fail(legacy_io_error(error));
    if (status.type() == fs::file_type::symlink) {
      std::error_code read_error;
      const fs::path target = fs::read_symlink(from, read_error);
      if (read_error) continue;
      std::error_code ignored;
      fs::create_symlink(target, to, ignored);
      ++count;
    } else if (status.type() == fs::file_type::directory) {
      auto copied = ZORVIK_TRY(copy_tree_recursive(from, to));
      count += copied;
    } else {
      // Tested before copying because `copy_file` without options reports an existing target as an
      // error, which would end the whole copy. Skipping the file lets a copy run over a partly
      // filled destination.
      std::error_code exists_error;
      if (fs::symlink_status(to, exists_error).type() != fs::file_type::not_found) continue;
      fs::copy_file(from, to, fs::copy_options::none, error);
      if (error) return fail(legacy_io_error(error));
      ++count;
    }
  }
  return count;
}

std::string migration_stamp() {
  std::string stamp = now_rfc3339_seconds();
  // Colons are not allowed in Windows file names, and the stamp becomes a folder name.
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return stamp;
}

void migrate_legacy_runtime_folder(const fs::path& data_folder) {
  const fs::path legacy = data_folder / std::string(kLegacyRuntimeFolder);
  const fs::path modern = data_folder / std::string(kModernRuntimeFolder);
  auto legacy_facts = platform::describe_path(legacy, /*follow=*/false);
  // With nothing found under the legacy name there is nothing to move. This is the quiet, normal
  // end on starts after a successful rename.
  if (!legacy_facts) return;
  if (legacy_facts->kind != platform::DescriptorFacts::Kind::directory) {
    // Renamed, a link would make the runtime folder point wherever it points.
    migration_line("legacy dir " + legacy.string() + " is not a real directory; left in place");
    return;
  }
  // Rename and copy are tried only when nothing is found under the modern name; otherwise control
  // falls through to the merge, which does not overwrite names already taken.
  if (!platform::describe_path(modern, /*follow=*/false)) {
    auto renamed = foundation::archive_aside(legacy, modern);
    if (renamed) return;
    migration_line("rename " + legacy.string() + " -> " + modern.string() + " failed (" + renamed.error().message +
                   "); attempting copy fallback");
    auto copied = copy_tree_recursive(legacy, modern);
    if (!copied) {
      migration_line("copy fallback ALSO failed: " + copied.error().message +
                     ". Both directories left in place \u2014 the user's data is at " + legacy.string() +
                     " and a fresh agent-runtime tree will NOT be auto-created until that's resolved (preserves "
                     "user data over silent loss).");
      return;
    }
    migration_line("copy fallback succeeded (" + std::to_string(*copied) + " files copied); removing legacy tree at " +
                   legacy.string());
    // Reached only after the copy returned a count. A copy that returned an error has already left
    // the function, with the legacy tree still in place.
    std::uint64_t removed = 0;
    if (auto gone = platform::remove_tree(
            legacy, [] { return std::optional<Error>(); }, removed);
        !gone) {
      migration_line("copy succeeded but legacy cleanup failed: " + gone.error().message +
                     ". Modern data is intact; legacy will be re-migrated next boot (idempotent \u2014 copy will "
                     "refuse to clobber).");
    }
    return;
  }
  merge_into_modern(legacy, modern);
}

// Matches each pending request to the paired record whose key equals the request's `deviceId`.
// Requests that are not objects, have no text `deviceId` or name a device that is not paired stay
// in the pending file.
void approve_paired_device_scope_upgrades(const fs::path& runtime_root) {
  const fs::path paired_file = runtime_root / "devices" / "paired.json";
  const fs::path pending_file = runtime_root / "devices" / "pending.json";
  const auto paired_text = read_device_file(paired_file);
  if (!paired_text) return;
  const auto pending_text = read_device_file(pending_file);
  if (!pending_text) return;
  auto paired = parse_json_strict(*paired_text);
  if (!paired || !paired->is_object()) {
    diagnostic_line("gateway", "paired.json not an object; skipping auto-approve");
    return;
  }
  auto pending = parse_json_strict(*pending_text);
  if (!pending || !pending->is_object()) {
    diagnostic_line("gateway", "pending.json not an object; skipping auto-approve");
    return;
  }
  if (pending->empty()) return;
  const std::uint64_t now = now_unix_ms();
  // The keys are copied first because the loop erases from `pending`, which would disturb a
  // running iterator. Sorting fixes the order, which matters when two requests name the same
  // device: the later one's `clientMode` wins.
  std::vector<std::string> keys;
  for (auto it = pending->begin(); it != pending->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::uint64_t approved = 0;
  for (const std::string& key : keys) {
    const Json& request = (*pending)[key];
    if (!request.is_object()) continue;
    auto device_id = request.find("deviceId");
    if (device_id == request.end() || !device_id->is_string()) continue;
    const std::string id = device_id->get<std::string>();
    auto device = paired->find(id);
    if (device == paired->end() || !device->is_object()) continue;

    // The set joins both lists without duplicates and in sorted order: approved ["a","c"] and
    // requested ["b","c"] become ["a","b","c"]. Scopes already approved are not lost, even when
    // the request leaves them out.
    std::set<std::string> scopes;
    for (auto& s : text_elements(*device, "approvedScopes")) scopes.insert(std::move(s));
    for (auto& s : text_elements(request, "scopes")) scopes.insert(std::move(s));
    const Json scope_list(std::vector<std::string>(scopes.begin(), scopes.end()));
    (*device)["approvedScopes"] = scope_list;
    (*device)["scopes"] = scope_list;
    if (auto mode = request.find("clientMode"); mode != request.end() && mode->is_string())
      (*device)["clientMode"] = *mode;
    // Each token object under the device gets the same joined list, so the tokens agree with the
    // record that holds them.
    if (auto tokens = device->find("tokens"); tokens != device->end() && tokens->is_object()) {
      for (auto& token : *tokens)
        if (token.is_object()) token["scopes"] = scope_list;
    }
    (*device)["approvedAtMs"] = now;
    // `request` refers into `pending`, so the erase has to come after its last use. `key` belongs
    // to the copied list and stays valid for the line below.
    pending->erase(key);
    ++approved;
    diagnostic_line("gateway", "auto-approved scope upgrade for paired device " + first_chars(id, 12) + " (req " +
                                   first_chars(key, 12) + ")");
  }
  if (approved == 0) return;
  // Both texts are made before either file is written, so a document that cannot be serialized
  // leaves both files as they were.
  auto paired_out = json_text_strict(*paired, JsonStyle::pretty);
  if (!paired_out) {
    diagnostic_line("gateway", "serialize paired.json failed: " + paired_out.error().message);
    return;
  }
  auto pending_out = json_text_strict(*pending, JsonStyle::pretty);
  if (!pending_out) {
    diagnostic_line("gateway", "serialize pending.json failed: " + pending_out.error().message);
    return;
  }
  // The paired file goes first. If the second write fails, the request is still pending and the
  // next run merges the same scopes again with the same result; in the reverse order a request
  // could vanish before its scopes were stored.
  if (auto written = foundation::replace(paired_file, *paired_out); !written) {
    diagnostic_line("gateway", "write paired.json failed: " + written.error().message);
    return;
  }
  if (auto written = foundation::replace(pending_file, *pending_out); !written) {
    diagnostic_line("gateway", "write pending.json failed: " + written.error().message);
    return;
  }
  diagnostic_line("gateway", "auto-approved " + std::to_string(approved) + " pending scope upgrade(s)");
}

}  // namespace zorvik::setup
