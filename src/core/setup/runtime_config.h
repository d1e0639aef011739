// The legacy agent runtime's configuration `openclaw.json` in the agent-runtime folder, kept in a
// known, safe shape at every start: a fresh seed when there is none, a heal of one that points at
// the runtime's old state folder or runs commands on the local host, and a fill of missing
// settings into one this program seeded itself (its sidecar `openclaw-seed.json` says so). The
// owner's existing values are never overwritten, and every rewrite of an existing file is preceded
// by a byte-for-byte backup beside it.
//
// Files are written whole through the state-file helper (temporary file + rename), so a process
// killed midway leaves the old or the new configuration, never a part of one. A configuration that
// is not a regular file (a link, say), is larger than kRuntimeConfigByteBound, or does not parse
// is never rewritten. Every outcome is one line on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::setup {

inline constexpr std::string_view kRuntimeConfigName = "openclaw.json";
inline constexpr std::string_view kRuntimeSidecarName = "openclaw-seed.json";
inline constexpr std::string_view kPreHealPrefix = "openclaw.json.pre-heal.";
inline constexpr std::string_view kPreFillPrefix = "openclaw.json.pre-fill.";
inline constexpr std::string_view kPreRestorePrefix = "openclaw.json.pre-restore.";
inline constexpr std::string_view kClobberedPrefix = "openclaw.json.clobbered.";
// A real configuration is a few kilobytes; a larger file is refused unread.
inline constexpr std::uint64_t kRuntimeConfigByteBound = 4 * 1024 * 1024;

// "runtime_bootstrap_failed": what a command says when no home folder is known, with the detail
// text in its debug facts.
Error runtime_bootstrap_failed_error();

// `.zorvik-studio/agent-runtime` of a home folder, its `openclaw.json`, and the outside runtime's
// own default `.openclaw/openclaw.json` there.
std::filesystem::path agent_runtime_root_for_home(const std::filesystem::path& home);
std::filesystem::path agent_runtime_config_path(const std::filesystem::path& home);
std::filesystem::path legacy_home_config_path(const std::filesystem::path& home);

// The bytes of a configuration file: a regular file reached without following a final link, at
// most kRuntimeConfigByteBound bytes. The error's message is the reason alone.
Result<std::string> read_runtime_config_bytes(const std::filesystem::path& path);

// None when the path is not a regular file (missing, a folder, a link); any JSON value; or an
// error whose message is "read: " + the reason or "openclaw.json is not JSON: " + the parser's.
Result<std::optional<Json>> read_runtime_config(const std::filesystem::path& path);

// The number of elements of the top-level "messages" array of the JSON file, 0 when there is
// none or the file does not read.
std::uint32_t read_messages_array(const std::filesystem::path& path);

// "YYYY-MM-DDTHH:MM:SSZ" of the UTC second; 1970-01-01T00:00:00Z for a clock before 1970.
std::string backup_timestamp();
std::string backup_timestamp_at(std::chrono::system_clock::time_point when);
// The timestamp with every ":" replaced by "-", as backup names carry it.
std::string backup_stamp(std::string_view timestamp);
// `prefix` + the stamp of now, beside the configuration.
std::filesystem::path config_backup_path(const std::filesystem::path& config, std::string_view prefix);
// The exact bytes into a new owner-only file; an existing file of that name (a backup made in
// the same second) is kept and the write fails, so no earlier backup is ever lost.
Result<void> write_config_backup(const std::filesystem::path& backup, std::string_view bytes);
// The configuration's file form: two-space indent, keys in ascending byte order at every depth,
// no trailing newline. Fails for a text that is not UTF-8.
Result<std::string> runtime_config_text(const Json& config);

// The models the configuration points at, chosen by ZORVIK_KELVAR_MODELS_ENABLED ("false" in any
// ASCII case selects the plain set).
struct RuntimeModelSet {
  std::string primary;
  std::vector<std::string> fallbacks;
  std::string suffix;  // ends the labels of re-pointed model blocks
  Json block() const;  // {"fallbacks": [...], "primary": ...}
};
RuntimeModelSet active_model_set();
bool is_managed_model_id(std::string_view id);

// The whole seed for the workspace path text, from the stored profile, the context mode of the
// workspace and the model set. The model proxy's address is left out while none is configured.
Json build_runtime_seed_template(std::string_view workspace);

// Adds to `target` every member of `template_value` it lacks, at any depth of objects, and
// appends the JSON-pointer-like path of each added member to `added`. Existing values of any
// type are kept.
void merge_missing(Json& target, const Json& template_value, std::string_view prefix, std::vector<std::string>& added);

// Whether the sidecar says this program seeded the configuration.
bool runtime_config_is_owned();

// The start-up step: seed, heal or fill, each outcome one line on standard error.
void seed_runtime_config();
// The fill of an owned configuration; nothing is written when nothing is missing.
void fill_runtime_config(const std::filesystem::path& runtime_root, const std::filesystem::path& config);
void write_runtime_sidecar();

// The repair reports' bodies, and their posting to the maker's error-report address in the
// background (nothing is sent while the web API has no address).
Json config_heal_report(const std::vector<std::string>& labels, const std::vector<std::string>& added);
Json config_fill_report(const std::vector<std::string>& changes);
void report_config_heal(const std::vector<std::string>& labels, const std::vector<std::string>& added);
void report_config_fill(const std::vector<std::string>& changes);

}  // namespace zorvik::setup
