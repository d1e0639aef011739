/*
 * Carries out the file tools and publishes the table that ties each tool name to its functions.
 * For most tools a reader turns the JSON arguments into a typed record, and a run function checks
 * the host pin, takes that record back and calls the body that does the work. The bodies for
 * reading, listing and searching are here; each resolves and guards its path first, then reuses
 * the same set of sensitive locations for what it opens or walks. Reading streams chunks through a
 * line window, while searching carries one shared state across the whole walk. Permanent deletion
 * has no reader: it runs from facts captured before approval and compares them with a fresh
 * capture.
 */
#include "core/files/tools.h"

#include <algorithm>
#include <any>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "core/files/attachments.h"
#include "core/files/delete_target.h"
#include "core/files/file_ops.h"
#include "core/files/output_rollback.h"
#include "core/files/reviewed_delete_text.h"
#include "core/files/trash.h"
#include "core/files/walk.h"
#include "core/foundation/path_rules.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

// Compared with an entry's exact name, case included, at whatever depth the search walk meets it.
// The listing does not consult this table, so these folders still show up there.
constexpr std::array<std::string_view, 15> kIgnoredFolders{
    ".git",        "node_modules", "target",        "dist",   "build",   ".next",   ".venv",  "venv",
    "__pycache__", ".mypy_cache",  ".pytest_cache", ".cargo", ".rustup", "Library", "AppData"};

// The path as the owner named it, resolved, and refused when it is protected. The protected
// locations are worked out once here for everything the call looks at.
struct Target {
  fs::path path;
  foundation::SensitiveLocations locations;
};

// The guard sees the resolved path, not the text as typed, so it judges the location that will be
// used. Callers pass the returned locations on to their per-file and per-entry checks.
Result<Target> resolve_target(std::string_view text) {
  auto resolved = ZORVIK_TRY(foundation::resolve_user_path(text));
  Target target{std::move(resolved), foundation::SensitiveLocations::current()};
  ZORVIK_TRY(guard_protected_path(target.path, &target.locations));
  return target;
}

// The folder the target names, links followed; `not_folder` when it is anything else.
Result<void> require_folder(const fs::path& path, std::string_view not_folder) {
  auto facts = platform::describe_path(path, true);
  if (!facts) return fail(io_error_to_tool_error(path, facts.error()));
  if (facts->kind != platform::DescriptorFacts::Kind::directory) {
    // The suffix is joined straight onto the path, so callers start it with a space.
    return fail(tool_error_with_message("not_a_directory", display_path(path) + std::string(not_folder)));
  }
  return {};
}

