// The stored embeddings of one model laid out for reading in one pass: a file beside the
// instruction store holding, for each row, the norm and the floats retrieval would otherwise
// read row by row out of SQLite. The store stays the record; the file is a copy of it keyed by
// the store's vector generation, which triggers replace on every change to an embedding, a
// content hash, a model or a float copy. A file of any other generation is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "platform/mapped_file.h"

namespace zorvik::context {

// The file beside the connection's main database file; none for a database without a file.
std::optional<std::filesystem::path> instruction_vector_file_path(const sqlite::Database& db);

// The store's current vector generation, read in the caller's transaction.
Result<std::int64_t> instruction_vector_generation(const sqlite::Database& db);

struct StoredVector {
  double norm = 0;
  std::span<const std::byte> floats;  // this machine's float layout, no alignment promised
  std::size_t size() const { return floats.size() / sizeof(float); }
};

class InstructionVectorFile {
 public:
  // The file at `path` when it is whole and was written for exactly this generation and
  // model; none when it is missing, cut short, malformed or of another generation or model.
  // The process keeps the last file it mapped while the name still leads to that unchanged
  // file (the writer only ever replaces it whole), so a turn after turn maps it once.
  static std::optional<InstructionVectorFile> open(const std::filesystem::path& path, std::int64_t generation,
                                                   std::string_view model);

  // The vector stored for the row; none when the row had no readable vector of the model.
  std::optional<StoredVector> find(std::int64_t row_id) const;
  std::size_t size() const { return count_; }

 private:
  std::shared_ptr<const platform::MappedFile> mapping_;
  const std::byte* entries_ = nullptr;
  const std::byte* floats_ = nullptr;
  std::size_t count_ = 0;
};

// Collects rows, then writes them as the file of one generation and model: to a private file
// beside the target, synced, then renamed over it, so a reader sees a whole file or none.
class InstructionVectorFileBuilder {
 public:
  void add(std::int64_t row_id, double norm, std::span<const std::byte> floats);
  Result<void> write(const std::filesystem::path& path, std::int64_t generation, std::string_view model);

 private:
  struct Entry {
    std::int64_t row_id = 0;
    std::uint64_t first = 0;  // index of its first float
    std::uint64_t count = 0;
    double norm = 0;
  };
  std::vector<Entry> entries_;
  std::vector<std::byte> floats_;
};

}  // namespace zorvik::context
