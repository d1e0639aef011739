// Retrieval: alias matching, the full-text query, embeddings, fusion arithmetic, the order of
// selection, the required closure, denials and the budget.
#include "core/context/instructions/retrieval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "core/context/instructions/embeddings.h"
#include "core/context/instructions/vector_file.h"
#include "instruction_fixtures.h"

namespace zorvik::context {
namespace {

using test::make_record;
using test::text_of_tokens;

// Used as the default by request_for, so scope filters nothing out unless a test narrows
// allowed_scopes itself.
const std::vector<InstructionScope> kAllScopes{InstructionScope::Global, InstructionScope::Workspace,
                                               InstructionScope::User};

// The prompt facts are read against registry.records, so the records must be in place before the
// request is built. By default nothing is forced in (mandatory is false) and the trust floor is
// User, which leaves out Memory records. No embedding is set here, so a request has no query
// vector until a test adds a model and one.
InstructionRetrievalRequest request_for(const InstructionRegistry& registry, std::string_view query,
                                        bool mandatory = false, std::uint64_t budget = 900) {
  return InstructionRetrievalRequest{.prompt = read_prompt_facts(query, registry.records),
                                     .allowed_scopes = kAllScopes,
                                     .budget_tokens = budget,
                                     .include_mandatory = mandatory,
                                     .min_trust = InstructionTrust::User};
}

// Keeps the order of selection, so comparing the result with a list checks the order as well as
// the membership.
std::vector<std::string> selected_ids(const InstructionSelection& s) {
  std::vector<std::string> ids;
  for (const auto& i : s.selected) ids.push_back(i.instruction_id);
  return ids;
}

// A null result means that the id never became a candidate, which differs from a candidate whose
// selected flag is false. The pointer points into s, so the selection must be kept in a variable
// for as long as the pointer is used.
const CandidateReport* candidate(const InstructionSelection& s, std::string_view id) {
  for (const auto& c : s.report.candidates) {
    if (c.instruction_id == id) return &c;
  }
  return nullptr;
}

// The store as the program opens it: the compiled-in instructions.
class CompiledRetrievalTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one opens its own registry under
  // its own temporary home. A failed ASSERT here also keeps the test body from running.
  void SetUp() override {
    auto reg = open_instruction_registry_in(home_.path() / ".zorvik-studio");
    ASSERT_TRUE(reg.has_value());
    registry_ = std::move(*reg);
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A failure is recorded
  // with its message and an empty selection is returned, so that the caller's checks still run.
  InstructionSelection retrieve(const InstructionRetrievalRequest& request) {
    auto r = retrieve_instructions(registry_, request);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r.value_or(InstructionSelection{});
  }
  // Declared before registry_ because members are destroyed in reverse order: the registry and its
  // database connection go first, the directory that holds them after.
  zorvik::test::TempDir home_;
  InstructionRegistry registry_;
};

// A prompt without a single word gives an empty full-text query, no alias and no vector, so only
// include_mandatory can bring anything in. This pins down what the required set is when nothing
// else competes with it.
TEST_F(CompiledRetrievalTest, PunctuationOnlyGivesExactlyTheTwoPolicies) {
  EXPECT_EQ(lexical_query_text("?!... -- ;"), "");
  auto s = retrieve(request_for(registry_, "?!... -- ;", true));
  EXPECT_EQ(selected_ids(s), (std::vector<std::string>{"policy.governed-action", "policy.instruction-adherence"}));
  EXPECT_TRUE(s.selected[0].mandatory && s.selected[1].mandatory);
  ASSERT_EQ(s.report.candidates.size(), 2u);
  for (const auto& c : s.report.candidates) {
    EXPECT_EQ(c.sources, std::vector<RetrievalSource>{RetrievalSource::Required});
    // Being required is a reason for selection and not a ranked list, so it adds nothing to the
    // score.
    EXPECT_EQ(c.fused_score, 0.0);
  }
  EXPECT_EQ(s.used_tokens, s.selected[0].estimated_tokens + s.selected[1].estimated_tokens);
  EXPECT_EQ(s.report.selected_ids, selected_ids(s));
}

TEST_F(CompiledRetrievalTest, AliasesMatchByNormalizedEqualityOrContainment) {
  // The alias "delete" is only one word of the request, so the last field, which marks equality of
  // the whole text, is false.
  EXPECT_EQ(match_instruction_aliases(registry_.records, "please delete the old report"),
            (std::vector<AliasMatch>{{"policy.governed-action", "delete", false}}));

  auto create = match_instruction_aliases(registry_.records, "Create Image!");
  ASSERT_FALSE(create.empty());
  // Case and the exclamation mark are normalized away, which leaves exactly "create image": the
  // flag is true. Only the first match is checked, as shorter aliases contained in the text may
  // follow it.
  EXPECT_EQ(create.front(), (AliasMatch{"capability.reve-image", "create image", true}));

  auto s = retrieve(request_for(registry_, "please delete the old report"));
  const CandidateReport* governed = candidate(s, "policy.governed-action");
  ASSERT_NE(governed, nullptr);
  EXPECT_EQ(governed->sources.front(), RetrievalSource::Exact);
  // First place in the exact list alone gives 1/61. The bound is a minimum because the full-text
  // list may add its own share for the same record.
  EXPECT_GE(governed->fused_score, 1.0 / 61);
}

// Tries the budget on both sides of the limit: one token short fails the whole call, and the exact
// need succeeds, so the limit is inclusive. Required instructions are not dropped one by one to
// make the rest fit.
TEST_F(CompiledRetrievalTest, MandatoryClosureOverBudgetFailsWithItsNeed) {
  auto governed = std::find_if(registry_.records.begin(), registry_.records.end(),
                               [](const auto& r) { return r.instruction_id == "policy.governed-action"; });
  ASSERT_NE(governed, registry_.records.end());
  // The 144-character adherence policy counts 36 tokens.
  const std::uint64_t need = 36 + estimate_tokens(governed->content);
  auto over = retrieve_instructions(registry_, request_for(registry_, "hello", true, need - 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "mandatory instruction closure needs " + std::to_string(need) +
                                      " tokens but budget is " + std::to_string(need - 1));
  auto exact = retrieve_instructions(registry_, request_for(registry_, "hello", true, need));
  ASSERT_TRUE(exact.has_value());
  // The required closure fills the budget completely, so no optional instruction can be added to
  // it.
  EXPECT_EQ(exact->used_tokens, need);
}

// include_mandatory stays false here, so whatever is mandatory in the result comes from the image
// intent alone. The prompt never says "image"; the intent is read from a request to make a logo.
TEST_F(CompiledRetrievalTest, ImageIntentRequiresTheImageCapabilityAndItsClosure) {
  auto s = retrieve(request_for(registry_, "Make me a logo"));
  EXPECT_TRUE(s.image_intent);
  ASSERT_GE(s.selected.size(), 2u);
  EXPECT_EQ(s.selected[0].instruction_id, "capability.reve-image");
  EXPECT_EQ(s.selected[1].instruction_id, "policy.instruction-adherence");
  EXPECT_TRUE(s.selected[0].mandatory && s.selected[1].mandatory);
  const CandidateReport* image = candidate(s, "capability.reve-image");
  const CandidateReport* adherence = candidate(s, "policy.instruction-adherence");
  ASSERT_TRUE(image && adherence);
  // The required reason is looked for at the back of the list because search sources, if there are
  // any, come before it.
  EXPECT_EQ(image->sources.back(), RetrievalSource::RequiredByImageIntent);
  EXPECT_EQ(adherence->sources.back(), RetrievalSource::Required);
  const CandidateReport* governed = candidate(s, "policy.governed-action");
  // The governed-action policy belongs to the usual mandatory set, which this request leaves out.
  // It may still turn up as an ordinary search hit, so its absence is not demanded, only that it
  // is not marked required.
  EXPECT_TRUE(governed == nullptr || !governed->required);
}

TEST(InstructionRetrieval, FusionAddsOneOverSixtyPlusRankPerList) {
  auto alpha = make_record("doc.alpha", "zebra zebra zebra");
  auto beta = make_record("doc.beta", "a zebra among many other animals in a long sentence");
  // Gives beta an exact match that alpha lacks, and this makes up for its weaker places in the
  // other two lists.
  beta.aliases = {"Zebra"};
  test::FixtureStore store({
      {alpha, {"m", std::vector<float>{1, 0}}},
      {beta, {"m", std::vector<float>{0.6f, 0.8f}}},
      {make_record("doc.gamma", "lion"), {"other-model", std::vector<float>{1, 0}}},
      {make_record("doc.delta", "tiger"), {"m", std::vector<float>{1, 0, 0}}},  // another length
      {make_record("doc.eps", "bear"), {"m", std::vector<float>{0, 0}}},        // zero vector
  });
  auto request = request_for(store.registry(), "zebra");
  request.embedding_model = "m";
  // Not of unit length on purpose: cosine divides the length out. Alpha gives 2/(2*1) = 1 and beta
  // 1.2/(2*1) = 0.6, so alpha is first and beta second.
  request.query_embedding = std::vector<float>{2, 0};
  auto s = retrieve_instructions(store.registry(), request);
  ASSERT_TRUE(s.has_value());

  const CandidateReport* a = candidate(*s, "doc.alpha");
  const CandidateReport* b = candidate(*s, "doc.beta");
  ASSERT_TRUE(a && b);
  // alpha: first full-text hit (fewer, denser words) and first by similarity.
  EXPECT_EQ(a->sources, (std::vector<RetrievalSource>{RetrievalSource::Lexical, RetrievalSource::Semantic}));
  // About 0.0328, against about 0.0487 for beta below. Three middling places beat two first
  // places, and that decides the order of selection at the end.
  EXPECT_DOUBLE_EQ(a->fused_score, 1.0 / 61 + 1.0 / 61);
  // beta: the only exact alias, second full-text hit, second by similarity.
  EXPECT_EQ(b->sources, (std::vector<RetrievalSource>{RetrievalSource::Exact, RetrievalSource::Lexical,
                                                      RetrievalSource::Semantic}));
  EXPECT_DOUBLE_EQ(b->fused_score, 1.0 / 61 + 1.0 / 62 + 1.0 / 62);
  EXPECT_EQ(s->report.candidates.size(), 2u);  // other model, other length, zero vector: never hits
  // Equal trust and priority: the higher fused score is selected first.
  EXPECT_EQ(selected_ids(*s), (std::vector<std::string>{"doc.beta", "doc.alpha"}));
}

// Two records whose stored vectors point different ways, and a query along the first axis.
struct NearAndFar {
  // Must stay declared before request, whose initializer reads store.registry(). Members are
  // initialized in the order of declaration.
  test::FixtureStore store{{{make_record("doc.near", "first text"), {"m", std::vector<float>{1, 0}}},
                            {make_record("doc.far", "second text"), {"m", std::vector<float>{0, 1}}}}};
  InstructionRetrievalRequest request = [this] {
    // The query shares no word with either record, so the full-text list is empty and the fused
    // scores come from similarity alone. A query with a word such as "text" would blur what best()
    // measures.
    auto r = request_for(store.registry(), "unrelated words");
    r.embedding_model = "m";
    r.query_embedding = std::vector<float>{1, 0};
    return r;
  }();
  // The id with the highest fused score: here, the best by similarity.
  std::string best() {
    // The id is returned by value because the selection it is read from ends with this call. With
    // no candidates the result is an empty string, which matches no expected id.
    auto s = retrieve_instructions(store.registry(), request);
    EXPECT_TRUE(s.has_value());
    const CandidateReport* top = nullptr;
    for (const auto& c : s->report.candidates) {
      if (top == nullptr || c.fused_score > top->fused_score) top = &c;
    }
    return top == nullptr ? std::string() : top->instruction_id;
  }
};

// A record whose content changed is ranked by the vector stored for its new content, never by
// the one stored for the old.
TEST(InstructionRetrieval, ChangedContentIsRankedByItsNewVector) {
  NearAndFar f;
  EXPECT_EQ(f.best(), "doc.near");
  EXPECT_EQ(f.best(), "doc.near");  // a second turn reads the same

  auto near_changed = make_record("doc.near", "first text, rewritten");
  auto far_changed = make_record("doc.far", "second text, rewritten");
  auto& db = f.store.registry().connection;
  // The two vectors trade places together with the new contents. Had an old vector survived,
  // doc.near would still score 1 and win.
  ASSERT_TRUE(upsert_instruction_record(db, near_changed, {"m", std::vector<float>{0, 1}}));
  ASSERT_TRUE(upsert_instruction_record(db, far_changed, {"m", std::vector<float>{1, 0}}));
  // The upserts go through the connection only, so the records held in memory are replaced by hand
  // to agree with the rows.
  f.store.registry().records = {far_changed, near_changed};
  EXPECT_EQ(f.best(), "doc.far");
}

// The float copies follow the stored text whoever writes it: a vector changed under the same
// content, a copy that no longer matches its row, and a store with no copies all rank by the text.
TEST(InstructionRetrieval, StoredTextDecidesOverItsFloatCopy) {
  NearAndFar f;
  auto& db = f.store.registry().connection;
  // Makes sure that float copies exist to begin with; otherwise the later count of zero would
  // prove nothing.
  ASSERT_EQ(test::query_count(db, "SELECT count(*) FROM instruction_vectors"), 2);
  EXPECT_EQ(f.best(), "doc.near");

  // Another writer changes both vectors and leaves the contents alone.
  ASSERT_TRUE(db.execute_script("UPDATE instruction_records SET embedding_json = '[0,1]' WHERE instruction_id = "
                                "'doc.near'; UPDATE instruction_records SET embedding_json = '[1,1]' "
                                "WHERE instruction_id = 'doc.far';")
                  .has_value());
  // A plain SQL update of the text is enough to remove the copies, so a writer need not know about
  // them. The next ranking has only the text: doc.near is now at cosine 0 and doc.far, at [1,1],
  // at about 0.71.
  EXPECT_EQ(test::query_count(db, "SELECT count(*) FROM instruction_vectors"), 0);
  EXPECT_EQ(f.best(), "doc.far");

  // Copies written for another content or model than the row now holds are not read.
  for (const char* copy : {"INSERT OR REPLACE INTO instruction_vectors SELECT row_id, 'm', 'old-hash', 1, "
                           "X'0000803F00000000' FROM instruction_records WHERE instruction_id = 'doc.near';",
                           "INSERT OR REPLACE INTO instruction_vectors SELECT row_id, 'other', content_hash, 1, "
                           "X'0000803F00000000' FROM instruction_records WHERE instruction_id = 'doc.near';"}) {
    ASSERT_TRUE(db.execute_script(copy).has_value()) << copy;
    EXPECT_EQ(f.best(), "doc.far") << copy;
  }

  // Copying the stored texts gives copies that rank the same way.
  ASSERT_TRUE(db.execute_script("DELETE FROM instruction_vectors;").has_value());
  auto copied = copy_stored_embeddings(db);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, 2u);
  EXPECT_EQ(test::query_count(db, "SELECT count(*) FROM instruction_vectors"), 2);
  // A second run finds nothing left to copy. The fallback of 99 keeps a failed call from passing
  // as a count of zero.
  EXPECT_EQ(copy_stored_embeddings(db).value_or(99), 0u);
  EXPECT_EQ(f.best(), "doc.far");
}

// A file that cannot be opened reads as an empty string, so callers that need the file must check
// for that first.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// retrieval can look at the file.
void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The vector file written for one state of the store is never read for another: a file left
// from before a change, put back after it, ranks nothing by its old vectors.
TEST(InstructionRetrieval, AVectorFileFromAnotherStateOfTheStoreIsNeverRead) {
  NearAndFar f;
  auto& db = f.store.registry().connection;
  const auto path = instruction_vector_file_path(db);
  ASSERT_TRUE(path.has_value());
  // This first retrieval also writes the vector file, which is why the file can be checked and
  // saved just after it.
  EXPECT_EQ(f.best(), "doc.near");
  ASSERT_TRUE(std::filesystem::exists(*path));
  const std::string old_file = file_bytes(*path);
  EXPECT_EQ(f.best(), "doc.near");  // read from the file now

  // Another writer swaps the vectors; then the old file comes back, as a slow writer's would.
  ASSERT_TRUE(db.execute_script("UPDATE instruction_records SET embedding_json = '[0,1]' WHERE instruction_id = "
                                "'doc.near'; UPDATE instruction_records SET embedding_json = '[1,0]' "
                                "WHERE instruction_id = 'doc.far';")
                  .has_value());
  // The old file has to go back after the update: it is then the newest file on disk yet describes
  // the earlier rows. If it were trusted, doc.near would win as before.
  put_file(*path, old_file);
  EXPECT_EQ(f.best(), "doc.far");
  EXPECT_NE(file_bytes(*path), old_file);  // written anew for the store as it is
  EXPECT_EQ(f.best(), "doc.far");
}

// Read from the store or from the file, every row ranks in the same place, and a damaged file
// is passed over and replaced.
TEST(InstructionRetrieval, TheVectorFileRanksExactlyAsTheStore) {
  // Three rows should rank and three should not, each of these for a different reason. The
  // components mix signs, sizes and fractions, so a value stored inexactly or read from the wrong
  // place is likely to show.
  test::FixtureStore store({
      {make_record("doc.a", "alpha"), {"m", std::vector<float>{0.3f, -1.5f, 2}}},
      {make_record("doc.b", "beta"), {"m", std::vector<float>{1e-3f, 4, 0.25f}}},
      {make_record("doc.c", "gamma"), {"m", std::vector<float>{1, 0}}},       // another length
      {make_record("doc.d", "delta"), {"m", std::vector<float>{0, 0, 0}}},    // zero vector
      {make_record("doc.e", "epsilon"), {"n", std::vector<float>{1, 1, 1}}},  // another model
      {make_record("doc.f", "zeta"), {"m", std::vector<float>{-2, 1, 0.5f}}},
  });
  auto& db = store.registry().connection;
  // A row known only by its text.
  ASSERT_TRUE(db.execute_script("DELETE FROM instruction_vectors WHERE row_id = (SELECT row_id FROM "
                                "instruction_records WHERE instruction_id = 'doc.f');")
                  .has_value());
  auto request = request_for(store.registry(), "unrelated words");
  request.embedding_model = "m";
  request.query_embedding = std::vector<float>{0.5f, 2, -1};
  // Returns every candidate with its score, in the order of the report, so that whole rankings can
  // be compared between reads. It runs a full retrieval each time and may therefore write the
  // vector file.
  auto scores = [&] {
    auto s = retrieve_instructions(store.registry(), request);
    EXPECT_TRUE(s.has_value());
    std::vector<std::pair<std::string, double>> out;
    for (const auto& c : s->report.candidates) out.emplace_back(c.instruction_id, c.fused_score);
    return out;
  };
  const auto path = instruction_vector_file_path(db).value();
  // No file exists before this call, so the scores come from the store, with doc.f read from its
  // text. The same call writes the file that is read next.
  const auto from_store = scores();
  // By cosine: b (0.84), f (0.10), a (-0.84); the others never rank.
  EXPECT_EQ(from_store, (std::vector<std::pair<std::string, double>>{
                            {"doc.a", 1.0 / 63}, {"doc.b", 1.0 / 61}, {"doc.f", 1.0 / 62}}));
  const std::string whole = file_bytes(path);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(scores(), from_store);

  // Four kinds of damage: no bytes at all, the last four bytes missing, the first byte changed
  // with the length kept, and only the first half left.
  for (const std::string& damaged :
       {std::string(), whole.substr(0, whole.size() - 4), "x" + whole.substr(1), whole.substr(0, whole.size() / 2)}) {
    put_file(path, damaged);
    EXPECT_EQ(scores(), from_store) << damaged.size();
    // The rewritten file equals the first one byte for byte, so its contents must depend on the
    // state of the store alone. Anything that varies between writes, such as a time, would break
    // this check.
    EXPECT_EQ(file_bytes(path), whole) << damaged.size();
  }
}

// Enough wide vectors that their scores are computed beside the full-text query: the 24 best by
// cosine, then id, rank in order, whether the vectors come from the store or from the file.
TEST(InstructionRetrieval, ManyWideVectorsRankByCosineFromStoreAndFile) {
  constexpr std::size_t kRows = 150;
  constexpr std::size_t kDim = 2048;  // 150 x 2048 floats: past the size scored on another thread
  // A fixed seed repeats the same vectors on every run, so a failure can be reproduced.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    return v;
  };
  const std::vector<float> query = random_vector();
  std::vector<test::StoreRow> rows;
  for (std::size_t i = 0; i < kRows; ++i) {
    // Starting at 1000 gives all ids four digits, so their order as text is also their order as
    // numbers.
    rows.push_back(
        {make_record("doc." + std::to_string(1000 + i), "text " + std::to_string(i)), {"m", random_vector()}});
  }
  // Two rows along the query tie at the top and rank by id.
  rows[7].embedding.vector = query;
  rows[3].embedding.vector = query;
  test::FixtureStore store(rows);
  auto request = request_for(store.registry(), "unrelated words");
  request.embedding_model = "m";
  request.query_embedding = query;