// Counts the lines of a file read in pieces and keeps only the window's lines under the cap.
// A line ends at "\n", with a "\r" right before it removed; a last line without one counts; an
// empty file has none. The bytes of a line outside the window, or of one that can no longer
// fit, are never held.
class LineWindow {
 public:
  // Line numbers start at 1 and `last` is inclusive; without it the window runs to the end of the
  // file. A `last` of `first - 1` makes an empty window.
  LineWindow(std::uint64_t first, std::optional<std::uint64_t> last) : first_(first), last_(last) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const void* found = std::memchr(bytes.data(), '\n', bytes.size());
      const std::size_t end =
          found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
      take(bytes.substr(0, end));
      if (!found) return;
      end_line(true);
      bytes.remove_prefix(end + 1);
    }
  }

  void finish() {
    if (open_line_) end_line(false);
  }

  std::uint64_t lines() const { return lines_; }
  // The lines begun so far, the one still open included: the total when the rest is not read.
  std::uint64_t lines_begun() const { return lines_ + (open_line_ ? 1 : 0); }
  // Nothing more can join the content: its last line has ended, the cap was reached, or the line
  // being read can no longer fit.
  bool filled() const { return stopped_ || (last_ && lines_ >= *last_) || (overflowed_ && collecting()); }
  // Counts the lines put into the content, which can be fewer than the window asked for when the
  // cap or the end of the file comes first.
  std::uint64_t appended() const { return appended_; }
  bool stopped() const { return stopped_; }
  // Moves the content out, so call it after the last feed() or finish(): the room left is computed
  // from its size. The counters and flags stay usable afterwards.
  std::string take_content() { return std::move(content_); }

 private:
  // The line being read is number `lines_ + 1`, because `lines_` counts ended lines. end_line()
  // must therefore ask this before it raises the count.
  bool collecting() const {
    const std::uint64_t number = lines_ + 1;
    return !stopped_ && number >= first_ && (!last_ || number <= *last_);
  }

  void take(std::string_view piece) {
    // Set before the early return, so that a last line outside the window, or one too long to
    // keep, is still counted by finish().
    open_line_ = open_line_ || !piece.empty();
    if (!collecting() || overflowed_) return;
    // Decoding never shortens a line, so one whose bytes less a final "\r" already reach the
    // room left can never be added: its bytes are dropped as they come.
    const std::size_t room = kReadContentCap - content_.size();
    // The extra byte leaves space for a "\r" that end_line() may remove. The test comes before the
    // append, so `line_` holds at most `room + 1` bytes however long the line is.
    if (line_.size() + piece.size() > room + 1) {
      overflowed_ = true;
      line_.clear();
      // clear() alone would keep the buffer of the dropped line allocated.
      line_.shrink_to_fit();
      return;
    }
    line_.append(piece);
  }

  void end_line(bool terminated) {
    if (collecting()) {
      if (overflowed_) {
        // Stopping for good keeps the content one unbroken run of lines: a shorter line after the
        // one that did not fit must not slip in behind the gap.
        stopped_ = true;
      } else {
        if (terminated && line_.ends_with('\r')) line_.pop_back();
        std::string text = unicode::to_valid_utf8(line_);
        // Measured again on the decoded text, since replacing invalid bytes can make it longer.
        // Equality is refused because the "\n" needs a byte too: with 10 bytes of room a 9-byte
        // line fills the cap exactly and a 10-byte line stops the window. This also keeps the
        // content from exceeding the cap, so the room computed in take() cannot wrap below zero.
        if (content_.size() + text.size() >= kReadContentCap) {
          stopped_ = true;
        } else {
          content_ += text;
          // Each kept line gets a "\n", including a last line that had none in the file.
          content_ += '\n';
          ++appended_;
        }
      }
    }
    // Lines outside the window and lines that did not fit count as well, so the total describes
    // the file and not the content.
    ++lines_;
    line_.clear();
    overflowed_ = false;
    open_line_ = false;
  }

  std::uint64_t first_;
  std::optional<std::uint64_t> last_;
  std::uint64_t lines_ = 0;
  std::uint64_t appended_ = 0;
  std::string content_;
  // Raw bytes of the current line, decoded only once the line is complete, so a character split
  // between two chunks is not damaged.
  std::string line_;
  bool open_line_ = false;
  // Belongs to the current line and is cleared when it ends, unlike `stopped_`, which lasts for
  // the rest of the file.
  bool overflowed_ = false;
  bool stopped_ = false;
};

// The class of a walked entry's location; an entry that is not a link resolves to the resolved
// folder followed by its name, so only links are resolved again.
std::optional<std::string_view> entry_class(const WalkedEntry& entry, const foundation::SensitiveLocations& locations) {
  // Without a resolved folder there is nothing to append the name to, so such an entry takes the
  // slower route below even when it is not a link. An empty result means the location has no
  // sensitive class.
  if (entry.kind != platform::WalkEntryKind::symlink && entry.real_folder) {
    return foundation::classify_sensitive_forms(entry.path, *entry.real_folder / entry.name, locations);
  }
  return foundation::classify_sensitive_components(entry.path, locations);
}

std::string lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return unicode::ascii_lower(text);
  }
  return unicode::to_lower_full(text);
}

bool has_nul(std::string_view bytes) { return std::memchr(bytes.data(), '\0', bytes.size()) != nullptr; }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text without trailing white space, cut to 400 characters followed by "…" when longer.
std::string match_text(std::string_view line) {
  // next_scalar() moves `pos` past the character it returns, so `end` lands just after the last
  // character that is not white space. For "ab  " it ends at 2; for a blank line it stays 0 and
  // the result is empty.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    const char32_t scalar = unicode::next_scalar(line, pos);
    if (!unicode::is_white_space(scalar)) end = pos;
  }
  const std::string_view kept = line.substr(0, end);
  // The cut counts characters rather than bytes, so it does not split a multi-byte one. Equal
  // sizes mean that nothing was cut and no "…" is due.
  const std::string_view cut = unicode::take_scalars(kept, kMatchTextScalars);
  if (cut.size() == kept.size()) return std::string(kept);
  return std::string(cut) + "…";
}

