#include "core/context/instructions/retrieval.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "base/unicode.h"
#include "core/context/instructions/index.h"
#include "core/context/instructions/vector_file.h"
#include "platform/runtime.h"

namespace zorvik::context {

namespace {

constexpr std::string_view kImageCapabilityId = "capability.reve-image";

constexpr const char* kLexicalSql = R"sql(
SELECT r.instruction_id, bm25(instruction_fts), r.content_hash,
  r.trust, r.scope
FROM instruction_fts
JOIN instruction_records r ON r.row_id = instruction_fts.rowid
WHERE instruction_fts MATCH ?1
ORDER BY bm25(instruction_fts) ASC, r.instruction_id ASC
LIMIT ?2
)sql";

// A row's float copy when it is current for the row's content and model; otherwise its text
// form, read only then.
constexpr const char* kSemanticSql = R"sql(
SELECT r.instruction_id, r.trust, r.scope, v.norm, v.vector,
  CASE WHEN v.row_id IS NULL THEN r.embedding_json END, r.row_id
FROM instruction_records r
LEFT JOIN instruction_vectors v
  ON v.row_id = r.row_id AND v.embedding_model = r.embedding_model AND v.content_hash = r.content_hash
WHERE r.embedding_model = ?1
)sql";

// The same rows without their vectors, which then come from the vector file.
constexpr const char* kSemanticRowsSql = R"sql(
SELECT r.instruction_id, r.trust, r.scope, r.row_id
FROM instruction_records r
WHERE r.embedding_model = ?1
)sql";

// A read transaction on a connection not already in one, so that several statements see one
// state of the store; ended (it wrote nothing) when asked or when it goes away.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(const sqlite::Database& db) : db_(db) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() { end(); }
  Result<void> begin() {
    if (sqlite3_get_autocommit(db_.handle()) == 0) return {};
    auto stmt = ZORVIK_TRY(db_.prepare_cached("BEGIN"));
    if (auto r = stmt.run(); !r) return r;
    open_ = true;
    return {};
  }
  void end() {
    if (!std::exchange(open_, false)) return;
    if (auto stmt = db_.prepare_cached("ROLLBACK")) (void)stmt->run();
  }

 private:
  const sqlite::Database& db_;
  bool open_ = false;
};

using RecordIndex = std::unordered_map<std::string_view, const InstructionRecord*>;

RecordIndex index_records(const std::vector<InstructionRecord>& records) {
  RecordIndex index;
  index.reserve(records.size());
  for (const InstructionRecord& r : records) index.emplace(r.instruction_id, &r);
  return index;
}

const InstructionRecord* find_record(const RecordIndex& index, std::string_view id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

InstructionTrust stored_trust(std::int64_t value) {
  return value >= 0 && value <= 7 ? static_cast<InstructionTrust>(value) : InstructionTrust::ExternalContent;
}

bool scope_allowed(const InstructionRetrievalRequest& request, InstructionScope scope) {
  return std::find(request.allowed_scopes.begin(), request.allowed_scopes.end(), scope) != request.allowed_scopes.end();
}

std::unexpected<Error> index_failure(const Error& e) { return fail(index_database_error(e)); }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// One JSON number at `p`, by the JSON grammar (from_chars alone would take "inf" or "1.").
// Embeddings hold thousands of short decimals per row, so the common case is computed
// directly: a mantissa below 2^53 scaled by a power of ten up to 1e22 is one correctly
// rounded operation, the same double from_chars gives. Anything else goes to from_chars.
bool read_json_number(const char*& p, const char* end, double& value) {
  const char* start = p;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  const char* int_start = p;
  std::uint64_t mantissa = 0;
  while (p < end && digit(*p)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
  std::ptrdiff_t digits = p - int_start;
  if (digits == 0 || (digits > 1 && *int_start == '0')) return false;
  std::ptrdiff_t fraction = 0;
  if (p < end && *p == '.') {
    const char* fraction_start = ++p;
    while (p < end && digit(*p)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
    fraction = p - fraction_start;
    if (fraction == 0) return false;
    digits += fraction;
  }
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool exponent_negative = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* exponent_start = p;
    while (p < end && digit(*p)) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (p == exponent_start) return false;
    if (exponent_negative) exponent = -exponent;
  }
  // At most 19 digits cannot overflow the mantissa.
  const long power = exponent - static_cast<long>(fraction);
  if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
    const auto m = static_cast<double>(mantissa);
    value = power < 0 ? m / kPowersOfTen[-power] : m * kPowersOfTen[power];
    if (negative) value = -value;
    return true;
  }
  auto [stop, ec] = std::from_chars(start, p, value);
  return ec == std::errc() && stop == p;
}

float to_single(double value) {
  // Beyond the single-precision range the value becomes an infinity, as a narrowing cast
  // would give, without leaving it to an out-of-range conversion.
  if (value > FLT_MAX) return INFINITY;
  if (value < -FLT_MAX) return -INFINITY;
  return static_cast<float>(value);
}

bool parse_float_array(std::string_view text, std::vector<float>& out) {
  out.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && json_space(*p)) ++p;
  };
  skip();
  if (p == end || *p != '[') return false;
  ++p;
  skip();
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      double value = 0;
      if (!read_json_number(p, end, value)) return false;
      out.push_back(to_single(value));
      skip();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        skip();
        continue;
      }
      if (*p != ']') return false;
      ++p;
      break;
    }
  }
  skip();
  return p == end;
}

