/*
 * Bounds what Git printed, removes credentials from it and maps a run's end to a tool error. A
 * stream's chunks collect in an OutputCapture, which truncate_middle_bytes renders as UTF-8 text.
 * Redaction is a separate step that neither rendering nor merging performs, so merge_git_outputs
 * needs texts that are already redacted. The outcome functions read only the flags and the exit
 * code, never the text.
 */
#include "core/git/output.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.h"

namespace zorvik::git {

namespace {

constexpr std::string_view kStoppedNotice = "\n... output reader stopped after child termination ...\n";

// Compares with the maximum minus b because a + b would already have wrapped; the maximum plus 1
// stays the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Quotes and white space end the authority as well as '/', since the URLs stand inside printed
// messages.
bool ends_authority(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '"' || c == '\'';
}

bool in_token(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string redact_url_user_info(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const auto scheme_end = text.find("://", search);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t start = scheme_end + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const auto at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, start - copied));
      out += "[REDACTED]@";
      copied = start + at + 1;
    }
    // The search moves past this authority even when nothing was replaced; copied stays behind,
    // and the skipped text is appended later in one piece.
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

// The fine-grained personal token of the public code host, its classic personal, OAuth,
// user-to-server, server-to-server and refresh tokens, and the personal token of a second
// hosted Git service.
constexpr std::array<std::string_view, 7> kTokenPrefixes = {"github_pat_", "ghp_", "gho_",  "ghu_",
                                                            "ghs_",        "ghr_", "glpat-"};

// Each prefix gets its own pass over the previous pass's result. The replacement contains no
// prefix, so later passes leave it alone. A bare prefix with nothing after it is replaced too.
std::string redact_tokens(std::string text) {
  for (const auto prefix : kTokenPrefixes) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, copied)) {
      std::size_t end = at + prefix.size();
      while (end < text.size() && in_token(text[end])) ++end;
      out.append(text, copied, at - copied);
      out += "[REDACTED]";
      copied = end;
    }
    // A match moves copied past at least the prefix, so 0 means none was found and the text stays
    // as it is.
    if (copied == 0) continue;
    out.append(text, copied);
    text = std::move(out);
  }
  return text;
}

// A joined text bounded like a capture.
RenderedOutput bound_joined(std::string_view first, std::string_view second) {
  OutputCapture capture;
  capture.append(first);
  if (!first.empty() && !second.empty()) capture.append("\n");
  capture.append(second);
  return truncate_middle_bytes(capture);
}

}  // namespace

void OutputCapture::append(std::string_view chunk) {
  // Counted before the split, so bytes later dropped from the tail still show in the total.
  total_ = saturating_add(total_, chunk.size());
  if (head_.size() < kCaptureHeadBytes) {
    // A first chunk of 40,000 bytes puts 32,768 into the head and leaves 7,232 for the tail.
    const std::size_t take = std::min(chunk.size(), kCaptureHeadBytes - head_.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  if (chunk.empty()) return;
  tail_.append(chunk);
  // Dropped in batches: the oldest bytes beyond the bound go once the text holds twice of it.
  if (tail_.size() >= 2 * kCaptureTailBytes) tail_.erase(0, tail_.size() - kCaptureTailBytes);
}

std::string_view OutputCapture::tail() const {
  // Up to 65,535 bytes may be held between two trims, so the surplus in front is skipped. The view
  // is valid only until the capture changes.
  std::string_view all(tail_);
  return all.size() > kCaptureTailBytes ? all.substr(all.size() - kCaptureTailBytes) : all;
}

void OutputCapture::mark_stopped() {
  head_.clear();
  tail_.clear();
  // With the total at 0 the rendering reports no omitted bytes; the stopped flag alone marks the
  // text as incomplete.
  total_ = 0;
  stopped_ = true;
}

RenderedOutput truncate_middle_bytes(const OutputCapture& capture) {
  const std::uint64_t kept = capture.head().size() + capture.tail().size();
  // A stream of 100,000 bytes keeps 65,536 and reports 34,464 as omitted.
  const std::uint64_t omitted = capture.total() > kept ? capture.total() - kept : 0;
  std::string bytes(capture.head());
  if (omitted > 0) bytes += fmt::format("\n... {} middle bytes omitted ...\n", omitted);
  bytes += capture.tail();
  // A character cut by the notice meets its ASCII line feed and becomes U+FFFD; without a notice
  // head and tail are one unbroken stream.
  std::string text = unicode::to_valid_utf8(bytes);
  if (capture.stopped()) text += kStoppedNotice;
  return {std::move(text), omitted > 0 || capture.stopped()};
}

// User information goes first, so a token used as a URL's password vanishes with it; the second
// pass finds tokens elsewhere.
std::string redact_git_credentials(std::string_view text) { return redact_tokens(redact_url_user_info(text)); }

GitCommandOutput merge_git_outputs(const GitCommandOutput& first, const GitCommandOutput& second) {
  GitCommandOutput merged;
  auto out = bound_joined(first.stdout_text, second.stdout_text);
  auto err = bound_joined(first.stderr_text, second.stderr_text);
  // The first run's exit code is lost, so its success must be settled before merging, as
  // git_commit does for the add.
  merged.exit_code = second.exit_code;
  merged.stdout_text = std::move(out.text);
  merged.stderr_text = std::move(err.text);
  merged.truncated = first.truncated || second.truncated || out.left_out || err.left_out;
  merged.timed_out = first.timed_out || second.timed_out;
  merged.halted = first.halted || second.halted;
  merged.approval_pending = first.approval_pending || second.approval_pending;
  merged.duration_ms = saturating_add(first.duration_ms, second.duration_ms);
  return merged;
}

Result<void> git_run_outcome_error(const GitCommandOutput& output, std::string_view label) {
  if (output.approval_pending)
    return fail(tool_error_with_message(
        "approval_pending", fmt::format("{} was killed because a human approval prompt became pending", label)));
  if (output.halted)
    return fail(tool_error_with_message("input_halted", fmt::format("{} was killed by the emergency stop", label)));
  if (output.timed_out)
    return fail(
        tool_error_with_message("timeout", fmt::format("{} exceeded its bounded timeout and was killed", label)));
  return {};
}

Result<GitCommandOutput> require_git_success(GitCommandOutput output, std::string_view failure_code,
                                             std::string_view label) {
  // Kills are reported before the exit code is judged: a process ended by signal 9 carries 137 and
  // would otherwise look like an ordinary failure.
  ZORVIK_TRY(git_run_outcome_error(output, label));
  // An absent exit code does not equal 0, so a process whose end was not seen counts as failed.
  if (output.exit_code == 0) return output;
  const std::string code = output.exit_code ? std::to_string(*output.exit_code) : "unknown";
  return fail(tool_error_with_message(
      failure_code,
      fmt::format("{} failed with exit code {}; captured output contains the bounded diagnostic", label, code)));
}

}  // namespace zorvik::git