// The lines of decoded text, a "\r" before each "\n" removed.
template <typename Visit>
bool for_each_line(std::string_view text, Visit&& visit) {
  // Lines are numbered from 1 and end as they do in LineWindow, so "a\n" is one line and a "\r"
  // without a following "\n" is kept. The result is false as soon as the visitor returns false.
  std::uint64_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(++number, line)) return false;
    // Leaving here matters: `npos + 1` wraps to 0, so the prefix removal below would drop nothing
    // and the loop would repeat the last line without end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

// One instance serves a whole search and adds up results over all its files. It borrows the
// arguments and locations, which must outlive it. execute_files_search() fills the first members
// by position, so their order matters.
struct SearchState {
  const FilesSearchArgs& args;
  const foundation::SensitiveLocations& locations;
  // Already lower-cased unless the search is case-sensitive; lines must be given the same
  // treatment before they are compared.
  std::string needle;
  std::optional<std::string> suffix;
  std::uint64_t limit = kDefaultMaxResults;
  Json matches = Json::array();
  std::uint64_t files_scanned = 0;
  // Set when a match beyond the limit was found. An interruption goes into `stopped` instead and
  // makes the whole search fail.
  bool truncated = false;
  // Read every few thousand lines as well as per entry: one big file takes long to search.
  const WorkStops* stops = nullptr;
  std::optional<Error> stopped;
};

constexpr std::uint64_t kLinesBetweenStopChecks = 4096;

// The text of a file worth searching, or none when it is skipped.
std::optional<std::string> searchable_text(const fs::path& path, const foundation::SensitiveLocations& locations) {
  auto file = open_no_follow_checked(path, &locations);
  // A file that cannot be opened, measured or read is skipped like a binary or oversized one: it
  // neither fails the search nor counts as scanned.
  if (!file) return std::nullopt;
  auto facts = platform::stat_descriptor(*file);
  if (!facts || facts->size > kSearchFileBytes) return std::nullopt;
  // The file can grow after its size was taken. Asking for one byte over the limit shows that it
  // did, while memory use stays bounded.
  auto bytes = platform::read_at_most(*file, kSearchFileBytes + 1);
  if (!bytes || bytes->size() > kSearchFileBytes) return std::nullopt;
  // Just the start of the file is probed, so a NUL byte further in does not exclude it.
  if (has_nul(std::string_view(*bytes).substr(0, kBinaryProbeBytes))) return std::nullopt;
  if (unicode::is_valid_utf8(*bytes)) return std::move(*bytes);
  return unicode::to_valid_utf8(*bytes);
}

// False when the match limit ended the search.
bool search_file(SearchState& state, const fs::path& path) {
  auto text = searchable_text(path, state.locations);
  if (!text) return true;
  ++state.files_scanned;
  const std::string shown = display_path(path);
  // `haystack` is the form compared with the needle and `line` the original, so a match found in
  // lower-cased text is still reported as written. A line gives one match however often the needle
  // occurs in it.
  auto on_line = [&](std::uint64_t number, std::string_view line, std::string_view haystack) {
    if (number % kLinesBetweenStopChecks == 0 && state.stops) {
      state.stopped = state.stops->interrupted();
      if (state.stopped) return false;
    }
    if (haystack.find(state.needle) == std::string_view::npos) return true;
    // Tested when a further match turns up, not when the last allowed one is stored. With a limit
    // of 2, two matches leave `truncated` false and the search goes on; a third matching line sets
    // it and ends the search.
    if (state.matches.size() >= state.limit) {
      state.truncated = true;
      return false;
    }
    state.matches.push_back(Json{{"line", number}, {"path", shown}, {"text", match_text(line)}});
    return true;
  };
  if (state.args.case_sensitive) {
    return for_each_line(*text, [&](std::uint64_t n, std::string_view line) { return on_line(n, line, line); });
  }
  if (is_ascii(*text)) {
    // ASCII text lower-cases byte for byte, so the lines of the lowered copy sit where the originals do.
    const std::string lowered = unicode::ascii_lower(*text);
    const char* base = text->data();
    return for_each_line(*text, [&](std::uint64_t n, std::string_view line) {
      // `line` is a view into `*text`, so its distance from `base` is also the offset in the
      // lowered copy. One copy for the file replaces one for each line.
      const std::string_view same(lowered.data() + (line.data() - base), line.size());
      return on_line(n, line, same);
    });
  }
  // Lower-casing other text can change its byte length, so offsets would drift and each line is
  // lowered by itself. The temporary string lives until on_line() returns.
  return for_each_line(
      *text, [&](std::uint64_t n, std::string_view line) { return on_line(n, line, unicode::to_lower_full(line)); });
}

}  // namespace

