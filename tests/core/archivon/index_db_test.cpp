// The index database as a second client sees it, the migration of an older one, and the purge of
// credential rows with the rotation latch, including rows added behind the purge's mark.
#include "core/archivon/index_db.h"

#include <gtest/gtest.h>

#include "core/archivon/index_home.h"

namespace zorvik::archivon {
namespace {

using test::IndexHome;

class IndexDatabase : public IndexHome {
 protected:
  // Opens the index as every operation does; the error code, or "ok".
  std::string open_code() {
    auto index = open_archivon_index();
    return index ? "ok" : index.error().code;
  }

  Result<std::uint64_t> purge() {
    auto db = open_archivon_db(db_path());
    if (!db) return fail(db.error());
    return purge_exposed_device_identity(*db);
  }

  // The purged count, or the error's code and message.
  std::string purged() {
    auto count = purge();
    return count ? std::to_string(*count) : count.error().code + ": " + count.error().message;
  }
};

TEST_F(IndexDatabase, AFreshIndexHasEveryTableAndIndexAsTheCliSeesIt) {
  ASSERT_EQ(open_code(), "ok");
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE '%fts_%' "
                "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name;"),
            "archivon_purge_mark\narchivon_security_state\nchunks\nchunks_fts\nfiles\nfiles_fts\n"
            "idx_chunks_file\nidx_chunks_path\nidx_files_extension\nidx_files_mtime\nidx_files_path_prefix\n"
            "indexed_roots\n");
  for (const char* table : {"files_fts", "chunks_fts"}) {
    EXPECT_NE(sql(std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "';")
                  .find("tokenize = 'porter unicode61 remove_diacritics 1'"),
              std::string::npos)
        << table;
  }
  EXPECT_EQ(sql("PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM pragma_table_info('files');"),
            "id,path,display_name,extension,size_bytes,mtime_unix,content_sha,indexed_at,embedding_model,"
            "embedding_blob,embedded_at,embedded_content_sha\n");
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('chunks');"), "13\n");
  EXPECT_EQ(zorvik::test::mode_of(db_path()) & 0777, 0600u);
  // A second open changes nothing and tolerates the columns already there.
  ASSERT_EQ(open_code(), "ok");
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('files');"), "12\n");
}

TEST_F(IndexDatabase, AnOlderDatabaseGainsTheFourEmbeddingColumnsWithNullInOldRows) {
  std::filesystem::create_directories(db_path().parent_path());
  sql("CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL, "
      "extension TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL, mtime_unix INTEGER NOT NULL, "
      "content_sha TEXT, indexed_at INTEGER NOT NULL);"
      "INSERT INTO files VALUES (7, '/w/a.txt', 'a.txt', 'txt', 3, 1, NULL, 1);");
  ASSERT_EQ(open_code(), "ok");
  EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('files') WHERE cid >= 8);"),
            "embedding_model,embedding_blob,embedded_at,embedded_content_sha\n");
  EXPECT_EQ(sql("SELECT id, embedding_model IS NULL, embedded_content_sha IS NULL FROM files;"), "7|1|1\n");
}

TEST_F(IndexDatabase, WithoutAHomeFolderNothingIsOpened) {
  zorvik::test::ScopedEnv no_home{"HOME", std::nullopt};
  const auto path = archivon_db_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), (Error{"invalid_path", "neither HOME nor USERPROFILE set"}));
}

TEST(DeviceIdentityPath, IsRecognisedInAnyCaseWithEitherSlash) {
  EXPECT_TRUE(path_names_device_identity_file("C:\\Users\\x\\.Zorvik-Studio\\DEVICE-IDENTITY.json"));
  EXPECT_TRUE(path_names_device_identity_file("/home/x/.zorvik-studio/device-identity.json"));
  EXPECT_TRUE(path_names_device_identity_file(".zorvik-studio/device-identity.json"));
  EXPECT_FALSE(path_names_device_identity_file("/home/x/my.zorvik-studio/device-identity.json"));
  EXPECT_FALSE(path_names_device_identity_file("/home/x/.zorvik-studio/device-identity.json.bak"));
}

// One file row with two chunks, each with its full-text row.
std::string file_with_chunks(int id, const std::string& path) {
  const std::string i = std::to_string(id);
  return "INSERT INTO files (id, path, display_name, size_bytes, mtime_unix, indexed_at) VALUES (" + i + ", '" + path +
         "', 'n', 1, 1, 1);INSERT INTO files_fts (rowid, content, display_name) VALUES (" + i +
         ", 'secret words', 'n');INSERT INTO chunks (id, file_id, path, display_name, ordinal, char_start, char_end, "
         "content, content_sha, indexed_at) VALUES (" +
         i + "0, " + i + ", '" + path + "', 'n', 0, 0, 1, 'secret', 'x', 1), (" + i + "1, " + i + ", '" + path +
         "', 'n', 1, 0, 1, 'words', 'x', 1);INSERT INTO chunks_fts (rowid, content) VALUES (" + i + "0, 'secret'), (" +
         i + "1, 'words');";
}

