#include "core/shell/output.h"

#include <chrono>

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

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

Error create_error(const fs::path& path, std::error_code error) {
  return tool_error_with_message("io_error", fmt::format("create {}: {}", path.string(), error.message()));
}

// Removes the run folders whose own last write lies more than the lifetime back; what cannot be
// listed or removed stays, as does anything that is not a folder or is dated in the future.
void prune_run_folders(const fs::path& base) {
  auto entries = platform::list_folder(base);
  if (!entries) return;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& entry : *entries) {
    if (entry.kind != platform::EntryKind::directory) continue;
    const fs::path folder = base / entry.name;
    auto facts = platform::describe_path(folder, false);
    if (!facts || facts->kind != platform::DescriptorFacts::Kind::directory) continue;
    if (now - facts->modified.seconds <= kRunFolderLifetimeSeconds) continue;
    std::uint64_t removed = 0;
    (void)platform::remove_tree(
        folder, [] { return std::optional<Error>(); }, removed);
  }
}

}  // namespace

std::string inline_text(std::string_view bytes) { return unicode::to_valid_utf8(bytes); }

Result<fs::path> RunFolder::ensure() {
  if (path_) return *path_;
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_new("no_home", "no HOME/USERPROFILE to keep command output under"));
  const fs::path base = *data / kRunFoldersName;
  if (auto made = platform::create_private_directories(base); !made) return fail(create_error(base, made.error()));
  // Whatever made it before, it holds what commands printed: the user's alone.
  if (auto opened = platform::open_for_metadata_change(base)) (void)platform::make_owner_only(*opened, 0700);
  prune_run_folders(base);
  const fs::path run = base / random_uuid_text();
  if (auto made = platform::create_private_directories(run); !made) return fail(create_error(run, made.error()));
  path_ = run;
  return run;
}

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
  write(chunk);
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
  auto file = parent ? platform::create_new_private_file(*parent, name_ + ".log")
                     : std::expected<platform::FileHandle, std::error_code>(std::unexpected(parent.error()));
  if (!file) {
    error_ = tool_error_with_message(
        "io_error", fmt::format("keep the complete {} at {}: {}", name_, file_path_.string(), file.error().message()));
    return;
  }
  file_ = std::move(*file);
  write(first);
}

void StreamKeeper::write(std::string_view bytes) {
  if (error_ || !file_) return;
  if (auto written = platform::write_all(file_, bytes); !written) {
    error_ = tool_error_with_message("io_error", fmt::format("keep the complete {} at {}: {}", name_,
                                                             file_path_.string(), written.error().message()));
    file_.close();
  }
}

Result<CapturedStream> StreamKeeper::finish() {
  if (!spilled_) return CapturedStream{.text = inline_text(whole_), .path = std::nullopt, .truncated = false};
  if (error_) return fail(*error_);
  file_.close();
  std::size_t head_end = kHeadBytes;
  while (head_end > 0 && is_continuation(head_[head_end])) --head_end;
  const std::string_view tail = std::string_view(tail_).substr(tail_.size() - kTailBytes);
  std::size_t tail_start = 0;
  while (tail_start < tail.size() && is_continuation(tail[tail_start])) ++tail_start;
  const std::uint64_t omitted = (total_ - kTailBytes + tail_start) - head_end;
  CapturedStream out;
  out.text = inline_text(std::string_view(head_).substr(0, head_end));
  out.text += fmt::format(
      "\n\u2026 {} of {} bytes omitted here; the complete {} is at {} \u2014 read it with files.read (offset/limit) "
      "or files.search \u2026\n",
      omitted, total_, name_, unicode::to_valid_utf8(file_path_.native()));
  out.text += inline_text(tail.substr(tail_start));
  out.path = file_path_;
  out.truncated = true;
  return out;
}

}  // namespace zorvik::shell
