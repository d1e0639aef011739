// The memory tools' specs: `memory.read` and `memory.append` with their arguments records; each
// run checks the host pin before it reads or appends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/toolkit/tool_spec.h"

namespace zorvik::memory {

struct MemoryReadArgs {
  std::string name;
  std::optional<std::uint64_t> max_chars;  // none unless a non-negative integer
  bool operator==(const MemoryReadArgs&) const = default;
};
struct MemoryAppendArgs {
  std::string text;
  std::optional<std::string> name;  // none unless a text
  bool operator==(const MemoryAppendArgs&) const = default;
};

std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::memory