TEST_F(IndexDatabase, APurgeRemovesCredentialRowsAndLatchesOnlyOnTheDeviceIdentity) {
  ASSERT_EQ(open_code(), "ok");
  const std::string counts =
      "SELECT (SELECT count(*) FROM files) || ',' || (SELECT count(*) FROM files_fts) || ',' || (SELECT count(*) "
      "FROM chunks) || ',' || (SELECT count(*) FROM chunks_fts) || ',' || (SELECT count(*) FROM indexed_roots);";

  // Nothing protected: nothing changes.
  sql(file_with_chunks(1, "/w/notes.txt") + "INSERT INTO indexed_roots VALUES ('/w', 1);");
  ASSERT_EQ(purged(), "0");
  EXPECT_EQ(sql(counts), "1,1,2,2,1\n");

  // A credential file goes with its chunks and their full-text rows; a root inside a credential
  // folder goes too but is not counted.
  sql(file_with_chunks(2, "C:\\Users\\x\\.ssh\\id_rsa") + "INSERT INTO indexed_roots VALUES ('/home/x/.ssh', 2);");
  ASSERT_EQ(purged(), "3");
  EXPECT_EQ(sql(counts), "1,1,2,2,1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM archivon_security_state;"), "0\n");

  // The device identity file latches, and the latch keeps its first time.
  sql(file_with_chunks(3, "C:\\USERS\\X\\.ZORVIK-STUDIO\\Device-Identity.JSON"));
  auto latched = purge();
  ASSERT_FALSE(latched);
  EXPECT_EQ(latched.error().code, "security_rotation_required");
  EXPECT_EQ(sql(counts), "1,1,2,2,1\n");
  sql("UPDATE archivon_security_state SET recorded_at = 5;");
  EXPECT_EQ(purge().error().code, "security_rotation_required");
  EXPECT_EQ(sql("SELECT key, value, recorded_at FROM archivon_security_state;"),
            "device_identity_indexed_rotation_required|rotation_required|5\n");
  auto db = open_archivon_db(db_path());
  ASSERT_TRUE(db);
  const auto latch = read_rotation_latch(*db);
  ASSERT_TRUE(latch);
  EXPECT_EQ(*latch, std::optional<std::int64_t>(5));
  EXPECT_EQ(archivon_security_table_exists(*db).value_or(false), true);
}

TEST_F(IndexDatabase, AChunkAloneNamingTheDeviceIdentityLatches) {
  ASSERT_EQ(open_code(), "ok");
  sql(file_with_chunks(4, "/home/x/.zorvik-studio/device-identity.json") + "DELETE FROM files;");
  EXPECT_EQ(purge().error().code, "security_rotation_required");
  EXPECT_EQ(sql("SELECT count(*) FROM chunks;"), "0\n");
}

TEST_F(IndexDatabase, WithoutTheSecurityTableAPurgeWithoutExposureSucceeds) {
  ASSERT_EQ(open_code(), "ok");
  sql(file_with_chunks(1, "/home/x/.aws/credentials") + "DROP TABLE archivon_security_state;");
  EXPECT_EQ(purged(), "3");
  auto db = open_archivon_db(db_path());
  ASSERT_TRUE(db);
  EXPECT_EQ(archivon_security_table_exists(*db).value_or(true), false);
}

// The purge classifies only rows above its mark; rows that slip in below it, or a change of the
// home folder the rules depend on, must still be found.
TEST_F(IndexDatabase, RowsTheMarkDidNotSeeAreStillPurged) {
  ASSERT_EQ(open_code(), "ok");
  sql(file_with_chunks(1, "/w/a.txt") + file_with_chunks(2, "/w/b.txt"));
  ASSERT_EQ(purged(), "0");
  EXPECT_EQ(sql("SELECT files_max_id, chunks_max_id FROM archivon_purge_mark;"), "2|21\n");

  // The top rows replaced under the same ids by credential rows.
  sql("DELETE FROM files WHERE id = 2; DELETE FROM files_fts WHERE rowid = 2; DELETE FROM chunks WHERE file_id = 2;"
      "DELETE FROM chunks_fts WHERE rowid IN (20, 21);" +
      file_with_chunks(2, home().string() + "/.ssh/id_ed25519"));
  EXPECT_EQ(purged(), "3");

  // A location only the rules of another home folder protect: classified again when HOME moves.
  zorvik::test::TempDir other_home;
  sql(file_with_chunks(5, (other_home.path() / ".config/pip/pip.conf").string()));
  ASSERT_EQ(purged(), "0");
  zorvik::test::ScopedEnv moved{"HOME", other_home.path().string()};
  EXPECT_EQ(purged(), "3");
  EXPECT_EQ(sql("SELECT group_concat(path) FROM files;"), "/w/a.txt\n");
}

}  // namespace
}  // namespace zorvik::archivon
