// The turn's request authorization: the owner's message turned into the targets and effect
// scopes a request grant carries, and the turn errors that minting, verifying and binding
// failures become. Used by turn admission and job authorization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/authority/owner_request.h"
#include "core/authority/request_grant.h"

namespace zorvik::authority {

// The analysis's targets, sorted by bytes, without duplicates, at most 128; none without text.
std::optional<std::vector<std::string>> authorize_owner_request(std::optional<std::string_view> message);
std::vector<std::string> extract_request_targets(const OwnerRequestAnalysis& analysis);
// The scopes the action classes among the sorted targets call for, sorted, without duplicates.
std::vector<std::string> effect_scopes_for_actions(const std::vector<std::string>& sorted_targets);

// A success passes through; a failure becomes the error the turn ends with: code
// "request_authorization_" and the failure's code in slug form, and the adapter's fixed message
// (the failure's own message is not shown). Turn admission makes its failed-turn error of it.
Result<RequestGrant> request_grant_mint_failed(Result<RequestGrant> minted);
Result<VerifiedRequestGrant> request_grant_verify_failed(Result<VerifiedRequestGrant> verified);
Result<void> request_binding_changed(Result<void> bound);
std::optional<std::string> request_grant_root_id(const VerifiedRequestGrant* verified);

// What turn admission knows of an owner turn when it authorizes the request.
struct TurnRequest {
  RequestIngress ingress = RequestIngress::desktop_composer;
  std::string owner_principal;
  std::string binding_generation;
  std::string turn_id;
  std::optional<std::string> job_id;
  std::optional<std::string> root_grant_id;
  std::optional<std::string> message;     // the owner's message bytes as captured
  std::uint64_t authority_expiry_ms = 0;  // the turn authority's expiry
  std::uint32_t uses_consumed = 0;
  std::optional<RequestGrant> existing_grant;  // a grant the turn arrived with is used as it is
};

// Mints (unless the turn brought a grant), verifies and checks the binding, each failure as the
// turn's error; the desktop's native binding generation is the live standing grant's id.
Result<VerifiedRequestGrant> authorize_turn_request(const StandingGrantRecord& standing, const TurnRequest& turn,
                                                    std::uint64_t now_ms);

}  // namespace zorvik::authority
