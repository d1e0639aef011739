#include "core/shell/output.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/uuid.h"
#include "core/foundation/paths.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunFoldersName = "shell-output";
// Room at the end of the file limit for the line that counts what was left out.
constexpr std::uint64_t kMarkerReserve = 256;
constexpr std::uint64_t kMinPartBytes = 4096;
// The buffer the parts are moved through at the end.
constexpr std::size_t kMoveBufferBytes = 65536;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

Error create_error(const fs::path& path, std::error_code error) {
  return tool_error_with_message("io_error", fmt::format("create {}: {}", path.string(), error.message()));
}

// The folders of the runs still under way in this process, which no pruning removes.
std::mutex& active_runs_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& active_runs() {
  static std::set<std::string> names;
  return names;
}

// What the files right inside a run folder take; a run folder holds nothing else.
std::uint64_t run_folder_bytes(const fs::path& folder) {
  auto entries = platform::list_folder(folder);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    auto facts = platform::describe_path(folder / entry.name, false);
    if (facts) total += facts->size;
  }
  return total;
}

// Removes the run folders whose own last write lies more than the lifetime back, then, oldest
// first, those that keep the rest above `limit` less the `room` a run may take; what cannot be
// listed or removed stays, as does anything that is not a folder, is dated in the future or
// belongs to a run still under way. Answers how many went for the limit.
std::uint64_t prune_run_folders(const fs::path& base, std::uint64_t limit, std::uint64_t room) {
  auto entries = platform::list_folder(base);
  if (!entries) return 0;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto remove = [](const fs::path& folder) {
    std::uint64_t removed = 0;
    return platform::remove_tree(
               folder, [] { return std::optional<Error>(); }, removed)
        .has_value();
  };
  struct Kept {
    platform::FileTime modified;
    std::string name;
    std::uint64_t bytes = 0;
  };
  std::vector<Kept> kept;
  std::uint64_t total = 0;
  std::lock_guard lock(active_runs_mutex());
  for (const auto& entry : *entries) {
    if (entry.kind != platform::EntryKind::directory) continue;
    const fs::path folder = base / entry.name;
    auto facts = platform::describe_path(folder, false);
    if (!facts || facts->kind != platform::DescriptorFacts::Kind::directory) continue;
    const bool active = active_runs().contains(entry.name);
    if (!active && now - facts->modified.seconds > kRunFolderLifetimeSeconds) {
      remove(folder);
      continue;
    }
    const std::uint64_t bytes = run_folder_bytes(folder);
    total += bytes;
    // A run under way may still grow to its two streams' limit.
    if (active) total += room - std::min(bytes, room);
    if (!active) kept.push_back(Kept{facts->modified, entry.name, bytes});
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return std::tie(a.modified.seconds, a.modified.nanoseconds, a.name) <
           std::tie(b.modified.seconds, b.modified.nanoseconds, b.name);
  });
  std::uint64_t removed_runs = 0;
  for (const Kept& oldest : kept) {
    if (total + room <= limit) break;
    if (!remove(base / oldest.name)) continue;
    total -= oldest.bytes;
    ++removed_runs;
  }
  return removed_runs;
}

}  // namespace

std::string inline_text(std::string_view bytes) { return unicode::to_valid_utf8(bytes); }

RunFolder::~RunFolder() {
  if (!path_) return;
  std::lock_guard lock(active_runs_mutex());
  active_runs().erase(path_->filename().string());
}

std::string RunFolder::removed_runs_text() const {
  if (removed_runs_ == 0) return {};
  return fmt::format(
      "Older command output was removed to keep all of it within {} MiB: the files of the {} oldest earlier "
      "run{} (their stdoutPath and stderrPath) are gone.",
      limit_ / 1048576, removed_runs_, removed_runs_ == 1 ? "" : "s");
}

