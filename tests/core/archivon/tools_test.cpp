// archivon.index and archivon.search end to end through the broker's typed entry, and the
// rotation latch stopping a search.
#include <gtest/gtest.h>

#include "core/archivon/index_home.h"
#include "core/broker/broker.h"
#include "core/broker/toolcall_fixture.h"

namespace zorvik::archivon {
namespace {

namespace fs = std::filesystem;

class ArchivonTools : public broker::ToolCallHome {
 protected:
  fs::path db() const { return data() / "archivon.sqlite3"; }
};

TEST_F(ArchivonTools, AFolderIndexedThroughTheBrokerIsFoundByASearch) {
  // Before anything is indexed, a search succeeds with indexed false and no hits, and the next
  // check shows that it leaves no database behind.
  EXPECT_EQ(completed("archivon.search", {{"query", "run"}}), Json::parse(R"({"indexed":false,"hits":[]})"));
  EXPECT_FALSE(fs::exists(db()));

  const fs::path docs = home.path() / "docs";
  // The file spells the word with an accent and the query below does not, so the hit depends on
  // accents being folded. The snippet still shows the original spelling, with the match inside
  // guillemets.
  test::write_file(docs / "cafe.txt", "I like running to the caf\u00e9");
  const Json report = completed("archivon.index", {{"root", docs.string()}});
  EXPECT_EQ(report["root"], docs.string());
  EXPECT_EQ(report["files_indexed"], 1);
  EXPECT_EQ(report["db_path"], db().string());
  // The exact field count makes a field added to or dropped from the report fail here, even though
  // only some fields are checked by name.
  EXPECT_EQ(report.size(), 10u);
  // The file has not changed since the first pass, so a second pass over the same folder counts it
  // as skipped.
  EXPECT_EQ(completed("archivon.index", {{"root", docs.string()}})["files_skipped_unchanged"], 1);

  const Json found = completed("archivon.search", {{"query", "cafe"}, {"limit", 5}});
  ASSERT_EQ(found["hits"].size(), 1u);
  EXPECT_EQ(found["indexed"], true);
  EXPECT_EQ(found["hits"][0]["path"], (docs / "cafe.txt").string());
  EXPECT_EQ(found["hits"][0]["snippet"], "I like running to the \u00abcaf\u00e9\u00bb");
  EXPECT_TRUE(found["hits"][0]["rank"].is_number());
}

TEST_F(ArchivonTools, ASetLatchStopsEverySearchAfterPurging) {
  const fs::path docs = home.path() / "docs";
  test::write_file(docs / "a.txt", "plain words");
  completed("archivon.index", {{"root", docs.string()}});
  // Writes straight into the database what the index call did not put there: a row for a key file
  // and an armed latch. The files table now holds two rows, a.txt and id_rsa.
  test::run_sqlite3(db(), "INSERT INTO files (path, display_name, size_bytes, mtime_unix, indexed_at) VALUES ('" +
                              (home.path() / ".ssh/id_rsa").string() +
                              "', 'id_rsa', 1, 1, 1);"
                              "INSERT INTO archivon_security_state VALUES "
                              "('device_identity_indexed_rotation_required', 'rotation_required', 42);");
  // Capturing starts after the setup and ends before the assertions, so err holds what was printed
  // during the refused search.
  testing::internal::CaptureStderr();
  auto refused = call("archivon.search", {{"query", "plain"}});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "local_tool_security_rotation_required");
  EXPECT_NE(err.find("[archivon-security] device identity index exposure detected; rotation required\n"),
            std::string::npos)
      << err;
  // Two rows went in and one is left, so the refused search still did its purge. The hit for
  // "plain" at the end of the test shows that a.txt is the survivor.
  EXPECT_EQ(test::run_sqlite3(db(), "SELECT count(*) FROM files;"), "1\n");
  EXPECT_EQ(call("archivon.index", {{"root", docs.string()}}).error().code, "local_tool_security_rotation_required");

  // Once the rotation has cleared the latch, the same search answers again.
  test::run_sqlite3(db(), "DELETE FROM archivon_security_state;");
  EXPECT_EQ(completed("archivon.search", {{"query", "plain"}})["hits"].size(), 1u);
}

// The folder exists but was never indexed, so the pass has no files to consider. It completes with
// zero counts and, like an early search, creates no database. A relative root is an error rather
// than an empty report.
TEST_F(ArchivonTools, AnEmbeddingPassRunsThroughTheBrokerAndWithoutAnIndexReportsZeros) {
  const fs::path docs = home.path() / "docs";
  fs::create_directories(docs);
  const Json report = completed("archivon.embed", {{"root", docs.string()}, {"limit", 5}});
  EXPECT_EQ(report["files_considered"], 0);
  EXPECT_EQ(report["files_embedded"], 0);
  EXPECT_EQ(report["model"], "openai/text-embedding-3-large");
  EXPECT_EQ(report.size(), 8u);
  EXPECT_FALSE(fs::exists(db()));
  auto relative = call("archivon.embed", {{"root", "docs"}});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().message.find("root must be absolute"), std::string::npos) << relative.error().message;
}

}  // namespace
}  // namespace zorvik::archivon
