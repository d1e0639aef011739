// What the benches that make whole broker calls share: a scratch home, the owner's standing grant
// signed with this device's identity, and a call context whose actor changes every
// `calls_per_actor` calls so no admission rate limit is met.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/tool_table.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "core/authority/standing_grant.h"
#include "core/broker/broker.h"
#include "core/foundation/device_identity.h"
#include "process_timing.h"

namespace zorvik::bench {

// The program's tools are in place before the first measured call, as after the program's entry.
inline const bool kProgramToolsInstalled = (app::install_program_tools(), true);

// A folder under /tmp named from `prefix`, removed at the end, holding HOME and XDG_DATA_HOME.
struct ScratchHome {
  std::filesystem::path path;
  explicit ScratchHome(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    path = mkdtemp(pattern.data());
    setenv("HOME", (path / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (path / "xdg").c_str(), 1);
    std::filesystem::create_directories(path / "home");
  }
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The device identity and the owner's standing grant, signed now and published under HOME, which
// a call with effects needs. Made once; HOME must be set first.
inline const authority::StandingGrantRecord& published_standing_grant() {
  static const authority::StandingGrantRecord grant = [] {
    auto identity = foundation::ensure_device_identity();
    if (!identity) {
      std::fprintf(stderr, "device identity: %s\n", identity.error().message.c_str());
      std::abort();
    }
    authority::StandingGrantRecord r;
    r.tenantId = "tenant-bench";
    r.deviceId = identity->device_id;
    r.grantId = "0b3c8f0e-5a4d-4c7e-9f21-6d2b8a1c4e53";
    r.generation = 1;
    r.tombstoneGeneration = 0;
    r.scopes = {"routine.local"};
    r.issuedAtMs = now_unix_ms() - 1000;
    authority::sign_standing_grant(r, *identity);
    auto path = authority::standing_grant_path();
    auto bytes = authority::write_standing_grant(r);
    if (!path || !authority::ensure_authorization_directories(*path) || !bytes ||
        !authority::write_standing_grant_file(*path, *bytes, false)) {
      std::fprintf(stderr, "could not publish the standing grant\n");
      std::abort();
    }
    return r;
  }();
  return grant;
}

// The context of the n-th call under the published standing grant.
inline broker::CallContext granted_call_context(int n, int calls_per_actor) {
  const auto& grant = published_standing_grant();
  const std::uint64_t now = now_unix_ms();
  broker::CallContext context;
  context.standing_grant = grant;
  context.scope.tenant_id = grant.tenantId;
  context.scope.actor_id = "actor-" + std::to_string(n / calls_per_actor);
  context.scope.device_id = grant.deviceId;
  context.scope.session_assertion_sha256 = sha256_hex_text("assertion");
  context.scope.authenticated_at_ms = now - 1000;
  context.scope.expires_at_ms = now + 200000;
  context.privacy_key = [] {
    foundation::SessionDigestKey k;
    k.fill(7);
    return k;
  }();
  context.broker_session_id = "broker-session";
  context.turn_id = "turn-" + std::to_string(n);
  return context;
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zorvik::bench
