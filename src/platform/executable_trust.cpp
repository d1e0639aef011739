/*
 * Puts an executable's resolved path through a chain of tests in which the first one that fails or
 * can't be answered makes the result false. The file's own type, mode, owner and access list come
 * first, then the folders up to the root, and last the package database, the one test that starts
 * a process. The database's answers are kept in a short list under a mutex, keyed by the path and
 * the facts read from the open file, so a file whose facts changed doesn't match its old entry.
 */
#include "platform/executable_trust.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>

#include "platform/child_process.h"
#include "platform/file_objects.h"
#include "platform/last_error.h"

namespace zorvik::platform {

namespace {

constexpr std::chrono::seconds kPackageQueryLimit{10};

struct AclFree {
  void operator()(void* object) const { acl_free(object); }
};

// Root's own write bit doesn't matter: mode 0755 passes, while 0775 and 0757 fail.
bool root_owned_not_writable_by_others(const DescriptorFacts& facts) {
  return facts.owner == 0 && (facts.permission_bits & (S_IWGRP | S_IWOTH)) == 0;
}

// Needs an absolute path. For "/usr/bin/ls" it checks "/usr/bin", "/usr" and "/", where the loop
// ends. A folder that is itself a link fails, since its status is taken without following it.
bool folders_up_to_root_are_roots(const std::filesystem::path& file) {
  for (auto folder = file.parent_path();; folder = folder.parent_path()) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(folder, error);
    if (error || status.type() != std::filesystem::file_type::directory) return false;
    auto handle = open_designation(folder, true);
    if (!handle) return false;
    auto facts = stat_descriptor(*handle);
    if (!facts || !root_owned_not_writable_by_others(*facts)) return false;
    if (folder == folder.root_path()) return true;
  }
}

// The package database's answers, by the file's identity: the query reads every package's file
// list and takes a second or more, while a file that a package installs, replaces or removes
// changes its inode or change time (which no program can set back), and so asks again.
struct PackageAnswerKey {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  FileTime modified;
  FileTime changed;
  bool operator==(const PackageAnswerKey&) const = default;
};

// Entries stand in order of arrival, so the one dropped from the front at the limit of 64 is the
// oldest.
struct PackageAnswers {
  static constexpr std::size_t kLimit = 64;
  std::mutex mutex;
  std::vector<std::pair<PackageAnswerKey, bool>> entries;
};

PackageAnswers& package_answers() {
  static PackageAnswers answers;
  return answers;
}

bool ask_package_database(const std::filesystem::path& path) {
  ChildSpec spec;
  spec.argv = {"/usr/bin/dpkg-query", "--search", path.string()};
  // The C locale keeps dpkg's wording untranslated, which the test for "diversion by " lines
  // relies on.
  spec.environment = std::vector<std::string>{"LC_ALL=C"};
  spec.stdout_mode = ChildStream::pipe;
  auto ran = run_child(spec, "", {}, std::chrono::steady_clock::now() + kPackageQueryLimit);
  return ran && ran->exit.code == 0 && dpkg_search_lists(ran->out, path.string());
}

bool package_lists(const std::filesystem::path& path, const DescriptorFacts& facts) {
  const PackageAnswerKey key{path.string(), facts.device, facts.inode, facts.size, facts.modified, facts.changed};
  auto& answers = package_answers();
  {
    std::lock_guard lock(answers.mutex);
    for (const auto& [known, listed] : answers.entries)
      if (known == key) return listed;
  }
  // Asked without the lock, so that a slow query doesn't hold up answers about other files. Two
  // threads may then ask about the same file and both add an entry; the lookup takes the first.
  const bool listed = ask_package_database(path);
  std::lock_guard lock(answers.mutex);
  if (answers.entries.size() >= PackageAnswers::kLimit) answers.entries.erase(answers.entries.begin());
  answers.entries.emplace_back(key, listed);
  return listed;
}

}  // namespace

// A file without named entries gives an empty list, not an error. Write permission is reported as
// the entry states it, without applying the list's mask, which may take it away.
std::expected<std::vector<NamedAclEntry>, std::error_code> named_acl_entries(const FileHandle& file) {
  std::unique_ptr<void, AclFree> acl(acl_get_fd(file.fd()));
  if (!acl) return std::unexpected(last_os_error());
  std::vector<NamedAclEntry> out;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(static_cast<acl_t>(acl.get()), which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return std::unexpected(last_os_error());
    if (tag != ACL_USER && tag != ACL_GROUP) continue;
    // For these two tags the qualifier is an allocated copy of the user or group id, to be
    // released with acl_free.
    std::unique_ptr<void, AclFree> qualifier(acl_get_qualifier(entry));
    if (!qualifier) return std::unexpected(last_os_error());
    acl_permset_t permissions;
    if (acl_get_permset(entry, &permissions) != 0) return std::unexpected(last_os_error());
    const int write = acl_get_perm(permissions, ACL_WRITE);
    if (write < 0) return std::unexpected(last_os_error());
    out.push_back({tag == ACL_GROUP, *static_cast<const std::uint32_t*>(qualifier.get()), write == 1});
  }
  return out;
}

bool dpkg_search_lists(std::string_view output, std::string_view path) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("diversion by ")) continue;
    // The first colon followed by a space ends the package names: in "libc6:amd64: /lib/x" the
    // colon before the architecture is passed over.
    const std::size_t separator = line.find(": ");
    if (separator == std::string_view::npos || separator == 0) continue;
    if (line.substr(separator + 2) == path) return true;
  }
  return false;
}

bool is_trusted_executable(const std::filesystem::path& path) {
  auto real = real_path_of(path);
  if (!real) return false;
  const std::string text = real->string();
  // dpkg-query would read these characters as a pattern, and its answer could then concern other
  // files.
  if (text.find_first_of("*?[\\") != std::string::npos) return false;
  auto file = open_designation(*real, false);
  if (!file) return false;
  auto facts = stat_descriptor(*file);
  if (!facts || facts->kind != DescriptorFacts::Kind::regular) return false;
  if ((facts->permission_bits & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  if (!root_owned_not_writable_by_others(*facts)) return false;
  // The access list is read through a descriptor that can read it: an O_PATH one cannot.
  auto readable = open_for_reading_nofollow(*real);
  if (!readable) return false;
  auto entries = named_acl_entries(*readable);
  if (!entries) return false;
  // A named group with write permission fails the file whatever its id; a named user does so
  // unless the id is 0.
  for (const auto& entry : *entries)
    if (entry.write && (entry.group || entry.id != 0)) return false;
  // The folder walk stands first, so the slow query runs only for a file that passed everything
  // else.
  return folders_up_to_root_are_roots(*real) && package_lists(*real, *facts);
}

}  // namespace zorvik::platform
