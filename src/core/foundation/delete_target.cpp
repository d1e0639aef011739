#include "core/foundation/delete_target.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"
#include "core/foundation/paths.h"

namespace zorvik::delete_target {

namespace fs = std::filesystem;

namespace {

std::string_view kind_word(const fs::file_status& status) {
  if (fs::is_symlink(status)) return "symlink";
  if (fs::is_directory(status)) return "directory";
  return "file";
}

Result<std::string> content_digest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(tool_error_io_text("read " + file.string() + " to fingerprint it"));
  Sha256Stream stream;
  std::array<char, 65536> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return fail(tool_error_io_text("read " + file.string() + " to fingerprint it"));
  return hex_lower(stream.finish());
}

struct Entry {
  std::string relative;
  std::string_view kind;
  std::uint64_t size = 0;
  std::string content;  // digest of a file, target of a link, empty for a folder
};

Result<Entry> describe(const fs::path& path, std::string relative) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return fail(tool_error_io("inspect " + path.string(), ec));
  Entry e{std::move(relative), kind_word(status), 0, {}};
  if (e.kind == "symlink") {
    e.content = fs::read_symlink(path, ec).string();
    if (ec) return fail(tool_error_io("read link " + path.string(), ec));
  } else if (e.kind == "file") {
    e.size = fs::file_size(path, ec);
    if (ec) return fail(tool_error_io("inspect " + path.string(), ec));
    auto digest = content_digest(path);
    if (!digest) return fail(digest.error());
    e.content = std::move(*digest);
  }
  return e;
}

// The real path of the entry itself: its folder resolved, its own name kept, so that a link
// names the link and not what it points to.
Result<fs::path> own_real_path(const fs::path& path) {
  const fs::path lexical = path_rules::normalize_path_lexically(path);
  if (!lexical.has_relative_path()) return lexical;
  std::error_code ec;
  const fs::path parent = fs::canonical(lexical.parent_path(), ec);
  if (ec) return fail(tool_error_new("not_found", lexical.string() + " does not exist"));
  return parent / lexical.filename();
}

Result<void> refuse_protected_folders(const fs::path& target) {
  bool holds_home = !target.has_relative_path();
  if (auto home = home_dir()) {
    const fs::path real_home = path_rules::canonicalize_or_normalize(*home);
    holds_home = holds_home || path_rules::path_is_within(real_home, target);
  }
  if (holds_home) {
    return fail(tool_error_refused("refusing to delete " + target.string() +
                                   ": it is the file system root, the home folder or a folder holding it"));
  }
  return {};
}

}  // namespace

Result<DeleteTargetFacts> check_delete_target(const fs::path& path, bool recursive) {
  auto target = own_real_path(path);
  if (!target) return fail(target.error());
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(*target, ec);
  if (ec || !fs::exists(status)) return fail(tool_error_new("not_found", target->string() + " does not exist"));
  if (auto refused = refuse_protected_folders(*target); !refused) return fail(refused.error());

  std::vector<Entry> entries;
  auto root = describe(*target, "");
  if (!root) return fail(root.error());
  entries.push_back(std::move(*root));
  if (entries.front().kind == "directory") {
    fs::recursive_directory_iterator it(*target, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      auto entry = describe(it->path(), fs::relative(it->path(), *target).string());
      if (!entry) return fail(entry.error());
      entries.push_back(std::move(*entry));
    }
    if (ec) return fail(tool_error_io("list " + target->string(), ec));
    if (entries.size() > 1 && !recursive) {
      return fail(tool_error_invalid_args(target->string() + " is a folder that is not empty; deleting it needs recursive"));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.relative < b.relative; });

  DeleteTargetFacts facts;
  facts.canonical_path = target->string();
  facts.kind = std::string(entries.front().kind);
  facts.recursive = recursive;
  Sha256Stream identity;
  for (const Entry& e : entries) {
    facts.entries += 1;
    facts.bytes += e.size;
    // Every field is framed by its length, so no choice of names can imitate another tree.
    const std::string size = std::to_string(e.size);
    for (std::string_view field : {std::string_view(e.relative), e.kind, std::string_view(size),
                                   std::string_view(e.content)}) {
      identity.update(std::to_string(field.size()) + ":");
      identity.update(field);
    }
  }
  facts.identity_sha256 = hex_lower(identity.finish());
  return facts;
}

Result<Json> delete_path(const fs::path& path, bool recursive) {
  if (auto permitted = input_halt::ensure_input_permitted(); !permitted) return fail(permitted.error());
  auto facts = check_delete_target(path, recursive);
  if (!facts) return fail(facts.error());
  // The walk above can take a while: a stop engaged meanwhile still prevents the removal.
  if (auto permitted = input_halt::ensure_input_permitted(); !permitted) return fail(permitted.error());
  std::error_code ec;
  const fs::path target(facts->canonical_path);
  const std::uintmax_t removed = recursive ? fs::remove_all(target, ec) : (fs::remove(target, ec) ? 1 : 0);
  if (ec) return fail(tool_error_io("delete " + target.string(), ec));
  const std::string kind = facts->kind == "directory" ? "dir" : facts->kind;
  return Json{{"path", facts->canonical_path}, {"kind", kind}, {"entriesRemoved", removed}};
}

}  // namespace zorvik::delete_target
