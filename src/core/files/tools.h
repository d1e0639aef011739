// The file tools' specs (the file and attachment tools, each with its arguments record and the
// permanent deletion with its reviewed target), and the bodies of the three read-only file tools:
// `files.read` (a window of a text file by lines), `files.list` (a folder to a depth) and
// `files.search` (a literal text in the text files under a folder). Each run checks the host pin
// before it calls a body; the arguments arrive validated, with what is absent as none. Each body
// answers its result object (members sorted by name) or a tool error. None changes anything; all three
// refuse protected locations, and none opens a file through a link. Each ends, between its
// pieces of work, as soon as the turn's stop ("cancelled") or the emergency stop
// ("input_halted") is engaged, answering that error and no partial result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/files/write_tools.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::files {

// A line joins `files.read`'s content only while the content and the line stay under this.
inline constexpr std::size_t kReadContentCap = 262144;
// The file is read in pieces of this size: memory stays bounded whatever the file's size.
inline constexpr std::size_t kReadChunkBytes = 1048576;
// A NUL byte among the first this many bytes marks a file as not text.
inline constexpr std::size_t kBinaryProbeBytes = 8192;
inline constexpr std::size_t kListEntryCap = 500;
inline constexpr std::size_t kMaxListDepth = 12;
inline constexpr std::size_t kSearchDepth = 12;
inline constexpr std::uint64_t kSearchFileBytes = 2097152;
inline constexpr std::size_t kMatchTextScalars = 400;
inline constexpr std::uint64_t kDefaultMaxResults = 100;
inline constexpr std::uint64_t kMaxResults = 500;

// Past the window's end, lines are counted through at most this many more bytes: the file is
// read no further, and a total not reached by then is a lower bound ("totalLinesExact" false).
inline constexpr std::uint64_t kReadCountBytes = 8 * kReadChunkBytes;

// Lines `offset` (1-based; 0 or none is 1) to `offset - 1 + limit` (none: to the end). The file
// is read until the window is filled (its last line, or the content cap), then only counted.
Result<Json> execute_files_read(std::string_view path, std::optional<std::uint64_t> offset,
                                std::optional<std::uint64_t> limit, std::stop_token stop = {});

// The folder's entries down to `depth` levels (1 to 12, none is 1), at most 500.
Result<Json> execute_files_list(std::string_view path, std::optional<std::uint64_t> depth, std::stop_token stop = {});

struct FilesSearchArgs {
  std::string query;  // searched exactly as sent
  std::string path;
  std::optional<std::string> suffix;
  bool case_sensitive = false;
  std::optional<std::uint64_t> max_results;
  bool include_ignored = false;
  bool operator==(const FilesSearchArgs&) const = default;
};

Result<Json> execute_files_search(const FilesSearchArgs& args, std::stop_token stop = {});

// The arguments records of the file tools, as their readers make them. Counts are none when
// absent or not a non-negative integer; flags are set only by the boolean true.
struct FilesPathArgs {  // files.mkdir, files.trash, attachments.read
  std::string path;
  bool operator==(const FilesPathArgs&) const = default;
};
struct FilesReadArgs {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  bool operator==(const FilesReadArgs&) const = default;
};
struct FilesListArgs {
  std::string path;
  std::optional<std::uint64_t> depth;
  bool operator==(const FilesListArgs&) const = default;
};
struct FilesWriteArgs {
  std::string path;
  std::string content;
  bool operator==(const FilesWriteArgs&) const = default;
};
struct FilesEditArgs {
  std::string path;
  std::vector<FileEdit> edits;
  bool operator==(const FilesEditArgs&) const = default;
};
struct FilesMoveArgs {
  std::string from;
  std::string to;
  bool overwrite = false;  // files.move only
  bool operator==(const FilesMoveArgs&) const = default;
};
struct FilesDeleteArgs {
  std::string path;
  bool recursive = false;
  bool operator==(const FilesDeleteArgs&) const = default;
};

// The "edits" list of files.edit and documents.replace, or, without it, the one edit given as
// top-level "oldText", "newText" and "replaceAll"; an edit without both texts is an internal
// defect.
Result<std::vector<FileEdit>> read_edit_arguments(const Json& args);

// The specs of files.read, files.list, files.search, files.write, files.edit, files.mkdir,
// files.move, files.copy, files.trash, files.delete, files.deletePermanent and attachments.read.
std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::files
