// Retrieval of a turn's instructions: alias, full-text and embedding ranking, reciprocal-rank fusion, the
// required closure and the budgeted pick. Used by context assembly, the context report and the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/instructions/matching.h"
#include "core/context/instructions/records.h"
#include "core/context/instructions/registry.h"
#include "core/context/prompt_facts.h"

namespace zorvik::context {

inline constexpr std::int64_t kFullTextRowLimit = 96;
inline constexpr std::size_t kMaxLexicalHits = 24;
inline constexpr std::size_t kMaxSemanticHits = 24;
inline constexpr double kFusionConstant = 60.0;
inline constexpr double kExactMatchScore = 2.0;

struct InstructionRetrievalRequest {
  PromptFacts prompt;
  std::vector<InstructionScope> allowed_scopes;
  std::optional<std::string> embedding_model;
  std::optional<std::vector<float>> query_embedding;
  std::uint64_t budget_tokens = 900;
  bool include_mandatory = false;
  InstructionTrust min_trust = InstructionTrust::User;
};

struct RankedHit {
  std::string instruction_id;
  double score = 0;
  bool operator==(const RankedHit&) const = default;
};

enum class RetrievalSource : std::uint8_t {
  Exact = 0,
  Lexical = 1,
  Semantic = 2,
  Required = 3,
  RequiredByImageIntent = 4,
};

struct CandidateReport {
  std::string instruction_id;
  std::vector<RetrievalSource> sources;
  double fused_score = 0;  // 0 when the id was not ranked
  bool selected = false;
  bool required = false;
};

struct RetrievalReport {
  std::string query;                        // the prompt's text
  std::vector<CandidateReport> candidates;  // by instruction id
  std::vector<std::string> selected_ids;    // in the order of `selected`
};

struct InstructionSelection {
  std::vector<SelectedInstruction> selected;  // required first (by id), then in selection order
  RetrievalReport report;
  std::uint64_t budget_tokens = 0;
  std::uint64_t used_tokens = 0;
  bool image_intent = false;
};

// Retrieval fails with the store's errors, `missing_mandatory_error` and these two:
// {"mandatory_budget", "mandatory instruction closure needs N tokens but budget is B"} and
// {"policy_conflict", "policy conflict: A denies mandatory instruction B"}.
Error mandatory_budget_error(std::uint64_t required_tokens, std::uint64_t budget);
Error policy_conflict_error(std::string_view denier, std::string_view target);

// The full-text query of a request: its letter-and-digit runs, each in double quotes, joined
// with " OR ". Each term goes in once (ASCII case aside), and only the first
// kMaxLexicalTerms distinct ones, so the query costs the store the same for any prompt size.
// Empty when the text has none.
inline constexpr std::size_t kMaxLexicalTerms = 64;
std::string lexical_query_text(std::string_view text);

// A JSON array of numbers read into 32-bit floats; none when the text is anything else.
std::optional<std::vector<float>> read_embedding_json(std::string_view text);

// Reads the store through the registry's connection and writes nothing to it. The vector file
// beside it (instructions/vector_file.h) is written anew when it is missing or was written for
// another state of the store.
Result<InstructionSelection> retrieve_instructions(const InstructionRegistry& registry,
                                                   const InstructionRetrievalRequest& request);

}  // namespace zorvik::context
