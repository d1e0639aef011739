// A test with its own home folder (HOME set, USERPROFILE unset), so that the profile and
// its data folder are the test's alone.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace zorvik::authority {

class ProfileHome : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};

  std::filesystem::path folder() const { return home.path() / ".zorvik-studio"; }
  std::filesystem::path file() const { return folder() / "profile.json"; }
};

}  // namespace zorvik::authority
