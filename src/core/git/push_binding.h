// The routine push's admission: the push facts captured from the repository, checked against the
// call, and bound into the call's host facts digest and an audit event. Used by git.push's
// admission hook.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/authority_scope.h"
#include "core/git/preflight.h"
#include "core/toolkit/host_pin.h"

namespace zorvik::git {

// The keyed digest of the twelve-element binding array: the keyed digests of repository, Git
// folder, common Git folder, remote, remote URL, reference, branch, default branch (null when
// none), commit, policy digest and attested ref, then "proven_non_deploy" or "unknown".
Result<std::string> serialize_push_binding(const foundation::SessionDigestKey& key, const RoutinePushFacts& facts);

struct BoundPush {
  std::string host_facts_sha256;  // the binding
  // What the push runs from: the record without its policy fields.
  RoutinePushFacts run_facts;
};

// Host pin, capture, policy check, binding, and the audit event
// "agent.tool.git.push.preflight_bound"; the first refusal ends it.
Result<BoundPush> bind_routine_push(const toolkit::HostPin& pin, const foundation::SessionDigestKey& key,
                                    const std::string& tenant_id, const Json& args);

}  // namespace zorvik::git
