// An index run: one folder of the owner's brought up to date in the document index. The folder is
// walked without following links, every ordinary file is opened once by a checked descriptor,
// unchanged files are left alone, text and Word documents are stored with their passages, and the
// rows of files inside the folder that the run did not open are evicted. Used by `archivon.index`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace zorvik::archivon {

inline constexpr std::uint64_t kDefaultMaxFiles = 50000;
inline constexpr std::size_t kMaxIndexedTextBytes = 500000;
inline constexpr std::uint64_t kMaxDocumentBytes = 62914560;

struct IndexOptions {
  std::optional<std::uint64_t> max_files;  // none: 50,000
  std::optional<std::uint64_t> max_depth;  // none: no limit; the root's own entries are depth 1
  // None: the default names. Each is matched as a byte substring of an entry's whole path.
  std::optional<std::vector<std::string>> skip_dir_names;
  bool operator==(const IndexOptions&) const = default;
};

// "node_modules", ".git", "target", "dist", "build", ".cache", ".venv", "venv", "__pycache__",
// ".next", ".DS_Store", "Library/Caches", ".Trash".
std::vector<std::string> default_skip_dir_names();

struct IndexReport {
  std::string root;
  std::uint64_t files_seen = 0;
  std::uint64_t files_indexed = 0;
  std::uint64_t files_skipped_unchanged = 0;
  std::uint64_t files_skipped_too_large = 0;
  std::uint64_t files_skipped_unindexable = 0;
  std::uint64_t files_evicted = 0;
  std::uint64_t bytes_indexed = 0;
  std::uint64_t elapsed_ms = 0;
  std::string db_path;
};

// The ten keys in order.
OrderedJson index_report_json(const IndexReport& report);

// The whole run: the root checked (absolute, an existing folder that is no link, not a credential
// location), the index opened, the walk, eviction and the root recorded.
Result<IndexReport> index_library_root(std::string_view root, const IndexOptions& options);

// The walk, the per-file work and eviction over an open index; `elapsed_ms` and `db_path` stay empty.
Result<IndexReport> index_root_files(sqlite::Database& db, const std::filesystem::path& root,
                                     const IndexOptions& options);

Result<void> record_indexed_root(sqlite::Database& db, std::string_view root);

// The rows of `files` inside the folder: the folder's path followed by "/" as a byte prefix. The
// SQL condition takes the lower bound as ?N and the upper bound as ?N+1.
struct PathRange {
  std::string lower;  // the folder and "/"
  std::string upper;  // the folder and "0", the byte after "/"
};
PathRange folder_path_range(std::string_view folder);

}  // namespace zorvik::archivon
