// A material call held for the owner's exact approval: what the dispatch's admission proposes, the
// held calls keep and the owner's review shows. Used by the dispatch, the held calls and the
// approval commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::broker {

// A material call held for the owner's exact approval.
struct MaterialProposal {
  std::string proposal_id;  // the held call's invocation digest
  std::string turn_id;
  std::string tool_name;
  std::string summary;  // the approval card
  std::vector<std::string> required_capabilities;
  std::string tenant_id;
  std::string actor_id;
  std::string device_id;
  std::string broker_session_id;
  std::string session_assertion_sha256;
  std::string authority_sha256;
  std::string admission_authority_sha256;
  std::string invocation_sha256;
  std::string host_facts_sha256;
  std::optional<toolkit::CapturedFacts> captured_host_facts;
  Json host_facts;  // the facts' JSON, or null
  std::uint64_t authority_authenticated_at_ms = 0;
  std::uint64_t authority_expires_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint32_t sequence = 0;
};

inline constexpr std::uint64_t kMaterialProposalLifetimeMs = 7200000;

}  // namespace zorvik::broker
