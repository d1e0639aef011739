// The native authority of the signed-in account: the stored credential proven afresh against
// the maker's web API and bound to this device, for five minutes. Used by turn admission and by
// the execution of an approved material call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/version.h"
#include "core/foundation/authority_scope.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/native_credential.h"
#include "core/model/billing.h"

namespace zorvik::authority {

inline constexpr std::uint64_t kNativeAuthorityLifetimeMs = 300'000;
inline constexpr std::size_t kAuthorityReplyByteBound = 65'536;
inline constexpr std::string_view kBillingStatusPath = "/api/zorvik/billing/status";
inline const std::string kAuthorityUserAgent = "Quillmere-Studio-Authority/" + std::string(kAppVersion);
inline constexpr std::string_view kAuthorityPurpose = "model:infer";

struct NativeAuthority {
  foundation::AuthorityScope assertion;
  foundation::SessionDigestKey sessionDigestKey{};  // wiped when released
  SecretString bearer;                              // for the caller's own requests to the maker's services

  NativeAuthority() = default;
  NativeAuthority(NativeAuthority&&) = default;
  NativeAuthority& operator=(NativeAuthority&&) = default;
  ~NativeAuthority();
};

// Fresh on every call: the device identity and its gates, one GET of the web API's account
// status, the tenant compared, the assertion built. The credential is the slot's while it holds
// one; the store is read only to fill an empty slot. Every decision is appended to the audit log
// before it is returned. A turn abandons it through its own limit. `stored` is the store's answer
// when the caller has just read it for the same turn, used in place of a read of its own when the
// slot is empty.
Result<NativeAuthority> acquire_native_authority(std::shared_ptr<const foundation::AccountRead> stored = nullptr);

// 16 to 1,024 bytes without white space: {"credential_invalid", "desktop tenant bearer has an invalid shape"}.
Result<void> check_bearer_shape(std::string_view bearer);

// The process-wide slot the acquisitions take the credential from and the audit log reads the
// tenant from: a copy goes in, wiping the old value.
void store_native_credential(const foundation::NativeCredential& credential);
// Empties the slot, so that the next acquisition reads the store (the device identity rotation,
// and a save or removal of the account credential through this program, do this).
void clear_native_credential();

// Steps 11 to 14: the tenant checks, the device's key checks and the assertion with its key.
struct SessionAssertion {
  foundation::AuthorityScope assertion;
  foundation::SessionDigestKey sessionDigestKey{};
  ~SessionAssertion();
};
Result<SessionAssertion> build_session_assertion(std::string_view tenant, std::string_view bearer,
                                                 const model::BillingStatus& status,
                                                 const foundation::DeviceIdentity& identity, std::uint64_t now_ms);
// The six framed fields the assertion digest is taken over.
std::string session_assertion_preimage(const foundation::AuthorityScope& assertion, std::string_view bearer);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Makes the blocking task end without a result, as a task that failed does.
void set_native_authority_task_fault(bool fault);
// The wall clock of step 11.
void set_native_authority_clock(std::function<std::uint64_t()> clock);
}  // namespace test_seams
#endif

}  // namespace zorvik::authority