std::vector<RankedHit> exact_list(const std::vector<AliasMatch>& matches) {
  std::vector<RankedHit> hits;
  hits.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const double score = matches[i].exact ? kExactMatchScore : 1.0 / static_cast<double>(i + 1);
    hits.push_back({matches[i].instruction_id, score});
  }
  return hits;
}

Result<std::vector<std::string>> lexical_list(const InstructionRegistry& registry,
                                              const InstructionRetrievalRequest& request) {
  std::vector<std::string> ids;
  const std::string query = lexical_query_text(request.prompt.text);
  if (query.empty()) return ids;
  // Cached with the connection, which is kept from one turn to the next.
  auto stmt = registry.connection.prepare_cached(kLexicalSql);
  if (!stmt) return index_failure(std::move(stmt.error()));
  if (auto r = stmt->bind(1, query); !r) return index_failure(std::move(r.error()));
  if (auto r = stmt->bind(2, kFullTextRowLimit); !r) return index_failure(std::move(r.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return index_failure(std::move(row.error()));
    if (!*row) break;
    if (stored_trust(stmt->column_int64(3)) < request.min_trust) continue;
    if (!scope_allowed(request, parse_scope_word(stmt->column_text_view(4)))) continue;
    ids.emplace_back(stmt->column_text_view(0));
    if (ids.size() == kMaxLexicalHits) break;
  }
  return ids;
}

// Below this many floats to score, handing the scores to another thread costs more than it saves.
constexpr std::size_t kScoreAlongsideFloats = std::size_t{1} << 18;

// The semantic list between its reads and its ranking. Scores of vectors in the mapped file are
// computed on the blocking pool while the caller runs the lexical query on the connection;
// `finish` waits for them. Vectors read out of SQLite are scored as they are read, since their
// bytes live only until the statement's next step.
class SemanticScoring {
 public:
  SemanticScoring() : state_(std::make_unique<State>()) {}
  SemanticScoring(SemanticScoring&&) noexcept = default;
  SemanticScoring& operator=(SemanticScoring&&) = delete;  // would drop a running task's state
  ~SemanticScoring() { wait(); }

  // Reads the rows the request may see and starts their scores.
  static Result<SemanticScoring> start(const InstructionRegistry& registry, const InstructionRetrievalRequest& request);
  // The ranked hits: the best 24 by score, then id, of the rows whose records still exist.
  std::vector<RankedHit> finish(const RecordIndex& records);

 private:
  struct State {
    std::optional<InstructionVectorFile> file;  // keeps the mapping the pending spans point into
    std::span<const float> query;
    double query_norm = 0;
    std::vector<SemanticCandidate> candidates;
    std::vector<std::pair<std::size_t, StoredVector>> pending;  // candidate index, its vector
    platform::TaskHandle task;
  };
  static void score_pending(State& state) {
    for (const auto& [index, stored] : state.pending) {
      state.candidates[index].score =
          static_cast<double>(embedding_dot(state.query, stored.floats)) / (stored.norm * state.query_norm);
    }
  }
  void wait() {
    if (state_ && state_->task.valid()) state_->task.join();
  }
  std::unique_ptr<State> state_;
};

// Cosine similarity of every stored vector of the request's model, for the rows the request
// may see. The vectors come from the vector file when it was written for the store as this
// read sees it; otherwise from the store, row by row, and the file is written anew from them.
Result<SemanticScoring> SemanticScoring::start(const InstructionRegistry& registry,
                                               const InstructionRetrievalRequest& request) {
  SemanticScoring scoring;
  if (!request.embedding_model || !request.query_embedding || request.query_embedding->empty()) return scoring;
  if (unicode::trim_white_space(*request.embedding_model).empty()) return scoring;
  const std::string& model = *request.embedding_model;
  const std::vector<float>& query = *request.query_embedding;
  double query_squares = 0;
  for (float q : query) query_squares += static_cast<double>(q) * static_cast<double>(q);
  State& state = *scoring.state_;
  state.query = query;
  state.query_norm = std::sqrt(query_squares);
  const sqlite::Database& db = registry.connection;

  // One snapshot for the generation and the rows, unless the caller already holds one.
  ReadSnapshot snapshot(db);
  if (auto begun = snapshot.begin(); !begun) return index_failure(std::move(begun.error()));
  auto generation = ZORVIK_TRY(instruction_vector_generation(db));
  const auto file_path = instruction_vector_file_path(db);
  if (file_path) state.file = InstructionVectorFile::open(*file_path, generation, model);
  const bool from_file = state.file.has_value();
  std::optional<InstructionVectorFileBuilder> rebuild;
  if (file_path && !from_file) rebuild.emplace();

  std::vector<float> parsed;
  {
    auto stmt = db.prepare(from_file ? kSemanticRowsSql : kSemanticSql);
    if (!stmt) return index_failure(std::move(stmt.error()));
    if (auto r = stmt->bind(1, model); !r) return index_failure(std::move(r.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return index_failure(std::move(row.error()));
      if (!*row) break;
      std::optional<StoredVector> stored;
      if (from_file) {
        stored = state.file->find(stmt->column_int64(3));
      } else if (!stmt->column_is_null(4)) {
        stored = StoredVector{stmt->column_double(3), stmt->column_blob_view(4)};
      } else if (!stmt->column_is_null(5) && parse_float_array(stmt->column_text_view(5), parsed)) {
        double squares = 0;
        for (float v : parsed) squares += static_cast<double>(v) * static_cast<double>(v);
        stored = StoredVector{std::sqrt(squares), std::as_bytes(std::span<const float>(parsed))};
      }
      if (!stored) continue;
      // The file holds every row's vector, whoever may read it.
      if (rebuild) rebuild->add(stmt->column_int64(6), stored->norm, stored->floats);
      const InstructionTrust trust = stored_trust(stmt->column_int64(1));
      if (trust < request.min_trust) continue;
      const InstructionScope scope = parse_scope_word(stmt->column_text_view(2));
      if (!scope_allowed(request, scope)) continue;
      if (stored->size() != query.size() || stored->floats.size() % sizeof(float) != 0) continue;
      if (stored->norm == 0 || state.query_norm == 0) continue;
      state.candidates.push_back(
          SemanticCandidate{.instruction_id = std::string(stmt->column_text_view(0)), .trust = trust, .scope = scope});
      if (from_file) {
        state.pending.emplace_back(state.candidates.size() - 1, *stored);
      } else {
        state.candidates.back().score =
            static_cast<double>(embedding_dot(query, stored->floats)) / (stored->norm * state.query_norm);
      }
    }
  }
  snapshot.end();
  // A file that cannot be written costs the next call the slower read, nothing more.
  if (rebuild) (void)rebuild->write(*file_path, generation, model);

  if (state.pending.size() * query.size() >= kScoreAlongsideFloats) {
    // The state lives behind a pointer, so it stays put while the task reads and writes it.
    state.task = platform::spawn_blocking("instruction-scores", [&state](std::stop_token) { score_pending(state); });
  }
  if (!state.task.valid()) score_pending(state);
  return scoring;
}

std::vector<RankedHit> SemanticScoring::finish(const RecordIndex& records) {
  wait();
  std::vector<SemanticCandidate>& candidates = state_->candidates;
  // Ids are unique in the table, so the order is total and the first 24 are the same as
  // after a full stable sort.
  const std::size_t kept = std::min(candidates.size(), kMaxSemanticHits);
  std::partial_sort(
      candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
      [](const SemanticCandidate& a, const SemanticCandidate& b) { return semantic_candidate_order(a, b) < 0; });
  candidates.resize(kept);
  // Rows left behind by records that are gone never rank.
  std::vector<RankedHit> hits;
  for (SemanticCandidate& c : candidates) {
    if (find_record(records, c.instruction_id) != nullptr) hits.push_back({std::move(c.instruction_id), c.score});
  }
  return hits;
}

void sort_hits(std::vector<RankedHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const RankedHit& a, const RankedHit& b) {
    if (auto by_score = score_descending(a.score, b.score); by_score != 0) return by_score < 0;
    return a.instruction_id < b.instruction_id;
  });
}

