// What a command printed, kept as it is read: a stream of up to 96 KiB comes back whole; a
// longer one is written to its file in the run's folder under the data folder while the command
// still runs, and only its first 16 KiB and last 80 KiB stay in memory for the inline text. So a
// command that prints for hours takes no more memory than one that prints 96 KiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_handle.h"

namespace zorvik::shell {

inline constexpr std::size_t kInlineLimit = 98304;  // 96 KiB
inline constexpr std::size_t kHeadBytes = 16384;    // 16 KiB
inline constexpr std::size_t kTailBytes = 81920;    // 80 KiB
// Run folders whose last write lies further back are removed when a new one is made.
inline constexpr std::int64_t kRunFolderLifetimeSeconds = 604800;

// One stream after the run: its text (whole, or head, notice and tail), the file that holds
// all of it when it was kept, and whether the text was shortened.
struct CapturedStream {
  std::string text;
  std::optional<std::filesystem::path> path;
  bool truncated = false;
};

// The run's folder `shell-output/<uuid>` (0700) under the data folder: made by the first stream
// that goes to disk, which also removes run folders older than seven days; the second uses it.
class RunFolder {
 public:
  Result<std::filesystem::path> ensure();
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

// One output stream of one run, fed chunk by chunk.
class StreamKeeper {
 public:
  StreamKeeper(std::string name, RunFolder& folder) : name_(std::move(name)), folder_(&folder) {}

  void append(std::string_view chunk);
  // The stream as the result shows it, or the first error of keeping it on disk.
  Result<CapturedStream> finish();
  std::uint64_t total_bytes() const { return total_; }

 private:
  void start_file(std::string_view chunk);
  void write(std::string_view bytes);

  std::string name_;
  RunFolder* folder_;
  std::uint64_t total_ = 0;
  std::string whole_;  // the stream while it fits inline
  bool spilled_ = false;
  std::string head_;  // the first kHeadBytes + 1 bytes once spilled
  std::string tail_;  // at least the last kTailBytes bytes once spilled (trimmed in steps)
  std::filesystem::path file_path_;
  platform::FileHandle file_;
  std::optional<Error> error_;
};

// The stream's text when nothing was kept on disk: the bytes with ill-formed UTF-8 replaced.
std::string inline_text(std::string_view bytes);

}  // namespace zorvik::shell
