// The bodies of the three read-only file tools: `files.read` (a window of a text file by lines),
// `files.list` (a folder to a depth) and `files.search` (a literal text in the text files under
// a folder). The broker registers them as its executors and checks the host pin before it calls
// any of them; the arguments arrive validated, with what is absent as none. Each answers its
// result object (members sorted by name) or a tool error. None changes anything or consults the
// emergency stop; all three refuse protected locations, and none opens a file through a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Lines `offset` (1-based; 0 or none is 1) to `offset - 1 + limit` (none: to the end).
Result<Json> execute_files_read(std::string_view path, std::optional<std::uint64_t> offset,
                                std::optional<std::uint64_t> limit);

// The folder's entries down to `depth` levels (1 to 12, none is 1), at most 500.
Result<Json> execute_files_list(std::string_view path, std::optional<std::uint64_t> depth);

struct FilesSearchArgs {
  std::string query;  // searched exactly as sent
  std::string path;
  std::optional<std::string> suffix;
  bool case_sensitive = false;
  std::optional<std::uint64_t> max_results;
  bool include_ignored = false;
};

Result<Json> execute_files_search(const FilesSearchArgs& args);

}  // namespace zorvik::files
