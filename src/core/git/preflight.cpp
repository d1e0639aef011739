/*
 * Turns captured Git facts into JSON for review, reads the routine push's JSON back, and holds the
 * text rules for remote names, push URLs and object ids. The push writer and reader share key
 * names and visibility words, so a change on one side needs the same change on the other. A member
 * of the wrong kind fails the whole read. The text rules judge spelling alone: they run no Git and
 * do not ask whether the remote or object exists.
 */
#include "core/git/preflight.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/foundation/service_config.h"

namespace zorvik::git {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error invalid_remote_name() {
  return tool_error_invalid_args("remote must be a simple Git remote name, not an option, URL, or refspec");
}

// Same code and message as the second refusal in check_git_push_policy, so an unreadable record
// and an unsound one look alike to the caller.
Error malformed_push_facts() {
  return tool_error_new("git_push_preflight_invalid",
                        "captured Git push facts are malformed, describe a different repository than the call, or "
                        "have default/deployment impact");
}

}  // namespace

RemoteHostFacts fixed_remote_host_facts() { return RemoteHostFacts{}; }

std::string_view remote_visibility_word(RemoteVisibility visibility) {
  switch (visibility) {
    case RemoteVisibility::private_remote:
      return "private";
    case RemoteVisibility::public_remote:
      return "public";
    // Leaves the switch for the final return, which also answers a value outside the enumerators.
    case RemoteVisibility::unknown:
      break;
  }
  return "unknown";
}

Json destructive_git_facts_json(const GitPreflightFacts& facts) {
  const auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  // The operation's numeric value indexes the name table, so the table must keep the order of the
  // enumerators.
  return Json{{"repoPath", facts.repo_path},
              {"gitDir", facts.git_dir},
              {"gitCommonDir", facts.git_common_dir},
              {"branch", text_or_null(facts.branch)},
              {"commit", text_or_null(facts.commit)},
              {"operation", kDestructiveGitOperationNames[static_cast<std::size_t>(facts.operation)]},
              {"target", text_or_null(facts.target)},
              {"targetCommit", text_or_null(facts.target_commit)},
              {"remote", text_or_null(facts.remote)},
              {"remoteUrl", text_or_null(facts.remote_url)},
              {"reference", text_or_null(facts.reference)},
              {"remoteCommit", text_or_null(facts.remote_commit)},
              {"paths", facts.paths}};
}

Json routine_push_facts_json(const RoutinePushFacts& facts, bool with_policy) {
  Json json{{"repoPath", facts.repo_path},
            {"gitDir", facts.git_dir},
            {"gitCommonDir", facts.git_common_dir},
            {"branch", facts.branch},
            {"reference", facts.reference},
            {"commit", facts.commit},
            {"remote", facts.remote},
            {"remoteUrl", facts.remote_url},
            {"defaultBranch", facts.default_branch ? Json(*facts.default_branch) : Json(nullptr)},
            {"visibility", remote_visibility_word(facts.visibility)}};
  // A record written without these members reads back with empty policy texts and
  // non_deploy_proven false, so it no longer passes check_git_push_policy.
  if (with_policy) {
    json["policySha256"] = facts.policy_sha256;
    json["policyRef"] = facts.policy_ref;
    json["nonDeployProven"] = facts.non_deploy_proven;
  }
  return json;
}

