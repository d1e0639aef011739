// The rotation's read-only look at the index's exposure latch, and the proof text bound to it.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/archivon/index_db.h"
#include "core/archivon/index_home.h"

namespace zorvik::archivon {
namespace {

namespace fs = std::filesystem;
using test::IndexHome;

class RotationLatch : public IndexHome {
 protected:
  // The inspection's answer: the latch's time, "none", or the error's code and message.
  static std::string inspected() {
    auto latch = inspect_archivon_security_store();
    if (!latch) return latch.error().code + ": " + latch.error().message;
    return *latch ? std::to_string(**latch) : "none";
  }
};

TEST_F(RotationLatch, TheInspectionReadsAnArmedLatchAndNothingElse) {
  EXPECT_EQ(inspected(), "none") << "no database";
  EXPECT_FALSE(fs::exists(db_path())) << "the inspection creates no database";

  sql("CREATE TABLE unrelated (x INTEGER);");
  EXPECT_EQ(inspected(), "none") << "no security table";

  ASSERT_TRUE(open_archivon_index().has_value());
  EXPECT_EQ(inspected(), "none") << "an empty security table";
  sql("INSERT INTO archivon_security_state VALUES ('device_identity_indexed_rotation_required', 'cleared', 7);");
  EXPECT_EQ(inspected(), "none") << "a row that is not the armed latch";
  sql("UPDATE archivon_security_state SET value = 'rotation_required', recorded_at = 1765843200;");
  EXPECT_EQ(inspected(), "1765843200");
  // Read-only: the database is unchanged by the look.
  EXPECT_EQ(sql("SELECT key, value, recorded_at FROM archivon_security_state;"),
            "device_identity_indexed_rotation_required|rotation_required|1765843200\n");
}

TEST_F(RotationLatch, ALinkOrAFolderInPlaceOfTheDatabaseIsRefused) {
  ASSERT_TRUE(open_archivon_index().has_value());
  const fs::path real = dir.path() / "elsewhere.sqlite3";
  fs::rename(db_path(), real);
  fs::create_symlink(real, db_path());
  EXPECT_EQ(inspected(), "io_failed: archivon security store must be a regular non-link file");
  fs::remove(db_path());
  fs::create_directory(db_path());
  EXPECT_EQ(inspected(), "io_failed: archivon security store must be a regular non-link file");
  fs::remove(db_path());
  test::write_file(db_path(), "this is not a database file at all, only text that goes on long enough");
  EXPECT_EQ(inspected().rfind("db_failed: ", 0), 0u) << inspected();
}

TEST(RotationLatchProof, TheLabelIsFixedAndBindsTimeAndDevice) {
  // The rotation preflight and the rotation tool must keep producing these exact bytes.
  EXPECT_EQ(kLatchProofLabel, "rotation-latch-v1:");
  const std::string device(64, 'a');
  EXPECT_EQ(rotation_latch_proof_sha256(1765843200, device),
            "e330b7eac173ad20835caed6c810dbd4a13042d345b044c460f4f2c9906f753a");
  EXPECT_NE(rotation_latch_proof_sha256(1765843201, device), rotation_latch_proof_sha256(1765843200, device));
}

}  // namespace
}  // namespace zorvik::archivon
