// Writing one instruction: when a write happens, what the columns and the full-text row hold,
// and what happens to a stored embedding.
#include "core/context/instructions/index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/context/instructions/embeddings.h"
#include "core/context/instructions/vector_file.h"
#include "instruction_fixtures.h"

namespace zorvik::context {
namespace {

constexpr const char* kEmbeddingOf = "SELECT embedding_json FROM instruction_records WHERE instruction_id = ?1";
constexpr const char* kModelOf = "SELECT embedding_model FROM instruction_records WHERE instruction_id = ?1";

class UpsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_instruction_database(dir_.path() / "instructions.sqlite3");
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
  }
  bool upsert(const InstructionRecord& r, InstructionEmbedding e = {}) {
    auto written = upsert_instruction_record(db_, r, e);
    EXPECT_TRUE(written.has_value());
    return written.value_or(false);
  }
  zorvik::test::TempDir dir_;
  sqlite::Database db_;
};

TEST_F(UpsertTest, WritesOnceThenReportsTheRowCurrent) {
  auto r = test::make_record("capability.a", "alpha text", InstructionTrust::BuiltIn);
  r.aliases = {"first alias", "second"};
  EXPECT_TRUE(upsert(r));
  EXPECT_FALSE(upsert(r));
  // Changes other than the content are not written while the content is the same.
  r.name = "renamed";
  EXPECT_FALSE(upsert(r));

  auto row = db_.prepare(
      "SELECT name, namespace, trust, scope, content, content_hash, aliases, embedding_model, embedding_json, "
      "provenance_json FROM instruction_records");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->step().value());
  EXPECT_EQ(row->column_text(0), "capability.a");
  EXPECT_EQ(row->column_text(1), "capability");
  EXPECT_EQ(row->column_int64(2), 5);
  EXPECT_EQ(row->column_text(3), "global");
  EXPECT_EQ(row->column_text(4), "alpha text");
  EXPECT_EQ(row->column_text(5), sha256_hex_text("alpha text"));
  EXPECT_EQ(row->column_text(6), "first alias second");
  EXPECT_EQ(row->column_text(7), std::nullopt);
  EXPECT_EQ(row->column_text(8), std::nullopt);
  EXPECT_EQ(row->column_text(9), R"({"source":"test","sourcePath":null,"forkedFrom":null,"sourceVersion":null,)"
                                 R"("parentVersion":null,"parentHash":null,"signer":null})");
  EXPECT_EQ(test::query_count(db_, "SELECT count(*) FROM instruction_fts"), 1);
}

