// A test of the files area with a home of its own: HOME points at a fresh folder (the other home
// variables unset, so nothing else is taken for it), a work folder beside it, and the path the
// undo-record store takes under that home.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/test_support.h"

namespace zorvik::files::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

class RollbackHomeTest : public ::testing::Test {
 protected:
  zorvik::test::TempDir temp;
  std::filesystem::path home = temp.path() / "home";
  std::filesystem::path work = temp.path() / "work";
  std::filesystem::path store_path = home / ".zorvik-studio" / "private-rollback-v2";
  zorvik::test::ScopedEnv home_env{"HOME", home.string()};
  zorvik::test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  zorvik::test::ScopedEnv fixed_env{"CFFIXED_USER_HOME", std::nullopt};

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work);
  }
};

}  // namespace zorvik::files::test
