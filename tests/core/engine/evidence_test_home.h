// A temporary home with a device identity, and the accepted inputs of a turn in it: the fixture of
// the tests that write turn evidence.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/engine/evidence_files.h"
#include "core/foundation/device_identity.h"
#include "support/test_support.h"

namespace zorvik::engine::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

struct EvidenceHome {
  zorvik::test::TempDir home;
  zorvik::test::ScopedEnv home_env{"HOME", home.path().string()};
  foundation::DeviceIdentity identity = *foundation::ensure_device_identity();

  std::filesystem::path root() const { return home.path() / ".zorvik-studio" / "runtime-backend-pins"; }

  AcceptedInputs inputs(std::string turn_id = "turn-1") const {
    AcceptedInputs in;
    in.turn_id = std::move(turn_id);
    in.session_id = "session-1";
    in.prompt = "Sort my downloads";
    in.accepted_context = "context";
    in.tenant_id = "tenant";
    in.actor_id = "actor";
    in.device_id = identity.device_id;
    in.session_assertion_sha256 = std::string(64, 'c');
    in.authority_expires_at_ms = now_ms() + 600000;
    in.compute_deadline = std::chrono::seconds(90) + std::chrono::nanoseconds(2500000);
    in.max_successful_model_phases = 4;
    in.max_model_calls = 8;
    return in;
  }
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
};

}  // namespace zorvik::engine::test
