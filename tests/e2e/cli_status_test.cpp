// `--cli-archivon-status` and `--cli-vault-list` run as whole processes against databases this
// test fills: their exact standard output, standard error and exit codes, that a missing index is
// reported as zeros without being made, and that listing the vault neither shows a secret nor
// stamps a use.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "core/archivon/index_db.h"
#include "core/vault/vault_store.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// Runs the built program with one status or list command and compares its JSON byte for byte. HOME
// is set twice, by ScopedEnv for library calls made in this process and by the map in run for the
// child, so both reach the same databases. Tests fill a database inside a block, which releases
// the handle before the child opens the file. home has to stay declared before the member that
// reads its path.
class CliStatus : public ::testing::Test {
 public:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};

  fs::path data() const { return home.path() / ".zorvik-studio"; }
  ProcessResult run(std::vector<std::string> args) {
    // args is a copy, so the caller's list stays without the program name.
    args.insert(args.begin(), zorvik_bin());
    return run_process(args, {.env = std::map<std::string, std::string>{{"HOME", home.path().string()}}});
  }
  // ASSERT_TRUE needs a void function; a failure leaves this helper alone and prints the SQL that
  // failed.
  static void exec(sqlite::Database& db, const char* sql) { ASSERT_TRUE(db.execute_script(sql)) << sql; }
};

TEST_F(CliStatus, AMissingIndexIsReportedAsZerosAndNotMade) {
  const ProcessResult r = run({"--cli-archivon-status"});
  const fs::path db = data() / "archivon.sqlite3";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"db_path\": \"" + db.string() +
                       "\",\n  \"total_files\": 0,\n  \"total_bytes\": 0,\n  \"indexed_roots\": []\n}\n");
  EXPECT_EQ(r.err, "");
  // The command makes the data folder but not the database, so asking for the status does not
  // leave an empty index behind.
  EXPECT_FALSE(fs::exists(db));
  EXPECT_TRUE(fs::is_directory(data()));
}

