#include "core/foundation/data_folder.h"

#include <fmt/format.h>

#include "core/foundation/paths.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::foundation {

namespace {
constexpr unsigned kGroupAndOther = 077;
}  // namespace

std::optional<std::string> close_open_data_folder(const std::filesystem::path& folder) {
  // Opened without following a final link, so the checks and the change reach one folder.
  auto handle = platform::open_for_hardening(folder);
  if (!handle) return std::nullopt;
  auto facts = platform::describe(*handle);
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::directory || facts->owner != platform::effective_user())
    return std::nullopt;
  if ((facts->permission_bits & kGroupAndOther) == 0 && !facts->extended_acl) return std::nullopt;
  const std::string was = fmt::format("mode {:04o}{}", facts->permission_bits,
                                      facts->extended_acl ? " with extra access-list entries" : "");
  if (auto closed = platform::harden_owner_only(*handle); !closed)
    return fmt::format("{} is open to other users ({}) and could not be made private: {}", folder.string(), was,
                       closed.error().message);
  return fmt::format("{} was open to other users ({}); it is now 0700", folder.string(), was);
}

std::optional<std::string> close_open_data_folder() {
  const auto folder = data_dir();
  if (!folder) return std::nullopt;
  return close_open_data_folder(*folder);
}

}  // namespace zorvik::foundation
