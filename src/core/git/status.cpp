/*
 * Runs one hardened `git status` and turns its NUL-separated records into entries, returned with
 * the branch and HEAD. git_status_porcelain opens the repository first, because the command has to
 * run at the root found there; read_whole_status then runs Git and passes the raw output to
 * parse_porcelain_status. A failure at any of these steps returns at once, so entries come only
 * from output that was parsed to its end.
 */
#include "core/git/status.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/git/repository.h"
#include "core/git/runner.h"

namespace zorvik::git {

namespace {

// Status bytes are converted like paths, so that a stray non-ASCII byte does not reach the JSON
// result as invalid UTF-8.
std::string status_character(char byte) { return unicode::to_valid_utf8(std::string_view(&byte, 1)); }

}  // namespace

Result<std::vector<GitStatusEntry>> parse_porcelain_status(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\0', start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<GitStatusEntry> entries;
  for (std::size_t at = 0; at < pieces.size(); ++at) {
    const auto record = pieces[at];
    // The size test comes first to keep record[2] in range. " M a.txt" splits into ' ', 'M' and
    // the path from offset 3.
    if (record.size() < 3 || record[2] != ' ')
      return fail(tool_error_new("status_parse_failed", "git status returned a malformed porcelain record"));
    GitStatusEntry entry{status_character(record[0]), status_character(record[1]),
                         unicode::to_valid_utf8(record.substr(3)), std::nullopt};
    // With -z the new path stands in the record and the source follows as a piece of its own: "R
    // new", "old" gives path "new" and original_path "old". The ++at below consumes that piece;
    // otherwise "old" would be parsed as a record.
    if (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C') {
      if (at + 1 >= pieces.size())
        return fail(tool_error_new("status_parse_failed", "git status omitted the source path for a rename or copy"));
      entry.original_path = unicode::to_valid_utf8(pieces[++at]);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<WholeStatus> read_whole_status(const std::filesystem::path& root) {
  // Changes inside a submodule's worktree are not asked for even where the tracked submodule
  // settings ask for them: Git would run there under that submodule's own configuration.
  auto run = ZORVIK_TRY(
      run_hardened_git_whole({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty"},
                             kGitReadTimeout, root, {.keep_stdout_bytes = kStatusParseLimitBytes}));
  // The exit is judged before the output's completeness, so a failed run reports "status_failed"
  // and not a parse error. Only `output` is moved from; whole_stdout stays usable below.
  auto succeeded = ZORVIK_TRY(require_git_success(std::move(run.output), "status_failed", "git status"));
  // The records are read from the whole output, never from its bounded rendering, whose notice
  // would join two cut records into one made-up entry.
  if (!run.whole_stdout)
    return fail(tool_error_with_message(
        "status_parse_failed", fmt::format("git status output was not read whole; this tool parses at most {} bytes",
                                           kStatusParseLimitBytes)));
  auto entries = ZORVIK_TRY(parse_porcelain_status(*run.whole_stdout));
  return WholeStatus{std::move(entries), std::move(succeeded)};
}

Result<GitStatusResult> git_status_porcelain(std::string_view repo_path) {
  if (foundation::is_input_halted()) return fail(git_halted_error());
  auto opened = ZORVIK_TRY(open_git_repository_head(repo_path));
  auto status = ZORVIK_TRY(read_whole_status(opened.root));
  GitStatusResult result;
  result.repo_path = opened.root.string();
  result.branch = std::move(opened.branch);
  result.commit = std::move(opened.commit);
  result.entries = std::move(status.entries);
  result.output = std::move(status.output);
  return result;
}

Json git_status_json(const GitStatusResult& result) {
  Json json = Json::object();
  write_git_action_class(json, false);
  json["repoPath"] = result.repo_path;
  json["branch"] = result.branch ? Json(*result.branch) : Json(nullptr);
  json["commit"] = result.commit ? Json(*result.commit) : Json(nullptr);
  // Untracked files count too: a single one makes this false.
  json["clean"] = result.entries.empty();
  write_git_status_entries(json, result.entries);
  write_git_command_output(json, result.output);
  return json;
}

}  // namespace zorvik::git
