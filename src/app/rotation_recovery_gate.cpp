/*
 * Runs the device rotation recovery and, only when it fails, engages the halt before writing or
 * signalling anything, so that every listener told of the failure finds the input already halted.
 */
#include "app/rotation_recovery_gate.h"

#include <cstdio>
#include <string>

#include "core/foundation/input_halt.h"

namespace zorvik::app {

Result<vault::RotationStartup> run_rotation_recovery_gate(const RecoveryGateSignals& signals) {
  auto recovered = vault::recover_device_rotation_at_start();
  if (recovered) return recovered;
  const Error& e = recovered.error();
  foundation::engage_input_halt("device identity rotation recovery failed (" + e.code + ": " + e.message + ")",
                                /*release_blocked=*/true);
  const std::string line = "[security-rotation] " + e.code + ": " + e.message + ". Autonomy remains halted.\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // Calling an empty std::function throws, so each signal is tested separately.
  if (signals.diagnostic)
    signals.diagnostic(std::string(kRotationDiagnosticKind), std::string(kRotationDiagnosticMessage));
  if (signals.input_halted) signals.input_halted();
  if (signals.summon_overlay) signals.summon_overlay();
  return recovered;
}

}  // namespace zorvik::app
