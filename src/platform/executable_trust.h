// Whether an executable may be trusted to be what the system installed: a root-owned file that
// nobody else can change, under root-owned folders, listed by an installed Debian package. Used by
// the managed browser's launch and by the application launch's trust field.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_handle.h"

namespace zorvik::platform {

// The named entries of a file's access list (ACL_USER and ACL_GROUP), with whether each may write.
struct NamedAclEntry {
  bool group = false;  // a named group, else a named user
  std::uint32_t id = 0;
  bool write = false;
};
std::expected<std::vector<NamedAclEntry>, std::error_code> named_acl_entries(const FileHandle& file);

// Whether a line of `dpkg-query --search` lists `path` as a package's file, byte for byte:
// "<package>[:arch][, <package>...]: <path>"; diversion lines do not count.
bool dpkg_search_lists(std::string_view output, std::string_view path);

// The rule, for the canonical path of `path` (every link resolved): a regular file with an
// execute bit, owned by root with no group or other write bit and no access-list entry letting
// anyone but root write; every folder from its parent to "/" owned by root without group or other
// write; and an installed package lists it (dpkg-query, 10 s at most; its answer is kept for the
// file's identity, so an unchanged file is not asked about again). A path holding a pattern
// character ("*", "?", "[" or "\") is never asked about and never trusted.
bool is_trusted_executable(const std::filesystem::path& path);

}  // namespace zorvik::platform