Result<Json> execute_files_read(std::string_view path_text, std::optional<std::uint64_t> offset,
                                std::optional<std::uint64_t> limit, std::stop_token stop) {
  auto target = ZORVIK_TRY(resolve_target(path_text));
  const fs::path& path = target.path;
  // Looks at the path itself without following a link. If this fails the call goes on, and opening
  // the file decides which error is reported.
  if (auto own = platform::describe_path(path, false); own && own->kind == platform::DescriptorFacts::Kind::directory) {
    return fail(tool_error_with_message("is_a_directory",
                                        display_path(path) + " is a directory. Use files.list to inspect it."));
  }
  const WorkStops stops(std::move(stop), "reading", display_path(path));
  auto file = ZORVIK_TRY(open_no_follow_checked(path, &target.locations));
  auto facts = platform::stat_descriptor(file);
  if (!facts) return fail(io_error_to_tool_error(path, facts.error()));
  const std::uint64_t size = facts->size;

  const std::uint64_t first = std::max<std::uint64_t>(offset.value_or(1), 1);
  std::optional<std::uint64_t> last;
  if (limit) last = first - 1 + *limit;
  LineWindow window(first, last);
  std::string chunk(kReadChunkBytes, '\0');
  std::uint64_t read_so_far = 0;
  std::optional<std::uint64_t> count_through;  // set once the window is filled
  bool at_end = false;
  for (;;) {
    if (auto stopped = stops.interrupted()) return fail(std::move(*stopped));
    // Fixed once, at the moment the window fills. Reading then goes on for a bounded stretch just
    // to count lines, so smaller files still get an exact total. The bound is checked between
    // chunks, so the last chunk may run past it.
    if (!count_through && window.filled()) count_through = read_so_far + kReadCountBytes;
    if (count_through && read_so_far >= *count_through) break;
    auto n = platform::read_some(file, chunk);
    if (!n) return fail(io_error_to_tool_error(path, n.error()));
    if (*n == 0) {
      at_end = true;
      break;
    }
    const std::string_view bytes(chunk.data(), *n);
    // Looks at no more than the first kBinaryProbeBytes of the file, even when they span several
    // chunks. The first condition keeps the subtraction from wrapping.
    if (read_so_far < kBinaryProbeBytes && has_nul(bytes.substr(0, kBinaryProbeBytes - read_so_far))) {
      return fail(tool_error_with_message("binary_file", display_path(path) + " is not a text file (" +
                                                             std::to_string(size) +
                                                             " bytes). Reading it would return nothing useful."));
    }
    read_so_far += *n;
    // `bytes` points into `chunk`, which the next read overwrites, so the window has to take what
    // it needs now.
    window.feed(bytes);
  }
  // After an early break the open line may continue in the unread part, so it is not closed;
  // lines_begun() counts it instead.
  if (at_end) window.finish();

  // Short of the end the window is filled, so it began at or before the lines begun.
  const std::uint64_t total = at_end ? window.lines() : window.lines_begun();
  // An empty file accepts any offset and gives empty content. With 10 lines, offset 10 returns the
  // last line and offset 11 is refused.
  if (first > total && total != 0) {
    return fail(tool_error_invalid_args("offset " + std::to_string(first) + " is past the end of " +
                                        display_path(path) + ", which has " + std::to_string(total) + " line(s)"));
  }
  const std::uint64_t end = last ? std::min(*last, total) : total;
  Json out = Json::object();
  out["bytes"] = size;
  out["content"] = window.take_content();
  out["firstLine"] = first;
  out["lines"] = window.appended();
  out["path"] = display_path(path);
  out["totalLines"] = total;
  out["totalLinesExact"] = at_end;
  // True when the file was not read to its end, when a line did not fit under the cap, or when the
  // limit left lines over: limit 4 on a 10-line file gives 4 < 10. Lines skipped before the offset
  // do not count as truncation.
  out["truncated"] = !at_end || window.stopped() || end < total;
  return out;
}

