// The shared file tool helpers: containment in a protected root decided on whole names, text that
// is UTF-8 with NUL bytes accepted and other bytes refused, and a source lookup that misses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/files/helpers.h"
#include "platform/owner_only_files.h"
#include "support/test_support.h"

namespace zorvik::files {
namespace {

namespace fs = std::filesystem;

// Folds a result into one string, so a table can list answers and refusals side by side: an error
// gives "code: message", a bool its truth, anything else "ok". The value behind "ok" is dropped
// and has to be checked separately.
template <typename T>
std::string outcome_or_truth(const Result<T>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  // The branch is chosen at compile time because this is also used with Result<void>, where there
  // is no value to dereference.
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return "ok";
  }
}

// A plain prefix test would put "/home/o/Trashcan" inside "/home/o/Trash"; the rows with and
// without a trailing slash show that the slash does not alter the answer.
TEST(FileHelpers, PathWithinRootComparesWholeNames) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/home/o/Trash", "/home/o/Trash", "true"},
      {"/home/o/Trash/", "/home/o/Trash", "true"},
      {"/home/o/Trash", "/home/o/Trash/", "true"},
      {"/home/o/Trash/a/b", "/home/o/Trash", "true"},
      {"/home/o/Trash/a/b", "/home/o/Trash/", "true"},
      {"/home/o/Trashcan", "/home/o/Trash", "false"},
      {"/home/o/Trashcan", "/home/o/Trash/", "false"},
      {"/home/o", "/home/o/Trash", "false"},
      {"/anything", "/", "true"},
      {"/home/o/./Trash", "/home/o", "invalid_authorization_path: authorization path contains an unsafe component"},
      {"relative", "/home", "invalid_authorization_path: authorization paths must be absolute"},
  };
  for (const auto& [path, root, expected] : cases)
    EXPECT_EQ(outcome_or_truth(path_within_root(path, root)), expected) << path << " in " << root;
}

TEST(FileHelpers, BinaryFileErrorRefusesOnlyInvalidUtf8) {
  // The length is given because the constructor would otherwise stop at the NUL after "a"; the
  // last two of the six bytes are one character.
  const std::string with_nul("a\0b \xC3\xA9", 6);
  auto text = binary_file_error(with_nul, "notes.txt");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, with_nul);
  EXPECT_EQ(outcome_or_truth(binary_file_error("ab\xFF", "~/docs/x.bin")),
            "binary_file: ~/docs/x.bin is not valid UTF-8");
  // 0xC3 opens a two-byte sequence, so a text that ends there is cut short.
  EXPECT_EQ(outcome_or_truth(binary_file_error("\xC3", "half.txt")), "binary_file: half.txt is not valid UTF-8");
}

TEST(FileHelpers, IoErrorsNameTheirPath) {
  EXPECT_EQ(outcome_or_truth(Result<void>(fail(make_io_error("copy failed")))), "io: copy failed");
  test::TempDir temp;
  fs::create_directories(temp.path() / "docs");
  test::write_private_file(temp.path() / "docs" / "Report.txt", "r");
  // Differs from the existing file only in the case of one letter, which is what brings the
  // spelling hint into the message.
  const fs::path missing = temp.path() / "docs" / "report.txt";
  EXPECT_EQ(outcome_or_truth(path_not_found_error(platform::describe_path(missing, false), missing)),
            "path_not_found: " + missing.string() + " does not exist. " +
                (temp.path() / "docs" / "Report.txt").string() + " does — use that exact spelling.");
  // "permission_denied" has 17 characters, so only the code is compared and the message after it
  // stays open.
  EXPECT_EQ(outcome_or_truth(map_io_result(std::expected<int, std::error_code>(
                                               std::unexpected(std::make_error_code(std::errc::permission_denied))),
                                           missing))
                .substr(0, 17),
            "permission_denied");
}

}  // namespace
}  // namespace zorvik::files
