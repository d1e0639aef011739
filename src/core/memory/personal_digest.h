// The digest of the owner's memory and of the saved skills and authored tools that ends the
// instructions of every model call of a turn. All of it is the owner's or the model's own earlier
// writing, so it reaches the model fenced off as untrusted data with "&", "<" and ">" escaped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::memory {

// One saved skill or authored tool as the digest shows it.
struct SelfExtensionHeadline {
  std::string name;
  std::string headline;
};

// The listing of the self-extension store by kind ("skill", "tool"), newest first. The area that
// keeps the saved skills and authored tools installs it; until one is installed every kind
// answers "not_available_in_this_build", and the digest leaves those parts out.
using SelfExtensionListing = std::function<Result<std::vector<SelfExtensionHeadline>>(std::string_view kind)>;
// An empty function uninstalls it again.
void install_self_extension_listing(SelfExtensionListing listing);
Result<std::vector<SelfExtensionHeadline>> list_self_extension_headlines(std::string_view kind);

inline constexpr std::size_t kDigestHeadChars = 800;
inline constexpr std::size_t kDigestNotesTailChars = 600;
inline constexpr std::size_t kDigestSkills = 24;
inline constexpr std::size_t kDigestTools = 16;
inline constexpr std::size_t kDigestMaxChars = 3500;

// The profile's and the preferences' first 800 characters and the notes' last 600, then the first
// 24 skills and 16 tools, each part in its own tag, the whole cut to 3,500 characters followed by
// "\n…[truncated]". Empty when there is nothing; it never fails, a failing part is left out.
std::string build_personal_memory_block();

}  // namespace zorvik::memory