Result<Json> execute_files_list(std::string_view path_text, std::optional<std::uint64_t> depth, std::stop_token stop) {
  auto target = ZORVIK_TRY(resolve_target(path_text));
  const fs::path& root = target.path;
  ZORVIK_TRY(require_folder(root, " is a file. Use files.read."));
  // A missing depth and a depth of 0 both list one level; larger values are held to kMaxListDepth.
  const std::size_t levels = static_cast<std::size_t>(std::clamp<std::uint64_t>(depth.value_or(1), 1, kMaxListDepth));
  const WorkStops stops(std::move(stop), "listing", display_path(root));

  Json entries = Json::array();
  bool truncated = false;
  ZORVIK_TRY(walk_folder(root, levels, stops, [&](const WalkedEntry& entry) {
    // An entry with a sensitive class is left out silently: it is not counted, does not set
    // `truncated`, and its contents are not visited.
    if (entry_class(entry, target.locations)) return WalkStep::skip_contents;
    // Checked before adding, so `truncated` means that at least one more entry exists. A folder
    // with exactly kListEntryCap entries is reported as complete.
    if (entries.size() >= kListEntryCap) {
      truncated = true;
      return WalkStep::stop;
    }
    std::string_view kind = "file";
    std::uint64_t bytes = 0;
    switch (entry.kind) {
      case platform::WalkEntryKind::symlink:
        kind = "symlink";
        break;
      case platform::WalkEntryKind::directory:
        kind = "dir";
        break;
      default:
        // A size that cannot be read becomes 0 rather than failing the listing. Folders and links
        // keep 0 as well, and anything that is neither is shown as "file".
        bytes = platform::entry_size(entry.parent, entry.name).value_or(0);
        break;
    }
    entries.push_back(Json{{"bytes", bytes},
                           {"kind", kind},
                           {"name", unicode::to_valid_utf8(entry.name)},
                           {"path", display_path(entry.path)}});
    return WalkStep::go_on;
  }));
  Json out = Json::object();
  out["count"] = entries.size();
  out["entries"] = std::move(entries);
  out["path"] = display_path(root);
  out["truncated"] = truncated;
  return out;
}

