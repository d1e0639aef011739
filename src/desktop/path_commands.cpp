// The pages' path commands: text operations on paths that never look at the disk, and the
// user's well-known folders, created by none of them.
#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/paths.h"
#include "desktop/resource_commands.h"
#include "platform/process_image.h"

namespace zorvik::desktop {

namespace {

namespace fs = std::filesystem;

// The path without its trailing separators, a root left whole.
fs::path path_without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // One slash always stays, so "/a/b//" becomes "/a/b" and "//" becomes "/". Callers trim first
  // because std::filesystem sees an empty last component after a trailing slash: the filename of
  // "/a/b/" is empty and its parent is "/a/b".
  return fs::path(text);
}

// Reads the list whole or not at all: the first element that is not a string refuses the call, and
// the text names that element's type. An empty array is accepted and gives an empty list.
std::expected<std::vector<std::string>, OrderedJson> path_arg_list(const CommandRequest& call, std::string_view key) {
  auto value = ZORVIK_TRY(arg_present(call, key));
  if (!value.is_array()) return std::unexpected(arg_wrong_type(call, key, value, "a sequence of strings"));
  std::vector<std::string> parts;
  for (const auto& part : value) {
    if (!part.is_string()) return std::unexpected(arg_wrong_type(call, key, part, "a string"));
    parts.push_back(part.get<std::string>());
  }
  return parts;
}

CommandOutcome path_basename(const CommandRequest& call) {
  auto path = ZORVIK_TRY(foundation::arg_string(call, "path"));
  auto ext = ZORVIK_TRY(foundation::arg_optional_string(call, "ext"));
  std::string name = path_without_trailing_separators(path).filename().string();
  if (name == "/") name.clear();
  // The name must be longer than the ending, so a file called ".txt" keeps its name when ".txt" is
  // to be cut. The ending is compared as plain text, dot included: "notes.txt" gives "notes" for
  // ".txt" but "notes." for "txt".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  return OrderedJson(name);
}

// Trims before taking the parent, so "/a/b/" gives "/a". A bare name such as "notes.txt" has an
// empty parent, which is answered as ".".
CommandOutcome path_dirname(const CommandRequest& call) {
  auto path = ZORVIK_TRY(foundation::arg_string(call, "path"));
  const fs::path trimmed = path_without_trailing_separators(path);
  if (trimmed == "/") return OrderedJson("/");
  const std::string parent = trimmed.parent_path().string();
  return OrderedJson(parent.empty() ? std::string(".") : parent);
}

// The answer keeps its dot and covers the last part alone: "a.tar.gz" gives ".gz". Without an
// extension it is an empty string, not a refusal.
CommandOutcome path_extname(const CommandRequest& call) {
  auto path = ZORVIK_TRY(foundation::arg_string(call, "path"));
  // A name that only starts with a dot (".bashrc") has no extension.
  return OrderedJson(path_without_trailing_separators(path).extension().string());
}

CommandOutcome path_is_absolute(const CommandRequest& call) {
  auto path = ZORVIK_TRY(foundation::arg_string(call, "path"));
  return OrderedJson(fs::path(path).is_absolute());
}

// Normalizing works on the text alone, so "link/../b" becomes "b" even where "link" is a symbolic
// link to somewhere else. An empty path stays empty under lexically_normal, hence the "." here. A
// trailing slash survives: "a/b/" stays as it is.
std::string path_normal_text(const fs::path& path) {
  const std::string text = path.lexically_normal().string();
  return text.empty() ? "." : text;
}

CommandOutcome path_join(const CommandRequest& call) {
  auto parts = ZORVIK_TRY(path_arg_list(call, "paths"));
  fs::path joined;
  // Appending an absolute part replaces what was joined before it: "a" then "/b" gives "/b".
  // Relative parts add up and are normalized at the end, so "a", "b", "../c" gives "a/c"; an empty
  // list gives ".".
  for (const auto& part : parts) joined /= part;
  return OrderedJson(path_normal_text(joined));
}

CommandOutcome path_normalize(const CommandRequest& call) {
  auto path = ZORVIK_TRY(foundation::arg_string(call, "path"));
  return OrderedJson(path_normal_text(path));
}

CommandOutcome path_resolve(const CommandRequest& call) {
  auto parts = ZORVIK_TRY(path_arg_list(call, "paths"));
  std::error_code error;
  // Starting from the working folder makes the answer absolute: in "/w", the parts "a" and "../b"
  // give "/w/b". An absolute part discards everything before it, the working folder included. The
  // error_code form turns a failure, such as a working folder that was removed, into a refusal
  // instead of an exception.
  fs::path resolved = fs::current_path(error);
  if (error) return std::unexpected(command_refusal(call, "the working folder is not known: " + error.message()));
  for (const auto& part : parts) resolved /= part;
  return OrderedJson(path_normal_text(resolved));
}

// One row of the folder table. `from` decides which other field counts: `glib` is read for
// From::glib and `special` for From::special; elsewhere they just hold their defaults.
struct PathDirectoryKind {
  std::string_view name;
  enum class From { home, glib, tmp, special, app_data, resource } from;
  // Must be set in a From::glib row, since path_directory_of calls it without a null check.
  const char* (*glib)() = nullptr;
  GUserDirectory special = G_USER_DIRECTORY_DESKTOP;
};

// Names are compared exactly, case included, and a refusal lists them in this order. A new row
// with an existing source needs no other change.
constexpr PathDirectoryKind kPathDirectoryKinds[] = {
    {"home", PathDirectoryKind::From::home},
    {"config", PathDirectoryKind::From::glib, [] { return g_get_user_config_dir(); }},
    {"data", PathDirectoryKind::From::glib, [] { return g_get_user_data_dir(); }},
    {"cache", PathDirectoryKind::From::glib, [] { return g_get_user_cache_dir(); }},
    {"state", PathDirectoryKind::From::glib, [] { return g_get_user_state_dir(); }},
    {"runtime", PathDirectoryKind::From::glib, [] { return g_get_user_runtime_dir(); }},
    {"temp", PathDirectoryKind::From::tmp},
    {"desktop", PathDirectoryKind::From::special, nullptr, G_USER_DIRECTORY_DESKTOP},
    {"documents", PathDirectoryKind::From::special, nullptr, G_USER_DIRECTORY_DOCUMENTS},
    {"downloads", PathDirectoryKind::From::special, nullptr, G_USER_DIRECTORY_DOWNLOAD},
    {"music", PathDirectoryKind::From::special, nullptr, G_USER_DIRECTORY_MUSIC},
    {"pictures", PathDirectoryKind::From::special, nullptr, G_USER_DIRECTORY_PICTURES},
    {"public", PathDirectoryKind::From::special, nullptr, G_USER_DIRECTORY_PUBLIC_SHARE},
    {"templates", PathDirectoryKind::From::special, nullptr, G_USER_DIRECTORY_TEMPLATES},
    {"videos", PathDirectoryKind::From::special, nullptr, G_USER_DIRECTORY_VIDEOS},
    {"appData", PathDirectoryKind::From::app_data},
    {"resource", PathDirectoryKind::From::resource},
};

std::expected<fs::path, OrderedJson> path_directory_of(const CommandRequest& call, const PathDirectoryKind& kind) {
  switch (kind.from) {
    case PathDirectoryKind::From::home:
      if (auto home = foundation::home_dir()) return *home;
      return std::unexpected(command_refusal(call, "no home folder is set"));
    case PathDirectoryKind::From::glib:
      // GLib owns the returned string; the path takes a copy, so nothing is freed here.
      return fs::path(kind.glib());
    case PathDirectoryKind::From::tmp:
      return fs::path(g_get_tmp_dir());
    case PathDirectoryKind::From::special:
      // GLib returns null for a user folder that is not configured, and building a path from null
      // would be undefined, so that case becomes a refusal.
      if (const char* folder = g_get_user_special_dir(kind.special)) return fs::path(folder);
      return std::unexpected(command_refusal(call, "the user's " + std::string(kind.name) + " folder is not set"));
    case PathDirectoryKind::From::app_data:
      if (auto data = foundation::data_dir()) return *data;
      return std::unexpected(command_refusal(call, "no home folder is set"));
    case PathDirectoryKind::From::resource:
      if (auto folder = platform::executable_folder()) return *folder;
      return std::unexpected(command_refusal(call, "the program's folder is not known"));
  }
  // The cases above all return, so this is reached only by a value outside the enumerators.
  return std::unexpected(command_refusal(call, "unknown folder"));
}

CommandOutcome path_resolve_directory(const CommandRequest& call) {
  auto name = ZORVIK_TRY(foundation::arg_string(call, "directory"));
  auto below = ZORVIK_TRY(foundation::arg_optional_string(call, "path"));
  // Points into the constant table, so it stays valid after the search loop.
  const PathDirectoryKind* kind = nullptr;
  for (const auto& k : kPathDirectoryKinds)
    if (k.name == name) kind = &k;
  if (!kind) {
    std::string known;
    for (const auto& k : kPathDirectoryKinds) known += (known.empty() ? "`" : ", `") + std::string(k.name) + "`";
    return std::unexpected(foundation::invalid_arg_rejection(
        call, "directory", "unknown variant `" + name + "`, expected one of " + known));
  }
  if (below) {
    const fs::path relative(*below);
    // Compares whole components: "a..b" passes, while "a/../b" is refused although it would end up
    // below the folder.
    bool climbs = false;
    for (const auto& part : relative)
      if (part == "..") climbs = true;
    // Has to come before the append below, where an absolute path would replace the chosen folder
    // altogether.
    if (relative.is_absolute() || climbs)
      return std::unexpected(
          foundation::invalid_arg_rejection(call, "path", "the path must be relative and must not contain `..`"));
  }
  auto folder = ZORVIK_TRY(path_directory_of(call, *kind));
  // Appending an empty path would add a trailing slash, turning "/home/u" into "/home/u/", so it
  // counts as no path. The result is neither normalized nor checked for existence.
  if (below && !below->empty()) folder /= *below;
  return OrderedJson(folder.string());
}

constexpr ResourceCommandRow kPathCommandRows[] = {
    {"plugin:path|basename", path_basename}, {"plugin:path|dirname", path_dirname},
    {"plugin:path|extname", path_extname},   {"plugin:path|is_absolute", path_is_absolute},
    {"plugin:path|join", path_join},         {"plugin:path|normalize", path_normalize},
    {"plugin:path|resolve", path_resolve},   {"plugin:path|resolve_directory", path_resolve_directory},
};

}  // namespace

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const ResourceCommandRow> path_command_rows() { return kPathCommandRows; }

}  // namespace zorvik::desktop
