// A lock taken through a handle ends with the handle, even while a child forked meanwhile (a
// program another thread is starting) still holds a copy of the descriptor until its exec.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_append.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using platform::FileHandle;

TEST(FileLock, EveryLockEndsWithItsHandleWhileAForkedChildHoldsTheDescriptor) {
  TempDir temp;
  const fs::path file = temp.path() / "locked";
  std::ofstream(file) << "x";
  const auto open_file = [&] { return platform::open_existing_nofollow(file, true).value(); };
  struct Case {
    std::string name;
    std::function<std::optional<FileHandle>()> lock;
  };
  const std::vector<Case> cases = {
      {"try_lock_exclusive",
       [&]() -> std::optional<FileHandle> {
         FileHandle handle = open_file();
         if (!platform::try_lock_exclusive(handle)) return std::nullopt;
         return handle;
       }},
      {"try_lock_shared",
       [&]() -> std::optional<FileHandle> {
         FileHandle handle = open_file();
         if (!platform::try_lock_shared(handle)) return std::nullopt;
         return handle;
       }},
      {"lock_exclusive_until",
       [&]() -> std::optional<FileHandle> {
         FileHandle handle = open_file();
         if (!platform::lock_exclusive_until(handle, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
           return std::nullopt;
         return handle;
       }},
      {"create_exclusive_beside",
       [&]() -> std::optional<FileHandle> {
         fs::remove(file);
         auto folder = platform::open_directory(temp.path());
         if (!folder) return std::nullopt;
         auto created = platform::create_exclusive_beside(*folder, "locked");
         if (!created) return std::nullopt;
         return std::move(*created);
       }},
  };
  for (const Case& c : cases) {
    std::optional<FileHandle> locked = c.lock();
    ASSERT_TRUE(locked.has_value()) << c.name;
    // Moved once more, as handles are handed on, before the child takes its copy.
    FileHandle handle = std::move(*locked);
    ForkedDescriptorHolder holder;
    handle.close();
    FileHandle other = open_file();
    EXPECT_TRUE(platform::try_lock_exclusive(other)) << c.name << ": the lock stayed with the forked child";
    holder.release();
  }
}

}  // namespace
}  // namespace zorvik::test