Result<Json> execute_files_search(const FilesSearchArgs& args, std::stop_token stop) {
  // Trimming serves this test alone; the needle keeps its white space, so " a" matches only where
  // the space is present.
  if (unicode::trim_white_space(args.query).empty()) return fail(tool_error_invalid_args("query is empty"));
  auto target = ZORVIK_TRY(resolve_target(args.path));
  const fs::path& root = target.path;
  ZORVIK_TRY(require_folder(root, " is a file, not a directory to search"));

  SearchState state{args, target.locations, args.case_sensitive ? args.query : unicode::to_lower_full(args.query),
                    std::nullopt,
                    std::clamp<std::uint64_t>(args.max_results.value_or(kDefaultMaxResults), 1, kMaxResults)};
  if (args.suffix) {
    // "*.CPP" becomes ".cpp", while "*" alone leaves nothing and so sets no filter. The suffix
    // ignores case even when the query is case-sensitive.
    std::string_view trimmed = unicode::trim_white_space(*args.suffix);
    while (trimmed.starts_with('*')) trimmed.remove_prefix(1);
    if (!trimmed.empty()) state.suffix = unicode::to_lower_full(trimmed);
  }
  const WorkStops stops(std::move(stop), "searching", display_path(root));
  state.stops = &stops;
  ZORVIK_TRY(walk_folder(root, kSearchDepth, stops, [&](const WalkedEntry& entry) {
    if (entry_class(entry, target.locations)) return WalkStep::skip_contents;
    if (entry.kind == platform::WalkEntryKind::directory) {
      const bool ignored =
          std::find(kIgnoredFolders.begin(), kIgnoredFolders.end(), entry.name) != kIgnoredFolders.end();
      return ignored && !args.include_ignored ? WalkStep::skip_contents : WalkStep::go_on;
    }
    // Links and what is not a regular file are never searched.
    if (entry.kind != platform::WalkEntryKind::file) return WalkStep::go_on;
    // Tested on the name before the file is opened, so files filtered out cost no reading and are
    // not counted as scanned.
    if (state.suffix && !lower(unicode::to_valid_utf8(entry.name)).ends_with(*state.suffix)) {
      return WalkStep::go_on;
    }
    return search_file(state, entry.path) ? WalkStep::go_on : WalkStep::stop;
  }));
  // search_file() returns false both at the match limit and on an interruption, and the walk ends
  // the same way for each. This check keeps an interrupted search from being returned as a
  // finished one.
  if (state.stopped) return fail(std::move(*state.stopped));
  Json out = Json::object();
  out["count"] = state.matches.size();
  out["filesScanned"] = state.files_scanned;
  out["matches"] = std::move(state.matches);
  out["query"] = args.query;
  out["root"] = display_path(root);
  out["truncated"] = state.truncated;
  return out;
}

}  // namespace zorvik::files

// The tools' specs: each reader takes the validated arguments once into the tool's record, and
// each run checks the host pin before anything else.
namespace zorvik::files {

namespace {

using toolkit::ToolCall;

Result<void> pinned(const ToolCall& call) { return toolkit::verify_read_only_host_pin(*call.pin); }

// The rollback scope the broker prepares for an undoable tool.
Result<const RollbackScopeEnvelope*> scope_of(const ToolCall& call) {
  // The undoable tools call this before their body, so a missing scope fails before any file is
  // touched. The pointer handed back is the call's own.
  if (!call.rollback_scope) return fail(toolkit::missing_before_run(call.tool_name, "its rollback scope"));
  return call.rollback_scope;
}

// A missing member, or a value such as the string "true" or the number 1, counts as false.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// All or nothing: one entry without text in both members fails the list. The edits keep the order
// they were sent in, and an empty array is passed on as an empty list.
Result<std::vector<FileEdit>> read_edit_list(const Json& args) {
  const Json* value = toolkit::argument_member(args, "edits");
  if (!value || !value->is_array()) return fail(toolkit::reader_defect("edits"));
  std::vector<FileEdit> edits;
  for (const auto& edit : *value) {
    const Json* old_text = toolkit::argument_member(edit, "oldText");
    const Json* new_text = toolkit::argument_member(edit, "newText");
    if (!old_text || !old_text->is_string() || !new_text || !new_text->is_string())
      return fail(toolkit::reader_defect("edits"));
    edits.push_back({old_text->get<std::string>(), new_text->get<std::string>(),
                     is_true(toolkit::argument_member(edit, "replaceAll"))});
  }
  return edits;
}

// Shared by files.mkdir, files.trash and attachments.read. The run function paired with a reader
// in the table must ask for the same record type the reader stores.
Result<std::any> read_path(const Json& args) {
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, "path"));
  return FilesPathArgs{std::move(path)};
}

Result<std::any> read_read(const Json& args) {
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, "path"));
  // Passed on as sent; execute_files_read() applies the defaults and the lower bound.
  return FilesReadArgs{std::move(path), toolkit::read_u64_argument(args, "offset"),
                       toolkit::read_u64_argument(args, "limit")};
}

Result<std::any> read_list(const Json& args) {
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, "path"));
  return FilesListArgs{std::move(path), toolkit::read_u64_argument(args, "depth")};
}

Result<std::any> read_search(const Json& args) {
  auto query = ZORVIK_TRY(toolkit::read_text_argument(args, "query"));
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, "path"));
  return FilesSearchArgs{.query = std::move(query),
                         .path = std::move(path),
                         .suffix = toolkit::read_optional_text_argument(args, "suffix"),
                         .case_sensitive = toolkit::read_flag_argument(args, "caseSensitive"),
                         .max_results = toolkit::read_u64_argument(args, "maxResults"),
                         .include_ignored = toolkit::read_flag_argument(args, "includeIgnored")};
}

