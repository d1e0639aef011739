/*
 * Admits a routine push by tying it to the repository facts found at admission. The full facts are
 * captured, checked against the call and reduced to keyed digests, which feed both one binding
 * digest and the audit event. The caller gets that binding together with the facts to run from.
 * The policy check and the binding must use the full record, before its policy fields are dropped.
 */
#include "core/git/push_binding.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/canonical_json.h"
#include "core/foundation/audit.h"
#include "core/git/push.h"

namespace zorvik::git {

namespace {

// The initializer in binding_values is positional, so a member added or moved here must be added
// or moved there too.
struct BindingValues {
  std::string repository, git_dir, git_common_dir, remote, remote_url, reference, branch;
  std::optional<std::string> default_branch;
  std::string commit, policy, attested_reference, impact;
};

// Each text is digested on its own, so paths, names and URLs appear in the binding and the audit
// details only as digests. The impact stays a readable word.
BindingValues binding_values(const foundation::SessionDigestKey& key, const RoutinePushFacts& f) {
  const auto d = [&](std::string_view text) { return foundation::keyed_digest_hex(key, text); };
  return BindingValues{
      d(f.repo_path),      d(f.git_dir),
      d(f.git_common_dir), d(f.remote),
      d(f.remote_url),     d(f.reference),
      d(f.branch),         f.default_branch ? std::optional<std::string>(d(*f.default_branch)) : std::nullopt,
      d(f.commit),         d(f.policy_sha256),
      d(f.policy_ref),     f.non_deploy_proven ? "proven_non_deploy" : "unknown"};
}

}  // namespace

Result<std::string> serialize_push_binding(const foundation::SessionDigestKey& key, const RoutinePushFacts& facts) {
  const BindingValues v = binding_values(key, facts);
  CanonicalJsonWriter w;
  w.begin_array();
  w.text(v.repository).text(v.git_dir).text(v.git_common_dir).text(v.remote).text(v.remote_url).text(v.reference);
  w.text(v.branch);
  // Null keeps the place of an absent default branch, so the later elements do not shift and the
  // array still has twelve.
  if (v.default_branch) {
    w.text(*v.default_branch);
  } else {
    w.null();
  }
  w.text(v.commit).text(v.policy).text(v.attested_reference).text(v.impact).end_array();
  // The array is digested again with the same key, which gives one value that changes with any
  // element or its position.
  auto bytes = ZORVIK_TRY(std::move(w).finish());
  return foundation::keyed_digest_hex(key, bytes);
}

Result<BoundPush> bind_routine_push(const toolkit::HostPin& pin, const foundation::SessionDigestKey& key,
                                    const std::string& tenant_id, const Json& args) {
  // The pin is verified before the arguments are read or the repository is opened.
  ZORVIK_TRY(toolkit::verify_read_only_host_pin(pin));
  auto request = ZORVIK_TRY(routine_push_request_from_args(args));
  auto facts = ZORVIK_TRY(capture_routine_push_preflight(std::move(request)));
  ZORVIK_TRY(check_git_push_policy(args, facts));
  // Binds the full facts, policy included, although the push itself reads none of the policy
  // fields.
  auto binding = ZORVIK_TRY(serialize_push_binding(key, facts));
  // The push runs from the facts as its record carries them, policy fields left out.
  auto run_facts = ZORVIK_TRY(read_routine_push_facts(routine_push_facts_json(facts, false)));

  // Same key and facts as the binding, so the event lists the very values that were bound. A
  // refusal above returns before any event is built here.
  const BindingValues v = binding_values(key, facts);
  foundation::AuditEvent event;
  event.kind = "agent.tool.git.push.preflight_bound";
  event.severity = "info";
  event.summary = "Bound a routine Git push to captured host repository facts";
  event.surface = "authorization";
  event.tenantId = tenant_id;
  event.details = Json{{"repositorySha256", v.repository},
                       {"gitDirSha256", v.git_dir},
                       {"gitCommonDirSha256", v.git_common_dir},
                       {"remoteSha256", v.remote},
                       {"remoteUrlSha256", v.remote_url},
                       {"referenceSha256", v.reference},
                       {"branchSha256", v.branch},
                       {"defaultBranchSha256", v.default_branch ? Json(*v.default_branch) : Json(nullptr)},
                       {"commitSha256", v.commit},
                       {"deploymentPolicySha256", v.policy},
                       {"attestedReferenceSha256", v.attested_reference},
                       {"deploymentImpact", v.impact}};
  (void)foundation::append_audit_event(std::move(event));
  return BoundPush{std::move(binding), std::move(run_facts)};
}

}  // namespace zorvik::git
