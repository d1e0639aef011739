#include "core/foundation/cached_authority_credential.h"

#include <mutex>

namespace zorvik::authority {

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<AuthorityCredential> held;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void store_cached_authority_credential(std::string tenant, SecretString bearer) {
  std::lock_guard lock(slot().mutex);
  slot().held.emplace(AuthorityCredential{std::move(tenant), std::move(bearer)});
}

void clear_cached_authority_credential() {
  std::lock_guard lock(slot().mutex);
  slot().held.reset();
}

std::optional<AuthorityCredential> copy_cached_authority_credential() {
  std::lock_guard lock(slot().mutex);
  if (!slot().held) return std::nullopt;
  return AuthorityCredential{slot().held->tenant, SecretString(slot().held->bearer.view())};
}

}  // namespace zorvik::authority