Result<std::any> read_write(const Json& args) {
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, "path"));
  auto content = ZORVIK_TRY(toolkit::read_text_argument(args, "content"));
  return FilesWriteArgs{std::move(path), std::move(content)};
}

Result<std::any> read_edit(const Json& args) {
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, "path"));
  auto edits = ZORVIK_TRY(read_edit_arguments(args));
  return FilesEditArgs{std::move(path), std::move(edits)};
}

Result<std::any> read_move(const Json& args) {
  auto from = ZORVIK_TRY(toolkit::read_text_argument(args, "from"));
  auto to = ZORVIK_TRY(toolkit::read_text_argument(args, "to"));
  return FilesMoveArgs{std::move(from), std::move(to), toolkit::read_flag_argument(args, "overwrite")};
}

// files.copy has no overwrite: what it is sent is not read.
Result<std::any> read_copy(const Json& args) {
  auto from = ZORVIK_TRY(toolkit::read_text_argument(args, "from"));
  auto to = ZORVIK_TRY(toolkit::read_text_argument(args, "to"));
  // Borrows the move record with overwrite fixed to false; run_copy() does not pass the flag on.
  return FilesMoveArgs{std::move(from), std::move(to), false};
}

Result<std::any> read_delete(const Json& args) {
  auto path = ZORVIK_TRY(toolkit::read_text_argument(args, "path"));
  return FilesDeleteArgs{std::move(path), toolkit::read_flag_argument(args, "recursive")};
}

Result<Json> run_read(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesReadArgs>(call));
  return execute_files_read(args->path, args->offset, args->limit, call.stop);
}

Result<Json> run_list(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesListArgs>(call));
  return execute_files_list(args->path, args->depth, call.stop);
}

Result<Json> run_search(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesSearchArgs>(call));
  return execute_files_search(*args, call.stop);
}

Result<Json> run_write(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesWriteArgs>(call));
  auto scope = ZORVIK_TRY(scope_of(call));
  return execute_files_write(*scope, call.time_budget, args->path, args->content);
}

Result<Json> run_edit(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesEditArgs>(call));
  auto scope = ZORVIK_TRY(scope_of(call));
  return execute_files_edit(*scope, call.time_budget, args->path, args->edits);
}

Result<Json> run_mkdir(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesPathArgs>(call));
  return execute_files_mkdir(args->path);
}

Result<Json> run_move(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesMoveArgs>(call));
  auto scope = ZORVIK_TRY(scope_of(call));
  return execute_files_move(*scope, call.time_budget, args->from, args->to, args->overwrite);
}

Result<Json> run_copy(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesMoveArgs>(call));
  auto scope = ZORVIK_TRY(scope_of(call));
  return execute_files_copy(*scope, call.time_budget, args->from, args->to);
}

Result<Json> run_trash(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesPathArgs>(call));
  return execute_files_trash(args->path);
}

Result<Json> run_attachments_read(const ToolCall& call) {
  ZORVIK_TRY(pinned(call));
  auto args = ZORVIK_TRY(toolkit::arguments_of<FilesPathArgs>(call));
  return execute_attachments_read(args->path);
}

// Both deletion tools end in one body. An approved deletion runs outside the turn: the emergency
// stop and its time limit bound it.
Result<Json> delete_resolved(const fs::path& path, bool recursive) {
  return serialize_delete_outcome(path, recursive, Bounds{{}, kDeleteTimeLimit});
}

Result<Json> run_delete(const ToolCall& call) {
  // Each step that comes before the deletion is wrapped this way. The result of delete_resolved()
  // is returned unwrapped, because by then files may already be gone.
  ZORVIK_TRY(toolkit::before_anything_started(pinned(call)));
  auto args = ZORVIK_TRY(toolkit::before_anything_started(toolkit::arguments_of<FilesDeleteArgs>(call)));
  auto resolved = ZORVIK_TRY(toolkit::before_anything_started(foundation::resolve_user_path(args->path)));
  return delete_resolved(resolved, args->recursive);
}

