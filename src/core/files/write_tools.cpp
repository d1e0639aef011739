/*
 * Writes and edits text files under a rollback contract. Both entry points work out the sensitive
 * locations once, mint a contract for the path, test the halt and their arguments, and end in the
 * same contracted write, whose result supplies most of the answer. An edit adds a middle part: it
 * checks the contract and the recorded state, reads the file, compares its hash with the record
 * and applies the replacements in memory. The edited text is passed on only when all the edits
 * have succeeded.
 */
#include "core/files/write_tools.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "core/files/contract.h"
#include "core/files/file_ops.h"
#include "core/files/helpers.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

// The canonical path of an existing file the owner named: resolved, guarded, resolved once by
// descriptor without links and guarded again; a missing file is "path_not_found".
Result<fs::path> existing_edit_target(std::string_view text, const foundation::SensitiveLocations& locations) {
  auto resolved = ZORVIK_TRY(foundation::resolve_user_path(text));
  ZORVIK_TRY(guard_protected_path(resolved, &locations));
  auto canonical = ZORVIK_TRY(resolve_target_without_links(resolved, true));
  // The second guard is needed because resolution can change the path: the first judged the path
  // as named, this one judges where the file lies.
  ZORVIK_TRY(guard_protected_path(canonical, &locations));
  return canonical;
}

// Where every occurrence of `needle` starts, scanning from the left without overlaps.
std::vector<std::size_t> occurrences_of(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> found;
  // The search resumes after the end of each hit, so "aa" in "aaaa" is found at 0 and 2, not at 1.
  // The needle must not be empty, or the position would never advance.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    found.push_back(at);
  return found;
}

// The length of `size` bytes after `count` occurrences of the edit's old text become its new
// text; none when it does not fit in 64 bits.
std::optional<std::uint64_t> edited_length(std::uint64_t size, std::uint64_t count, const FileEdit& edit) {
  const std::uint64_t removed = count * edit.old_text.size();  // the occurrences lie within the text
  std::uint64_t added = 0;
  if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(edit.new_text.size()), &added)) return std::nullopt;
  std::uint64_t length = 0;
  // Three hits that turn 4 bytes into 10 in a text of 100 give 100 - 12 + 30 = 118.
  if (__builtin_add_overflow(size - removed, added, &length)) return std::nullopt;
  return length;
}

}  // namespace

// Edits run in order, each on the text left by the one before, so a later edit can match what an
// earlier one inserted. `text` is this function's own copy, and a failing edit returns an error in
// place of the partial result.
Result<AppliedEdits> apply_file_edits(std::string text, const std::vector<FileEdit>& edits, std::string_view path,
                                      std::uint64_t max_bytes) {
  AppliedEdits applied;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const FileEdit& edit = edits[i];
    const std::string number = std::to_string(i + 1);
    const auto found = occurrences_of(text, edit.old_text);
    if (found.empty()) {
      return fail(tool_error_with_message("no_match", "edit " + number + " oldText does not appear in " +
                                                          std::string(path) + "; no edits were applied"));
    }
    if (found.size() > 1 && !edit.replace_all) {
      return fail(tool_error_with_message("ambiguous_match", "edit " + number + " oldText appears " +
                                                                 std::to_string(found.size()) + " times in " +
                                                                 std::string(path) + "; no edits were applied"));
    }
    // The length is known before anything is built: a few bytes repeated at every occurrence
    // could otherwise ask for far more memory than the cap lets the file have.
    auto length = edited_length(text.size(), found.size(), edit);
    // The cap holds after each edit, not just at the end: an edit that passes it fails even if a
    // later one would shrink the text again. A length that overflowed has no exact figure to
    // report.
    if (!length || *length > max_bytes) {
      const std::string size = length ? std::to_string(*length) : "more than " + std::to_string(max_bytes);
      return fail(tool_error_invalid_args("the edit would make the file " + size + " bytes, over the " +
                                          std::to_string(max_bytes) + "-byte cap"));
    }
    const auto before = std::string_view(text).substr(0, found.front());
    const std::uint64_t line = 1 + static_cast<std::uint64_t>(std::ranges::count(before, '\n'));
    // Zero means that no edit has set the line yet, since lines count from 1. The smallest is
    // kept, each counted in the text as it stood when its edit ran.
    applied.first_line = applied.first_line == 0 ? line : std::min(applied.first_line, line);
    std::string next;
    next.reserve(static_cast<std::size_t>(*length));
    // `from` marks the end of the last old text copied past. Replacing "-" with "+=" in "a-b-c"
    // appends "a", "+=", "b", "+=", and the tail "c" after the loop: 7 bytes, the length reserved.
    std::size_t from = 0;
    for (const std::size_t at : found) {
      next.append(text, from, at - from);
      next += edit.new_text;
      from = at + edit.old_text.size();
    }
    next.append(text, from);
    text = std::move(next);
    // Occurrences are counted, not edits, so one edit with `replace_all` can add several.
    applied.replacements += found.size();
  }
  applied.text = std::move(text);
  return applied;
}

