// Keeps the legacy runtime's brand name out of replies shown in the windows, except inside
// code and links. Used by the turn commands on every finished reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::vocabulary_filter {

struct FilteredText {
  std::string text;
  std::size_t replacements = 0;
};

// Rewrites every occurrence of the brand word (ASCII letters in any case) outside fenced
// code, inline code and http(s) links: "AGENT RUNTIME" for all capitals, else
// "the agent runtime".
FilteredText filter_runtime_vocabulary(std::string_view text);

}  // namespace zorvik::vocabulary_filter
