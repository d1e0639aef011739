// An independent peer for the job authorisation tests: Debian's python3-nacl opens and seals host
// state with the key derived from a device seed the same way, and verifies a request grant's
// signature over a signing payload it frames itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "support/test_support.h"

namespace zorvik::jobs::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

// The label this installation derives its host-state key with, zero byte included.
inline const std::string kHostStateKeyLabelHex = hex_lower(std::string_view("zorvik-studio.host-state.key.v1\0", 32));

inline constexpr const char* kNaclPeer = R"PY(
import base64, hashlib, json, sys
import nacl.bindings as b
from nacl.signing import VerifyKey
def unb64(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))
def b64(x): return base64.urlsafe_b64encode(x).rstrip(b'=').decode()
mode = sys.argv[1]
if mode in ('open', 'seal'):
    label, seed, aad = (bytes.fromhex(x) for x in sys.argv[2:5])
    key = hashlib.sha256(label + seed).digest()
    if mode == 'open':
        sys.stdout.buffer.write(b.crypto_aead_xchacha20poly1305_ietf_decrypt(unb64(sys.argv[6]), aad, unb64(sys.argv[5]), key))
    else:
        nonce = b.randombytes(24)
        sealed = b.crypto_aead_xchacha20poly1305_ietf_encrypt(bytes.fromhex(sys.argv[5]), aad, nonce, key)
        print(b64(nonce) + ' ' + b64(sealed))
else:
    def fr(x): return len(x).to_bytes(8, 'big') + x
    def t(s): return fr(s.encode())
    def n(x): return fr(str(x).encode())
    def lst(xs): return n(len(xs)) + b''.join(t(x) for x in xs)
    def opt(v): return t('none') if v is None else t('some') + fr(v.encode())
    r = json.load(open(sys.argv[3]))
    p = (t('zorvik-studio.operator-authorization.request.v2:') + n(r['schemaVersion']) + t(r['requestGrantId'])
         + t(r['tenantId']) + t(r['deviceId']) + t(r['ownerPrincipalClaim']) + t(r['bindingGeneration'])
         + t(r['rootGrantId']) + t(r['ingress']) + t(r['turnId']) + opt(r.get('jobId'))
         + t(r['standingGrantId']) + t(r['sourceMessageSha256']) + lst(r['allowedEffectScopes'])
         + lst(r['authorizedTargets']) + n(r['issuedAtMs']) + n(r['expiresAtMs']) + n(r['useLimit']))
    VerifyKey(bytes.fromhex(sys.argv[2])).verify(p, unb64(r['signature']))
)PY";

// What python3-nacl opened (exit code and output), with the key derived from `seed`.
inline zorvik::test::ProcessResult nacl_open(std::span<const std::uint8_t> seed, std::string_view aad,
                                             const std::string& nonce, const std::string& ciphertext) {
  return zorvik::test::run_process({"/usr/bin/python3", "-c", kNaclPeer, "open", kHostStateKeyLabelHex, hex_lower(seed),
                                    hex_lower(aad), nonce, ciphertext});
}

// A seal made by python3-nacl: "<nonce> <ciphertext>", both unpadded base64url.
inline zorvik::test::ProcessResult nacl_seal(std::span<const std::uint8_t> seed, std::string_view aad,
                                             std::string_view text) {
  return zorvik::test::run_process({"/usr/bin/python3", "-c", kNaclPeer, "seal", kHostStateKeyLabelHex, hex_lower(seed),
                                    hex_lower(aad), hex_lower(text)});
}

// Empty when python3-nacl verified the grant in `grant_file` under the public key.
inline std::string nacl_verify_grant(std::span<const std::uint8_t> public_key,
                                     const std::filesystem::path& grant_file) {
  auto result = zorvik::test::run_process(
      {"/usr/bin/python3", "-c", kNaclPeer, "verify", hex_lower(public_key), grant_file.string()});
  return result.exit_code == 0 ? std::string() : "nacl verify failed: " + result.out + result.err;
}

}  // namespace zorvik::jobs::test