Result<fs::path> RunFolder::ensure() {
  if (path_) return *path_;
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_new("no_home", "no HOME/USERPROFILE to keep command output under"));
  const fs::path base = *data / kRunFoldersName;
  if (auto made = platform::create_private_directories(base); !made) return fail(create_error(base, made.error()));
  // Whatever made it before, it holds what commands printed: the user's alone.
  if (auto opened = platform::open_for_metadata_change(base)) (void)platform::make_owner_only(*opened, 0700);
  removed_runs_ = prune_run_folders(base, limit_, 2 * std::max(stream_limit_, kMinStreamFileLimit));
  const std::string name = random_uuid_text();
  const fs::path run = base / name;
  {
    std::lock_guard lock(active_runs_mutex());
    active_runs().insert(name);
  }
  if (auto made = platform::create_private_directories(run); !made) {
    std::lock_guard lock(active_runs_mutex());
    active_runs().erase(name);
    return fail(create_error(run, made.error()));
  }
  path_ = run;
  return run;
}

StreamKeeper::StreamKeeper(std::string name, RunFolder& folder, std::uint64_t file_limit)
    : name_(std::move(name)), folder_(&folder) {
  const std::uint64_t limit = std::max(file_limit, kMinStreamFileLimit);
  file_head_ = limit / 2;
  part_limit_ = std::max(limit / 64, kMinPartBytes);
  // While the parts move behind the head, one part's bytes are on disk twice.
  file_tail_ = limit - file_head_ - 2 * part_limit_ - kMarkerReserve;
}

StreamKeeper::~StreamKeeper() { drop_parts(); }

void StreamKeeper::append(std::string_view chunk) {
  total_ += chunk.size();
  if (!spilled_) {
    if (whole_.size() + chunk.size() <= kInlineLimit) {
      whole_.append(chunk);
      return;
    }
    start_file(chunk);
    return;
  }
  keep(chunk);
  tail_.append(chunk);
  // Trimmed in steps, so that a long stream of small chunks is not copied at every one.
  if (tail_.size() >= 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

void StreamKeeper::start_file(std::string_view chunk) {
  spilled_ = true;
  std::string first = std::move(whole_);
  whole_ = {};
  first.append(chunk);
  head_ = first.substr(0, kHeadBytes + 1);
  tail_ = first.substr(first.size() - kTailBytes);
  auto folder = folder_->ensure();
  if (!folder) {
    error_ = folder.error();
    return;
  }
  file_path_ = *folder / (name_ + ".log");
  auto parent = platform::open_directory(*folder);
  if (!parent) {
    fail_keeping(*folder, parent.error());
    return;
  }
  folder_handle_ = std::move(*parent);
  auto file = platform::create_new_private_file(folder_handle_, name_ + ".log");
  if (!file) {
    fail_keeping(file_path_, file.error());
    return;
  }
  file_ = std::move(*file);
  keep(first);
}

void StreamKeeper::keep(std::string_view bytes) {
  if (error_ || !file_) return;
  if (file_head_written_ < file_head_) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), file_head_ - file_head_written_));
    if (auto written = platform::write_all(file_, bytes.substr(0, n)); !written) {
      fail_keeping(file_path_, written.error());
      return;
    }
    file_head_written_ += n;
    bytes.remove_prefix(n);
  }
  if (!bytes.empty()) keep_in_parts(bytes);
}

void StreamKeeper::keep_in_parts(std::string_view bytes) {
  while (!bytes.empty() && !error_) {
    if (!newest_part_ || parts_.back().size == part_limit_) {
      if (!open_part()) return;
    }
    Part& newest = parts_.back();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), part_limit_ - newest.size));
    if (auto written = platform::write_all(newest_part_, bytes.substr(0, n)); !written) {
      fail_keeping(file_path_.parent_path() / newest.name, written.error());
      return;
    }
    newest.size += n;
    parts_bytes_ += n;
    bytes.remove_prefix(n);
    // The oldest part goes as soon as the newer ones hold the whole tail without it.
    while (!error_ && parts_.size() > 1 && parts_bytes_ - parts_.front().size >= file_tail_) drop_oldest_part();
  }
}

bool StreamKeeper::open_part() {
  newest_part_.close();
  Part part{.name = fmt::format("{}.part-{}", name_, ++part_count_), .size = 0};
  auto file = platform::create_new_private_file(folder_handle_, part.name);
  if (!file) {
    fail_keeping(file_path_.parent_path() / part.name, file.error());
    return false;
  }
  newest_part_ = std::move(*file);
  parts_.push_back(std::move(part));
  return true;
}

