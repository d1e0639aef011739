/*
 * Fills in missing embedding vectors for indexed chunks and guards the folder it is asked to work
 * on. embed_pending_chunks runs in three phases: it selects candidates from the index, requests a
 * vector for each with the database closed, then reopens the index and writes the vectors in one
 * transaction. An outbound lease taken at the start is checked again between the steps, and a
 * failed check ends the pass with an error. execute_archivon_embed validates the root first,
 * because the selection compares it as text with the stored paths.
 */
#include "core/archivon/chunk_embed.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/clock.h"
#include "core/archivon/embeddings.h"
#include "core/archivon/file_text.h"
#include "core/archivon/index_db.h"
#include "core/archivon/index_run.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/path_rules.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::archivon {

namespace fs = std::filesystem;

namespace {

// A chunk whose vector came from another model counts as pending, so changing the model embeds it
// anew. An unbound ?3 is NULL and switches the folder filter off; ?4 and ?5 are then never needed.
// The id breaks ties in indexed_at, so the limit cuts at the same place on each run over the same
// rows.
constexpr std::string_view kCandidatesSql =
    "SELECT id, content, path FROM chunks"
    " WHERE content <> ''"
    " AND (embedding_blob IS NULL OR embedding_model IS NULL OR embedding_model <> ?1)"
    " AND (?3 IS NULL OR path = ?3 OR (path >= ?4 AND path < ?5))"
    " ORDER BY indexed_at DESC, id ASC LIMIT ?2";

// Uses the steady clock, so a change of the system time during the pass cannot distort the
// duration.
std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

OrderedJson embed_report_json(const EmbedReport& report) {
  OrderedJson json = OrderedJson::object();
  json["files_considered"] = report.files_considered;
  json["files_embedded"] = report.files_embedded;
  json["files_skipped_cached"] = report.files_skipped_cached;
  json["files_skipped_no_content"] = report.files_skipped_no_content;
  json["files_skipped_too_large"] = report.files_skipped_too_large;
  json["files_failed"] = report.files_failed;
  json["model"] = report.model;
  json["elapsed_ms"] = report.elapsed_ms;
  return json;
}

Result<std::vector<EmbedCandidate>> select_chunk_embed_candidates(sqlite::Database& db, std::string_view model,
                                                                  std::uint64_t limit,
                                                                  std::optional<std::string_view> root) {
  auto statement = db.prepare(kCandidatesSql);
  if (!statement) return fail(db_failed("chunk embed candidates prepare: ", statement.error()));
  auto bound = statement->bind(1, model);
  // SQLite takes a signed 64-bit limit and treats a negative one as no limit. Without the clamp, a
  // value above INT64_MAX would turn negative in the cast and select everything.
  if (bound) bound = statement->bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  if (root) {
    const PathRange range = folder_path_range(*root);
    // Each bind runs only if the previous one succeeded, so the first failure is the one reported
    // below.
    if (bound) bound = statement->bind(3, *root);
    if (bound) bound = statement->bind(4, range.lower);
    if (bound) bound = statement->bind(5, range.upper);
  }
  if (!bound) return fail(db_failed("chunk embed candidates query: ", bound.error()));
  std::vector<EmbedCandidate> candidates;
  while (true) {
    auto row = statement->step();
    if (!row) return fail(db_failed("chunk embed candidates query: ", row.error()));
    if (!*row) break;
    candidates.push_back(
        {statement->column_int64(0), statement->column_text(1).value_or(""), statement->column_text(2).value_or("")});
  }
  return candidates;
}

Result<EmbedReport> embed_pending_chunks(const EmbedSettings& settings) {
  auto lease = foundation::take_outbound_lease();
  if (!lease) return fail(map_outbound_error(lease.error()));
  const auto started = std::chrono::steady_clock::now();
  EmbedReport report;
  report.model = settings.model.value_or(std::string(kChunkEmbeddingModel));
  // No limit gives 400, 5000 is cut to 2000, and 0 stays 0, which selects nothing and ends in an
  // empty report.
  const std::uint64_t limit = std::min(settings.limit.value_or(kDefaultEmbedLimit), kMaxEmbedLimit);

  auto db_path = ZORVIK_TRY(archivon_db_path());
  if (!platform::describe_path(db_path, true)) {
    report.elapsed_ms = milliseconds_since(started);
    return report;
  }
  std::vector<EmbedCandidate> candidates;
  {
    // The scope closes the index before any request is sent, so no database handle stays open
    // while the proxy answers.
    auto index = ZORVIK_TRY(open_archivon_index());
    std::optional<std::string_view> root;
    if (settings.root) root = *settings.root;
    candidates = ZORVIK_TRY(select_chunk_embed_candidates(index.db, report.model, limit, root));
  }
  // The counters named after files count chunks: three pending chunks of one file add three.
  report.files_considered = candidates.size();
  if (candidates.empty()) {
    report.elapsed_ms = milliseconds_since(started);
    return report;
  }

  // The account's bearer is read only once there is something to send. The reference below binds
  // either to the settings or to this local, which avoids another copy of the secret, so the local
  // must live until the loop ends.
  std::optional<SecretString> read_bearer;
  if (!settings.bearer) {
    auto bearer = ZORVIK_TRY(read_tenant_bearer());
    read_bearer = std::move(bearer);
  }
  const SecretString& bearer = settings.bearer ? *settings.bearer : *read_bearer;
  std::string proxy_base;
  if (settings.proxy_base) {
    proxy_base = *settings.proxy_base;
  } else {
    auto base = embedding_proxy_base_url();
    if (!base) return fail(tool_error_io_failed(base.error().message));
    proxy_base = std::move(*base);
  }
  ZORVIK_TRY(foundation::check_outbound_lease(*lease));

  // Kept in memory only: a stop before the commit leaves the index as it was.
  std::vector<std::pair<std::int64_t, std::string>> blobs;
  const auto locations = foundation::SensitiveLocations::current();
  for (const EmbedCandidate& candidate : candidates) {
    ZORVIK_TRY(foundation::check_outbound_lease(*lease));
    // A file deleted or replaced by a link since it was indexed is not sent.
    if (!open_indexed_file_in_parent(fs::path(candidate.path), locations)) {
      ++report.files_skipped_no_content;
      continue;
    }
    // The text sent is the chunk stored in the index; the open above merely tests that the file is
    // still there as itself.
    auto vector = request_chunk_embeddings(proxy_base, bearer, report.model, candidate.content);
    if (vector) {
      blobs.emplace_back(candidate.id, embedding_to_blob(*vector));
    } else if (is_outbound_stop_code(vector.error().code)) {
      return fail(vector.error());
    } else {
      ++report.files_failed;
    }
    ZORVIK_TRY(foundation::check_outbound_lease(*lease));
  }
  ZORVIK_TRY(foundation::check_outbound_lease(*lease));

  // Index, transaction and statement are declared in this order so that they are destroyed in
  // reverse: the statement first, the database last.
  auto index = ZORVIK_TRY(open_archivon_index());
  auto transaction = sqlite::Transaction::begin(index.db);
  if (!transaction) return fail(db_failed("begin chunk embedding update: ", transaction.error()));
  const auto embedded_at = static_cast<std::int64_t>(unix_now_secs());
  auto update =
      index.db.prepare("UPDATE chunks SET embedding_blob = ?2, embedding_model = ?3, embedded_at = ?4 WHERE id = ?1");
  for (const auto& [id, blob] : blobs) {
    ZORVIK_TRY(foundation::check_outbound_lease(*lease));
    if (!update) continue;  // a statement that cannot be prepared counts no row, like a failing one
    update->reset();
    auto done = update->bind(1, id);
    if (done) done = update->bind_blob(2, std::as_bytes(std::span(blob.data(), blob.size())));
    if (done) done = update->bind(3, report.model);
    if (done) done = update->bind(4, embedded_at);
    if (done) done = update->run();
    // A chunk that left the index during the requests matches no row and is not counted. With 10
    // considered, 1 skipped, 2 failed and 1 gone, the report says 6 embedded.
    if (done && index.db.changes() == 1) ++report.files_embedded;
  }
  ZORVIK_TRY(foundation::check_outbound_lease(*lease));
  if (update) update->reset();
  if (auto committed = transaction->commit(); !committed)
    return fail(db_failed("commit chunk embedding update: ", committed.error()));
  report.elapsed_ms = milliseconds_since(started);
  ZORVIK_TRY(foundation::check_outbound_lease(*lease));
  return report;
}

Result<Json> execute_archivon_embed(std::string_view root_text, std::optional<std::uint64_t> limit) {
  const fs::path root{std::string(root_text)};
  if (!root.is_absolute()) return fail(tool_error_new("invalid_path", "root must be absolute"));
  // Looks at the path itself, so a link given as the root is refused rather than followed.
  auto facts = platform::describe_path(root, false);
  if (!facts) return fail(tool_error_with_message("invalid_path", "root does not exist: " + std::string(root_text)));
  if (facts->kind != platform::DescriptorFacts::Kind::directory)
    return fail(tool_error_new("invalid_path", "root must be a regular directory, not a symlink or reparse point"));
  auto canonical = platform::real_path_of(root);
  if (!canonical)
    return fail(tool_error_io_failed("canonicalize embedding root: " + platform::io_error_text(canonical.error())));
  // Catches what the check above cannot see, such as a link in a parent folder or a ".." in the
  // text: "/data/x/../docs" resolves to "/data/docs" and is refused. The given text is later
  // matched against stored paths, so another spelling of the same folder would miss its chunks.
  if (canonical->string() != root_text)
    return fail(tool_error_new("invalid_path", "embedding root must already be canonical"));
  if (auto category = foundation::classify_sensitive_path(*canonical))
    return fail(protected_root(*canonical, *category));
  EmbedSettings settings;
  settings.limit = limit;
  settings.root = std::string(root_text);
  auto report = ZORVIK_TRY(embed_pending_chunks(settings));
  return Json(embed_report_json(report));
}

}  // namespace zorvik::archivon