Result<RoutinePushFacts> read_routine_push_facts(const Json& json) {
  if (!json.is_object()) return fail(malformed_push_facts());
  RoutinePushFacts facts;
  bool ok = true;
  // A missing optional key leaves `out` untouched, but a key that is present as null or a number
  // clears `ok` even when optional. The flag is judged once, after the last text is read.
  const auto text = [&](const char* key, std::string& out, bool required) {
    const auto it = json.find(key);
    if (it == json.end()) {
      ok = ok && !required;
    } else if (it->is_string()) {
      out = it->get<std::string>();
    } else {
      ok = false;
    }
  };
  text("repoPath", facts.repo_path, true);
  text("gitDir", facts.git_dir, true);
  text("gitCommonDir", facts.git_common_dir, true);
  text("branch", facts.branch, true);
  text("reference", facts.reference, true);
  text("commit", facts.commit, true);
  text("remote", facts.remote, true);
  text("remoteUrl", facts.remote_url, true);
  text("policySha256", facts.policy_sha256, false);
  text("policyRef", facts.policy_ref, false);
  // The writer gives null for an absent default branch, so null and a missing key both read as
  // none.
  if (const auto it = json.find("defaultBranch"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return fail(malformed_push_facts());
    facts.default_branch = it->get<std::string>();
  }
  if (const auto it = json.find("nonDeployProven"); it != json.end()) {
    if (!it->is_boolean()) return fail(malformed_push_facts());
    facts.non_deploy_proven = it->get<bool>();
  }
  std::string visibility;
  text("visibility", visibility, true);
  if (!ok) return fail(malformed_push_facts());
  // The match is exact: "Private" or an empty word is refused, not read as unknown.
  if (visibility == "private") {
    facts.visibility = RemoteVisibility::private_remote;
  } else if (visibility == "public") {
    facts.visibility = RemoteVisibility::public_remote;
  } else if (visibility == "unknown") {
    facts.visibility = RemoteVisibility::unknown;
  } else {
    return fail(malformed_push_facts());
  }
  return facts;
}

Result<void> check_remote_name(std::string_view remote) {
  // The name is passed to git remote get-url as a plain argument, where a leading '-' would be
  // read as an option.
  if (remote.empty() || remote.size() > 255 || remote.front() == '-') return fail(invalid_remote_name());
  for (const std::string_view bad : {"..", "//", "@{"}) {
    if (remote.find(bad) != std::string_view::npos) return fail(invalid_remote_name());
  }
  // Neither '@' nor ':' is in the set, so "git@host:team/app" stops at '@' and the refspec "a:b"
  // stops at ':'.
  for (const char c : remote) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-' || c == '/';
    if (!allowed) return fail(invalid_remote_name());
  }
  return {};
}

std::optional<std::string> canonical_push_url(std::string_view url) {
  url = unicode::trim_white_space(url);
  if (!url.starts_with("https://") && !url.starts_with("HTTPS://")) return std::nullopt;
  // Both accepted scheme spellings are 8 characters long.
  url.remove_prefix(8);
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = foundation::git_code_host();
  // Only the URL's side is lowered, so the configured host must itself be lower case to match.
  // User information or a port is still part of this text and makes it differ from the bare host.
  if (unicode::ascii_lower(url.substr(0, slash)) != host) return std::nullopt;
  const std::string_view path = url.substr(slash + 1);
  if (path.find_first_of("?#\\%") != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  // A trailing '/' adds an empty last segment: "team/app/" splits into "team", "app" and "", which
  // fails the count of two.
  for (std::size_t start = 0;;) {
    const auto end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (segments.size() != 2) return std::nullopt;
  for (const auto segment : segments) {
    if (segment.empty() || segment == "." || segment == ".." || segment.find('@') != std::string_view::npos)
      return std::nullopt;
  }
  std::string_view repository = segments[1];
  // One suffix comes off and one goes back on, so "app" and "app.git" give the same URL. A
  // repository named just ".git" becomes empty and is refused.
  if (repository.ends_with(".git")) repository.remove_suffix(4);
  if (repository.empty()) return std::nullopt;
  return "https://" + host + "/" + std::string(segments[0]) + "/" + std::string(repository) + ".git";
}

bool is_object_id(std::string_view text) {
  // Git writes SHA-1 ids with 40 digits and SHA-256 ids with 64; abbreviated ids fail. A caller
  // that needs a 64-digit digest must test the size itself.
  return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), is_hex);
}

}  // namespace zorvik::git