// A store written before the checks had their own index gets it when it is next opened, and
// every check and copy then answers as before.
TEST(InstructionIndex, AStoreWithoutTheCheckIndexGetsItAtOpen) {
  zorvik::test::TempDir dir;
  const auto file = dir.path() / "instructions.sqlite3";
  const auto embedded = test::make_record("capability.a", "alpha text");
  const auto plain = test::make_record("capability.b", "beta text");
  {
    auto db = open_instruction_database(file);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(upsert_instruction_record(*db, embedded, {"m", std::vector<float>{1, 2}}).value());
    ASSERT_TRUE(upsert_instruction_record(*db, plain, {}).value());
    // As an older program left it: no index, and no float copy of the stored embedding.
    ASSERT_TRUE(db->execute_script("DROP INDEX idx_instruction_current; DELETE FROM instruction_vectors;"));
  }
  auto db = open_instruction_database(file);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(test::query_count(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_instruction_current'"), 1);
  EXPECT_FALSE(upsert_instruction_record(*db, embedded, {"m", std::vector<float>{1, 2}}).value());
  auto needs_embedding = EmbeddingNeedCheck::prepare(*db).value();
  EXPECT_FALSE(needs_embedding("capability.a", embedded.content_hash, "m").value());  // its text
  EXPECT_TRUE(needs_embedding("capability.b", plain.content_hash, "m").value());
  EXPECT_EQ(copy_stored_embeddings(*db).value_or(0), 1u);  // the plain record has nothing to copy
  EXPECT_EQ(test::query_count(*db, "SELECT count(*) FROM instruction_vectors"), 1);
  EXPECT_FALSE(needs_embedding("capability.a", embedded.content_hash, "m").value());  // its copy
  EXPECT_EQ(copy_stored_embeddings(*db).value_or(99), 0u);
}

TEST_F(UpsertTest, ChangedContentClearsTheEmbeddingAndReplacesTheFullTextRow) {
  auto r = test::make_record("capability.a", "zebra crossing");
  ASSERT_TRUE(upsert(r, {"model-1", std::vector<float>{0.5f, 0.25f}}));
  EXPECT_EQ(test::query_text(db_, kEmbeddingOf, r.instruction_id), "[0.5,0.25]");
  const auto row_id = test::query_count(db_, "SELECT row_id FROM instruction_records");

  r.content = "giraffe meadow";
  r.content_hash = sha256_hex_text(r.content);
  ASSERT_TRUE(upsert(r));
  EXPECT_EQ(test::query_text(db_, kEmbeddingOf, r.instruction_id), std::nullopt);
  EXPECT_EQ(test::query_text(db_, kModelOf, r.instruction_id), std::nullopt);
  EXPECT_EQ(test::query_count(db_, "SELECT row_id FROM instruction_records"), row_id);
  EXPECT_EQ(test::query_count(db_, "SELECT count(*) FROM instruction_fts"), 1);
  EXPECT_EQ(test::query_count(db_, "SELECT rowid FROM instruction_fts WHERE instruction_fts MATCH 'giraffe'"), row_id);
  EXPECT_EQ(test::query_count(db_, "SELECT count(*) FROM instruction_fts WHERE instruction_fts MATCH 'zebra'"), 0);
}

TEST_F(UpsertTest, AnEmbeddingOfAnotherModelRewritesTheSameContent) {
  const auto r = test::make_record("capability.a", "text");
  ASSERT_TRUE(upsert(r));
  EXPECT_TRUE(upsert(r, {"model-1", std::vector<float>{1.0f}}));
  EXPECT_FALSE(upsert(r, {"model-1", std::vector<float>{2.0f}}));  // same model: current
  EXPECT_TRUE(upsert(r, {"model-2", std::vector<float>{3.0f}}));
  EXPECT_EQ(test::query_text(db_, kModelOf, r.instruction_id), "model-2");
  EXPECT_EQ(test::query_text(db_, kEmbeddingOf, r.instruction_id), "[3]");
}

TEST(InstructionIndex, EmbeddingTextIsShortestFloatFormWithNullForNonFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(embedding_json_text({0.1f, -2.5f, 1e-7f, nan, inf, -inf, 3.4028235e38f, 0.0f}),
            "[0.1,-2.5,1e-07,null,null,null,3.4028235e+38,0]");
  EXPECT_EQ(embedding_json_text({}), "[]");
}

// Lengths around the sixteen-float step, read from a copy that starts at an odd address.
TEST(InstructionIndex, EmbeddingDotMatchesTheProductAtEveryLengthAndAlignment) {
  for (std::size_t n : {0u, 1u, 3u, 15u, 16u, 17u, 31u, 64u, 3072u}) {
    std::vector<float> query(n);
    std::vector<float> stored(n);
    double expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      query[i] = static_cast<float>(i % 7) - 3.0f;
      stored[i] = 0.5f + static_cast<float>(i % 5);
      expected += static_cast<double>(query[i]) * static_cast<double>(stored[i]);
    }
    std::vector<std::byte> bytes(n * sizeof(float) + 1);
    // An empty vector's data() may be null, which memcpy must never be given.
    if (n > 0) std::memcpy(bytes.data() + 1, stored.data(), n * sizeof(float));
    const float dot = embedding_dot(query, std::span<const std::byte>(bytes).subspan(1));
    EXPECT_NEAR(dot, expected, 1e-4 * (1 + std::abs(expected))) << n;
  }
}

TEST_F(UpsertTest, ASourcePathThatIsNotUtf8FailsBeforeAnythingIsWritten) {
  auto r = test::make_record("user-skill.bad.0123456789ab", "text");
  r.provenance.sourcePath = std::string("/skills/bad\xff/SKILL.md");
  auto written = upsert_instruction_record(db_, r, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "instruction index I/O failed: path contains invalid UTF-8 characters");
  EXPECT_EQ(test::query_count(db_, "SELECT count(*) FROM instruction_records"), 0);
}

TEST_F(UpsertTest, ADatabaseFailureRollsTheRecordBack) {
  // A full-text table that refuses inserts makes the last statement of the write fail.
  ASSERT_TRUE(db_.execute_script("DROP TABLE instruction_fts;"
                                 "CREATE TABLE instruction_fts (instruction_id, name, aliases, content);"
                                 "CREATE TRIGGER refuse BEFORE INSERT ON instruction_fts "
                                 "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
                  .has_value());
  auto written = upsert_instruction_record(db_, test::make_record("capability.a", "text"), {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "index_database");
  EXPECT_EQ(written.error().message, "instruction index database failed: refused by test");
  EXPECT_EQ(test::query_count(db_, "SELECT count(*) FROM instruction_records"), 0);
}

TEST_F(UpsertTest, ASetOfRecordsIsWrittenWholeOrNotAtAll) {
  std::vector<InstructionRecord> records = {test::make_record("capability.a", "alpha"),
                                            test::make_record("capability.b", "beta")};
  const KeptSkillFiles no_files;
  const std::vector<std::string> none_gone;
  const auto save = [&] {
    return save_instruction_registry(db_, RegistrySave{.records = records, .fresh = no_files, .gone = none_gone});
  };
  auto written = save();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(save().value_or(99), 0u);

  // A failure on the last record leaves the earlier changes of the same set unwritten.
  records[0].content = "alpha changed";
  records[0].content_hash = sha256_hex_text(records[0].content);
  records.push_back(test::make_record("user-skill.bad.0123456789ab", "text"));
  records.back().provenance.sourcePath = std::string("/skills/bad\xff/SKILL.md");
  ASSERT_FALSE(save().has_value());
  EXPECT_EQ(test::query_text(db_, "SELECT content FROM instruction_records WHERE instruction_id = ?1", "capability.a"),
            "alpha");
  EXPECT_EQ(test::query_count(db_, "SELECT count(*) FROM instruction_records"), 2);
}

// The vector file is keyed by the generation: every write that can change a vector retrieval
// reads moves it, whoever writes, and reading leaves it alone.
TEST_F(UpsertTest, EveryChangeToAnEmbeddingMovesTheVectorGeneration) {
  const auto near = test::make_record("a.near", "near");
  ASSERT_TRUE(upsert(near, {"m", std::vector<float>{1, 0}}));
  ASSERT_TRUE(upsert(test::make_record("b.far", "far"), {"m", std::vector<float>{0, 1}}));
  const std::pair<const char*, bool> writes[] = {
      {"SELECT count(*) FROM instruction_records", false},
      {"UPDATE instruction_records SET trust = trust WHERE instruction_id = 'a.near'", false},
      {"UPDATE instruction_records SET embedding_json = '[0,1]' WHERE instruction_id = 'a.near'", true},
      {"UPDATE instruction_records SET embedding_model = 'n' WHERE instruction_id = 'a.near'", true},
      {"UPDATE instruction_records SET content_hash = 'other' WHERE instruction_id = 'a.near'", true},
      {"INSERT OR REPLACE INTO instruction_vectors SELECT row_id, 'm', 'x', 1, X'0000803F' FROM instruction_records "
       "WHERE instruction_id = 'b.far'",
       true},
      {"UPDATE instruction_vectors SET norm = 2", true},
      {"DELETE FROM instruction_vectors", true},
      {"DELETE FROM instruction_records WHERE instruction_id = 'b.far'", true},
  };
  for (const auto& [sql, moves] : writes) {
    const std::int64_t before = instruction_vector_generation(db_).value();
    ASSERT_TRUE(db_.execute_script(sql).has_value()) << sql;
    EXPECT_EQ(instruction_vector_generation(db_).value() != before, moves) << sql;
  }
  const std::int64_t before = instruction_vector_generation(db_).value();
  ASSERT_TRUE(upsert(near, {"m", std::vector<float>{1, 1}}));
  EXPECT_NE(instruction_vector_generation(db_).value(), before);
}

}  // namespace
}  // namespace zorvik::context
