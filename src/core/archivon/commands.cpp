#include "core/archivon/commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "core/archivon/index_db.h"
#include "platform/owner_only_files.h"

namespace zorvik::archivon {

namespace {

OrderedJson status_record(const std::filesystem::path& path, std::int64_t files, std::int64_t bytes,
                          const std::vector<std::string>& roots) {
  OrderedJson out = OrderedJson::object();
  out["db_path"] = path.string();
  // Counts are never negative; a sum the database reports below zero (a damaged row) reads as 0.
  out["total_files"] = static_cast<std::uint64_t>(files < 0 ? 0 : files);
  out["total_bytes"] = static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes);
  out["indexed_roots"] = roots;
  return out;
}

}  // namespace

Result<OrderedJson> cli_archivon_status_body() {
  auto path = ZORVIK_TRY(archivon_db_path());
  // The status of an index never made is zeros; asking must not make one.
  if (!platform::describe_path(path, /*follow=*/true)) return status_record(path, 0, 0, {});

  auto db = ZORVIK_TRY(open_archivon_db(path));
  ZORVIK_TRY(init_archivon_schema(db));
  ZORVIK_TRY(purge_exposed_device_identity(db));

  auto counts = db.prepare("SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files");
  if (!counts) return fail(db_failed("status query: ", counts.error()));
  auto counted = counts->step();
  if (!counted) return fail(db_failed("status query: ", counted.error()));
  if (!*counted) return fail(tool_error_with_message("db_failed", "status query: the count returned no row"));
  const std::int64_t files = counts->column_int64(0);
  const std::int64_t bytes = counts->column_int64(1);

  auto roots_query = db.prepare("SELECT path FROM indexed_roots ORDER BY indexed_at DESC");
  if (!roots_query) return fail(db_failed("status roots: ", roots_query.error()));
  std::vector<std::string> roots;
  for (;;) {
    // A list cut short by an error would read as a complete one.
    auto row = roots_query->step();
    if (!row) return fail(db_failed("status roots query: ", row.error()));
    if (!*row) break;
    if (roots_query->column_type(0) != sqlite::Statement::ColumnType::text) continue;
    const std::string_view text = roots_query->column_text_view(0);
    if (!unicode::is_valid_utf8(text)) continue;
    roots.emplace_back(text);
  }
  return status_record(path, files, bytes, roots);
}

}  // namespace zorvik::archivon
