/*
 * Walks a folder and brings the index's rows for it in line with what is on disk.
 * index_library_root checks the requested root, opens the index and then has index_root_files do
 * the work, recording the root once that succeeds. Each file the walk reaches is opened by
 * descriptor, compared with its stored size and time, and stored again if either differs. The set
 * of paths opened in the run links the walk to the eviction after it: stored rows inside the root
 * that are not in the set are deleted.
 */
#include "core/archivon/index_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/archivon/document_text.h"
#include "core/archivon/file_text.h"
#include "core/archivon/index_db.h"
#include "core/files/walk.h"
#include "core/foundation/path_rules.h"
#include "platform/file_objects.h"

namespace zorvik::archivon {

namespace fs = std::filesystem;

namespace {

// Compared with the result of extension_of, so entries must be lower case and without the dot.
// Files of these kinds are read as they are.
constexpr auto kTextExtensions = std::to_array<std::string_view>({
    "txt",  "md",   "markdown", "rst", "org", "json", "yaml", "yml", "toml",    "ini", "cfg", "conf",
    "csv",  "tsv",  "log",      "rs",  "py",  "js",   "mjs",  "ts",  "tsx",     "jsx", "go",  "rb",
    "java", "kt",   "swift",    "c",   "h",   "cpp",  "hpp",  "cs",  "php",     "lua", "sh",  "zsh",
    "fish", "html", "htm",      "xml", "svg", "css",  "scss", "sql", "graphql", "gql", "tex", "bib",
});
static_assert(kTextExtensions.size() == 48);

// Kinds whose text has to be extracted first. A file in neither list still gets a row, but without
// text.
constexpr auto kDocumentKinds = std::to_array<std::string_view>({"pdf", "docx", "doc", "rtf"});

bool one_of(std::string_view value, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Times before 1970 become 0 and fractions of a second are dropped. The stored value and the one
// compared with it both pass through here, so they agree.
std::int64_t mtime_unix(const platform::FileTime& modified) { return std::max<std::int64_t>(modified.seconds, 0); }

// The final path's extension without the dot, lower-cased; empty when it has none or it is not
// valid UTF-8.
std::string extension_of(const fs::path& path) {
  // "Report.PDF" gives "pdf". A name ending in a dot has the extension ".", which the size test
  // turns into an empty one, as it does for a name with none.
  const std::string extension = path.extension().string();
  if (extension.size() < 2 || !unicode::is_valid_utf8(extension)) return {};
  return unicode::to_lower_full(std::string_view(extension).substr(1));
}

// A path that ends in a separator has no file name, and the whole path is shown instead.
std::string display_name_of(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.empty() ? path.string() : name;
}

// Removes the file's rows and those of its chunks; failures of the chunk deletions are ignored.
Result<void> evict_file(sqlite::Database& db, std::int64_t id) {
  auto run = [&](std::string_view sql, std::string_view context) -> Result<void> {
    auto statement = db.prepare(sql);
    if (!statement) return fail(db_failed(context, statement.error()));
    auto done = statement->bind(1, id);
    if (done) done = statement->run();
    if (!done) return fail(db_failed(context, done.error()));
    return {};
  };
  ZORVIK_TRY(run("DELETE FROM files WHERE id = ?1", "evict files: "));
  ZORVIK_TRY(run("DELETE FROM files_fts WHERE rowid = ?1", "evict fts: "));
  auto chunks = db.prepare("SELECT id FROM chunks WHERE file_id = ?1");
  if (!chunks) return fail(db_failed("evict chunk ids: ", chunks.error()));
  if (auto bound = chunks->bind(1, id); !bound) return fail(db_failed("evict chunk ids q: ", bound.error()));
  // Collected before the chunks rows are deleted: chunks_fts knows a chunk by its rowid alone, and
  // the link from file to chunk ids goes with those rows.
  std::vector<std::int64_t> chunk_ids;
  while (true) {
    auto row = chunks->step();
    if (!row) return fail(db_failed("evict chunk ids q: ", row.error()));
    if (!*row) break;
    chunk_ids.push_back(chunks->column_int64(0));
  }
  for (const std::int64_t chunk : chunk_ids) {
    if (auto statement = db.prepare("DELETE FROM chunks_fts WHERE rowid = ?1"); statement && statement->bind(1, chunk))
      (void)statement->run();
  }
  if (auto statement = db.prepare("DELETE FROM chunks WHERE file_id = ?1"); statement && statement->bind(1, id))
    (void)statement->run();
  return {};
}

}  // namespace

// The names are looked for anywhere in the path text, which is how "Library/Caches" can cover two
// path components.
std::vector<std::string> default_skip_dir_names() {
  return {"node_modules", ".git",        "target", "dist",      "build",          ".cache", ".venv",
          "venv",         "__pycache__", ".next",  ".DS_Store", "Library/Caches", ".Trash"};
}

// "0" is the byte right after "/", so the half-open range holds just the paths below the folder.
// "/a/docs" gives "/a/docs/" up to "/a/docs0": "/a/docs/x" is inside, while "/a/docs-old/x" and
// "/a/docs2/x" are not. Unlike a LIKE pattern, it needs no escaping of "%" or "_" in folder names.
PathRange folder_path_range(std::string_view folder) {
  std::string lower(folder);
  if (!lower.ends_with('/')) lower.push_back('/');
  std::string upper = lower;
  upper.back() = '0';
  return {std::move(lower), std::move(upper)};
}

// elapsed_ms and db_path are set by index_library_root; a report taken directly from
// index_root_files does not have them filled in.
OrderedJson index_report_json(const IndexReport& report) {
  OrderedJson json = OrderedJson::object();
  json["root"] = report.root;
  json["files_seen"] = report.files_seen;
  json["files_indexed"] = report.files_indexed;
  json["files_skipped_unchanged"] = report.files_skipped_unchanged;
  json["files_skipped_too_large"] = report.files_skipped_too_large;
  json["files_skipped_unindexable"] = report.files_skipped_unindexable;
  json["files_evicted"] = report.files_evicted;
  json["bytes_indexed"] = report.bytes_indexed;
  json["elapsed_ms"] = report.elapsed_ms;
  json["db_path"] = report.db_path;
  return json;
}

// The path is the primary key, so indexing a root again refreshes its time and adds no second row.
Result<void> record_indexed_root(sqlite::Database& db, std::string_view root) {
  auto statement = db.prepare(
      "INSERT INTO indexed_roots (path, indexed_at) VALUES (?1, ?2) ON CONFLICT(path) DO UPDATE SET indexed_at = ?2");
  if (!statement) return fail(db_failed("record root: ", statement.error()));
  auto done = statement->bind(1, root);
  if (done) done = statement->bind(2, static_cast<std::int64_t>(unix_now_secs()));
  if (done) done = statement->run();
  if (!done) return fail(db_failed("record root: ", done.error()));
  return {};
}

// Works on any connection with the schema in place, so it repeats the root checks and the purge
// itself. A file that cannot be opened or read is counted and passed over; a failed store ends the
// run.
Result<IndexReport> index_root_files(sqlite::Database& db, const fs::path& given_root, const IndexOptions& options) {
  const auto locations = foundation::SensitiveLocations::current();
  if (auto category = foundation::classify_sensitive_path(given_root, locations))
    return fail(protected_root(given_root, *category));
  auto real_root = platform::real_path_of(given_root);
  if (!real_root)
    return fail(tool_error_io_failed("canonicalize index root: " + platform::io_error_text(real_root.error())));
  const fs::path root = std::move(*real_root);
  // Checked again after resolving, because a harmless-looking path may lead through a link into a
  // credential location.
  if (auto category = foundation::classify_sensitive_path(root, locations))
    return fail(protected_root(root, *category));
  // Fails while the rotation latch is set, so nothing is indexed then.
  ZORVIK_TRY(purge_exposed_device_identity(db));

  IndexReport report;
  report.root = root.string();
  const std::uint64_t max_files = options.max_files.value_or(kDefaultMaxFiles);
  std::set<std::string, std::less<>> skip_names;
  // A given list replaces the defaults and is not added to them; an empty one skips nothing by
  // name.
  if (options.skip_dir_names) {
    skip_names.insert(options.skip_dir_names->begin(), options.skip_dir_names->end());
  } else {
    for (std::string& name : default_skip_dir_names()) skip_names.insert(std::move(name));
  }
  const auto skipped_by_name = [&](const fs::path& path) {
    const std::string text = unicode::to_valid_utf8(path.string());
    return std::any_of(skip_names.begin(), skip_names.end(),
                       [&](const std::string& name) { return text.find(name) != std::string::npos; });
  };

  // If this cannot be prepared the run still works, but treats each file as changed.
  auto unchanged_lookup =
      db.prepare("SELECT size_bytes, mtime_unix, COALESCE(content_sha, '') FROM files WHERE path = ?1");
  FileStore store(db);
  std::unordered_set<std::string> seen;
  // The walk's callback can answer only with a step, so a store error is carried out of it through
  // this variable.
  std::optional<Error> failure;

  const auto handle_file = [&](const fs::path& path) -> bool {
    // Counted before the open, so max_files limits the files looked at and not the files stored.
    ++report.files_seen;
    auto opened = open_in_approved_root(path, root, locations);
    // The path does not enter `seen`, so a row left from an earlier run is evicted below.
    if (!opened) {
      ++report.files_skipped_unindexable;
      return true;
    }
    const std::string path_text = unicode::to_valid_utf8(opened->final_path.string());
    // Noted before the text is read: a file that opens but gives no text keeps a row and is not
    // evicted.
    seen.insert(path_text);
    const std::uint64_t size = opened->facts.size;
    const std::int64_t mtime = mtime_unix(opened->facts.modified);
    // Size and time must both match for the file to be left alone. The statement is reset before
    // each bind, which SQLite requires after a step, and again afterwards so that no read stays
    // open while the store writes.
    if (unchanged_lookup) {
      unchanged_lookup->reset();
      if (unchanged_lookup->bind(1, path_text)) {
        auto row = unchanged_lookup->step();
        if (row && *row && unchanged_lookup->column_int64(0) == static_cast<std::int64_t>(size) &&
            unchanged_lookup->column_int64(1) == mtime) {
          unchanged_lookup->reset();
          ++report.files_skipped_unchanged;
          return true;
        }
      }
      unchanged_lookup->reset();
    }
    const std::string extension = extension_of(opened->final_path);
    std::optional<std::string> text;
    if (one_of(extension, kTextExtensions)) {
      // The recorded size spares reading a file that is too long. The reader applies the limit
      // again, since the file may have grown after it was checked.
      if (size > kMaxIndexedTextBytes) {
        ++report.files_skipped_too_large;
      } else if (auto read = read_indexed_text(*opened, kMaxIndexedTextBytes); !read) {
        ++report.files_skipped_unindexable;
      } else if (std::holds_alternative<TooLong>(*read)) {
        ++report.files_skipped_too_large;
      } else {
        text = std::move(std::get<std::string>(*read));
      }
    } else if (one_of(extension, kDocumentKinds)) {
      if (size > kMaxDocumentBytes) {
        ++report.files_skipped_too_large;
      } else if (auto extracted = extract_document_text(opened->handle, extension)) {
        // Extracted text above the limit is cut and kept, whereas a plain text file above it is
        // stored without text.
        text = std::string(unicode::cut_at_byte_limit(*extracted, kMaxIndexedTextBytes));
      } else {
        ++report.files_skipped_unindexable;
      }
    } else {
      ++report.files_skipped_unindexable;
    }
    // Stored even without text, so the counters overlap: a file with an unlisted extension adds
    // one to files_seen, files_skipped_unindexable and files_indexed.
    IndexedFileRow row{.path = path_text,
                       .display_name = display_name_of(opened->final_path),
                       .extension = extension,
                       .size_bytes = size,
                       .mtime_unix = mtime,
                       .content_sha = std::nullopt,
                       .text = {},
                       .indexed_at = static_cast<std::int64_t>(unix_now_secs())};
    // An empty text file has a text and so gets a digest; content_sha stays unset only when no
    // text was obtained.
    if (text) {
      row.content_sha = file_content_sha(*text);
      report.bytes_indexed += text->size();
      row.text = std::move(*text);
    }
    if (auto written = store.write(row); !written) {
      failure = written.error();
      return false;
    }
    ++report.files_indexed;
    return true;
  };

  // The root itself passes the same filter as its entries: a root under a skipped name yields
  // nothing, and its rows are then evicted.
  const bool root_dropped = skipped_by_name(root);
  if (!root_dropped) {
    const std::size_t max_depth =
        options.max_depth ? static_cast<std::size_t>(*options.max_depth) : std::numeric_limits<std::size_t>::max();
    // Links, skipped names and credential locations are dropped before the limit is tested and do
    // not count as seen. For a folder the drop also keeps the walk out of everything below it.
    auto walked = files::walk_folder(root, max_depth, [&](const files::WalkedEntry& entry) {
      const bool dropped = entry.kind == platform::WalkEntryKind::symlink || skipped_by_name(entry.path) ||
                           foundation::classify_sensitive_path(entry.path, locations).has_value();
      if (dropped) return files::WalkStep::skip_contents;
      if (report.files_seen >= max_files) return files::WalkStep::stop;
      if (entry.kind == platform::WalkEntryKind::directory) return files::WalkStep::go_on;
      return handle_file(entry.path) ? files::WalkStep::go_on : files::WalkStep::stop;
    });
    (void)walked;
    // Returns ahead of the eviction, so a store error does not cost the files not yet reached
    // their rows.
    if (failure) return fail(*failure);
  }

  // Eviction: the rows inside the root, by byte prefix, that this run did not open.
  const PathRange range = folder_path_range(report.root);
  auto inside = db.prepare("SELECT id, path FROM files WHERE path >= ?1 AND path < ?2");
  if (!inside) return fail(db_failed("evict prep: ", inside.error()));
  auto bound = inside->bind(1, range.lower);
  if (bound) bound = inside->bind(2, range.upper);
  if (!bound) return fail(db_failed("evict query: ", bound.error()));
  // The ids are gathered and the query reset before deleting, so files is not changed while it is
  // being stepped through.
  std::vector<std::int64_t> stale;
  while (true) {
    auto row = inside->step();
    if (!row) return fail(db_failed("evict query: ", row.error()));
    if (!*row) break;
    if (inside->column_type(1) != sqlite::Statement::ColumnType::text) continue;
    if (!seen.contains(std::string(inside->column_text_view(1)))) stale.push_back(inside->column_int64(0));
  }
  inside->reset();
  for (const std::int64_t id : stale) {
    ZORVIK_TRY(evict_file(db, id));
    ++report.files_evicted;
  }
  return report;
}

// The root is checked before the index is opened, so a bad request does not create a database.
Result<IndexReport> index_library_root(std::string_view root_text, const IndexOptions& options) {
  const fs::path root{std::string(root_text)};
  if (!root.is_absolute()) return fail(tool_error_new("invalid_path", "root must be absolute"));
  // Links are not followed, so a root that is itself a link is refused by the kind check below.
  auto facts = platform::describe_path(root, false);
  if (!facts) return fail(tool_error_with_message("invalid_path", "root does not exist: " + std::string(root_text)));
  if (facts->kind != platform::DescriptorFacts::Kind::directory)
    return fail(tool_error_new("invalid_path", "root must be a regular directory, not a symlink or reparse point"));
  if (auto category = foundation::classify_sensitive_path(root)) return fail(protected_root(root, *category));
  // Taken before the index is opened, so elapsed_ms includes the schema and purge work.
  const auto started = std::chrono::steady_clock::now();

  auto index = ZORVIK_TRY(open_archivon_index());
  // The check above covers the last component only; a link in a parent folder can still lead
  // elsewhere, so the resolved path is classified as well.
  auto real_root = platform::real_path_of(root);
  if (!real_root) return fail(tool_error_io_failed("canonicalize root: " + platform::io_error_text(real_root.error())));
  if (auto category = foundation::classify_sensitive_path(*real_root))
    return fail(protected_root(*real_root, *category));

  auto report = ZORVIK_TRY(index_root_files(index.db, *real_root, options));
  // Uses the resolved root from the report, so two spellings of one folder share a row, and a run
  // that failed records nothing.
  ZORVIK_TRY(record_indexed_root(index.db, report.root));
  report.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  report.db_path = index.path.string();
  return report;
}

}  // namespace zorvik::archivon
