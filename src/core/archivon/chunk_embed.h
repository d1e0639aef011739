// The embedding pass: the indexed passages of a folder that lack a vector of the current model
// get one from the model proxy, one request at a time, all written in one transaction at the end.
// The emergency stop ends it at once with nothing written. Used by `archivon.embed`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"

namespace zorvik::archivon {

inline constexpr std::string_view kChunkEmbeddingModel = "openai/text-embedding-3-large";
inline constexpr std::uint64_t kDefaultEmbedLimit = 400;
inline constexpr std::uint64_t kMaxEmbedLimit = 2000;

// What the tool sets is the limit and the root; the rest stays at the defaults (the model above,
// the configured proxy, the account's bearer).
struct EmbedSettings {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> model;
  std::optional<std::string> proxy_base;
  std::optional<SecretString> bearer;
  std::optional<std::string> root;
};

struct EmbedReport {
  std::uint64_t files_considered = 0;
  std::uint64_t files_embedded = 0;
  std::uint64_t files_skipped_cached = 0;
  std::uint64_t files_skipped_no_content = 0;  // the file no longer opens as itself
  std::uint64_t files_skipped_too_large = 0;
  std::uint64_t files_failed = 0;  // requests that failed without stopping the pass
  std::string model;
  std::uint64_t elapsed_ms = 0;
};

// The eight keys in order.
OrderedJson embed_report_json(const EmbedReport& report);

struct EmbedCandidate {
  std::int64_t id = 0;
  std::string content;
  std::string path;
};

// Passages with text and no vector of `model` (none at all, or another model's), inside `root`
// when given (the folder itself or below it, so a sibling whose name merely begins the same
// stays out), newest indexed first, at most `limit`.
Result<std::vector<EmbedCandidate>> select_chunk_embed_candidates(sqlite::Database& db, std::string_view model,
                                                                  std::uint64_t limit,
                                                                  std::optional<std::string_view> root);

// The whole pass. No index yet: a report of zeros. No candidate: nothing read or sent.
Result<EmbedReport> embed_pending_chunks(const EmbedSettings& settings);

// `archivon.embed`: the root must be absolute, an existing folder that is no link, already in
// canonical form and no credential location; then the pass over it, as its report.
Result<Json> execute_archivon_embed(std::string_view root, std::optional<std::uint64_t> limit);

}  // namespace zorvik::archivon