TEST_F(CliStatus, AnIndexReportsItsCountsAndRootsNewestFirstLeavingOutRootsThatAreNotText) {
  {
    auto index = archivon::open_archivon_index();
    ASSERT_TRUE(index) << index.error().message;
    // The sizes add up to 1234. The roots go in out of time order, so the output shows sorting by
    // indexed_at. The fourth is a blob stamped 25, which would stand between /newest (30) and
    // /middle (20) if it were listed.
    exec(index->db,
         "INSERT INTO files(path, display_name, size_bytes, mtime_unix, indexed_at) VALUES"
         " ('/w/a.txt', 'a.txt', 1200, 1, 1), ('/w/b.txt', 'b.txt', 34, 1, 1);"
         "INSERT INTO indexed_roots(path, indexed_at) VALUES ('/old', 10), ('/newest', 30), ('/middle', 20),"
         " (X'2F626C6F62', 25);");
  }
  const ProcessResult r = run({"--cli-archivon-status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"db_path\": \"" + (data() / "archivon.sqlite3").string() +
                       "\",\n  \"total_files\": 2,\n  \"total_bytes\": 1234,\n  \"indexed_roots\": [\n    "
                       "\"/newest\",\n    \"/middle\",\n    \"/old\"\n  ]\n}\n");
}

TEST_F(CliStatus, AnIndexThatCannotBeOpenedFailsWithItsLine) {
  // A folder in the database's place makes the open fail, even for root, whom file permissions
  // would not stop.
  fs::create_directories(data() / "archivon.sqlite3");
  fs::permissions(data(), fs::perms::owner_all);
  const ProcessResult r = run({"--cli-archivon-status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Start and end are compared, leaving the database library's own wording in between free to
  // differ.
  EXPECT_TRUE(r.err.starts_with("status failed: open " + (data() / "archivon.sqlite3").string() + ": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" (db_failed)\n")) << r.err;
}

TEST_F(CliStatus, TheVaultListShowsOnlyWhatIsStoredAndTouchesNoUse) {
  {
    auto db = vault::open_vault_db();
    ASSERT_TRUE(db) << db.error().message;
    // The program has not opened this vault yet, so the tables are made here before the insert.
    ASSERT_TRUE(vault::init_vault_schema(*db));
    // The cipher values are arbitrary bytes: the list reports whether a column is NULL and does
    // not show its content. The tags of mail hold spaces, an empty item and a trailing comma,
    // which come out as just homework and Private.
    exec(*db,
         "INSERT INTO entries(name, label, url, username, password_cipher, totp_cipher, notes_cipher, tags,"
         " created_at, last_used_at) VALUES"
         " ('mail', 'Mail', 'https://mail.example', 'me', X'0102030405060708090A0B0C0D0E0F10111213', NULL,"
         "  NULL, ' homework , ,Private,', 100, NULL),"
         " ('bank', NULL, NULL, NULL, NULL, X'AA', X'BB', 'Work', 200, 250),"
         " ('lab', NULL, NULL, NULL, NULL, NULL, NULL, '1a', 300, NULL),"
         " ('broken', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 400, NULL),"
         " ('wrong', NULL, NULL, NULL, NULL, NULL, NULL, 'work', 'yesterday', NULL);");
  }
  // The expected order follows the names, bank, lab, mail, although mail was inserted first and
  // has the earliest createdAt.
  const std::string bank =
      "  {\n    \"name\": \"bank\",\n    \"label\": null,\n    \"url\": null,\n    \"username\": null,\n"
      "    \"tags\": [\n      \"Work\"\n    ],\n    \"hasPassword\": false,\n    \"hasTotp\": true,\n"
      "    \"hasNotes\": true,\n    \"createdAt\": 200,\n    \"lastUsedAt\": 250\n  }";
  const std::string lab =
      "  {\n    \"name\": \"lab\",\n    \"label\": null,\n    \"url\": null,\n    \"username\": null,\n"
      "    \"tags\": [\n      \"1a\"\n    ],\n    \"hasPassword\": false,\n    \"hasTotp\": false,\n"
      "    \"hasNotes\": false,\n    \"createdAt\": 300,\n    \"lastUsedAt\": null\n  }";
  const std::string mail =
      "  {\n    \"name\": \"mail\",\n    \"label\": \"Mail\",\n    \"url\": \"https://mail.example\",\n"
      "    \"username\": \"me\",\n    \"tags\": [\n      \"homework\",\n      \"Private\"\n    ],\n"
      "    \"hasPassword\": true,\n    \"hasTotp\": false,\n    \"hasNotes\": false,\n    \"createdAt\": 100,\n"
      "    \"lastUsedAt\": null\n  }";
  // A tag filter matches part of a tag regardless of case, so "work" finds both Work and homework.
  // In "1_" the underscore stands for one character, as in SQL LIKE, and finds 1a. A missing or
  // empty value filters nothing, and --tag may come before the command.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Rows with a NULL tags text or a created_at that is not an integer are left out of every list.
  const std::vector<Case> cases = {
      {{"--cli-vault-list"}, "[\n" + bank + ",\n" + lab + ",\n" + mail + "\n]\n"},
      {{"--cli-vault-list", "--tag"}, "[\n" + bank + ",\n" + lab + ",\n" + mail + "\n]\n"},
      {{"--tag", "", "--cli-vault-list"}, "[\n" + bank + ",\n" + lab + ",\n" + mail + "\n]\n"},
      {{"--cli-vault-list", "--tag", "work"}, "[\n" + bank + ",\n" + mail + "\n]\n"},
      {{"--cli-vault-list", "--tag", "1_"}, "[\n" + lab + "\n]\n"},
      {{"--cli-vault-list", "--tag", "nothing"}, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  auto db = vault::open_vault_db();
  ASSERT_TRUE(db);
  auto used = db->prepare("SELECT COUNT(*) FROM entries WHERE last_used_at IS NOT NULL");
  ASSERT_TRUE(used && *used->step());
  // bank was stored with a last use of 250 and the others with NULL, so the count is still 1 if
  // none of the list runs stamped a use.
  EXPECT_EQ(used->column_int64(0), 1);
}

TEST_F(CliStatus, AFreshVaultListsNothingAndAnUnopenableOneFails) {
  // Nothing exists under this HOME yet; a vault without entries is a success with an empty array,
  // not an error.
  const ProcessResult fresh = run({"--cli-vault-list"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "[]\n");

  // A second HOME, because the run above may have left a vault in the first. run is tied to the
  // fixture's HOME, so the process is started directly below.
  TempDir other;
  fs::create_directories(other.path() / ".zorvik-studio" / "vault.sqlite3");
  fs::permissions(other.path() / ".zorvik-studio", fs::perms::owner_all);
  const ProcessResult r = run_process({zorvik_bin(), "--cli-vault-list"},
                                      {.env = std::map<std::string, std::string>{{"HOME", other.path().string()}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("vault list failed: open " + (other.path() / ".zorvik-studio" / "vault.sqlite3").string()))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(" (db_failed)\n")) << r.err;
}

}  // namespace
}  // namespace zorvik::test
