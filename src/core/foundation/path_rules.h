// How a path named by the assistant or the owner becomes the path a tool acts on, and which
// locations are off limits. Used by the broker's path gate and by every file and document tool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::foundation {

// Trims white space, expands "~" and "~/", joins a relative path to the home folder, removes
// "." and ".." lexically, writes a path inside the home folder as set (HOME through a link above
// it) at the verified home folder's real path, and maps a localized name of a standard folder
// directly under the home folder ("descargas", "i̇ndirilenler", ...) to the standard folder when
// only that one exists.
// Errors: "invalid_args" "path is empty", "invalid_args" "path contains a NUL byte", and
// "no_home" when a relative path or "~" needs the home folder and there is none.
Result<std::filesystem::path> resolve_user_path(std::string_view text);

// The home folder, or "no_home".
Result<std::filesystem::path> home_dir_for_relative_path();

// "." dropped, ".." removes the name before it (never the root), an empty result is ".". The
// file system is not asked, so "a/link/.." is "a" even when "link" is a symbolic link.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// The real path of an existing object, links resolved; else the lexical form.
std::filesystem::path canonicalize_or_normalize(const std::filesystem::path& path);

// The real path of the longest existing ancestor with the missing names appended again in
// order; the path itself when no ancestor resolves. Used where a target may not exist yet.
std::filesystem::path canonicalize_with_missing_tail(const std::filesystem::path& path);

// The text a name rule matches against: ill-formed bytes as U+FFFD, "\" as "/", fully
// lower-cased. Only names are matched this way; whether two paths are one location is decided
// on their bytes (file names on Linux are case-sensitive).
std::string path_match_text(const std::filesystem::path& path);

// True when the path's bytes equal the base's, or begin with them followed by "/". A base that
// already ends in "/" contains nothing but itself.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The distinct forms of the home folder (HOME, USERPROFILE, CFFIXED_USER_HOME; each lexical
// and real), in discovery order. May be empty.
std::vector<std::filesystem::path> home_dir_forms();

// The strict text of an absolute path used wherever two paths are compared for identity: one
// trailing "/" dropped, no empty, "." or ".." component, valid UTF-8, no NUL. Compared as
// bytes, never case-folded. Refusals: "invalid_authorization_path" with the reason.
Result<std::string> normalize_authorization_path(const std::filesystem::path& path);
Result<bool> same_authorization_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The locations the classifiers compare a path against: the assistant's working folders and the
// home-relative protected locations under every home folder form, each as it resolves now and as
// written. Working them out canonicalises dozens of paths, so a caller that classifies many paths
// in one go (a directory walk) works them out once and passes them to every classification.
struct SensitiveLocations {
  struct HomeRow {
    std::filesystem::path real;     // as it resolves (the lexical form where it does not exist)
    std::filesystem::path lexical;  // as written
    std::string_view class_word;
  };
  std::vector<std::filesystem::path> workspaces;  // in home form order
  std::vector<HomeRow> home_rows;                 // home form by home form, rows in order
  // Bytes every row's two forms begin with (the home folder, as a rule), so that a path is
  // compared with the rows past them only once it is seen to begin with them too.
  std::string home_rows_prefix;

  // From the environment and the file system as they are now.
  static SensitiveLocations current();
};

// The home-relative protected locations (".ssh", ".aws", ...), relative to a home folder, in the
// order the classifiers try them.
std::vector<std::string_view> home_relative_locations();

// Class words ("ssh_credentials", "browser_profile", ...) of locations holding credentials,
// browser profiles, start-up state, Git internals or this system's own authority state; none
// for an ordinary location.
// Component rows, fragments, the protected-path rules and the home-relative locations.
std::optional<std::string_view> classify_sensitive_components(const std::filesystem::path& path);
// The same against locations worked out before.
std::optional<std::string_view> classify_sensitive_components(const std::filesystem::path& path,
                                                              const SensitiveLocations& locations);
// The same for a caller that already knows what the path resolves to (`real`, links resolved;
// none when it does not resolve): a walk that never follows links, or a path the kernel named.
std::optional<std::string_view> classify_sensitive_forms(const std::filesystem::path& path,
                                                         const std::optional<std::filesystem::path>& real,
                                                         const SensitiveLocations& locations);
// The above, then a final name of at least four characters beginning ".env": "credential_file".
std::optional<std::string_view> classify_sensitive_path(const std::filesystem::path& path);
// The same against locations worked out before.
std::optional<std::string_view> classify_sensitive_path(const std::filesystem::path& path,
                                                        const SensitiveLocations& locations);

// Raised with every change that may classify a path differently than before, so that a store
// which remembers having classified its rows knows to classify them again.
inline constexpr int kSensitivePathRulesVersion = 1;
// Purely textual rules over the path's names (no file system access); the broker's path gate.
std::optional<std::string_view> classify_protected_path(const std::filesystem::path& path);

// Within `~/.zorvik-studio/workspace` or `~/.zorvik-studio/authored-run` of any home form.
bool is_inside_assistant_workspace(const std::filesystem::path& path);

}  // namespace zorvik::foundation
