/*
 * Opens a file for indexing only after checking both its path and the opened descriptor, reads its
 * text up to a byte limit, and stores it in SQLite with searchable chunks. The checks on the
 * descriptor repeat those on the path, because the name may lead elsewhere by the time it is
 * opened. A store replaces what the index held for that path in one transaction: the file row, its
 * full-text row, then the chunks and theirs. Full-text rows share the id of the row they describe,
 * which dictates the order of the deletes and inserts. Statements are prepared at first use and
 * kept for later writes by the same store.
 */
#include "core/archivon/file_text.h"

#include <sqlite3.h>

#include <array>
#include <utility>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/archivon/index_db.h"
#include "core/foundation/path_rules.h"
#include "platform/file_objects.h"

namespace zorvik::archivon {

namespace fs = std::filesystem;

namespace {

Error io_failed(std::string message) { return tool_error_io_failed(std::move(message)); }

// The last `count` characters of the text (all of it when shorter).
std::string_view last_chars(std::string_view text, std::size_t count) {
  std::size_t pos = text.size();
  for (std::size_t taken = 0; taken < count && pos > 0; ++taken) {
    // One step back may land inside a multi-byte character, so the walk goes on to its first byte.
    // For "aé" and a count of 1, pos goes from 3 to 2 to 1 and both bytes of "é" are returned.
    --pos;
    while (pos > 0 && !unicode::is_scalar_boundary(text, pos)) --pos;
  }
  return text.substr(pos);
}

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// The text is a view into the source, which must outlive the section; the offset is its byte
// position there.
struct Section {
  std::size_t offset = 0;
  std::string_view text;
};

// Paragraphs split at blank lines, a heading line ("#" after leading white space) opening a new
// one; each without its leading and trailing line breaks, blank ones dropped.
std::vector<Section> split_sections(std::string_view text) {
  std::vector<Section> sections;
  auto close = [&](std::size_t d, std::size_t e) {
    std::string_view slice = text.substr(d, e - d);
    // The stripped line breaks are added to the offset, so offset and text keep naming the same
    // bytes.
    std::size_t lead = 0;
    while (lead < slice.size() && (slice[lead] == '\r' || slice[lead] == '\n')) ++lead;
    slice.remove_prefix(lead);
    while (!slice.empty() && (slice.back() == '\r' || slice.back() == '\n')) slice.remove_suffix(1);
    if (!is_blank(slice)) sections.push_back({d + lead, slice});
  };
  // d is where the open section starts and c where the current line starts. "A\n\n# T\nx" gives
  // "A" at offset 0, closed by the blank line, and "# T\nx" at offset 3.
  std::size_t d = 0;
  std::size_t c = 0;
  while (c < text.size()) {
    const std::size_t newline = text.find('\n', c);
    const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view trimmed = unicode::trim_white_space(text.substr(c, line_end - c));
    const bool blank = trimmed.empty();
    const bool heading = !blank && trimmed.front() == '#';
    if ((blank || heading) && d < c) {
      close(d, c);
      // A heading belongs to the section it opens, while a blank line belongs to neither side.
      d = heading ? c : line_end;
    }
    c = line_end;
  }
  if (d < text.size()) close(d, text.size());
  return sections;
}

}  // namespace

Error protected_root(const fs::path& path, std::string_view category) {
  return tool_error_with_message("protected_path", path.string() +
                                                       " is protected credential, browser, keychain, or authority "
                                                       "state (" +
                                                       std::string(category) + ")");
}

Result<OpenedFile> open_in_approved_root(const fs::path& path, const fs::path& root,
                                         const foundation::SensitiveLocations& locations) {
  // Judged before the open, so a path already known as protected is never opened; the same test
  // runs again below on the path the descriptor reports, since a linked folder can lead there
  // under another name.
  if (auto category = foundation::classify_sensitive_path(path, locations))
    return fail(protected_root(path, *category));
  auto entry = platform::describe_path(path, false);
  if (!entry) return fail(io_failed("inspect " + path.string() + ": " + platform::io_error_text(entry.error())));
  // The entry is described without following a link, so a link is seen as one. Other special kinds
  // are refused after the open, from the descriptor.
  if (entry->kind == platform::DescriptorFacts::Kind::directory ||
      entry->kind == platform::DescriptorFacts::Kind::symlink)
    return fail(io_failed(path.string() + " is not a regular non-link file"));
  auto handle = platform::open_for_reading_nofollow(path);
  if (!handle) return fail(io_failed("open " + path.string() + ": " + platform::io_error_text(handle.error())));
  auto final_text = platform::descriptor_path(*handle, 65536);
  if (!final_text)
    return fail(io_failed("resolve opened file identity: " + platform::io_error_text(final_text.error())));
  const fs::path final_path(*final_text);
  if (auto category = foundation::classify_sensitive_path(final_path, locations))
    return fail(protected_root(final_path, *category));
  // The root may itself be reached through links, so it is resolved before being compared with the
  // descriptor's path.
  auto real_root = platform::real_path_of(root);
  if (!real_root) return fail(io_failed("canonicalize root: " + platform::io_error_text(real_root.error())));
  auto real_path = platform::real_path_of(path);
  if (!real_path) return fail(io_failed("canonicalize opened path: " + platform::io_error_text(real_path.error())));
  // Compared as bytes: on this system two names differing in letter case are two files.
  const bool inside = real_root->string() == "/" || foundation::path_is_within(final_path, *real_root);
  // With root /data and a folder link /data/x to /etc, the path /data/x/a opens /etc/a and is
  // refused as outside. The second test refuses a file whose name no longer resolves to the path
  // the descriptor reports.
  if (!inside || final_path.string() != real_path->string())
    return fail(io_failed("opened file identity changed or escaped the approved root"));
  // Taken from the descriptor, so these facts belong to the opened file even if its name has since
  // passed to another.
  auto facts = platform::stat_descriptor(*handle);
  if (!facts) return fail(io_failed("inspect opened file: " + platform::io_error_text(facts.error())));
  if (facts->kind != platform::DescriptorFacts::Kind::regular)
    return fail(io_failed("opened target is not a regular file"));
  // A second hard link may lie outside the root, which no path check can see. A count of 0, a file
  // deleted since the open, is refused as well.
  if (facts->link_count != 1)
    return fail(io_failed(path.string() + " has " + std::to_string(facts->link_count) +
                          " hard links; archivon indexing requires unique identity"));
  return OpenedFile{std::move(*handle), final_path, *facts};
}

Result<OpenedFile> open_in_approved_root(const fs::path& path, const fs::path& root) {
  return open_in_approved_root(path, root, foundation::SensitiveLocations::current());
}

Result<void> open_indexed_file_in_parent(const fs::path& path) {
  return open_indexed_file_in_parent(path, foundation::SensitiveLocations::current());
}

// Takes the file's own folder as the approved root, so a stored path can be checked again without
// knowing which root it was indexed under. Only the verdict is returned, not the opened file.
Result<void> open_indexed_file_in_parent(const fs::path& path, const foundation::SensitiveLocations& locations) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, and "/" is its own parent; neither gives a folder to
  // check against.
  if (parent.empty() || parent == path) return fail(io_failed("indexed path has no parent"));
  auto opened = ZORVIK_TRY(open_in_approved_root(path, parent, locations));
  return {};
}

