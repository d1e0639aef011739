// What the document index tests share: a home folder of their own, files written into it, and
// the `sqlite3` program as a second client of the index database.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zorvik::archivon::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The statements run by `sqlite3` on the database; its standard output, rows as "a|b" lines.
inline std::string run_sqlite3(const fs::path& db, const std::string& sql) {
  const auto result = zorvik::test::run_process({"/usr/bin/sqlite3", "-batch", db.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << sql << ": " << result.err;
  return result.out;
}

class IndexHome : public ::testing::Test {
 protected:
  zorvik::test::TempDir dir;
  zorvik::test::ScopedEnv home_env{"HOME", dir.path().string()};
  zorvik::test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};

  fs::path home() const { return dir.path(); }
  fs::path db_path() const { return dir.path() / ".zorvik-studio" / "archivon.sqlite3"; }
  std::string sql(const std::string& statements) const { return run_sqlite3(db_path(), statements); }
};

}  // namespace zorvik::archivon::test
