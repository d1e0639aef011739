// The process-wide authority slot: the account's tenant id and bearer token once the owner
// authority has validated them. The owner authority fills and empties it; the audit log reads it.
#pragma once

#include <optional>
#include <string>

#include "base/crypto.h"

namespace zorvik::foundation {

struct AuthorityCredential {
  std::string tenant;
  SecretString bearer;  // wiped when the copy goes away
};

// Replaces what the slot holds (after a successful authority check).
void store_cached_authority_credential(std::string tenant, SecretString bearer);
// Empties the slot (the identity rotation does this).
void clear_cached_authority_credential();
// A copy of both texts taken under the slot's lock; none when the slot is empty.
std::optional<AuthorityCredential> copy_cached_authority_credential();

}  // namespace zorvik::foundation
