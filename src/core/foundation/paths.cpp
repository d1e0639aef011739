#include "core/foundation/paths.h"

#include <map>
#include <mutex>

#include "base/unicode.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"

namespace zorvik::foundation {

namespace {
bool qualifies(const std::optional<std::string>& value) {
  return value && !unicode::trim_white_space(unicode::to_valid_utf8(*value)).empty();
}
}  // namespace

namespace {

// The real path of `home` when it may stand for the home folder, else none.
std::optional<std::filesystem::path> checked_real_home(const std::filesystem::path& home) {
  if (!home.is_absolute()) return std::nullopt;
  auto real = platform::real_path_of(home);
  if (!real) return std::nullopt;
  auto folder = platform::open_without_links(*real, platform::LinkFreeOpen::folder);
  if (!folder) return std::nullopt;
  auto facts = platform::describe(*folder);
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::directory) return std::nullopt;
  if (facts->owner != platform::effective_user()) return std::nullopt;
  if ((facts->permission_bits & (S_IWGRP | S_IWOTH)) != 0 || facts->extended_acl) return std::nullopt;
  return *real;
}

}  // namespace

std::optional<std::string_view> home_dir_variable() {
  for (const auto variable : {platform::OsVariable::home, platform::OsVariable::user_profile}) {
    if (qualifies(platform::os_variable(variable))) return platform::os_variable_name(variable);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> home_dir_as_set() {
  for (const auto variable : {platform::OsVariable::home, platform::OsVariable::user_profile}) {
    auto value = platform::os_variable(variable);
    if (qualifies(value)) return std::filesystem::path(*value);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> verified_home_dir() {
  const auto set = home_dir_as_set();
  if (!set) return std::nullopt;
  // The application sets its home once; tests set a new one per case, each checked once too.
  static std::mutex lock;
  // Only a home that passed is remembered: one that did not exist yet is looked at again.
  static std::map<std::string, std::filesystem::path> checked;
  const std::scoped_lock guard(lock);
  if (auto found = checked.find(set->native()); found != checked.end()) return found->second;
  auto real = checked_real_home(*set);
  if (real) checked.emplace(set->native(), *real);
  return real;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto real = verified_home_dir()) return real;
  return home_dir_as_set();
}

std::optional<std::filesystem::path> data_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / kDataFolderName;
}

}  // namespace zorvik::foundation
