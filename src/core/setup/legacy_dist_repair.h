// Finding an installed legacy agent runtime and mending its package's build folder.
//
// Older installations put the legacy runtime (the Node.js package `openclaw`) beside a private
// Node.js runtime in the data folder, or installed it globally. Some published copies ship build
// chunks whose hashed names differ from the names their siblings import. Once per start, a while
// after it, the package is located and every import of a missing chunk that has exactly one
// shipped sibling of the same prefix gets a small module file re-exporting that sibling.
//
// Nothing found here is ever run: the entry point only locates the package, and the repair reads
// and writes files. Each outcome is a "[dist-repair]" line on standard error.
//
// Linux layout: a runtime folder holds `bin/node` and the global packages under
// `lib/node_modules`; a command shim is a file named `openclaw` (in a runtime folder's `bin`, in a
// PATH folder, or at one of the usual system places), and PATH is split at ':'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"

namespace zorvik::setup {

inline constexpr std::string_view kLegacyNodeVersion = "22.20.0";

// The folders that may hold the private Node.js runtime: `{data}/runtime/n` always, then
// `{data}/runtime/node-v22.20.0-linux-x64` when it is an existing folder. Empty without a home.
std::vector<std::filesystem::path> legacy_node_runtime_dir();
std::vector<std::filesystem::path> legacy_node_runtime_dir_in(const std::filesystem::path& data_folder);

// The legacy package's folder in a runtime folder: `lib/node_modules/openclaw`.
std::filesystem::path legacy_package_folder_in(const std::filesystem::path& runtime_folder);

// The script that starts the legacy package in `package`: the file its package.json's "bin"
// names (a text, or the text under "openclaw" of an object) when that file exists, else the
// first existing of the usual names (openclaw.mjs, .cjs, .js, bin/openclaw[.mjs|.js],
// dist/cli.js, dist/openclaw.js, index.js). `from_bin` says which way it was found.
struct LegacyEntryScript {
  std::filesystem::path script;
  bool from_bin = false;
};
std::optional<LegacyEntryScript> legacy_package_entry_script(const std::filesystem::path& package);

struct LegacyRuntimeEntry {
  std::filesystem::path program;
  std::vector<std::filesystem::path> args;
  std::string kind;  // "direct_node_from_bin_field", "direct_node", "direct_node_from_main_field", "shim"
};

// Where the search looks, so that a test can replace every place.
struct LegacyRuntimeSearch {
  std::vector<std::filesystem::path> runtime_folders;
  std::optional<std::string> path_variable;  // PATH as set; none when unset or not UTF-8
  std::vector<std::filesystem::path> fixed_shims;
};

// The places of this process: its runtime folders, its PATH and the usual system shims.
LegacyRuntimeSearch legacy_runtime_search_here();

// The first entry point found (runtime folders, their shims, PATH, fixed places), or none.
std::optional<LegacyRuntimeEntry> find_legacy_runtime_entry(const LegacyRuntimeSearch& search);

// The package folder of an entry: the first candidate near the program whose package.json names
// the package. None when no candidate does, or when a package.json there cannot be read.
std::optional<std::filesystem::path> locate_legacy_package_root(const std::filesystem::path& program);

// The target of a sibling import whose opening quote is at `match` (followed by "./"): the text
// up to the next `quote`, when it ends in ".js", has at least 3 characters and no separator.
std::optional<std::string> extract_sibling_import(std::string_view text, std::size_t match, char quote);

struct HashedChunkName {
  std::string prefix;
  std::string hash;
};
// "<prefix>-<hash>.js" with a hash of at least 8 ASCII letters, digits or '_'; none otherwise.
std::optional<HashedChunkName> split_hashed_chunk_name(std::string_view name);

struct DistRepairReport {
  std::string dist;
  std::vector<std::string> unrepairable;
  std::uint64_t total = 0;
  std::uint64_t broken = 0;
  std::uint64_t wrapped = 0;
};

// Scans `{package_root}/dist` and writes the wrappers; all zeros when there is no dist folder.
// A dist folder that cannot be listed prints its failure line and leaves the counts at zero.
DistRepairReport repair_legacy_dist(const std::filesystem::path& package_root);

// One discovery and repair pass over `search`, without the start-up delay.
void discover_legacy_runtime_now(const LegacyRuntimeSearch& search);

// The start-up task: waits eight seconds, then runs one pass over this process's places.
platform::TaskHandle discover_legacy_runtime();

}  // namespace zorvik::setup