Result<std::variant<std::string, TooLong>> read_indexed_text(const OpenedFile& file, std::size_t limit) {
  if (auto rewound = platform::rewind_file(file.handle); !rewound)
    return fail(io_failed("rewind file: " + platform::io_error_text(rewound.error())));
  // The extra byte tells a file of exactly the limit from a longer one: with a limit of 100,
  // reading 101 bytes means too long. The limit must be below the largest size_t, or the sum wraps
  // to 0.
  auto bytes = platform::read_at_most(file.handle, limit + 1);
  if (!bytes) return fail(io_failed("read opened file: " + platform::io_error_text(bytes.error())));
  // Decided before the UTF-8 test, because a read that stopped at the bound may have split a
  // character.
  if (bytes->size() > limit) return TooLong{};
  if (!unicode::is_valid_utf8(*bytes)) return fail(io_failed("opened file is not valid UTF-8 text"));
  return std::move(*bytes);
}

std::string file_content_sha(std::string_view bytes) { return sha256_hex_text(bytes); }

// Packs whole sections into chunks near the target size and cuts very long sections into
// overlapping windows. Start and end are byte offsets into the untrimmed text and cover a chunk's
// own sections; text carried over from the previous chunk lies before start, so the content need
// not equal that range.
std::vector<TextChunk> chunk_text(std::string_view text) {
  std::vector<TextChunk> chunks;
  const std::string_view whole = unicode::trim_white_space(text);
  if (whole.empty()) return chunks;
  if (whole.size() <= kChunkTargetBytes) {
    chunks.push_back({std::string(whole), 0, 0, text.size()});
    return chunks;
  }
  auto emit = [&](std::string_view content, std::size_t start, std::size_t end) {
    chunks.push_back({std::string(content), static_cast<std::uint32_t>(chunks.size()), start, end});
  };
  std::string buffer;
  std::size_t start = 0;
  std::size_t end = 0;
  bool started = false;
  auto flush = [&] {
    // An empty buffer yields no chunk, so flushing is harmless right after a long section or at
    // the end of an empty run.
    const std::string_view trimmed = unicode::trim_white_space(buffer);
    if (!trimmed.empty()) emit(trimmed, started ? start : 0, end);
  };
  for (const Section& section : split_sections(text)) {
    const std::size_t length = section.text.size();
    if (length > kLongSectionBytes) {
      // Sections gathered so far go out first, which keeps the ordinals in text order. Nothing is
      // carried into the long section or out of it.
      flush();
      buffer.clear();
      started = false;
      std::size_t p = 0;
      while (true) {
        // With a target of 1000, a carry of 100 and 2500 ASCII bytes, the windows are 0 to 1000,
        // 900 to 1900 and 1800 to 2500. Each end is moved back to a character boundary.
        const std::size_t w = p + kChunkTargetBytes < length
                                  ? unicode::cut_at_byte_limit(section.text, p + kChunkTargetBytes).size()
                                  : length;
        emit(unicode::trim_white_space(section.text.substr(p, w - p)), section.offset + p, section.offset + w);
        if (w == length) break;
        // The overlap is counted in bytes here, but in characters where packed sections carry text
        // over. The target must stay well above the carry, or p would not advance and the loop
        // would not end.
        p = unicode::cut_at_byte_limit(section.text, w > kChunkCarryChars ? w - kChunkCarryChars : 0).size();
      }
      continue;
    }
    // The 2 is the blank line added after each section: with a target of 1000 and 702 bytes
    // buffered, a section of 296 still fits and one of 297 starts a new chunk. That section is
    // then added without a second test, so carried text can push a chunk past the target.
    if (!buffer.empty() && buffer.size() + length + 2 > kChunkTargetBytes) {
      flush();
      buffer.clear();
      if (!chunks.empty()) {
        // Copied into the buffer at once, because the view points into a chunk that a later push
        // may move.
        buffer = last_chars(chunks.back().content, kChunkCarryChars);
        buffer += "\n\n";
      }
      start = section.offset;
    } else if (!started) {
      start = section.offset;
    }
    buffer += section.text;
    buffer += "\n\n";
    end = section.offset + length;
    started = true;
  }
  flush();
  return chunks;
}

