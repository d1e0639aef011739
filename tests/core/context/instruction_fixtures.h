// Small instruction stores for the tests: records made to order, written into a database in a
// temporary folder, and read-back helpers for what the tables hold.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/context/instructions/index.h"
#include "core/context/instructions/registry.h"
#include "support/test_support.h"

namespace zorvik::context::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

inline InstructionRecord make_record(std::string id, std::string content,
                                     InstructionTrust trust = InstructionTrust::User, std::uint16_t priority = 0) {
  InstructionRecord r;
  r.instruction_id = id;
  r.name = id;
  r.content_hash = sha256_hex_text(content);
  r.content = std::move(content);
  r.version = "test.v1";
  r.provenance.source = "test";
  r.priority = priority;
  r.namespace_ = InstructionNamespace::Capability;
  r.scope = InstructionScope::Global;
  r.trust = trust;
  return r;
}

// A content of exactly `tokens` estimated tokens (4 characters each).
inline std::string text_of_tokens(std::size_t tokens, char fill = 'x') { return std::string(tokens * 4, fill); }

struct StoreRow {
  InstructionRecord record;
  InstructionEmbedding embedding;
  bool in_registry = true;  // false: a row left behind by a record that is gone
};

// A registry over exactly the given rows.
class FixtureStore {
 public:
  explicit FixtureStore(const std::vector<StoreRow>& rows) {
    auto db = open_instruction_database(dir_.path() / "instructions.sqlite3");
    EXPECT_TRUE(db.has_value());
    registry_.connection = std::move(*db);
    for (const StoreRow& row : rows) {
      auto written = upsert_instruction_record(registry_.connection, row.record, row.embedding);
      EXPECT_TRUE(written.has_value()) << row.record.instruction_id;
      if (row.in_registry) registry_.records.push_back(row.record);
    }
    std::sort(registry_.records.begin(), registry_.records.end(),
              [](const auto& a, const auto& b) { return a.instruction_id < b.instruction_id; });
  }
  InstructionRegistry& registry() { return registry_; }

 private:
  zorvik::test::TempDir dir_;
  InstructionRegistry registry_;
};

// One text column of the first row of a query bound to `id`; none for NULL or no row.
inline std::optional<std::string> query_text(const sqlite::Database& db, const char* sql, const std::string& id) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind(1, id).has_value());
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

inline std::int64_t query_count(const sqlite::Database& db, const char* sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  return stmt->column_int64(0);
}

}  // namespace zorvik::context::test
