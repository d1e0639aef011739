// The start-up gate of the device identity rotation, the first security step of the setup and
// run before the broker serves any call: a pending rotation is resumed to its end, a committed
// one keeps the emergency stop engaged at every start until the owner onboards the device again.
//
// A journal that cannot be read, or a resume that fails, never stops the start: the stop is
// engaged with its release blocked, one "[security-rotation] " line goes to standard error, the
// front end is told (a diagnostic, then the halt) and the overlay is brought forward.
#pragma once

#include "app/rollback_recovery_gate.h"
#include "base/error.h"
#include "core/vault/rotation.h"

namespace zorvik::app {

inline constexpr std::string_view kRotationDiagnosticKind = "security_rotation_required";
inline constexpr std::string_view kRotationDiagnosticMessage =
    "Trusted device identity recovery requires attention. Autonomy is halted.";

// The recovery, and on failure the failure path. The result is for the caller's information.
Result<vault::RotationStartup> run_rotation_recovery_gate(const RecoveryGateSignals& signals);

}  // namespace zorvik::app