// The target the owner reviewed is captured again and deleted only while every fact is
// unchanged. Until the deletion begins, a refusal deletes nothing.
Result<Json> run_delete_permanent(const ToolCall& call) {
  ZORVIK_TRY(toolkit::before_anything_started(pinned(call)));
  const auto* reviewed = call.facts_as<DeleteTargetFacts>();
  if (!reviewed)
    return fail(toolkit::nothing_started(tool_error_new(
        "material_preflight_unavailable", "a permanent deletion executes only from its reviewed preflight")));
  // Path and recursive flag come from the reviewed facts, not from the call's arguments, so the
  // comparison and the deletion concern exactly what was approved.
  auto fresh =
      ZORVIK_TRY(toolkit::before_anything_started(check_delete_target(reviewed->canonical_path, reviewed->recursive)));
  if (fresh != *reviewed) {
    return fail(toolkit::nothing_started(tool_error_with_message(
        "target_changed", reviewed->canonical_path +
                              " changed after review (contents or identity differ); the approval was "
                              "not used and nothing was deleted")));
  }
  return delete_resolved(reviewed->canonical_path, reviewed->recursive);
}

// The target as the file tools resolve the path, described under the turn's stop; recursive only
// for the JSON value true.
Result<toolkit::CapturedFacts> capture_delete_target(const toolkit::PreflightCall& call) {
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(*call.pin));
  // Null arguments end in the same refusal as a missing path, which is why the arguments can be
  // dereferenced freely below.
  const Json* path = call.args ? toolkit::argument_member(*call.args, "path") : nullptr;
  if (!path || !path->is_string()) return fail(tool_error_invalid_args("files.deletePermanent needs a path"));
  const bool recursive = is_true(toolkit::argument_member(*call.args, "recursive"));
  auto resolved = ZORVIK_TRY(foundation::resolve_user_path(path->get_ref<const std::string&>()));
  auto facts = ZORVIK_TRY(check_delete_target(resolved, recursive, Bounds{call.stop}));
  // Braced initialisers are evaluated from left to right, so the JSON is built before `facts` is
  // moved from. Swapping the two, or using a plain function call, would lose that order.
  return toolkit::CapturedFacts{delete_target_json(facts), std::move(facts)};
}

// clang-format off
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "files.read", .read = read_read, .run = run_read},
    {.name = "files.list", .read = read_list, .run = run_list},
    {.name = "files.search", .read = read_search, .run = run_search},
    {.name = "files.write", .read = read_write, .run = run_write, .roll_back = roll_back_output},
    {.name = "files.edit", .read = read_edit, .run = run_edit, .roll_back = roll_back_output},
    {.name = "files.mkdir", .read = read_path, .run = run_mkdir},
    {.name = "files.move", .read = read_move, .run = run_move, .roll_back = roll_back_output},
    {.name = "files.copy", .read = read_copy, .run = run_copy, .roll_back = roll_back_output},
    {.name = "files.trash", .read = read_path, .run = run_trash},
    {.name = "files.delete", .read = read_delete, .run = run_delete},
    {.name = "files.deletePermanent",
     .run = run_delete_permanent,
     .capture_material = capture_delete_target,
     .reviewed_facts_text = reviewed_delete_text},
    {.name = "attachments.read", .read = read_path, .run = run_attachments_read},
});
// clang-format on

}  // namespace

// Accepts two shapes: a list under "edits", or one edit with its members at the top level, which
// is rewritten as a list of one. When both are present, "edits" wins and the top-level members are
// ignored.
Result<std::vector<FileEdit>> read_edit_arguments(const Json& args) {
  if (!args.contains("edits") && args.contains("oldText")) {
    // A missing "newText" becomes JSON null, which read_edit_list() refuses because it is not a
    // string. It is not taken as an empty replacement.
    Json single = {
        {"edits", Json::array({{{"oldText", args["oldText"]}, {"newText", args.value("newText", Json())}}})}};
    if (args.contains("replaceAll")) single["edits"][0]["replaceAll"] = args["replaceAll"];
    return read_edit_list(single);
  }
  return read_edit_list(args);
}

// The table has static storage, so the span stays valid for the life of the program.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::files