namespace {

// Each value indexes both kStatements and the prepared array, so the order here must match the
// order of the texts; kSlots stays last because it is the count.
enum Slot : std::size_t {
  kLookup,
  kUpdateFile,
  kDeleteFileFts,
  kInsertFile,
  kInsertFileFts,
  kChunkIds,
  kDeleteChunkFts,
  kDeleteChunks,
  kInsertChunk,
  kInsertChunkFts,
  kSlots
};

struct StatementText {
  const char* sql;
  const char* context;  // a failure to prepare or run it
};

// The lookup has no context because its failure is not reported: the write goes on as if the path
// were new.
constexpr std::array<StatementText, kSlots> kStatements{{
    {"SELECT id FROM files WHERE path = ?1", ""},
    {"UPDATE files SET display_name = ?2, extension = ?3, size_bytes = ?4, mtime_unix = ?5, content_sha = ?6, "
     "indexed_at = ?7 WHERE id = ?1",
     "update file: "},
    {"DELETE FROM files_fts WHERE rowid = ?1", "delete fts: "},
    {"INSERT INTO files (path, display_name, extension, size_bytes, mtime_unix, content_sha, indexed_at) VALUES (?1, "
     "?2, ?3, ?4, ?5, ?6, ?7)",
     "insert file: "},
    {"INSERT INTO files_fts (rowid, content, display_name) VALUES (?1, ?2, ?3)", "insert fts: "},
    {"SELECT id FROM chunks WHERE file_id = ?1", "chunk ids prep: "},
    {"DELETE FROM chunks_fts WHERE rowid = ?1", "delete chunk fts: "},
    {"DELETE FROM chunks WHERE file_id = ?1", "delete chunks: "},
    {"INSERT INTO chunks (file_id, path, display_name, ordinal, char_start, char_end, content, content_sha, "
     "indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
     "insert chunk: "},
    {"INSERT INTO chunks_fts (rowid, content) VALUES (?1, ?2)", "insert chunk fts: "},
}};

// Binds each value in turn, numbered from 1; the first failure stops it.
template <typename... Values>
Result<void> bind_all(sqlite::Statement& statement, const Values&... values) {
  Result<void> bound;
  int index = 0;
  ((bound = bound ? statement.bind(++index, values) : bound), ...);
  return bound;
}

}  // namespace

struct FileStore::Statements {
  std::array<std::optional<sqlite::Statement>, kSlots> prepared;
};

FileStore::FileStore(sqlite::Database& db) : db_(db), statements_(std::make_unique<Statements>()) {}

