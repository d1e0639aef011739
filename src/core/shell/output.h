// What a command printed, kept as it is read: a stream of up to 96 KiB comes back whole; a
// longer one is written to its file in the run's folder under the data folder while the command
// still runs, and only its first 16 KiB and last 80 KiB stay in memory for the inline text. So a
// command that prints for hours takes no more memory than one that prints 96 KiB, and its file
// no more disk than the file limit: past it, the file keeps the stream's first half of the limit
// and a rolling tail, and ends as head, a line counting what was left out, and tail.
#pragma once

#include <cstdint>
#include <deque>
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
// The most one stream takes on disk, while the command runs and after: a command that prints
// without end cannot fill the disk.
inline constexpr std::uint64_t kStreamFileLimit = 67108864;  // 64 MiB
// The smallest limit a keeper takes (a smaller one is raised to it).
inline constexpr std::uint64_t kMinStreamFileLimit = 65536;
// The most all run folders take together: before a new one is made, the oldest of the others
// (by their last write) are removed until the rest and the new run's two streams at their limit
// fit. A run still under way keeps its folder.
inline constexpr std::uint64_t kRunFoldersLimit = 268435456;  // 256 MiB

// One stream after the run: its text (whole, or head, notice and tail), the file that holds
// it when it was kept, whether the text was shortened, and how many bytes the file left out
// between its head and its tail (0 when it holds the whole stream).
struct CapturedStream {
  std::string text;
  std::optional<std::filesystem::path> path;
  bool truncated = false;
  std::uint64_t omitted_bytes = 0;
};

// The run's folder `shell-output/<uuid>` (0700) under the data folder: made by the first stream
// that goes to disk, which also removes run folders older than seven days and, past the folders'
// limit, the oldest others; the second uses it. `removed_runs` counts the earlier runs whose
// output this removed for the limit, which the run's result tells.
// `limit` is what all run folders may take, `stream_limit` the file limit of the run's streams.
class RunFolder {
 public:
  explicit RunFolder(std::uint64_t limit = kRunFoldersLimit, std::uint64_t stream_limit = kStreamFileLimit)
      : limit_(limit), stream_limit_(stream_limit) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();
  Result<std::filesystem::path> ensure();
  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::uint64_t removed_runs() const { return removed_runs_; }
  // The result's note when earlier runs' output was removed for the limit; empty otherwise.
  std::string removed_runs_text() const;

 private:
  std::optional<std::filesystem::path> path_;
  std::uint64_t limit_;
  std::uint64_t stream_limit_;
  std::uint64_t removed_runs_ = 0;
};

// One output stream of one run, fed chunk by chunk. Its file `<name>.log` takes the stream's
// first half of `file_limit` bytes; what follows goes to numbered part files beside it, the
// oldest removed as soon as the newer ones hold the whole tail. At the end the parts still
// needed are moved behind the head, or behind a line counting what was left out. Head, parts
// and that line never take more than `file_limit` together, also while the parts are moved.
class StreamKeeper {
 public:
  StreamKeeper(std::string name, RunFolder& folder, std::uint64_t file_limit = kStreamFileLimit);
  ~StreamKeeper();
  StreamKeeper(const StreamKeeper&) = delete;
  StreamKeeper& operator=(const StreamKeeper&) = delete;

  void append(std::string_view chunk);
  // The stream as the result shows it, or the first error of keeping it on disk.
  Result<CapturedStream> finish();
  std::uint64_t total_bytes() const { return total_; }

 private:
  struct Part {
    std::string name;
    std::uint64_t size = 0;
  };

  void start_file(std::string_view chunk);
  void keep(std::string_view bytes);
  void keep_in_parts(std::string_view bytes);
  bool open_part();
  void drop_oldest_part();
  void drop_parts();
  void fail_keeping(const std::filesystem::path& where, std::error_code error);
  // Moves the parts behind the head, skipping the oldest part's first `skip` bytes.
  void move_parts_behind_head(std::uint64_t skip);

  std::string name_;
  RunFolder* folder_;
  std::uint64_t file_head_ = 0;   // the stream's first bytes the file keeps
  std::uint64_t file_tail_ = 0;   // its last bytes the file keeps once something is left out
  std::uint64_t part_limit_ = 0;  // the size of one part file
  std::uint64_t total_ = 0;
  std::string whole_;  // the stream while it fits inline
  bool spilled_ = false;
  std::string head_;  // the first kHeadBytes + 1 bytes once spilled
  std::string tail_;  // at least the last kTailBytes bytes once spilled (trimmed in steps)
  std::filesystem::path file_path_;
  platform::FileHandle folder_handle_;
  platform::FileHandle file_;
  std::uint64_t file_head_written_ = 0;
  // The part files, oldest first; only the newest is open, for writing.
  std::deque<Part> parts_;
  std::uint64_t parts_bytes_ = 0;
  platform::FileHandle newest_part_;
  std::uint64_t part_count_ = 0;
  std::uint64_t dropped_ = 0;  // bytes of removed parts
  std::optional<Error> error_;
};

// The stream's text when nothing was kept on disk: the bytes with ill-formed UTF-8 replaced.
std::string inline_text(std::string_view bytes);

}  // namespace zorvik::shell
