// The assistant's personal memory: a few Markdown files about its owner in an owner-only folder
// of the data folder, read and appended to by the two memory tools, and never any other file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::memory {

// The only names a memory tool reads or writes, compared exactly.
inline constexpr std::array<std::string_view, 9> kMemoryFileNames = {"profile.md", "user-profile.md", "preferences.md",
                                                                     "notes.md",   "long-term.md",    "persona.md",
                                                                     "anima.md",   "shadow.md",       "self.md"};

inline constexpr std::size_t kMaxReadChars = 24000;
inline constexpr std::size_t kMaxAppendChars = 4000;
inline constexpr std::uint64_t kMaxMemoryFileBytes = 262144;

// `~/.zorvik-studio/memory`, created owner-only (0700) with its missing parents at every call.
// "io_failed" without a home folder or when it cannot be created.
Result<std::filesystem::path> memory_dir();

// The file of an allowed name, the name trimmed first. "profile.md" is the folder's profile.md
// when it exists, else its user-profile.md when that exists, else profile.md. A name that is not
// bare (empty, a separator, "..", a leading dot) or not allowed is "invalid_args".
Result<std::filesystem::path> memory_file_path(std::string_view name);

// `memory.read`: {name, exists, chars, truncated, content}, at most `max_chars` characters
// (24,000 when none; 0 counts as 1). A file that is not there answers exists false.
Result<Json> read_memory_document(std::string_view name, std::optional<std::uint64_t> max_chars);

// `memory.append`: the trimmed text as a dated entry "\n\n## <unix seconds>Z\n\n<text>\n" at the
// end of the file (notes.md when no name is given), in one append; {name, appendedChars, path}.
// A file would pass 262,144 bytes: refused, the file unchanged.
Result<Json> append_memory_note(std::string_view text, std::optional<std::string_view> name);

}  // namespace zorvik::memory
