// Copying an open file's bytes into another on real file systems: within one file system (a
// clone where it is offered, else the kernel's copy), across two (through a buffer when the
// kernel will not copy between them), a range of the file, a source that ends early, and the
// one byte over a limit that tells a caller the source is larger.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_handle.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using platform::CopyMethod;
using platform::FileHandle;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  return bytes;
}

FileHandle open_file(const fs::path& path, int flags) {
  return FileHandle(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

TEST(FileCopy, TheBytesArriveWholeOrByRangeOnOneFileSystemAndAcrossTwo) {
  TempDir temp;
  const std::string bytes = pattern(3 * 1048576 + 17);
  const fs::path source = temp.path() / "source.bin";
  std::ofstream(source, std::ios::binary) << bytes;
  std::vector<fs::path> folders{temp.path()};
  if (fs::is_directory("/dev/shm")) folders.push_back(fs::path("/dev/shm"));
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    const fs::path whole = folder / ("zorvik-copy-whole-" + std::to_string(::getpid()));
    const fs::path part = folder / ("zorvik-copy-part-" + std::to_string(::getpid()));
    FileHandle from = open_file(source, O_RDONLY);
    ASSERT_TRUE(from.valid());
    {
      FileHandle to = open_file(whole, O_RDWR | O_CREAT | O_EXCL);
      ASSERT_TRUE(to.valid());
      auto copied = platform::copy_file_bytes(from, to, 0, bytes.size() + 1);
      ASSERT_TRUE(copied) << copied.error().message();
      EXPECT_EQ(copied->bytes, bytes.size());
    }
    EXPECT_EQ(read_text_file(whole), bytes);
    // Neither file's own offset moved: a read from the source starts at its beginning.
    char first = 0;
    ASSERT_EQ(::read(from.fd(), &first, 1), 1);
    EXPECT_EQ(first, bytes[0]);
    {
      FileHandle to = open_file(part, O_RDWR | O_CREAT | O_EXCL);
      ASSERT_TRUE(to.valid());
      const std::uint64_t half = bytes.size() / 2;
      auto second = platform::copy_file_bytes(from, to, half, bytes.size());
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(second->bytes, bytes.size() - half);  // the source ended first
      EXPECT_NE(second->method, CopyMethod::clone);
      auto first_half = platform::copy_file_bytes(from, to, 0, half);
      ASSERT_TRUE(first_half) << first_half.error().message();
      EXPECT_EQ(first_half->bytes, half);
      EXPECT_NE(first_half->method, CopyMethod::clone);  // not the whole file
    }
    EXPECT_EQ(read_text_file(part), bytes);
    fs::remove(whole);
    fs::remove(part);
  }
}

TEST(FileCopy, ALimitBelowTheSourceCopiesOneByteMoreAndNoMore) {
  TempDir temp;
  const fs::path source = temp.path() / "source.bin";
  std::ofstream(source, std::ios::binary) << pattern(100'000);
  FileHandle from = open_file(source, O_RDONLY);
  FileHandle to = open_file(temp.path() / "copy.bin", O_RDWR | O_CREAT | O_EXCL);
  ASSERT_TRUE(from.valid() && to.valid());
  auto copied = platform::copy_file_bytes(from, to, 0, 50'001);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->bytes, 50'001u);
  EXPECT_EQ(fs::file_size(temp.path() / "copy.bin"), 50'001u);
  EXPECT_EQ(read_text_file(temp.path() / "copy.bin"), pattern(100'000).substr(0, 50'001));

  FileHandle read_only = open_file(temp.path() / "copy.bin", O_RDONLY);
  EXPECT_FALSE(platform::copy_file_bytes(from, read_only, 0, 10));
}

}  // namespace
}  // namespace zorvik::test
