// The process-wide authority slot: the account's tenant id and bearer token as the owner
// authority first read them from the store. Every acquisition takes its credential from here
// while it holds one; the audit log reads the tenant from it.
#pragma once

#include <optional>
#include <string>

#include "base/crypto.h"

namespace zorvik::foundation {

struct AuthorityCredential {
  std::string tenant;
  SecretString bearer;  // wiped when the copy goes away
};

// Replaces what the slot holds (an acquisition that found it empty and read the store).
void store_cached_authority_credential(std::string tenant, SecretString bearer);
// Empties the slot (the identity rotation, and a save or removal of the account credential).
void clear_cached_authority_credential();
// A copy of both texts taken under the slot's lock; none when the slot is empty.
std::optional<AuthorityCredential> copy_cached_authority_credential();

}  // namespace zorvik::foundation
