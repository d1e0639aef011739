// One output stream kept with a small file limit: what streams below and far beyond it leave on
// disk while they are written and after, what the result says was left out, a stream whose
// folder goes away while it is kept, and many runs' folders kept within their limit together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/paths.h"
#include "core/shell/output.h"
#include "support/test_support.h"

namespace zorvik::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 262144;  // 256 KiB

// The stream's byte at `offset`: a mix of the offset, so that any byte out of place shows.
char stream_byte(std::uint64_t offset) {
  std::uint64_t x = offset + 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<char>(x ^ (x >> 31));
}

std::string stream_bytes(std::uint64_t from, std::uint64_t count) {
  std::string bytes(count, '\0');
  for (std::uint64_t i = 0; i < count; ++i) bytes[i] = stream_byte(from + i);
  return bytes;
}

// What the files in the folder take together.
std::uint64_t bytes_in(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
  return total;
}

class StreamKeeperFile : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
};

TEST_F(StreamKeeperFile, AStreamKeepsItsFirstAndLastBytesWithinTheLimit) {
  struct Case {
    std::uint64_t total;
    bool left_out;  // whether the file leaves bytes out
  } cases[] = {
      {kInlineLimit + 1, false},  // on disk, far below the limit
      {kLimit / 2 + 1, false},    // one byte past the file's head
      {kLimit * 3 / 4, false},   {kLimit * 3 + 12345, true}, {kLimit * 40, true},
  };
  // Chunks of one byte, of odd sizes, and larger than the file's head and than a part.
  const std::uint64_t chunk_sizes[] = {1, 4093, 65536, 300001};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    RunFolder folder;
    std::uint64_t peak = 0;
    std::optional<Result<CapturedStream>> kept;
    {
      StreamKeeper keeper("stdout", folder, kLimit);
      std::uint64_t fed = 0;
      for (std::size_t i = 0; fed < c.total; ++i) {
        const std::uint64_t size = std::min(chunk_sizes[i % 4], c.total - fed);
        keeper.append(stream_bytes(fed, size));
        fed += size;
        if (folder.path()) peak = std::max(peak, bytes_in(*folder.path()));
      }
      kept = keeper.finish();
      EXPECT_EQ(keeper.total_bytes(), c.total);
    }
    ASSERT_TRUE(*kept) << test::outcome(*kept);
    const CapturedStream& stream = **kept;
    ASSERT_TRUE(stream.path);
    EXPECT_LE(peak, kLimit);
    // The parts are gone: the stream's file is all that is left of it.
    EXPECT_EQ(test::names_in(stream.path->parent_path()), std::vector<std::string>{"stdout.log"});
    const std::string file = test::read_text_file(*stream.path);
    EXPECT_LE(file.size(), kLimit);
    EXPECT_TRUE(stream.truncated);
    if (!c.left_out) {
      EXPECT_EQ(stream.omitted_bytes, 0U);
      EXPECT_TRUE(file == stream_bytes(0, c.total)) << "the file is not the whole stream";
      EXPECT_NE(stream.text.find("; the complete stdout is at " + stream.path->string() + " \u2014"),
                std::string::npos);
      continue;
    }
    // Head, the line counting what was left out, tail.
    const std::uint64_t head = kLimit / 2;
    const std::string marker =
        fmt::format("\n\u2026 {} of {} bytes left out here \u2026\n", stream.omitted_bytes, c.total);
    ASSERT_GT(file.size(), head + marker.size());
    const std::uint64_t tail = file.size() - head - marker.size();
    EXPECT_EQ(stream.omitted_bytes, c.total - head - tail);
    EXPECT_GE(tail, kLimit * 3 / 8) << "the tail takes most of the other half";
    EXPECT_TRUE(file.compare(0, head, stream_bytes(0, head)) == 0) << "the head is not the stream's first bytes";
    EXPECT_EQ(file.substr(head, marker.size()), marker);
    EXPECT_TRUE(file.compare(head + marker.size(), tail, stream_bytes(c.total - tail, tail)) == 0)
        << "the tail is not the stream's last bytes";
    // The inline text says where the file is and what it left out.
    EXPECT_NE(stream.text.find(fmt::format("; the first {} and the last {} bytes of the stdout are at {} (the {} "
                                           "between them were not kept) \u2014",
                                           head, tail, stream.path->string(), stream.omitted_bytes)),
              std::string::npos)
        << stream.text.substr(0, 200);
  }
}

TEST_F(StreamKeeperFile, AFolderThatGoesAwayIsReportedAtTheEnd) {
  RunFolder folder;
  StreamKeeper keeper("stderr", folder, kLimit);
  keeper.append(stream_bytes(0, kLimit / 2 + 10));
  ASSERT_TRUE(folder.path());
  fs::remove_all(*folder.path());
  keeper.append(stream_bytes(kLimit / 2 + 10, 4 * kLimit));
  const auto kept = keeper.finish();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().code, "io_error");
  EXPECT_NE(kept.error().message.find("keep the stderr at " + folder.path()->string()), std::string::npos)
      << kept.error().message;
  EXPECT_EQ(keeper.total_bytes(), kLimit / 2 + 10 + 4 * kLimit);
  EXPECT_FALSE(fs::exists(*folder.path()));
}

// Sixteen runs that each print far past their stream's limit while a first one is still under
// way: after each, all run folders together are within their limit, the oldest finished runs'
// folders having gone first, and a run that removed some says so. The run under way keeps its own.
TEST_F(StreamKeeperFile, SixteenLargeOutputsLeaveTheRunFoldersWithinTheirLimit) {
  constexpr std::uint64_t kFolders = 1048576;
  const fs::path base = *foundation::data_dir() / "shell-output";
  const auto bytes_under = [&] {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  };
  RunFolder under_way(kFolders, kLimit);
  StreamKeeper long_running("stdout", under_way, kLimit);
  long_running.append(stream_bytes(0, kLimit));
  ASSERT_TRUE(under_way.path());
  std::vector<fs::path> runs;
  std::vector<std::string> notes;
  for (int i = 0; i < 16; ++i) {
    RunFolder folder(kFolders, kLimit);
    {
      StreamKeeper out("stdout", folder, kLimit);
      out.append(stream_bytes(0, 3 * kLimit));
      ASSERT_TRUE(out.finish());
    }
    runs.push_back(*folder.path());
    notes.push_back(folder.removed_runs_text());
    EXPECT_LE(bytes_under(), kFolders) << i;
  }
  // The run under way and each new run may take two streams' limit, which fills the limit: each
  // run from the second on removed the one before it.
  EXPECT_EQ(notes[0], "");
  for (std::size_t i = 1; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i],
              "Older command output was removed to keep all of it within 1 MiB: the files of the 1 oldest earlier "
              "run (their stdoutPath and stderrPath) are gone.");
    EXPECT_FALSE(fs::exists(runs[i - 1])) << i;
  }
  EXPECT_TRUE(fs::exists(runs[15] / "stdout.log"));
  EXPECT_TRUE(fs::exists(*under_way.path() / "stdout.log"));
  EXPECT_TRUE(long_running.finish());
}

}  // namespace
}  // namespace zorvik::shell