struct Fused {
  double score = 0;
  bool exact = false;
  bool lexical = false;
  bool semantic = false;
};

double rank_contribution(std::size_t position) { return 1.0 / (kFusionConstant + static_cast<double>(position + 1)); }

}  // namespace

Error mandatory_budget_error(std::uint64_t required_tokens, std::uint64_t budget) {
  return tool_error_with_message("mandatory_budget", "mandatory instruction closure needs " +
                                                         std::to_string(required_tokens) + " tokens but budget is " +
                                                         std::to_string(budget));
}

Error policy_conflict_error(std::string_view denier, std::string_view target) {
  return tool_error_with_message("policy_conflict", "policy conflict: " + std::string(denier) +
                                                        " denies mandatory instruction " + std::string(target));
}

std::string lexical_query_text(std::string_view text) {
  // Terms hold letters and digits only, so no quotation mark or query syntax can reach FTS5.
  std::string query;
  std::unordered_set<std::string> seen;
  visit_letter_digit_runs(text, [&](std::string_view term) {
    if (!seen.insert(unicode::ascii_lower(term)).second) return true;
    if (!query.empty()) query += " OR ";
    query += '"';
    query += term;
    query += '"';
    return seen.size() < kMaxLexicalTerms;
  });
  return query;
}

std::optional<std::vector<float>> read_embedding_json(std::string_view text) {
  std::vector<float> out;
  if (!parse_float_array(text, out)) return std::nullopt;
  return out;
}

