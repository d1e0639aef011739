// Diagnostic lines on standard error, each "[<tag>] <text>": the tag names the module that
// speaks. A line is written with one call and flushed at once, so that lines of concurrent threads
// do not interleave and a process that ends right after loses none.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zorvik {

void diagnostic_line(std::string_view tag, std::string_view text);
// Several lines of one tag written with one call, so that no other thread's line falls between.
void diagnostic_lines(std::string_view tag, std::span<const std::string> texts);

}  // namespace zorvik
