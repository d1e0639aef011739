// The bodies of the three read-only file tools: `files.read` (a window of a text file by lines),
// `files.list` (a folder to a depth) and `files.search` (a literal text in the text files under
// a folder). The broker registers them as its executors and checks the host pin before it calls
// any of them; the arguments arrive validated, with what is absent as none. Each answers its
// result object (members sorted by name) or a tool error. None changes anything; all three
// refuse protected locations, and none opens a file through a link. Each ends, between its
// pieces of work, as soon as the turn's stop ("cancelled") or the emergency stop
// ("input_halted") is engaged, answering that error and no partial result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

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
};

Result<Json> execute_files_search(const FilesSearchArgs& args, std::stop_token stop = {});

}  // namespace zorvik::files
