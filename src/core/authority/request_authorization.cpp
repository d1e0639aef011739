/*
 * Turns an owner's message into a verified request grant for one turn. The message's analysis is
 * flattened into a sorted list of prefixed target texts, the action classes in that list select
 * the effect scopes, and both go into the grant that is minted. A grant the turn brought along
 * skips these steps but passes the same verification and binding check. The list must stay sorted,
 * because the scope lookup searches it by halves. Failures of the three grant steps are rewritten
 * into turn errors on the way out.
 */
#include "core/authority/request_authorization.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/unicode.h"
#include "base/whatwg_url.h"
#include "platform/folder_read.h"

namespace zorvik::authority {

namespace {

struct ScopeRow {
  std::string_view scope;
  std::vector<std::string_view> classes;  // any one of them calls for the scope
};

// The scope table; "embed" gives none of its own (it always comes with network).
const std::array<ScopeRow, 6>& scope_rows() {
  // Six rows give at most six scopes, which is also the most that `validate_effect_scopes`
  // accepts; a seventh row needs that bound raised too.
  static const std::array<ScopeRow, 6> rows = {{
      {"browser.managed", {"action:browser"}},
      {"desktop.scoped_control", {"action:desktop"}},
      {"git.normal_push", {"action:git_push"}},
      {"integration.setup", {"action:integration_endpoint"}},
      {"routine.external",
       {"action:mail_send", "action:channel_send", "action:channel_reply", "action:app_launch", "action:calendar",
        "action:network", "action:package_install", "action:open_url", "action:image_generate"}},
      {"routine.local", {"action:vault_save"}},
  }};
  return rows;
}

template <typename T>
Result<T> as_turn_error(Result<T> result, const char* message) {
  if (result) return result;
  // Only the code of the failure survives, behind the prefix; its message is dropped for the fixed
  // one.
  return fail(tool_error_new("request_authorization_" + unicode::slugify_bounded(result.error().code), message));
}

}  // namespace

std::vector<std::string> extract_request_targets(const OwnerRequestAnalysis& analysis) {
  std::vector<std::string> targets = analysis.action_classes;
  for (const auto& recipient : analysis.recipients) targets.push_back("email:" + recipient);
  for (const auto& channel : analysis.channels) targets.push_back("channel:" + channel);
  for (const auto& endpoint : analysis.endpoints) {
    targets.push_back("endpoint_url:" + endpoint);
    // The origin is an extra target beside the full URL, added only when the endpoint parses and
    // has a host. An endpoint that does not parse still counts by its exact text.
    if (auto url = whatwg_url::parse(endpoint); url && !url->host.empty())
      targets.push_back("endpoint_origin:" + whatwg_url::origin(*url));
  }
  for (const auto& path : analysis.local_paths) {
    // A path that resolves is entered twice, once by its canonical form and once by the text as
    // written; one that does not resolve has only the second. Paths enter as hashes, not as
    // readable text.
    if (auto canonical = platform::canonical_path(path))
      targets.push_back("source_scope_sha256:" + sha256_hex_text(unicode::to_valid_utf8(canonical->string())));
    targets.push_back("repo_path_sha256:" + sha256_hex_text(path));
  }
  for (const auto& word : analysis.words) targets.push_back("word:" + word);
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // The cut comes after sorting and keeps the first entries by bytes. "word:" sorts behind the
  // other prefixes added here, so words are lost first: 10 other targets and 200 distinct words
  // leave the 10 and 118 words.
  if (targets.size() > kMaxRequestTargets) targets.resize(kMaxRequestTargets);
  return targets;
}

std::optional<std::vector<std::string>> authorize_owner_request(std::optional<std::string_view> message) {
  if (!message) return std::nullopt;
  return extract_request_targets(analyze_owner_request_text(*message));
}

std::vector<std::string> effect_scopes_for_actions(const std::vector<std::string>& sorted_targets) {
  std::vector<std::string> scopes;
  for (const auto& row : scope_rows()) {
    // Several classes of one row give its scope once: "action:mail_send" with "action:network"
    // yields a single "routine.external".
    const bool hit = std::any_of(row.classes.begin(), row.classes.end(),
                                 [&](std::string_view action) { return sorted_texts_contain(sorted_targets, action); });
    if (hit) scopes.emplace_back(row.scope);
  }
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

Result<RequestGrant> request_grant_mint_failed(Result<RequestGrant> minted) {
  return as_turn_error(std::move(minted), "The owner request grant could not be minted.");
}

Result<VerifiedRequestGrant> request_grant_verify_failed(Result<VerifiedRequestGrant> verified) {
  return as_turn_error(std::move(verified), "The owner request grant could not be verified.");
}

Result<void> request_binding_changed(Result<void> bound) {
  return as_turn_error(std::move(bound), "The owner request no longer matches the live pairing.");
}

std::optional<std::string> request_grant_root_id(const VerifiedRequestGrant* verified) {
  if (!verified) return std::nullopt;
  return verified->grant.rootGrantId;
}

Result<VerifiedRequestGrant> authorize_turn_request(const StandingGrantRecord& standing, const TurnRequest& turn,
                                                    std::uint64_t now_ms) {
  // A missing message is hashed as empty text. The same digest goes into a new grant and into the
  // use it is verified against; a grant brought along must already carry it.
  const std::string digest = sha256_hex_text(turn.message.value_or(""));
  RequestGrant grant;
  if (turn.existing_grant) {
    grant = *turn.existing_grant;
  } else {
    // Without a message there are no targets and therefore no scopes, but a grant is still minted.
    const auto targets = authorize_owner_request(turn.message).value_or(std::vector<std::string>{});
    RequestGrantIssue issue;
    issue.owner_principal = turn.owner_principal;
    issue.binding_generation = turn.binding_generation;
    issue.turn_id = turn.turn_id;
    issue.job_id = turn.job_id;
    issue.root_grant_id = turn.root_grant_id;
    issue.source_message_digest = digest;
    issue.requested_scopes = effect_scopes_for_actions(targets);
    issue.requested_targets = targets;
    issue.use_limit = 128;
    // The overflow test comes before the addition, so a clock near the top of the range saturates
    // instead of wrapping. The grant then ends at the earlier of its own lifetime and the turn
    // authority's expiry; an authority that has already expired makes the minting fail.
    const std::uint64_t bounded =
        now_ms > UINT64_MAX - kRequestGrantLifetimeMs ? UINT64_MAX : now_ms + kRequestGrantLifetimeMs;
    issue.expiry_ms = std::min(bounded, turn.authority_expiry_ms);
    issue.ingress = turn.ingress;
    grant = ZORVIK_TRY(request_grant_mint_failed(issue_request_grant(standing, std::move(issue), now_ms)));
  }
  const RequestGrantUse use{turn.owner_principal,
                            turn.binding_generation,
                            turn.turn_id,
                            turn.job_id ? std::optional<std::string_view>(*turn.job_id) : std::nullopt,
                            digest,
                            turn.uses_consumed};
  auto verified = ZORVIK_TRY(request_grant_verify_failed(verify_request_grant(grant, standing, use, now_ms)));
  // The standing grant's id serves as the live generation for the desktop composer only; for a
  // paired channel `verify_request_binding` reads the channel's configuration instead.
  ZORVIK_TRY(request_binding_changed(verify_request_binding(verified, standing.grantId)));
  return verified;
}

}  // namespace zorvik::authority