// Defined here, where Statements is complete, since unique_ptr needs the full type to destroy it.
FileStore::~FileStore() = default;

// Replaces everything stored for the row's path, or adds it when the path is new. Any failure
// after the transaction begins returns without a successful commit.
Result<void> FileStore::write(const IndexedFileRow& row) {
  // The statement of the slot, prepared at its first use and reset for this one.
  auto statement = [&](Slot slot) -> Result<sqlite::Statement*> {
    auto& held = statements_->prepared[slot];
    // A failed prepare leaves the slot empty, so the next write tries again.
    if (!held) {
      auto prepared = db_.prepare(kStatements[slot].sql);
      if (!prepared) return fail(db_failed(kStatements[slot].context, prepared.error()));
      held.emplace(std::move(*prepared));
    }
    // The chunk id loop can return on an error with its statement still mid-query; this readies it
    // for the next write.
    held->reset();
    return &*held;
  };
  // Binds and runs a statement that returns no rows.
  auto run = [&](Slot slot, const auto&... values) -> Result<void> {
    auto s = ZORVIK_TRY(statement(slot));
    auto done = bind_all(*s, values...);
    if (done) done = s->run();
    // Reset on failure too, so no statement stays active into the commit; the error is already
    // held in done.
    s->reset();
    if (!done) return fail(db_failed(kStatements[slot].context, done.error()));
    return {};
  };

  // Takes the write lock before the lookup, so no other connection can add or remove the path
  // between the lookup and the writes.
  auto transaction = sqlite::Transaction::begin_immediate(db_);
  if (!transaction) return fail(db_failed("begin file store: ", transaction.error()));

  // A failed lookup counts as a file not stored before.
  std::optional<std::int64_t> id;
  if (auto lookup = statement(kLookup); lookup && bind_all(**lookup, row.path)) {
    auto found = (*lookup)->step();
    if (found && *found) id = (*lookup)->column_int64(0);
    (*lookup)->reset();
  }
  const auto size = static_cast<std::int64_t>(row.size_bytes);
  // An update keeps the file's id, which still leads to its old chunks below. Its full-text row is
  // deleted and inserted anew.
  if (id) {
    ZORVIK_TRY(
        run(kUpdateFile, *id, row.display_name, row.extension, size, row.mtime_unix, row.content_sha, row.indexed_at));
    ZORVIK_TRY(run(kDeleteFileFts, *id));
  } else {
    ZORVIK_TRY(run(kInsertFile, row.path, row.display_name, row.extension, size, row.mtime_unix, row.content_sha,
                   row.indexed_at));
    // Read before the full-text insert, because a later insert on this connection can change the
    // value.
    id = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.handle()));
  }
  ZORVIK_TRY(run(kInsertFileFts, *id, row.text, row.display_name));

  // The ids are gathered before anything is deleted: they are the only way from the file to its
  // rows in chunks_fts, and deleting the chunks first would leave those rows behind.
  std::vector<std::int64_t> old_chunks;
  {
    auto ids = ZORVIK_TRY(statement(kChunkIds));
    if (auto bound = bind_all(*ids, *id); !bound) return fail(db_failed("chunk ids query: ", bound.error()));
    while (true) {
      auto found = ids->step();
      if (!found) return fail(db_failed("chunk ids query: ", found.error()));
      if (!*found) break;
      old_chunks.push_back(ids->column_int64(0));
    }
    ids->reset();
  }
  for (const std::int64_t chunk : old_chunks) {
    ZORVIK_TRY(run(kDeleteChunkFts, chunk));
  }
  if (!old_chunks.empty()) {
    ZORVIK_TRY(run(kDeleteChunks, *id));
  }

  // A blank file keeps its files and files_fts rows but gets no chunks; any old ones are already
  // deleted.
  if (!is_blank(row.text)) {
    for (const TextChunk& chunk : chunk_text(row.text)) {
      ZORVIK_TRY(run(kInsertChunk, *id, row.path, row.display_name, static_cast<std::int64_t>(chunk.ordinal),
                     static_cast<std::int64_t>(chunk.char_start), static_cast<std::int64_t>(chunk.char_end),
                     chunk.content, file_content_sha(chunk.content), row.indexed_at));
      // The id is that of the chunk row just inserted, so this must directly follow that insert.
      ZORVIK_TRY(
          run(kInsertChunkFts, static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.handle())), chunk.content));
    }
  }
  if (auto committed = transaction->commit(); !committed)
    return fail(db_failed("commit file store: ", committed.error()));
  return {};
}

// Prepares its statements afresh on every call; for many files, one FileStore kept across the
// writes reuses them.
Result<void> write_indexed_file(sqlite::Database& db, const IndexedFileRow& row) { return FileStore(db).write(row); }

}  // namespace zorvik::archivon