  // An independent reference for the ranking, summed in double to keep rounding small over 2048
  // terms. Only the resulting order is used, not the value itself.
  auto cosine = [&](const std::vector<float>& v) {
    double dot = 0, vv = 0, qq = 0;
    for (std::size_t k = 0; k < kDim; ++k) {
      dot += static_cast<double>(v[k]) * query[k];
      vv += static_cast<double>(v[k]) * v[k];
      qq += static_cast<double>(query[k]) * query[k];
    }
    return dot / std::sqrt(vv * qq);
  };
  std::vector<std::pair<double, std::string>> by_cosine;
  // The cosine is negated so that a plain ascending sort of the pairs puts the best first and
  // settles ties by the lower id. The two rows equal to the query get identical values, so
  // doc.1003 comes before doc.1007.
  for (const auto& row : rows) by_cosine.emplace_back(-cosine(*row.embedding.vector), row.record.instruction_id);
  std::sort(by_cosine.begin(), by_cosine.end());
  ASSERT_EQ(by_cosine[0].second, "doc.1003");
  ASSERT_EQ(by_cosine[1].second, "doc.1007");
  std::map<std::string, double> expected;
  // Ranks start at zero here, so the best row gets 1/61 and, with 24 hits, the last gets 1/84.
  // Rows beyond the bound are left out of the map, and its comparison with the report fails if any
  // of them appears there.
  for (std::size_t rank = 0; rank < kMaxSemanticHits; ++rank) expected[by_cosine[rank].second] = 1.0 / (61 + rank);

