/*
 * Finds the instruction records that have no current embedding, requests one for each and stores
 * it, on a detached background task. The start function lets one run through at a time and hands
 * it the token; the run opens its own registry, first turns stored embedding text into float
 * copies, then asks the need check about each record and calls the embedding service for those
 * left. Two process-wide atomics tie the starts to the runs: a flag that a run has started and not
 * failed, and a count of runs still going.
 */
#include "core/context/instructions/embeddings.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostic.h"
#include "core/archivon/embeddings.h"
#include "core/context/instructions/index.h"
#include "core/context/instructions/retrieval.h"
#include "platform/runtime.h"

namespace zorvik::context {

namespace {

// Set by the start function and cleared when a run fails or its task can't be spawned. After a
// successful run it stays set, so later starts in the process do nothing.
std::atomic<bool>& backfill_started() {
  static std::atomic<bool> started{false};
  return started;
}

// Runs of the backfill not yet finished.
std::atomic<int>& backfill_runs() {
  static std::atomic<int> runs{0};
  return runs;
}

}  // namespace

std::string instruction_embedding_text(const InstructionRecord& record) { return record.name + "\n" + record.content; }

// The third column reads 'copied' when a float copy matches the row's own model and hash, and
// otherwise holds the embedding's text or null, so the caller judges both cases by the same test
// for null and emptiness.
Result<EmbeddingNeedCheck> EmbeddingNeedCheck::prepare(const sqlite::Database& db) {
  // A current float copy vouches for a non-empty text without reading it: the text of a large
  // embedding is tens of kilobytes, and this runs for every record before each turn. The row
  // itself is read only for a record without one; the rest comes from the index.
  auto stmt = db.prepare(R"sql(
SELECT r.content_hash, r.embedding_model,
  CASE WHEN EXISTS (SELECT 1 FROM instruction_vectors v WHERE v.row_id = r.row_id
                    AND v.embedding_model = r.embedding_model AND v.content_hash = r.content_hash)
    THEN 'copied' ELSE r.embedding_json END
FROM instruction_records r INDEXED BY idx_instruction_current WHERE r.instruction_id = ?1
)sql");
  if (!stmt) return std::unexpected(index_database_error(stmt.error()));
  return EmbeddingNeedCheck(std::move(*stmt));
}

Result<bool> EmbeddingNeedCheck::operator()(std::string_view instruction_id, std::string_view content_hash,
                                            std::string_view model) {
  stmt_.reset();
  if (auto bound = stmt_.bind(1, instruction_id); !bound) return std::unexpected(index_database_error(bound.error()));
  auto row = stmt_.step();
  if (!row) return std::unexpected(index_database_error(row.error()));
  bool needed = true;
  // No row, a null model or a null embedding leaves the answer at true. A row is current only when
  // hash, model and a non-empty third column all agree, so a switch to another model makes each
  // record need a new embedding.
  if (*row && !stmt_.column_is_null(1) && !stmt_.column_is_null(2)) {
    needed = !(stmt_.column_text_view(0) == content_hash && stmt_.column_text_view(1) == model &&
               !stmt_.column_text_view(2).empty());
  }
  stmt_.reset();
  return needed;
}

Result<std::size_t> copy_stored_embeddings(sqlite::Database& db) {
  // The write lock is taken before the look-up, so no other connection can change a row between
  // finding it and writing its copy.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(index_database_error(tx.error()));
  struct Pending {
    std::int64_t row_id = 0;
    std::string model;
    std::string content_hash;
    std::vector<float> vector;
  };
  // The rows without a current copy are found in the index alone; only they are read whole.
  std::vector<std::int64_t> uncopied;
  {
    auto stmt = db.prepare(R"sql(
SELECT r.row_id FROM instruction_records r INDEXED BY idx_instruction_current
WHERE r.embedding_model IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM instruction_vectors v
  WHERE v.row_id = r.row_id AND v.embedding_model = r.embedding_model AND v.content_hash = r.content_hash)
)sql");
    if (!stmt) return std::unexpected(index_database_error(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(index_database_error(row.error()));
      if (!*row) break;
      uncopied.push_back(stmt->column_int64(0));
    }
  }
  std::vector<Pending> pending;
  if (!uncopied.empty()) {
    auto stmt = db.prepare(
        "SELECT embedding_model, content_hash, embedding_json FROM instruction_records "
        "WHERE row_id = ?1 AND embedding_json IS NOT NULL");
    if (!stmt) return std::unexpected(index_database_error(stmt.error()));
    for (const std::int64_t row_id : uncopied) {
      stmt->reset();
      if (auto bound = stmt->bind(1, row_id); !bound) return std::unexpected(index_database_error(bound.error()));
      auto row = stmt->step();
      if (!row) return std::unexpected(index_database_error(row.error()));
      // The index knows the model but not the embedding's text, so a row can be listed here and
      // still have nothing to copy.
      if (!*row) continue;
      auto vector = read_embedding_json(stmt->column_text_view(2));
      if (!vector) continue;  // ranks nowhere either way
      pending.push_back(
          {row_id, std::string(stmt->column_text_view(0)), std::string(stmt->column_text_view(1)), std::move(*vector)});
    }
  }
  for (const Pending& p : pending) {
    ZORVIK_TRY(write_embedding_vector(db, p.row_id, p.model, p.content_hash, p.vector));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(index_database_error(r.error()));
  return pending.size();
}

Result<std::size_t> embed_missing_instructions(InstructionRegistry& registry, std::string_view base_url,
                                               const SecretString& bearer) {
  // Copies come first: the check below then finds them and need not read the long embedding text
  // of those records.
  ZORVIK_TRY(copy_stored_embeddings(registry.connection));
  // Which records need one, asked in one read of the store: outside a transaction each
  // question would begin and end a read of its own, and this runs over every record per turn.
  std::vector<const InstructionRecord*> missing;
  {
    auto snapshot = sqlite::Transaction::begin(registry.connection);
    if (!snapshot) return std::unexpected(index_database_error(snapshot.error()));
    auto needs_embedding = ZORVIK_TRY(EmbeddingNeedCheck::prepare(registry.connection));
    for (const InstructionRecord& record : registry.records) {
      auto needed =
          ZORVIK_TRY((needs_embedding)(record.instruction_id, record.content_hash, kInstructionEmbeddingModel));
      // The pointers refer into the registry's own list, which must not grow or be reordered until
      // the loop below is done.
      if (needed) missing.push_back(&record);
    }
  }  // it wrote nothing: ended by its rollback
  std::size_t stored = 0;
  // The requests run after the snapshot has ended, so no read transaction stays open while the
  // network answers.
  for (const InstructionRecord* missing_record : missing) {
    const InstructionRecord& record = *missing_record;
    auto vector = archivon::request_chunk_embeddings(base_url, bearer, kInstructionEmbeddingModel,
                                                     instruction_embedding_text(record));
    if (!vector || vector->empty()) continue;  // tried again in a later run
    InstructionEmbedding embedding{std::string(kInstructionEmbeddingModel), std::move(*vector)};
    // Each embedding is stored in a transaction of its own. If a later store fails, those before
    // it are kept and the next run asks only for the rest.
    ZORVIK_TRY(upsert_instruction_record(registry.connection, record, embedding));
    ++stored;
  }
  return stored;
}

BackfillOutcome backfill_instruction_embeddings(const SecretString& bearer) {
  auto degraded = [](const std::string& text) {
    diagnostic_line("kelvar-context", "embedding warm degraded: " + text);
    return BackfillOutcome{false, 0};
  };
  auto base = archivon::embedding_proxy_base_url();
  if (!base) return degraded(base.error().message);
  auto registry = open_instruction_registry();
  if (!registry) return degraded(registry.error().message);
  auto stored = embed_missing_instructions(*registry, *base, bearer);
  if (!stored) return degraded(stored.error().message);
  if (*stored > 0) diagnostic_line("kelvar-context", fmt::format("embedded {} instruction(s)", *stored));
  return BackfillOutcome{true, *stored};
}

bool start_instruction_embedding_backfill(SecretString bearer) {
  // The exchange tests and sets in one step: of two threads calling at once, one sees false and
  // goes on, the other sees true and leaves.
  if (backfill_started().exchange(true)) return false;
  auto token = std::make_shared<SecretString>(std::move(bearer));
  // Counted before the spawn, so the run already shows as running when this function returns.
  backfill_runs().fetch_add(1);
  auto task = platform::spawn("instruction-embedding-backfill", [token](std::stop_token) {
    // The flag is cleared before the count drops, so whoever sees the count reach zero after a
    // failed run can start another at once.
    if (!backfill_instruction_embeddings(*token).ok) backfill_started().store(false);
    backfill_runs().fetch_sub(1);
  });
  // No task will run to undo the two marks, so both are taken back here.
  if (!task.valid()) {
    backfill_runs().fetch_sub(1);
    backfill_started().store(false);
    return false;
  }
  task.detach();
  return true;
}

bool instruction_embedding_backfill_running() { return backfill_runs().load() > 0; }

}  // namespace zorvik::context
