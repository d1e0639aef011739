// Outside addresses come only from settings; a setting that is written into the pages'
// security policy must be a plain host name; and the program's settings are read here alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/foundation/service_config.h"
#include "support/test_support.h"

namespace zorvik::foundation {
namespace {

TEST(ServiceConfig, NothingIsConfiguredByDefault) {
  for (const char* name : {"ZORVIK_MODEL_PROXY_URL", "ZORVIK_WEB_API_URL", "ZORVIK_AUDIT_ENDPOINT",
                           "ZORVIK_PRODUCT_DOMAIN", "ZORVIK_REALTIME_RELAY_URL"}) {
    unsetenv(name);
  }
  EXPECT_FALSE(model_proxy_base_url().has_value());
  EXPECT_FALSE(web_api_base_url().has_value());
  EXPECT_FALSE(audit_endpoint().has_value());
  EXPECT_FALSE(product_domain().has_value());
  EXPECT_FALSE(realtime_relay_url().has_value());
}

TEST(ServiceConfig, TheAuditEndpointIsUsedAsSetEvenEmpty) {
  test::ScopedEnv endpoint("ZORVIK_AUDIT_ENDPOINT", "");
  EXPECT_EQ(audit_endpoint(), std::optional<std::string>(""));
}

TEST(ServiceConfig, OnlyAPlainHostNameIsAProductDomain) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zorvik.example", true},           {"a-b.c0", true},           {"", false},
      {"x.example; script-src *", false}, {"x.example\nX: y", false}, {"*.example", false},
  };
  for (const auto& [value, accepted] : cases) {
    test::ScopedEnv domain("ZORVIK_PRODUCT_DOMAIN", value);
    EXPECT_EQ(product_domain().has_value(), accepted) << value;
  }
}

namespace fs = std::filesystem;

// The lines of a source file that the shipped program compiles: the branches of
// `#ifdef ZORVIK_TEST_SEAMS` (and the `#else` of `#ifndef ZORVIK_TEST_SEAMS`) left out.
std::string program_lines(std::istream& in) {
  struct Branch {
    bool on_seams = false;  // the condition is ZORVIK_TEST_SEAMS
    bool seam = false;      // the lines now are compiled only into the testing variants
  };
  std::vector<Branch> open;
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    const std::string directive = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    const bool on_seams = directive.find("ZORVIK_TEST_SEAMS") != std::string::npos;
    if (directive.starts_with("#if")) {
      open.push_back({on_seams, on_seams && !directive.starts_with("#ifndef")});
    } else if ((directive.starts_with("#else") || directive.starts_with("#elif")) && !open.empty()) {
      if (open.back().on_seams) open.back().seam = !open.back().seam;
    } else if (directive.starts_with("#endif") && !open.empty()) {
      open.pop_back();
    } else if (std::ranges::none_of(open, &Branch::seam)) {
      kept += line + "\n";
    }
  }
  return kept;
}

// Who reads the environment is held by the conventions test; this one holds that the platform
// layer reads only the operating system's variables: a setting of the program comes down to it
// from this module as a value.
TEST(ServiceConfig, ThePlatformLayerNamesNoSettingOfTheProgram) {
  const fs::path platform = fs::path(ZORVIK_SOURCE_DIR) / "src" / "platform";
  static const std::regex setting("\"(ZORVIK|QUILLMERE)_[A-Z0-9_]+\"");
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(platform)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    std::ifstream in(entry.path());
    EXPECT_FALSE(std::regex_search(program_lines(in), setting))
        << entry.path().lexically_relative(platform).generic_string() << " names a setting of the program";
  }
  EXPECT_GT(files, 20u);
}

}  // namespace
}  // namespace zorvik::foundation