Result<Json> execute_files_write(const RollbackScopeEnvelope& scope, std::chrono::nanoseconds lifetime,
                                 std::string_view path, std::string_view content) {
  // Worked out once for the minting and the write.
  const auto locations = foundation::SensitiveLocations::current();
  auto contract = ZORVIK_TRY(
      mint_rollback_contract(scope, RollbackOperation::write, {std::string(path)}, lifetime, nullptr, &locations));
  // Asked after the minting, so that a stop engaged while the contract was being prepared ends the
  // call before the write.
  ZORVIK_TRY(refuse_while_halted());
  if (content.size() > kMaxTextWriteBytes) {
    return fail(tool_error_invalid_args(std::to_string(content.size()) + " bytes exceeds the " +
                                        std::to_string(kMaxTextWriteBytes) + "-byte cap for a single write"));
  }
  auto written =
      ZORVIK_TRY(write_file_under_contract(contract, scope, path, content, RollbackOperation::write, &locations));
  Json out = Json::object();
  out["path"] = written.path;
  out["bytes"] = written.bytes;
  out["created"] = !written.existed;
  // The member is left out for a newly created file, so its absence goes with "created" being
  // true.
  if (written.existed) out["replacedBytes"] = written.replaced_bytes;
  out["rollbackReference"] = written.rollback_reference;
  return out;
}

Result<Json> execute_files_edit(const RollbackScopeEnvelope& scope, std::chrono::nanoseconds lifetime,
                                std::string_view path, const std::vector<FileEdit>& edits) {
  // Worked out once for the minting, the checks and the write.
  const auto locations = foundation::SensitiveLocations::current();
  auto contract = ZORVIK_TRY(
      mint_rollback_contract(scope, RollbackOperation::edit, {std::string(path)}, lifetime, nullptr, &locations));
  ZORVIK_TRY(refuse_while_halted());
  if (edits.empty()) return fail(tool_error_invalid_args("edits is empty; nothing to change"));
  // All edits are checked before the target is opened. The scan in `occurrences_of` relies on the
  // refusal of an empty old text.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    if (edits[i].old_text.empty()) return fail(tool_error_invalid_args("edit " + number + " has an empty oldText"));
    if (edits[i].old_text == edits[i].new_text) {
      return fail(tool_error_invalid_args("edit " + number + " has identical oldText and newText"));
    }
  }
  auto target = ZORVIK_TRY(existing_edit_target(path, locations));
  const std::string shown = display_path(target);
  auto manifest = ZORVIK_TRY(check_rollback_contract(contract, scope, RollbackOperation::edit, {target}, &locations));
  ZORVIK_TRY(verify_rollback_prestate(contract.directory, manifest.targets, &locations));
  auto file = ZORVIK_TRY(open_link_free_checked(target, &locations));
  // The record holds at most the text cap; anything longer no longer matches it.
  auto bytes = ZORVIK_TRY(
      map_io_result(platform::read_at_most(file, static_cast<std::size_t>(kMaxTextSnapshotBytes) + 1), target));
  // The hash covers the very bytes the edits will be applied to, so a change made between the
  // prestate check and this read is caught. The contract was minted for a single path, hence the
  // first target.
  if (sha256_hex_text(bytes) != manifest.targets.front().content_sha256) {
    return fail(tool_error_new("rollback_prestate_mismatch", "the edit target changed after rollback validation"));
  }
  // `bytes` is given away here, so the hash has to be taken before this step.
  auto text = ZORVIK_TRY(binary_file_error(std::move(bytes), shown));
  auto applied = ZORVIK_TRY(apply_file_edits(std::move(text), edits, shown, kMaxTextWriteBytes));
  // The write goes to the resolved target, not to the path as named, and names the same operation
  // as the minting and the check.
  auto written =
      ZORVIK_TRY(write_file_under_contract(contract, scope, shown, applied.text, RollbackOperation::edit, &locations));
  Json out = Json::object();
  out["path"] = written.path;
  out["replacements"] = applied.replacements;
  out["bytes"] = written.bytes;
  out["firstLine"] = applied.first_line;
  out["rollbackReference"] = written.rollback_reference;
  return out;
}

}  // namespace zorvik::files
