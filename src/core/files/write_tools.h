// The bodies of the file tools that change the owner's files: `files.write` (a whole text file)
// and `files.edit` (exact-text replacements in one), each under an undo record of its own;
// `files.mkdir` (a folder with its missing parents); `files.move` (a routine rename that never
// replaces anything, or, with overwrite, a move over an existing file under an undo record); and
// `files.copy` (one regular file under a new name, written under an undo record).
//
// The broker checks the host pin before it calls any of them and hands the undoable ones the
// call's rollback scope and lifetime; the arguments arrive validated. Each answers its result
// object (members sorted by name) or a tool error, refuses while the emergency stop is engaged,
// and never opens anything of the owner's through a link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/files/manifest.h"

namespace zorvik::files {

// The largest content either text tool writes.
inline constexpr std::uint64_t kMaxTextWriteBytes = 1'048'576;
// The largest file `files.copy` copies.
inline constexpr std::uint64_t kMaxCopyBytes = 33'554'432;

struct FileEdit {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
  bool operator==(const FileEdit&) const = default;
};

// The text after every edit, each applied to the result of the one before, with the number of
// occurrences replaced and the first line (from 1) any edit touched, each line taken in the text
// as it stood before that edit.
struct AppliedEdits {
  std::string text;
  std::uint64_t replacements = 0;
  std::uint64_t first_line = 0;
};
// "no_match" / "ambiguous_match" naming the edit's number and `path`; "invalid_args" when an
// edit would make the text longer than `max_bytes`, found before that edit's text is built.
Result<AppliedEdits> apply_file_edits(std::string text, const std::vector<FileEdit>& edits, std::string_view path,
                                      std::uint64_t max_bytes);

Result<Json> execute_files_write(const RollbackScopeEnvelope& scope, std::chrono::nanoseconds lifetime,
                                 std::string_view path, std::string_view content);

Result<Json> execute_files_edit(const RollbackScopeEnvelope& scope, std::chrono::nanoseconds lifetime,
                                std::string_view path, const std::vector<FileEdit>& edits);

// Creates the folder and its missing parents; `created` false when it already was one.
Result<Json> execute_files_mkdir(std::string_view path);

// The routine form renames `from` to `to` and never replaces anything, also not what appears at
// `to` after it was found free; with `overwrite` the source replaces an existing file under an
// undo record whose reference the result carries.
Result<Json> execute_files_move(const RollbackScopeEnvelope& scope, std::chrono::nanoseconds lifetime,
                                std::string_view from, std::string_view to, bool overwrite);

// The bytes of one regular file of at most `kMaxCopyBytes` written to a new name under an undo
// record, with their asset id.
Result<Json> execute_files_copy(const RollbackScopeEnvelope& scope, std::chrono::nanoseconds lifetime,
                                std::string_view from, std::string_view to);

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
#include <functional>

namespace zorvik::files::test_seams {

// Called by the routine move after it found the destination free and right before the rename;
// none to stop.
void set_before_move_rename(std::function<void()> hook);

}  // namespace zorvik::files::test_seams
#endif