void StreamKeeper::drop_oldest_part() {
  const Part& oldest = parts_.front();
  if (parts_.size() == 1) newest_part_.close();
  if (auto removed = platform::unlink_entry(folder_handle_, oldest.name); !removed) {
    fail_keeping(file_path_.parent_path() / oldest.name, removed.error());
    return;
  }
  dropped_ += oldest.size;
  parts_bytes_ -= oldest.size;
  parts_.pop_front();
}

void StreamKeeper::drop_parts() {
  newest_part_.close();
  if (folder_handle_)
    for (const auto& part : parts_) (void)platform::unlink_entry(folder_handle_, part.name);
  parts_.clear();
  parts_bytes_ = 0;
}

void StreamKeeper::fail_keeping(const fs::path& where, std::error_code error) {
  if (!error_)
    error_ = tool_error_with_message("io_error",
                                     fmt::format("keep the {} at {}: {}", name_, where.string(), error.message()));
  file_.close();
  newest_part_.close();
}

void StreamKeeper::move_parts_behind_head(std::uint64_t skip) {
  newest_part_.close();
  std::string buffer(kMoveBufferBytes, '\0');
  while (!parts_.empty() && !error_) {
    const fs::path where = file_path_.parent_path() / parts_.front().name;
    auto part = platform::open_file_in_folder(folder_handle_, parts_.front().name);
    if (!part) {
      fail_keeping(where, part.error());
      return;
    }
    for (;;) {
      auto got = platform::read_some(*part, std::span<char>(buffer.data(), buffer.size()));
      if (!got) {
        fail_keeping(where, got.error());
        return;
      }
      if (*got == 0) break;
      std::string_view piece(buffer.data(), *got);
      const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, piece.size()));
      piece.remove_prefix(skipped);
      skip -= skipped;
      if (piece.empty()) continue;
      if (auto written = platform::write_all(file_, piece); !written) {
        fail_keeping(file_path_, written.error());
        return;
      }
    }
    // Removed at once, so that at most one part is on disk twice.
    drop_oldest_part();
  }
}

Result<CapturedStream> StreamKeeper::finish() {
  if (!spilled_) return CapturedStream{.text = inline_text(whole_), .path = std::nullopt, .truncated = false};
  // The file holds the whole stream unless a part was removed; then it keeps exactly the last
  // file_tail_ bytes, which begin inside the oldest part left.
  const std::uint64_t file_omitted = dropped_ == 0 ? 0 : total_ - file_head_ - file_tail_;
  if (!error_ && file_omitted > 0) {
    const std::string marker = fmt::format("\n\u2026 {} of {} bytes left out here \u2026\n", file_omitted, total_);
    if (auto written = platform::write_all(file_, marker); !written) fail_keeping(file_path_, written.error());
  }
  if (!error_) move_parts_behind_head(file_omitted == 0 ? 0 : parts_bytes_ - file_tail_);
  drop_parts();
  if (error_) return fail(*error_);
  file_.close();
  std::size_t head_end = kHeadBytes;
  while (head_end > 0 && is_continuation(head_[head_end])) --head_end;
  const std::string_view tail = std::string_view(tail_).substr(tail_.size() - kTailBytes);
  std::size_t tail_start = 0;
  while (tail_start < tail.size() && is_continuation(tail[tail_start])) ++tail_start;
  const std::uint64_t omitted = (total_ - kTailBytes + tail_start) - head_end;
  const std::string path = unicode::to_valid_utf8(file_path_.native());
  const std::string kept =
      file_omitted == 0
          ? fmt::format("the complete {} is at {}", name_, path)
          : fmt::format("the first {} and the last {} bytes of the {} are at {} (the {} between them were not kept)",
                        file_head_, file_tail_, name_, path, file_omitted);
  CapturedStream out;
  out.text = inline_text(std::string_view(head_).substr(0, head_end));
  out.text += fmt::format(
      "\n\u2026 {} of {} bytes omitted here; {} \u2014 read it with files.read (offset/limit) or files.search \u2026\n",
      omitted, total_, kept);
  out.text += inline_text(tail.substr(tail_start));
  out.path = file_path_;
  out.truncated = true;
  out.omitted_bytes = file_omitted;
  return out;
}

}  // namespace zorvik::shell
