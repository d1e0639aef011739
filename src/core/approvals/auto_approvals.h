// The owner's standing auto-approvals: material tools whose held calls run without the review
// and challenge, still under a fresh re-verification. The list is authority, so its file
// `state/material-auto-approvals.json` is owner-only and names only the material tools that
// generic approval can run; anything else makes the whole file unreadable. Used by the
// auto-approval commands and by the turn loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::approvals {

inline constexpr std::string_view kAutoApprovalFileName = "material-auto-approvals.json";
inline constexpr std::size_t kAutoApprovalByteBound = 1 << 20;

struct AutoApproval {
  std::string toolName;
  std::string actionLabel;  // as it read when the owner enabled it
  std::uint64_t enabledAtMs = 0;
};

struct AutoApprovalFile {
  std::uint32_t version = 0;
  std::vector<AutoApproval> approvals;  // sorted by tool name, one entry per name
};

// <data folder>/state/material-auto-approvals.json; "no_home" without a home folder.
Result<std::filesystem::path> auto_approval_path();

// The file, or version 0 with no approvals when it does not exist. A file open to anyone but
// its owner, a link, an unparsable file or one naming a tool outside the runnable material
// tools is refused ("io_error"), and with it every auto-approval.
Result<AutoApprovalFile> read_auto_approvals(const std::filesystem::path& path);

// Whether the tool has a standing auto-approval now; false whenever the file cannot be read.
bool lookup_auto_approval(std::string_view tool_name);

// The entries in file order as [{toolName, actionLabel, enabledAtMs}].
Result<OrderedJson> material_auto_approval_list();

// Enables or revokes the standing auto-approval of the trimmed tool name, rewrites the file
// owner-only through a fresh temporary file and a rename, audits the change and answers the
// saved entries. Concurrent calls in this process are serialised: none loses another's entry.
Result<OrderedJson> material_auto_approval_set(std::string_view tool_name, bool enabled,
                                               const std::function<std::uint64_t()>& now_ms);

}  // namespace zorvik::approvals
