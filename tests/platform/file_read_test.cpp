// Reading an open file up to a bound: a regular file is read into room made for its size, a
// file that reports no size (a pipe) grows its buffer as it is read, and the bound is kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/file_handle.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using platform::FileHandle;

std::string numbered_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(FileRead, ReadsWholeFilesAndPipesUpToTheBound) {
  TempDir temp;
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  const Case cases[] = {{0, 100}, {1, 100}, {257, 16385}, {99, 100}, {100, 100}, {101, 100}, {200000, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, bound " + std::to_string(c.limit));
    const std::string bytes = numbered_bytes(c.size);
    const fs::path file = temp.path() / "file.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    FileHandle handle(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto read = platform::read_at_most(handle, c.limit);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, bytes.substr(0, c.limit));
  }

  // A pipe has no size: more than the first block arrives whole, and a bound below it holds.
  // (What the bound leaves unread fits in the pipe, so that the writer always finishes.)
  const std::pair<std::size_t, std::size_t> pipes[] = {{150000, std::size_t{1} << 20}, {70100, 70000}};
  for (const auto& [size, limit] : pipes) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    FileHandle reader(ends[0]);
    const std::string bytes = numbered_bytes(size);
    std::thread writer([&] {
      FileHandle out(ends[1]);
      ASSERT_TRUE(platform::write_all(out, bytes).has_value());
    });
    auto read = platform::read_at_most(reader, limit);
    writer.join();
    reader.close();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, bytes.substr(0, limit));
  }
}

}  // namespace
}  // namespace zorvik::test
