#include "core/foundation/paths.h"

#include "base/unicode.h"
#include "platform/system.h"

namespace zorvik::foundation {

namespace {
bool qualifies(const std::optional<std::string>& value) {
  return value && !unicode::trim_white_space(unicode::to_valid_utf8(*value)).empty();
}
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto value = platform::env_var(name);
    if (qualifies(value)) return std::filesystem::path(*value);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / kDataFolderName;
}

}  // namespace zorvik::foundation
