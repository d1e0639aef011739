// The per-file work of the document index: opening a file by descriptor so that the index can
// trust it is the named file and lies inside the folder being indexed, reading its text within a
// bound, the digest of a text, cutting a text into overlapping passages and storing a file's rows.
// Used by the index runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "core/foundation/path_rules.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::archivon {

// A read descriptor, the path the kernel records for it and what fstat said of it when checked.
struct OpenedFile {
  platform::FileHandle handle;
  std::filesystem::path final_path;
  platform::DescriptorFacts facts;
};

// Refuses a credential location ("protected_path"), a folder, a link, a path whose descriptor
// names another file than the path resolves to or lies outside `root` (compared by bytes), and a
// file with more than one hard link ("io_failed" with the reason).
// "protected_path": the path is a credential, browser, keychain or authority location.
Error protected_root(const std::filesystem::path& path, std::string_view category);

Result<OpenedFile> open_in_approved_root(const std::filesystem::path& path, const std::filesystem::path& root);
// The same with the credential locations worked out once for a whole walk.
Result<OpenedFile> open_in_approved_root(const std::filesystem::path& path, const std::filesystem::path& root,
                                         const foundation::SensitiveLocations& locations);

// The checked open with the path's parent folder as the root, closed again at once: whether a
// stored path still opens as itself. "io_failed" "indexed path has no parent" without one.
Result<void> open_indexed_file_in_parent(const std::filesystem::path& path);
// The same with the credential locations worked out once for a whole pass.
Result<void> open_indexed_file_in_parent(const std::filesystem::path& path,
                                         const foundation::SensitiveLocations& locations);

// The whole text from the start, at most `limit` bytes; longer is `TooLong`. Not UTF-8 is
// "io_failed" "opened file is not valid UTF-8 text".
struct TooLong {};
Result<std::variant<std::string, TooLong>> read_indexed_text(const OpenedFile& file, std::size_t limit);

// SHA-256 of the bytes, 64 lowercase hexadecimal digits.
std::string file_content_sha(std::string_view bytes);

// One passage: its text and the byte range [char_start, char_end) of the source it was taken
// from (a carried-over head is not part of the range).
struct TextChunk {
  std::string content;
  std::uint32_t ordinal = 0;
  std::size_t char_start = 0;
  std::size_t char_end = 0;
  bool operator==(const TextChunk&) const = default;
};

inline constexpr std::size_t kChunkTargetBytes = 1800;
inline constexpr std::size_t kChunkCarryChars = 240;
inline constexpr std::size_t kLongSectionBytes = 3600;

// Sections (paragraphs, a heading starting a new one) packed into passages of about 1,800 bytes,
// each starting with the last 240 characters of the one before; a section above 3,600 bytes is
// cut into windows of 1,800 bytes overlapping by 240. A text of at most 1,800 bytes is one chunk.
std::vector<TextChunk> chunk_text(std::string_view text);

struct IndexedFileRow {
  std::string path;
  std::string display_name;
  std::string extension;
  std::uint64_t size_bytes = 0;
  std::int64_t mtime_unix = 0;
  std::optional<std::string> content_sha;  // none: no text
  std::string text;
  std::int64_t indexed_at = 0;
};

// Writes the file's row and full-text row and replaces all its chunks, in one transaction: a
// failure leaves the file's earlier rows as they were.
Result<void> write_indexed_file(sqlite::Database& db, const IndexedFileRow& row);

// The same for many files over one connection, each statement prepared once (an index run
// stores thousands of files).
class FileStore {
 public:
  explicit FileStore(sqlite::Database& db);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;
  ~FileStore();

  Result<void> write(const IndexedFileRow& row);

 private:
  struct Statements;
  sqlite::Database& db_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace zorvik::archivon
