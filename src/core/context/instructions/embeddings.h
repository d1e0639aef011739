// Embeddings of the stored instructions for the semantic part of retrieval: which records need
// one, and the backfill that fetches and stores them. Started once per process by turns.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/sqlite.h"
#include "core/context/instructions/records.h"
#include "core/context/instructions/registry.h"

namespace zorvik::context {

inline constexpr std::string_view kInstructionEmbeddingModel = "openai/text-embedding-3-large";

// The text embedded for a record: its name, a line feed, its content.
std::string instruction_embedding_text(const InstructionRecord& record);

// Whether a record needs an embedding: true unless the stored row has this content hash and
// model and a non-empty embedding. Prepared once and asked record after record, as a run over
// every record does; between questions it holds no read open.
class EmbeddingNeedCheck {
 public:
  static Result<EmbeddingNeedCheck> prepare(const sqlite::Database& db);
  Result<bool> operator()(std::string_view instruction_id, std::string_view content_hash, std::string_view model);

 private:
  explicit EmbeddingNeedCheck(sqlite::Statement stmt) : stmt_(std::move(stmt)) {}
  sqlite::Statement stmt_;
};

// Writes the float copy of every stored embedding that has text but no current copy (stores
// embedded before the copies existed), in one transaction. Returns how many were written.
Result<std::size_t> copy_stored_embeddings(sqlite::Database& db);

// Fetches and stores an embedding for every record that needs one, in the registry's order.
// A failed request skips its record; a failed check or store ends the walk with its error.
// Returns how many embeddings were stored.
Result<std::size_t> embed_missing_instructions(InstructionRegistry& registry, std::string_view base_url,
                                               const SecretString& bearer);

struct BackfillOutcome {
  bool ok = false;
  std::size_t stored = 0;
};

// One run of the backfill: opens the registry, embeds what is missing and reports on standard
// error ("[kelvar-context] embedded N instruction(s)" or "... embedding warm degraded: ...").
BackfillOutcome backfill_instruction_embeddings(const SecretString& bearer);

// Starts a run on the shared runtime unless one has started and not failed in this process;
// true when it started one. A failed run lets the next call start again.
bool start_instruction_embedding_backfill(SecretString bearer);
// Whether a run started here has not finished yet (it runs detached: whoever ends the process
// soon after starting one waits for this first).
bool instruction_embedding_backfill_running();

}  // namespace zorvik::context
