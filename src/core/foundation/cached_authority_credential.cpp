#include "core/foundation/cached_authority_credential.h"

#include "base/slot.h"

namespace zorvik::foundation {

namespace {

Slot<AuthorityCredential>& slot() {
  static Slot<AuthorityCredential> s;
  return s;
}

}  // namespace

void store_cached_authority_credential(std::string tenant, SecretString bearer) {
  slot().put(AuthorityCredential{std::move(tenant), std::move(bearer)});
}

void clear_cached_authority_credential() { slot().clear(); }

std::optional<AuthorityCredential> copy_cached_authority_credential() {
  return slot().get([](const AuthorityCredential& held) {
    return AuthorityCredential{held.tenant, SecretString(held.bearer.view())};
  });
}

}  // namespace zorvik::foundation
