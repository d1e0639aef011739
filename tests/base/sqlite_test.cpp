// The SQLite handles: bound values stay data, an uncommitted transaction rolls back, failures
// carry SQLite's own text, and kept statements come back clean.
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/test_support.h"

namespace zorvik::sqlite {
namespace {

Database open_temp(const zorvik::test::TempDir& dir) {
  auto db = Database::open(dir.path() / "t.sqlite3", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->execute_script("CREATE TABLE t (k TEXT, v INTEGER);").has_value());
  return std::move(*db);
}

std::int64_t count_rows(const Database& db) {
  auto stmt = db.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->step().value());
  return stmt->column_int64(0);
}

TEST(Sqlite, BoundTextIsStoredAsDataAndReadBackWithNulls) {
  zorvik::test::TempDir dir;
  Database db = open_temp(dir);
  const std::string hostile = "x'); DROP TABLE t; --";
  auto insert = db.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->bind(1, hostile).has_value());
  ASSERT_TRUE(insert->bind_null(2).has_value());
  ASSERT_TRUE(insert->run().has_value());

  auto select = db.prepare("SELECT k, v FROM t");
  ASSERT_TRUE(select.has_value());
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->column_text(0), hostile);
  EXPECT_EQ(select->column_text(1), std::nullopt);
  EXPECT_FALSE(select->step().value());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  zorvik::test::TempDir dir;
  Database db = open_temp(dir);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.execute_script("INSERT INTO t VALUES ('a', 1);").has_value());
  }
  EXPECT_EQ(count_rows(db), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.execute_script("INSERT INTO t VALUES ('b', 2);").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(count_rows(db), 1);
}

TEST(Sqlite, FailuresCarrySqlitesText) {
  zorvik::test::TempDir dir;
  Database db = open_temp(dir);
  auto bad = db.prepare("SELECT * FROM missing_table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "no such table: missing_table");

  auto unopenable = Database::open(dir.path() / "no" / "such" / "dir.sqlite3", SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_FALSE(unopenable.error().message.empty());
}

// A kept statement is handed out again with no binding and no row of its earlier use; two uses
// of one text at once get two statements; one still out when its connection goes away is
// finalized, not kept.
TEST(Sqlite, KeptStatementsComeBackResetAndUnbound) {
  zorvik::test::TempDir dir;
  Database db = open_temp(dir);
  constexpr std::string_view kInsert = "INSERT INTO t (k, v) VALUES (?1, ?2)";
  constexpr std::string_view kSelect = "SELECT k FROM t WHERE v = ?1 OR (?1 IS NULL AND v IS NULL)";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto insert = db.prepare_cached(kInsert);
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, std::string_view("a")).has_value());
    ASSERT_TRUE(insert->bind(2, std::int64_t{1}).has_value());
    ASSERT_TRUE(insert->run().has_value());
    auto select = db.prepare_cached(kSelect);
    ASSERT_TRUE(select->bind(1, std::int64_t{1}).has_value());
    ASSERT_TRUE(select->step().value());  // left in the middle of its row
    first_handle = sqlite3_next_stmt(db.handle(), nullptr);
  }
  {
    // Unbound parameters are NULL: the old binding of 1 must not survive.
    auto insert = db.prepare_cached(kInsert);
    ASSERT_TRUE(insert->run().has_value());
    auto select = db.prepare_cached(kSelect);
    ASSERT_TRUE(select->step().value());
    EXPECT_EQ(select->column_text(0), std::nullopt);
    EXPECT_FALSE(select->step().value());
    // The same text while the first is out: a second statement, both usable.
    auto again = db.prepare_cached(kSelect);
    ASSERT_TRUE(again->bind(1, std::int64_t{1}).has_value());
    ASSERT_TRUE(again->step().value());
    EXPECT_EQ(again->column_text(0), "a");
  }
  EXPECT_NE(first_handle, nullptr);
  EXPECT_EQ(count_rows(db), 2);
  // A reset kept statement holds no read transaction: another connection can write and commit.
  auto other = Database::open(dir.path() / "t.sqlite3", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->execute_script("PRAGMA busy_timeout = 0; INSERT INTO t VALUES ('c', 3);").has_value());

  auto outliving = db.prepare_cached(kSelect);
  ASSERT_TRUE(outliving.has_value());
  db = Database();  // the connection closes with a statement still out
  outliving = Result<Statement>(std::unexpected(Error{"gone", "gone"}));
}

}  // namespace
}  // namespace zorvik::sqlite
