// What one Git process printed, kept bounded and free of credentials: the capture of a stream,
// its rendering with the omitted middle, the redaction, the merge of two runs and the mapping of
// a killed or failed run to its tool error. Used by the runner and by every Git tool body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::git {

inline constexpr std::size_t kCaptureHeadBytes = 32768;
inline constexpr std::size_t kCaptureTailBytes = 32768;

// The outcome of one finished Git process.
struct GitCommandOutput {
  // Absent when the process was killed and had not ended within the kill's 2 seconds. A process
  // ended by a signal reports 128 plus the signal's number, as shells do.
  std::optional<std::int32_t> exit_code;
  std::string stdout_text;  // bounded, rendered and redacted
  std::string stderr_text;
  bool truncated = false;  // bytes left out of either stream, or a stream's reader stopped
  bool timed_out = false;
  bool halted = false;
  bool approval_pending = false;
  std::uint64_t duration_ms = 0;
  bool operator==(const GitCommandOutput&) const = default;
};

// The bounded copy of one stream while it is read: the first and the last bytes, and a count
// of everything.
class OutputCapture {
 public:
  void append(std::string_view chunk);
  // The reader did not finish in time: what it held is dropped.
  void mark_stopped();

  std::string_view head() const { return head_; }
  std::string_view tail() const;
  std::uint64_t total() const { return total_; }
  bool stopped() const { return stopped_; }

 private:
  std::string head_;
  // The last bytes after the head; may hold more than the tail's bound until tail() is read,
  // so that appending stays linear.
  std::string tail_;
  std::uint64_t total_ = 0;
  bool stopped_ = false;
};

struct RenderedOutput {
  std::string text;
  bool left_out = false;
};

// The head, "\n... <n> middle bytes omitted ...\n" when something lies between, the tail, and
// "\n... output reader stopped after child termination ...\n" when the reader stopped; as UTF-8
// with every ill-formed sequence (a character cut at either end included) replaced by U+FFFD.
RenderedOutput truncate_middle_bytes(const OutputCapture& capture);

// User information in URLs becomes "[REDACTED]@" (up to the authority's last '@'), and access
// tokens of the two hosted Git services, from their prefix to the end of their run of letters,
// digits, '-', '.' and '_', become "[REDACTED]".
std::string redact_git_credentials(std::string_view text);

// Two consecutive runs as one: the texts joined by "\n" and bounded again, the second's exit
// code, the flags of either, the durations added.
GitCommandOutput merge_git_outputs(const GitCommandOutput& first, const GitCommandOutput& second);

// The first kill flag that is set, as the caller's failure ("approval_pending", "input_halted",
// "timeout"), each message beginning with `label`; success when none is set.
Result<void> git_run_outcome_error(const GitCommandOutput& output, std::string_view label);

// The output when it exited with 0 and was not killed; otherwise the kill's failure or
// `failure_code` with "<label> failed with exit code <n|unknown>; captured output contains the
// bounded diagnostic".
Result<GitCommandOutput> require_git_success(GitCommandOutput output, std::string_view failure_code,
                                             std::string_view label);

}  // namespace zorvik::git
