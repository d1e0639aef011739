/*
 * Keeps embedding vectors in a binary side file next to the SQLite database, so that they can be
 * looked up by row id straight from mapped memory. The builder gathers vectors in any order, then
 * sorts them and replaces the whole file. Opening maps the file and accepts it only if its
 * generation, model name and sizes all agree with what the caller expects. The generation comes
 * from the database, which ties a file to one state of the store. Mappings are shared through one
 * process-wide cache guarded by a mutex.
 */
#include "core/context/instructions/vector_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/context/instructions/records.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_files.h"

namespace zorvik::context {

namespace {

// Layout: header, model name (padded to 8 bytes), entries sorted by row id, floats. Every
// number is in this machine's order: the file never leaves the machine that wrote it.
constexpr char kMagic[8] = {'z', 'v', 'k', 'v', 'e', 'c', '0', '1'};

struct Header {
  char magic[8];
  std::int64_t generation;
  // Length of the name in bytes without its padding; readers must apply padded() to find the
  // entries.
  std::uint64_t model_size;
  std::uint64_t entry_count;
  std::uint64_t float_count;
};

struct FileEntry {
  std::int64_t row_id;
  // Index into the float block, counted in floats and not in bytes.
  std::uint64_t first;
  std::uint64_t count;
  double norm;
};

// The sizes leave no room for compiler padding, so each byte copied to disk belongs to a field.
static_assert(sizeof(Header) == 40 && sizeof(FileEntry) == 32);

// Rounds up to a multiple of 8: 0 stays 0, 8 stays 8 and 13 becomes 16.
constexpr std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

// Copies the value out, so p needs no particular alignment; T must be trivially copyable.
template <typename T>
T read_at(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The last vector file this process mapped, for as long as its name leads to it unchanged.
struct MappingCache {
  std::mutex mutex;
  std::filesystem::path path;
  std::shared_ptr<const platform::MappedFile> mapping;
};

MappingCache& mapping_cache() {
  static auto* cache = new MappingCache;  // outlives every caller
  return *cache;
}

// Reuses the cached mapping only while path and file identity both match, so a replaced file is
// mapped afresh. Null when the file can't be identified or mapped.
std::shared_ptr<const platform::MappedFile> map_vector_file(const std::filesystem::path& path) {
  auto now = platform::file_identity(path);
  if (!now) return nullptr;
  MappingCache& cache = mapping_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.mapping && cache.path == path && cache.mapping->identity() == *now) return cache.mapping;
  }
  // Mapping runs outside the lock. Two threads may both map the file; the later one stays in the
  // cache, and the other mapping lives on through its shared pointer.
  auto mapped = platform::MappedFile::open(path);
  if (!mapped) return nullptr;
  auto shared = std::make_shared<const platform::MappedFile>(std::move(*mapped));
  std::lock_guard lock(cache.mutex);
  cache.path = path;
  cache.mapping = shared;
  return shared;
}

}  // namespace

std::optional<std::filesystem::path> instruction_vector_file_path(const sqlite::Database& db) {
  const char* file = db.is_open() ? sqlite3_db_filename(db.handle(), "main") : nullptr;
  // SQLite gives a null or empty name for in-memory and temporary databases, which therefore have
  // no vector file.
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::filesystem::path(std::string(file) + ".vectors");
}

