// Context grant files: hash checks, the owner-only file and its exact content, replacement,
// and the refusal of a symbolically linked grant folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/context/context_grants.h"
#include "support/test_support.h"

namespace zorvik::context {
namespace {

namespace fs = std::filesystem;

const std::string kHash(64, 'a');

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class ContextGrants : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  fs::path dir() const { return home.path() / ".zorvik-studio" / "context-grants"; }
};

TEST_F(ContextGrants, WritesOneOwnerOnlyCompactGrant) {
  const std::uint64_t before = unix_now_secs();
  ASSERT_TRUE(write_context_grant(kHash, "image.create").has_value());
  const fs::path file = dir() / (kHash + ".json");
  const auto doc = parse_ordered_json_strict(test::read_text_file(file)).value();
  EXPECT_EQ(json_text(doc), test::read_text_file(file));  // compact, no line feed
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc.begin().key(), "contextHash");
  EXPECT_EQ(doc["action"], "image.create");
  const auto issued = doc["issuedAt"].get<std::uint64_t>();
  EXPECT_GE(issued, before);
  EXPECT_EQ(doc["expiresAt"].get<std::uint64_t>(), issued + 300);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{kHash + ".json"});  // no temporary file left
}

TEST_F(ContextGrants, WritingAgainReplacesTheGrant) {
  ASSERT_TRUE(write_context_grant(kHash, "image.create").has_value());
  ASSERT_TRUE(write_context_grant(kHash, "image.edit").has_value());
  EXPECT_EQ(entries(dir()).size(), 1u);
  const auto doc = parse_json_strict(test::read_text_file(dir() / (kHash + ".json"))).value();
  EXPECT_EQ(doc["action"], "image.edit");
}

TEST_F(ContextGrants, RefusesHashesThatAreNotSixtyFourHexDigits) {
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(63, 'a') + " ", std::string()}) {
    auto result = write_context_grant(bad, "image.create");
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().message, "invalid context hash");
  }
  EXPECT_TRUE(entries(dir()).empty());
  const std::string upper(64, 'F');
  ASSERT_TRUE(write_context_grant(upper, "image.remix").has_value());
  EXPECT_TRUE(fs::exists(dir() / (upper + ".json")));
}

TEST_F(ContextGrants, RefusesASymbolicallyLinkedFolder) {
  test::TempDir elsewhere;
  fs::create_directories(dir().parent_path());
  fs::create_directory_symlink(elsewhere.path(), dir());
  auto result = write_context_grant(kHash, "image.create");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "context grant I/O failed: refusing symlinked context-grants directory");
  EXPECT_TRUE(entries(elsewhere.path()).empty());
}

TEST(ContextGrantErrors, DisplayTexts) {
  EXPECT_EQ(grant_denied_error("image.edit").message,
            "context grant is missing, expired, already used, or does not authorize image.edit");
  test::ScopedEnv home("HOME", std::nullopt);
  test::ScopedEnv profile("USERPROFILE", " ");
  EXPECT_EQ(write_context_grant(kHash, "image.create").error().message,
            "context grant I/O failed: HOME and USERPROFILE are unset or blank");
}

}  // namespace
}  // namespace zorvik::context
