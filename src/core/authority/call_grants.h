// The owner's authority one tool call carries, as the broker hands it to the few tools that act
// with it (a sub-agent's run, a job created from the owner's request). Pointers are borrowed for
// the call; each is null when the call has no such grant or words.
#pragma once

#include <string>

#include "core/authority/request_grant.h"
#include "core/authority/standing_grant.h"

namespace zorvik::authority {

struct CallGrants {
  const StandingGrantRecord* standing_grant = nullptr;
  const RequestGrant* request_grant = nullptr;
  // With a request grant: the owner principal and binding generation it was verified under.
  const std::string* owner_principal = nullptr;
  const std::string* binding_generation = nullptr;
  // The owner's own words of the request.
  const std::string* owner_source_text = nullptr;
  // The saved chat the request was asked in.
  const std::string* chat_id = nullptr;
};

}  // namespace zorvik::authority
