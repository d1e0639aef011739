/*
 * Resolves an allowlisted name to one file in the memory folder, then reads that file or appends a
 * note to it. Reading and appending both go through memory_file_path, which checks the name before
 * it asks memory_dir to create the folder, so a refused name never touches the disk. Bad arguments
 * come back as "invalid_args" and file system failures as "io_failed". Nothing is kept between
 * calls: the folder, the profile fallback and the file's size are looked up afresh each time.
 */
#include "core/memory/memory_files.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::memory {

namespace fs = std::filesystem;

namespace {

std::string allowed_names_list() {
  std::string list = "[";
  for (std::size_t i = 0; i < kMemoryFileNames.size(); ++i) {
    if (i > 0) list += ", ";
    list += unicode::debug_quoted(kMemoryFileNames[i]);
  }
  return list + "]";
}

// Any failure to describe the path counts as no file, not just a missing entry.
bool names_a_file(const fs::path& path) {
  auto facts = platform::describe_path(path, false);
  return facts.has_value();
}

}  // namespace

Result<fs::path> memory_dir() {
  auto data = foundation::data_dir();
  if (!data) return fail(tool_error_io_failed("neither HOME nor USERPROFILE is set"));
  fs::path folder = *data / "memory";
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_io_failed("mkdir memory: " + platform::io_error_text(made.error())));
  return folder;
}

Result<fs::path> memory_file_path(std::string_view given) {
  const std::string_view name = unicode::trim_white_space(given);
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
      name.find("..") != std::string_view::npos || name.starts_with('.'))
    return fail(tool_error_invalid_args("memory file name must be a bare allowlisted filename"));
  if (std::find(kMemoryFileNames.begin(), kMemoryFileNames.end(), name) == kMemoryFileNames.end())
    return fail(tool_error_invalid_args(fmt::format("memory file {} is not allowlisted; allowed: {}",
                                                    unicode::debug_quoted(name), allowed_names_list())));
  auto folder = ZORVIK_TRY(memory_dir());
  // Only "profile.md" is redirected. When neither file exists the path stays profile.md, so a
  // first append goes there.
  if (name == "profile.md" && !names_a_file(folder / "profile.md") && names_a_file(folder / "user-profile.md"))
    return folder / "user-profile.md";
  return folder / std::string(name);
}

Result<Json> read_memory_document(std::string_view given, std::optional<std::uint64_t> max_chars) {
  auto path = ZORVIK_TRY(memory_file_path(given));
  // Clamped while still 64 bits wide, so a huge request cannot wrap when narrowed to size_t:
  // 30,000 becomes 24,000.
  const std::size_t limit =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(max_chars.value_or(kMaxReadChars), 1, kMaxReadChars));
  Json answer = Json::object();
  // The answer carries the name that was asked for, even when user-profile.md is the file being
  // read.
  answer["name"] = std::string(unicode::trim_white_space(given));
  if (!names_a_file(path)) {
    answer["exists"] = false;
    answer["chars"] = 0;
    answer["truncated"] = false;
    answer["content"] = "";
    return answer;
  }
  const auto read_failed = [&](std::string_view why) {
    return fail(tool_error_io_failed("read " + path.string() + ": " + std::string(why)));
  };
  // A link put in the folder is not followed: only the folder's own files are memory.
  auto file = platform::open_existing_nofollow(path, false);
  if (!file) return read_failed(platform::io_error_text(file.error()));
  // Read without a size limit, because `truncated` compares against the whole text. The UTF-8
  // check also covers all of it, so a bad byte beyond the returned part still fails the read.
  auto text = platform::read_at_most(*file, static_cast<std::size_t>(-1));
  if (!text) return read_failed(platform::io_error_text(text.error()));
  if (!unicode::is_valid_utf8(*text)) return read_failed("stream did not contain valid UTF-8");
  const std::string_view content = unicode::take_scalars(*text, limit);
  answer["exists"] = true;
  // Counts the returned part, not the file: 30,000 characters read with no limit give chars 24000
  // and truncated true.
  answer["chars"] = unicode::count_scalars(content);
  answer["truncated"] = content.size() < text->size();
  answer["content"] = std::string(content);
  return answer;
}

Result<Json> append_memory_note(std::string_view given_text, std::optional<std::string_view> given_name) {
  const std::string_view text = unicode::trim_white_space(given_text);
  if (text.empty()) return fail(tool_error_invalid_args("text is required"));
  const std::size_t chars = unicode::count_scalars(text);
  if (chars > kMaxAppendChars) return fail(tool_error_invalid_args("text exceeds 4000 characters"));
  std::string_view name = given_name ? unicode::trim_white_space(*given_name) : std::string_view();
  if (name.empty()) name = "notes.md";
  auto path = ZORVIK_TRY(memory_file_path(name));
  std::uint64_t size = 0;
  if (auto facts = platform::describe_path(path, false)) size = facts->size;
  const std::string entry = fmt::format("\n\n## {}Z\n\n{}\n", unix_now_secs(), text);
  // Measured in bytes with the heading included, and the bound itself is allowed. With a ten-digit
  // time the frame adds 19 bytes, so a 25-byte text makes a 44-byte entry: it fits a file of
  // 262,100 bytes, and one byte more is refused.
  if (size + entry.size() > kMaxMemoryFileBytes)
    return fail(tool_error_invalid_args("memory file would exceed 262144 bytes"));
  auto file = platform::open_private_for_append(path);
  if (!file) return fail(tool_error_io_failed("open " + path.string() + ": " + platform::io_error_text(file.error())));
  if (auto written = platform::write_all(*file, entry); !written)
    return fail(tool_error_io_failed("append " + path.string() + ": " + platform::io_error_text(written.error())));
  Json answer = Json::object();
  answer["name"] = std::string(name);
  answer["appendedChars"] = chars;
  answer["path"] = path.string();
  return answer;
}

}  // namespace zorvik::memory