Result<std::int64_t> instruction_vector_generation(const sqlite::Database& db) {
  auto stmt = db.prepare("SELECT generation FROM instruction_vector_generation WHERE slot = 1");
  if (!stmt) return fail(index_database_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(index_database_error(row.error()));
  if (!*row) return fail(index_database_error(tool_error_new("sqlite", "Query returned no rows")));
  return stmt->column_int64(0);
}

// Gives nothing for a missing, stale or malformed file alike, so the caller can't tell these cases
// apart.
std::optional<InstructionVectorFile> InstructionVectorFile::open(const std::filesystem::path& path,
                                                                 std::int64_t generation, std::string_view model) {
  auto mapped = map_vector_file(path);
  if (!mapped) return std::nullopt;
  const std::span<const std::byte> bytes = mapped->bytes();
  if (bytes.size() < sizeof(Header)) return std::nullopt;
  const auto header = read_at<Header>(bytes.data());
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.generation != generation) return std::nullopt;
  // Each part is checked against what is left, so no product or sum can wrap.
  std::uint64_t rest = bytes.size() - sizeof(Header);
  if (header.model_size != model.size() || padded(header.model_size) > rest) return std::nullopt;
  if (std::memcmp(bytes.data() + sizeof(Header), model.data(), model.size()) != 0) return std::nullopt;
  rest -= padded(header.model_size);
  if (header.entry_count > rest / sizeof(FileEntry)) return std::nullopt;
  rest -= header.entry_count * sizeof(FileEntry);
  // The floats must fill the remainder exactly, so a file cut short or with extra bytes is
  // refused.
  if (rest % sizeof(float) != 0 || header.float_count != rest / sizeof(float)) return std::nullopt;

  InstructionVectorFile file;
  file.entries_ = bytes.data() + sizeof(Header) + padded(header.model_size);
  file.floats_ = file.entries_ + header.entry_count * sizeof(FileEntry);
  file.count_ = static_cast<std::size_t>(header.entry_count);
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < file.count_; ++i) {
    const auto entry = read_at<FileEntry>(file.entries_ + i * sizeof(FileEntry));
    // Row ids must rise strictly, because find() relies on it. Testing first before subtracting
    // keeps the difference from wrapping below zero.
    if ((i > 0 && entry.row_id <= previous) || entry.first > header.float_count ||
        entry.count > header.float_count - entry.first) {
      return std::nullopt;
    }
    previous = entry.row_id;
  }
  // Holding the mapping keeps entries_ and floats_ valid, since both point into it.
  file.mapping_ = std::move(mapped);
  return file;
}

// Binary search over the half-open range from low to high. With ids 2, 5, 9 and a search for 9,
// mid is 1, then 2, which matches. The result points into the mapping rather than copying the
// floats.
std::optional<StoredVector> InstructionVectorFile::find(std::int64_t row_id) const {
  std::size_t low = 0;
  std::size_t high = count_;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const auto entry = read_at<FileEntry>(entries_ + mid * sizeof(FileEntry));
    if (entry.row_id == row_id) {
      return StoredVector{entry.norm, {floats_ + entry.first * sizeof(float), entry.count * sizeof(float)}};
    }
    if (entry.row_id < row_id)
      low = mid + 1;
    else
      high = mid;
  }
  return std::nullopt;
}

// Row ids must be distinct, or open() will refuse the written file, and the byte length must be a
// whole number of floats. Adding 3 floats and then 2 records first as 0 and 3.
void InstructionVectorFileBuilder::add(std::int64_t row_id, double norm, std::span<const std::byte> floats) {
  const std::uint64_t first = floats_.size() / sizeof(float);
  floats_.insert(floats_.end(), floats.begin(), floats.end());
  entries_.push_back({row_id, first, floats.size() / sizeof(float), norm});
}

Result<void> InstructionVectorFileBuilder::write(const std::filesystem::path& path, std::int64_t generation,
                                                 std::string_view model) {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.row_id < b.row_id; });
  // Zero fill also supplies the padding after the name. A 13-byte name with 2 entries takes 40 +
  // 16 + 64 = 120 bytes.
  std::string head(sizeof(Header) + padded(model.size()) + entries_.size() * sizeof(FileEntry), '\0');
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.generation = generation;
  header.model_size = model.size();
  header.entry_count = entries_.size();
  header.float_count = floats_.size() / sizeof(float);
  std::memcpy(head.data(), &header, sizeof header);
  std::memcpy(head.data() + sizeof header, model.data(), model.size());
  // The floats go in row order too, so that a pass in row order reads the file front to back.
  std::vector<std::byte> floats;
  floats.reserve(floats_.size());
  char* at = head.data() + sizeof header + padded(model.size());
  for (const Entry& e : entries_) {
    // Here first is the position in the reordered block, while e.first still refers to the order
    // of adding. If row 9 with 3 floats was added before row 4 with 2, row 4 is written with first
    // 0 and row 9 with 2.
    const FileEntry entry{e.row_id, floats.size() / sizeof(float), e.count, e.norm};
    std::memcpy(at, &entry, sizeof entry);
    at += sizeof entry;
    const auto* from = floats_.data() + e.first * sizeof(float);
    floats.insert(floats.end(), from, from + e.count * sizeof(float));
  }

  const std::string_view float_bytes(reinterpret_cast<const char*>(floats.data()), floats.size());
  if (auto written = foundation::replace(path, {head, float_bytes}); !written)
    return fail(index_io_error("write " + path.string() + ": " + written.error().message));
  return {};
}

}  // namespace zorvik::context