Result<InstructionSelection> retrieve_instructions(const InstructionRegistry& registry,
                                                   const InstructionRetrievalRequest& request) {
  const std::vector<InstructionRecord>& records = registry.records;
  const RecordIndex by_id = index_records(records);

  std::vector<RankedHit> exact = exact_list(request.prompt.aliases);
  // The semantic rows are read first, so that their scores are computed while the lexical
  // query runs.
  auto scoring = ZORVIK_TRY(SemanticScoring::start(registry, request));
  auto lexical = ZORVIK_TRY(lexical_list(registry, request));
  std::vector<RankedHit> semantic = scoring.finish(by_id);

  // Reciprocal-rank fusion over the three lists.
  sort_hits(exact);
  sort_hits(semantic);
  std::map<std::string, Fused> fused;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    Fused& f = fused[exact[i].instruction_id];
    f.score += rank_contribution(i);
    f.exact = true;
  }
  for (std::size_t i = 0; i < lexical.size(); ++i) {
    Fused& f = fused[lexical[i]];
    f.score += rank_contribution(i);
    f.lexical = true;
  }
  for (std::size_t i = 0; i < semantic.size(); ++i) {
    Fused& f = fused[semantic[i].instruction_id];
    f.score += rank_contribution(i);
    f.semantic = true;
  }

  // Selection order: known records first, then trust, priority, fused score, id.
  std::vector<const std::pair<const std::string, Fused>*> order;
  order.reserve(fused.size());
  for (const auto& entry : fused) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
    const InstructionRecord* ra = find_record(by_id, a->first);
    const InstructionRecord* rb = find_record(by_id, b->first);
    if ((ra != nullptr) != (rb != nullptr)) return ra != nullptr;
    if (ra != nullptr && rb != nullptr) {
      if (ra->trust != rb->trust) return ra->trust > rb->trust;
      if (ra->priority != rb->priority) return ra->priority > rb->priority;
    }
    if (auto by_score = score_descending(a->second.score, b->second.score); by_score != 0) return by_score < 0;
    return a->first < b->first;
  });

  // Required instructions and their closure.
  const bool image_intent = request.prompt.image_intent();
  InstructionIdSet required;
  if (request.include_mandatory) {
    for (const InstructionRecord& r : records) {
      if (r.mandatory) required.insert(r.instruction_id);
    }
  }
  if (image_intent) required.insert(std::string(kImageCapabilityId));
  const std::vector<std::string> roots(required.begin(), required.end());
  for (const std::string& id : roots) {
    ZORVIK_TRY(collect_required_instructions(records, id, required));
  }

  // Denials among the candidates.
  std::set<std::string_view> candidates;
  for (const auto& entry : fused) candidates.insert(entry.first);
  for (const std::string& id : required) candidates.insert(id);
  InstructionIdSet denied;
  for (std::string_view c : candidates) {
    const InstructionRecord* denier = find_record(by_id, c);
    if (denier == nullptr) continue;
    for (const std::string& d : denier->denies) {
      if (!candidates.contains(d)) continue;
      const InstructionRecord* target = find_record(by_id, d);
      if (target == nullptr || denier->trust < target->trust) continue;
      denied.insert(d);
      if (required.contains(d)) {
        return fail(policy_conflict_error(denier->instruction_id, d));
      }
    }
  }

  // Required first, then the ranked candidates while they fit.
  InstructionSelection result;
  result.budget_tokens = request.budget_tokens;
  result.image_intent = image_intent;
  std::vector<const InstructionRecord*> chosen;  // kept ordered by id
  auto choose = [&](const InstructionRecord* record) {
    chosen.insert(std::upper_bound(chosen.begin(), chosen.end(), record,
                                   [](const InstructionRecord* a, const InstructionRecord* b) {
                                     return a->instruction_id < b->instruction_id;
                                   }),
                  record);
  };
  for (const std::string& id : required) {
    const InstructionRecord* record = find_record(by_id, id);
    if (record == nullptr) return fail(missing_mandatory_error(id));
    const std::uint64_t tokens = estimate_tokens(record->content);
    result.selected.push_back(select_instruction(*record, tokens, true));
    result.used_tokens += tokens;
    choose(record);
  }
  if (result.used_tokens > request.budget_tokens) {
    return fail(mandatory_budget_error(result.used_tokens, request.budget_tokens));
  }
  auto lists = [](const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::set<std::string_view> selected_ids;
  for (const auto* entry : order) {
    const std::string& id = entry->first;
    if (required.contains(id) || denied.contains(id)) continue;
    const InstructionRecord* record = find_record(by_id, id);
    if (record == nullptr) continue;
    if (record->provenance.forkedFrom && required.contains(*record->provenance.forkedFrom)) continue;
    const bool blocked = std::any_of(chosen.begin(), chosen.end(), [&](const InstructionRecord* s) {
      return (s->trust >= record->trust && (lists(s->denies, id) || lists(s->conflicts, id))) ||
             lists(record->conflicts, s->instruction_id);
    });
    if (blocked) continue;
    if (record->trust < request.min_trust || !scope_allowed(request, record->scope)) continue;
    const std::uint64_t tokens = estimate_tokens(record->content);
    // Too large for what is left: skip it, a shorter one further down may still fit.
    if (tokens > request.budget_tokens - result.used_tokens) continue;
    result.selected.push_back(select_instruction(*record, tokens, false));
    result.used_tokens += tokens;
    choose(record);
    selected_ids.insert(id);
  }

  // The report: every ranked or required id, by id.
  result.report.query = request.prompt.text;
  for (std::string_view id : candidates) {
    CandidateReport report{.instruction_id = std::string(id)};
    auto f = fused.find(report.instruction_id);
    if (f != fused.end()) {
      if (f->second.exact) report.sources.push_back(RetrievalSource::Exact);
      if (f->second.lexical) report.sources.push_back(RetrievalSource::Lexical);
      if (f->second.semantic) report.sources.push_back(RetrievalSource::Semantic);
      report.fused_score = f->second.score;
    }
    report.required = required.contains(report.instruction_id);
    if (report.required) {
      report.sources.push_back(image_intent && id == kImageCapabilityId ? RetrievalSource::RequiredByImageIntent
                                                                        : RetrievalSource::Required);
    }
    report.selected = report.required || selected_ids.contains(id);
    result.report.candidates.push_back(std::move(report));
  }
  for (const SelectedInstruction& s : result.selected) result.report.selected_ids.push_back(s.instruction_id);
  return result;
}

}  // namespace zorvik::context
