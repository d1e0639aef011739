// A fresh home folder for the adaptation tests, an empty frustration window, and readers of the
// files adaptation keeps in the data folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/adaptation/frustration.h"
#include "support/test_support.h"

namespace zorvik::adaptation::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

class AdaptationHome : public ::testing::Test {
 protected:
  zorvik::test::TempDir home;
  zorvik::test::ScopedEnv home_env{"HOME", home.path().string()};
  zorvik::test::ScopedEnv no_web_api{"ZORVIK_WEB_API_URL", std::nullopt};

  void SetUp() override { test_seams::clear_frustration_window(); }

  std::filesystem::path data() const { return home.path() / ".zorvik-studio"; }
  std::filesystem::path skills() const { return data() / "skills"; }
  std::filesystem::path adaptation() const { return data() / "adaptation"; }

  std::vector<std::string> file_names(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace zorvik::adaptation::test
