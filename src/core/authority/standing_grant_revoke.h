// Revoking the standing grant: the high-water raised first, then the revoked record in place of
// the file. Used by the owner's withdrawal of full control and by the device identity rotation.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace zorvik::authority {

// True when this call revoked the grant, false when it already was revoked. The caller holds
// the standing grant lock. A revocation that stopped after its high-water write is finished.
Result<bool> revoke_standing_grant_locked(std::string_view tenant, std::uint64_t now_ms);
// The same with the tenant checked and the lock taken here.
Result<bool> revoke_standing_grant(std::string_view tenant, std::uint64_t now_ms);

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Called between the high-water write and the replacement of the grant file.
void set_revocation_high_water_observer(std::function<void()> observer);
}  // namespace test_seams
#endif

}  // namespace zorvik::authority