  auto fused = [&] {
    auto s = retrieve_instructions(store.registry(), request);
    EXPECT_TRUE(s.has_value());
    std::map<std::string, double> out;
    for (const auto& c : s->report.candidates) out[c.instruction_id] = c.fused_score;
    return out;
  };
  const auto path = instruction_vector_file_path(store.registry().connection).value();
  // Makes sure that the first call cannot read a file. Removing one that does not exist is not an
  // error.
  std::filesystem::remove(path);
  EXPECT_EQ(fused(), expected);  // read from the store, which writes the file
  ASSERT_TRUE(std::filesystem::exists(path));
  for (int call = 0; call < 3; ++call) EXPECT_EQ(fused(), expected) << call;  // from the file
}

// Selection compares trust first, then priority, then the fused score. a.user has the alias and
// the densest text but comes last: b.builtin has higher trust, and c.user has the same trust with
// priority 200 against 100.
TEST(InstructionRetrieval, TrustAndPriorityOutrankRelevance) {
  auto strong_match = make_record("a.user", "quokka quokka", InstructionTrust::User, 100);
  strong_match.aliases = {"quokka"};
  auto weak_builtin =
      make_record("b.builtin", "a quokka mentioned once in a much longer body of text", InstructionTrust::BuiltIn, 0);
  auto weak_user_high_priority =
      make_record("c.user", "quokka and other words of a longer body", InstructionTrust::User, 200);
  test::FixtureStore store({{strong_match, {}}, {weak_builtin, {}}, {weak_user_high_priority, {}}});
  auto s = retrieve_instructions(store.registry(), request_for(store.registry(), "quokka"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(selected_ids(*s), (std::vector<std::string>{"b.builtin", "c.user", "a.user"}));
  // Shows that the order above is not an accident of scoring: the last record selected has a
  // higher score than the first.
  EXPECT_GT(candidate(*s, "a.user")->fused_score, candidate(*s, "b.builtin")->fused_score);
}

TEST(InstructionRetrieval, ACandidateTooLargeIsSkippedAndASmallerOneStillFits) {
  // Higher trust puts the large record first in line, so the test shows that a record over the
  // budget is passed over and does not end the selection.
  auto large = make_record("a.large", "okapi " + text_of_tokens(100), InstructionTrust::BuiltIn);
  auto small = make_record("b.small", "okapi", InstructionTrust::User);
  auto medium = make_record("c.medium", "okapi " + text_of_tokens(45), InstructionTrust::User);
  test::FixtureStore store({{large, {}}, {small, {}}, {medium, {}}});
  auto s = retrieve_instructions(store.registry(), request_for(store.registry(), "okapi", false, 50));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(selected_ids(*s), (std::vector<std::string>{"b.small", "c.medium"}));
  // The five characters of "okapi" count as 2 tokens and the medium record as 47, so 49 of the 50
  // are used.
  EXPECT_EQ(s->used_tokens, 2u + 47u);
  EXPECT_FALSE(candidate(*s, "a.large")->selected);
}

TEST(InstructionRetrieval, AForkOfARequiredInstructionIsNeverSelected) {
  auto policy = make_record("policy.rules", "Follow the house rules.", InstructionTrust::PlatformPolicy);
  policy.mandatory = true;
  auto fork = make_record("user-fork.rules.0123456789ab", "My own house rules.", InstructionTrust::User);
  // The alias makes the fork a sure candidate for "house rules", so its absence from the selection
  // is due to the fork rule and not to a missed match.
  fork.aliases = {"house rules"};
  fork.provenance.forkedFrom = "policy.rules";
  test::FixtureStore store({{policy, {}}, {fork, {}}});

  auto with_mandatory = retrieve_instructions(store.registry(), request_for(store.registry(), "house rules", true));
  ASSERT_TRUE(with_mandatory.has_value());
  EXPECT_EQ(selected_ids(*with_mandatory), std::vector<std::string>{"policy.rules"});
  EXPECT_FALSE(candidate(*with_mandatory, fork.instruction_id)->selected);

  auto without = retrieve_instructions(store.registry(), request_for(store.registry(), "house rules", false));
  ASSERT_TRUE(without.has_value());
  // With include_mandatory off, the policy is an ordinary hit and not a required one, so the fork
  // may stand beside it. Higher trust still puts the policy first.
  EXPECT_EQ(selected_ids(*without), (std::vector<std::string>{"policy.rules", fork.instruction_id}));
}

TEST(InstructionRetrieval, DenialsAndConflictsSkipOrFail) {
  auto denier = make_record("a.denier", "walrus", InstructionTrust::BuiltIn);
  // One denial aims at a record of lower trust and one at a record of higher trust; only the first
  // takes effect.
  denier.denies = {"b.denied", "c.stronger"};
  auto denied = make_record("b.denied", "walrus walrus", InstructionTrust::User);
  auto stronger = make_record("c.stronger", "walrus here", InstructionTrust::PlatformPolicy);
  auto conflicting = make_record("d.conflicting", "walrus there", InstructionTrust::User);
  conflicting.conflicts = {"a.denier"};
  {
    test::FixtureStore store({{denier, {}}, {denied, {}}, {stronger, {}}, {conflicting, {}}});
    auto s = retrieve_instructions(store.registry(), request_for(store.registry(), "walrus"));
    ASSERT_TRUE(s.has_value());
    // b is denied (lower trust), c outranks its denier, d conflicts with the selected a.
    EXPECT_EQ(selected_ids(*s), (std::vector<std::string>{"c.stronger", "a.denier"}));
  }
  // Now the denied record may not be left out without notice. Skipping it would drop a mandatory
  // instruction, so the whole retrieval fails and the message names both sides.
  denied.mandatory = true;
  test::FixtureStore store({{denier, {}}, {denied, {}}});
  auto s = retrieve_instructions(store.registry(), request_for(store.registry(), "walrus", true));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "policy conflict: a.denier denies mandatory instruction b.denied");
}

TEST(InstructionRetrieval, AMissingRequiredInstructionFails) {
  auto policy = make_record("policy.a", "A.", InstructionTrust::PlatformPolicy);
  policy.mandatory = true;
  // No record has this id. The policy itself is present, but its closure cannot be completed, and
  // the error names the missing id and not the record that asked for it.
  policy.requires_ = {"policy.gone"};
  test::FixtureStore store({{policy, {}}});
  auto s = retrieve_instructions(store.registry(), request_for(store.registry(), "anything", true));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "mandatory instruction is missing: policy.gone");
}

TEST(InstructionRetrieval, RowsOutsideTheRegistryTrustOrScopeAreNeverSelected) {
  auto known = make_record("b.known", "narwhal tusk", InstructionTrust::User);
  auto orphan = make_record("a.orphan", "narwhal narwhal", InstructionTrust::Kernel);
  auto low_trust = make_record("c.memory", "narwhal memory", InstructionTrust::Memory);
  auto workspace = make_record("d.workspace", "narwhal workspace", InstructionTrust::User);
  workspace.scope = InstructionScope::Workspace;
  // The false leaves a.orphan out of the registry's records while its row stays in the database,
  // so the full-text query can still find it.
  test::FixtureStore store({{known, {}}, {orphan, {}, false}, {low_trust, {}}, {workspace, {}}});
  auto request = request_for(store.registry(), "narwhal");
  request.allowed_scopes = {InstructionScope::Global};
  auto s = retrieve_instructions(store.registry(), request);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(selected_ids(*s), std::vector<std::string>{"b.known"});
  // The orphan shows up in the report as a text hit but is never selected, although its Kernel
  // trust would otherwise rank it above b.known. The two records stopped by trust or scope do not
  // reach the report at all.
  const CandidateReport* left_behind = candidate(*s, "a.orphan");
  ASSERT_NE(left_behind, nullptr);
  EXPECT_EQ(left_behind->sources, std::vector<RetrievalSource>{RetrievalSource::Lexical});
  EXPECT_FALSE(left_behind->selected);
  EXPECT_EQ(candidate(*s, "c.memory"), nullptr);
  EXPECT_EQ(candidate(*s, "d.workspace"), nullptr);
}

TEST(InstructionRetrieval, FullTextQueryQuotesEveryTerm) {
  // Words that are operators in the SQLite full-text syntax, such as OR and NEAR, become quoted
  // terms like the rest. Only the joining ORs, outside the quotes, act as operators.
  EXPECT_EQ(lexical_query_text("delete \"x\" OR NEAR(a b) *"), R"("delete" OR "x" OR "OR" OR "NEAR" OR "a" OR "b")");
  // Letters and digits beyond ASCII stay inside their term, while the hyphen splits terms.
  EXPECT_EQ(lexical_query_text("caf\u00e9-au-lait x\u00b2"), "\"caf\u00e9\" OR \"au\" OR \"lait\" OR \"x\u00b2\"");
  // Query syntax in the request is plain text to the store, never an error.
  test::FixtureStore store({{make_record("a.near", "near the door"), {}}});
  auto s = retrieve_instructions(store.registry(), request_for(store.registry(), "NEAR(\"door\" AND) ^col:*"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(selected_ids(*s), std::vector<std::string>{"a.near"});
}

// A prompt of any size gives a query of a bounded size: each term once (ASCII case aside), and
// only the first distinct ones.
TEST(InstructionRetrieval, FullTextQueryTakesEachTermOnceUpToItsBound) {
  // The first spelling met is the one kept, and the terms stay in order of first appearance.
  EXPECT_EQ(lexical_query_text("door Door DOOR window door"), R"("door" OR "window")");
  std::string prompt;
  // 5000 distinct words, each repeated 20 times, so both the removal of repeats and the bound are
  // put to work.
  for (int i = 0; i < 100000; ++i) prompt += "w" + std::to_string(i % 5000) + " ";
  const std::string query = lexical_query_text(prompt);
  std::string expected;
  for (std::size_t i = 0; i < kMaxLexicalTerms; ++i) expected += (i ? " OR \"w" : "\"w") + std::to_string(i) + "\"";
  // Compared inside EXPECT_TRUE so that a failure prints the size and the first 200 bytes instead
  // of two very long strings.
  EXPECT_TRUE(query == expected) << query.size() << " bytes: " << query.substr(0, 200);
}

TEST(InstructionRetrieval, StoredEmbeddingsReadOnlyAsArraysOfNumbers) {
  // An empty array is a valid vector of length zero and must stay distinct from nullopt, which
  // means unreadable text. Numbers follow the JSON grammar, so a leading zero, a bare trailing
  // point and "inf" are refused, while spaces around values are accepted.
  const std::pair<const char*, std::optional<std::vector<float>>> cases[] = {
      {"[1,-2.5,3e2, 0.125 ]", std::vector<float>{1, -2.5f, 300, 0.125f}},
      {" [] ", std::vector<float>{}},
      {"[1,null]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[01]", std::nullopt},
      {"[1.]", std::nullopt},
      {"[inf]", std::nullopt},
      {"[\"1\"]", std::nullopt},
      {"[1] x", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_embedding_json(text), expected) << text;
  // Well-formed JSON, but larger than a float can hold (about 3.4e38). It reads as infinity and
  // not as an error, so code that uses the vector has to cope with values that are not finite.
  auto huge = read_embedding_json("[1e39]");
  ASSERT_TRUE(huge.has_value());
  EXPECT_TRUE(std::isinf((*huge)[0]));
}

TEST(InstructionRetrieval, ADatabaseFailureFailsTheWholeRetrieval) {
  test::FixtureStore store({{make_record("a.x", "ibex"), {}}});
  // Only the full-text table is removed; the records and the registry stay intact. Retrieval still
  // reports the error and does not fall back on the other lists, so a broken index cannot pass for
  // a query without hits.
  ASSERT_TRUE(store.registry().connection.execute_script("DROP TABLE instruction_fts;").has_value());
  auto s = retrieve_instructions(store.registry(), request_for(store.registry(), "ibex"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "instruction index database failed: no such table: instruction_fts");
}

}  // namespace
}  // namespace zorvik::context
