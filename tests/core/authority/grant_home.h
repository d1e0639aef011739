// A test with its own home folder and its own XDG data folder, a device identity in it, and
// helpers that sign grants and check signatures with an independent verifier (Python).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/authority/standing_grant.h"
#include "core/foundation/device_identity.h"
#include "support/test_support.h"

namespace zorvik::authority {

inline constexpr std::string_view kTenant = "tenant-7f3a";
inline constexpr std::uint64_t kNow = 1'800'000'000'000;

// Over any test base: the tests that need the Secret Service put theirs under it.
template <typename Base>
class GrantHomeOf : public Base {
 protected:
  test::TempDir home;
  test::TempDir xdg;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv userprofile_env{"USERPROFILE", std::nullopt};
  test::ScopedEnv xdg_env{"XDG_DATA_HOME", xdg.path().string()};
  foundation::DeviceIdentity identity;

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    auto made = foundation::ensure_device_identity();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    identity = *made;
  }

  std::filesystem::path data() const { return home.path() / ".zorvik-studio"; }
  std::filesystem::path state() const { return data() / "state"; }
  std::filesystem::path grant_file() const { return state() / std::string(kStandingGrantFileName); }

  // An active first grant of this tenant and device, signed.
  StandingGrantRecord active_grant(std::uint64_t generation = 1) const {
    StandingGrantRecord r;
    r.tenantId = std::string(kTenant);
    r.deviceId = identity.device_id;
    r.grantId = "0b3c8f0e-5a4d-4c7e-9f21-6d2b8a1c4e53";
    r.generation = generation;
    r.tombstoneGeneration = generation - 1;
    r.scopes = {"routine.local"};
    r.issuedAtMs = kNow - 1000;
    sign_standing_grant(r, identity);
    return r;
  }
  StandingGrantRecord revoked(StandingGrantRecord r) const {
    r.revokedAtMs = kNow - 10;
    r.tombstoneGeneration = r.generation;
    sign_standing_grant(r, identity);
    return r;
  }

  // Writes the grant as the first one, creating the folders.
  void publish(const StandingGrantRecord& r) const {
    ASSERT_TRUE(ensure_authorization_directories(grant_file()).has_value());
    auto bytes = write_standing_grant(r);
    ASSERT_TRUE(bytes.has_value());
    auto existing = std::filesystem::exists(grant_file());
    auto written = write_standing_grant_file(grant_file(), *bytes, existing);
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }

  std::string public_key_hex() const { return hex_lower(identity.key_pair.public_key); }

  // Runs the independent verifier: "standing" over a grant file, "high-water" over a stored
  // high-water file, "request" over a request grant's JSON file. Empty when it verified.
  std::string python_verify(const std::string& kind, const std::filesystem::path& file) const {
    static const char* kScript = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
kind, path, pub = sys.argv[1], sys.argv[2], sys.argv[3]
def fr(b): return len(b).to_bytes(8, 'big') + b
def t(s): return fr(s.encode())
def n(x): return fr(str(x).encode())
def lst(xs): return n(len(xs)) + b''.join(t(x) for x in xs)
def opt(v): return t('none') if v is None else t('some') + fr(str(v).encode())
raw = open(path, 'rb').read()
if kind == 'high-water':
    raw = base64.urlsafe_b64decode(raw + b'=' * (-len(raw) % 4))
r = json.loads(raw)
if kind == 'standing':
    p = (t('zorvik-studio.operator-authorization.standing.v2:') + n(r['schemaVersion']) + t(r['tenantId'])
         + t(r['deviceId']) + t(r['grantId']) + n(r['generation']) + n(r['tombstoneGeneration']) + t(r['basis'])
         + lst(r['scopes']) + n(r['issuedAtMs']) + opt(r['revokedAtMs']))
elif kind == 'high-water':
    p = (t('zorvik-studio.operator-authorization.hiwat.v1') + n(r['schemaVersion']) + t(r['tenantId'])
         + t(r['deviceId']) + n(r['deniedThroughGeneration']) + n(r['updatedAtMs']))
else:
    p = (t('zorvik-studio.operator-authorization.request.v2:') + n(r['schemaVersion']) + t(r['requestGrantId'])
         + t(r['tenantId']) + t(r['deviceId']) + t(r['ownerPrincipalClaim']) + t(r['bindingGeneration'])
         + t(r['rootGrantId']) + t(r['ingress']) + t(r['turnId']) + opt(r.get('jobId'))
         + t(r['standingGrantId']) + t(r['sourceMessageSha256']) + lst(r['allowedEffectScopes'])
         + lst(r['authorizedTargets']) + n(r['issuedAtMs']) + n(r['expiresAtMs']) + n(r['useLimit']))
sig = base64.urlsafe_b64decode(r['signature'] + '==')
Ed25519PublicKey.from_public_bytes(bytes.fromhex(pub)).verify(sig, p)
)PY";
    auto result = test::run_process({"/usr/bin/python3", "-c", kScript, kind, file.string(), public_key_hex()});
    return result.exit_code == 0 ? std::string() : "verifier failed: " + result.out + result.err;
  }
};

using GrantHome = GrantHomeOf<::testing::Test>;

}  // namespace zorvik::authority
