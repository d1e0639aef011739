// The vault's store: entry names, the sealed envelopes, the digests' framing checked by an
// independent implementation, the master key's cache and its source in the Secret Service.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/foundation/os_credential_store.h"
#include "core/vault/tools.h"
#include "core/vault/vault_fixture.h"
#include "core/vault/vault_key.h"
#include "core/vault/vault_store.h"

namespace zorvik::vault {
namespace {

using namespace std::chrono_literals;

VaultKey fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  bytes.fill(fill);
  return VaultKey(bytes);
}

// The span points into the envelope, so the envelope must outlive its use.
std::span<const std::uint8_t> span_of(const Envelope& e) { return e; }

// The script goes to python3 as one argument without a shell, so quotes and newlines in it need no
// escaping; further arguments appear from sys.argv[1] on.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = test::run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST(VaultNames, OnlyShortNamesOfTheAllowedCharactersPass) {
  const std::string bad_chars = " contains characters outside [A-Za-z0-9._-@+]";
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  };
  // The length limit is met from both sides: 128 characters pass and 129 do not. Length errors
  // leave the name out, while character errors repeat it, bytes outside ASCII included.
  const std::vector<Case> cases = {
      {"", "name must be 1..=128 chars"},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "name must be 1..=128 chars"},
      {"gh+work@x.y_z-1", ""},
      {"my bank", "name my bank" + bad_chars},
      {"caf\xC3\xA9", "name caf\xC3\xA9" + bad_chars},
      {"a/b", "name a/b" + bad_chars},
  };
  for (const auto& c : cases) {
    const auto checked = validate_vault_entry_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), (Error{"invalid_request", c.error}));
    }
  }
}

TEST(VaultEnvelopes, SealAndOpenWithTheirFailures) {
  const VaultKey key = fixed_key(7);
  auto sealed = vault_seal(std::string_view("correct horse"), key);
  ASSERT_TRUE(sealed && sealed->has_value());
  // An envelope is a 12-byte nonce, the ciphertext as long as the text (13 here) and a 16-byte
  // tag, 41 bytes in all.
  EXPECT_EQ((*sealed)->size(), 12u + 13u + 16u);
  auto opened = decrypt_vault_envelope(span_of(**sealed), key);
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ((*opened)->view(), "correct horse");

  // Absent stays absent; an empty text is a present 28-byte envelope; nonces are fresh.
  EXPECT_FALSE(vault_seal(std::nullopt, key)->has_value());
  EXPECT_FALSE(decrypt_vault_envelope(std::nullopt, key)->has_value());
  auto empty = vault_seal(std::string_view(""), key);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->size(), 28u);
  EXPECT_EQ((*decrypt_vault_envelope(span_of(**empty), key))->view(), "");
  EXPECT_NE(**vault_seal(std::string_view("correct horse"), key), **sealed);

  // Gives "opened" on success, so an envelope that is wrongly accepted fails the prefix checks
  // below.
  const auto error_of = [&](const Envelope& e, const VaultKey& k) {
    auto r = decrypt_vault_envelope(span_of(e), k);
    return r ? std::string("opened") : r.error().code + ": " + r.error().message;
  };
  const std::string mismatch = "crypto_failed: decrypt (key mismatch? tampered?): ";
  // Eleven bytes cannot hold the nonce and get the length error. Twenty bytes pass that check but
  // leave 8 after the nonce, less than a tag, and fail as a decryption.
  EXPECT_EQ(error_of(Envelope(11, 0), key), "crypto_failed: envelope too short: 11 bytes; need at least 12");
  EXPECT_TRUE(error_of(Envelope(20, 0), key).starts_with(mismatch));
  EXPECT_TRUE(error_of(**sealed, fixed_key(8)).starts_with(mismatch));
  // One bit is flipped in each byte in turn, so nonce, ciphertext and tag are all shown to be
  // covered by authentication.
  for (std::size_t i = 0; i < (*sealed)->size(); ++i) {
    Envelope flipped = **sealed;
    flipped[i] ^= 0x01;
    EXPECT_TRUE(error_of(flipped, key).starts_with(mismatch)) << "byte " << i;
  }
  // The length is given explicitly because these are raw bytes. They seal and decrypt under the
  // right key, and the refusal comes from the UTF-8 check after decryption.
  auto not_text = vault_seal(std::string_view("\xFF\xFE", 2), key);
  EXPECT_TRUE(error_of(**not_text, key).starts_with("crypto_failed: decrypted bytes are not UTF-8: "));
}

TEST(VaultTags, StoredTextSplitsAtEveryCommaTrimmedWithoutEmptyPieces) {
  EXPECT_EQ(split_vault_tags(""), std::vector<std::string>{});
  EXPECT_EQ(split_vault_tags("a, ,b"), (std::vector<std::string>{"a", "b"}));
  // The bytes after x are U+2003, an em space, so trimming covers Unicode spaces and not just
  // ASCII ones.
  EXPECT_EQ(split_vault_tags(" bank ,,x\xE2\x80\x83"), (std::vector<std::string>{"bank", "x"}));
}

// The framing of both digests, recomputed by an independent implementation.
TEST(VaultDigests, FramingMatchesAnIndependentComputation) {
  const Envelope password = {1, 2, 3};
  const Envelope notes(28, 0xAB);
  // The three slots are password, TOTP secret and notes, in that order. Each is hashed as an
  // 8-byte little-endian length followed by its bytes, and the absent TOTP slot as eight 0xFF
  // bytes, so absent and empty cannot be confused.
  const std::string material = vault_secret_material_sha256(password, std::nullopt, notes);
  VaultReadFacts facts;
  facts.name = "bank";
  facts.label = "Bank";
  facts.url = std::nullopt;
  facts.username = "ada";
  facts.has_password = true;
  facts.has_notes = true;
  facts.created_at = -2;
  facts.secret_material_sha256 = material;
  const std::string identity = vault_entry_identity_sha256(facts);
  // The script rebuilds the identity digest too: name, label, username, url and the material
  // digest, each ended by a zero byte, then the creation time as a signed 64-bit little-endian
  // number, then one byte each for password, TOTP and notes. The empty text stands for the absent
  // url.
  const std::string expected = python(R"PY(
import hashlib, struct, sys
m = hashlib.sha256(b"zorvik.vault.secret-material.1\0")
for blob in (bytes([1, 2, 3]), None, bytes([0xAB]) * 28):
    m.update(b"\xff" * 8 if blob is None else struct.pack("<Q", len(blob)) + blob)
material = m.hexdigest()
i = hashlib.sha256(b"zorvik.vault.entry-identity.1\0")
for text in (b"bank", b"Bank", b"ada", b"", material.encode()):
    i.update(text + b"\0")
i.update(struct.pack("<q", -2) + bytes([1, 0, 1]))
print(material, i.hexdigest())
)PY",
                                      {});
  EXPECT_EQ(expected, material + " " + identity + "\n");
  // An absent text and an empty one frame alike; a different flag does not.
  VaultReadFacts other = facts;
  other.url = "";
  EXPECT_EQ(vault_entry_identity_sha256(other), identity);
  other.has_totp = true;
  EXPECT_NE(vault_entry_identity_sha256(other), identity);
}

class VaultKeyTest : public VaultHome {};

// The key is made by the first save, kept in the Secret Service as base64 text, and the cache's
// idle window decides when the store is read again.
TEST_F(VaultKeyTest, CacheReusesForLessThan300IdleSecondsThenReadsTheStoreAgain) {
  // Times are passed in as offsets from t0, so the idle window is tested without waiting.
  const auto t0 = KeyClock::now();
  // A plain lookup reports the missing key and does not make one; vault_key_for_save does.
  EXPECT_EQ(cached_vault_key(t0).error(), (Error{"keychain_failed", std::string(kMissingKeyMessage)}));
  auto created = vault_key_for_save(t0);
  ASSERT_TRUE(created) << created.error().message;
  const auto first = created->bytes();
  const auto stored = base64::decode(VaultViews::stored_key_text(), base64::Form::standard);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::equal(stored->begin(), stored->end(), first.begin(), first.end()));

  // Another key in the store shows which reads reach it.
  std::array<std::uint8_t, kKeyBytes> replacement{};
  replacement.fill(0x5A);
  ASSERT_TRUE(foundation::write_os_credential(
      kMasterKeyTarget, kMasterKeyUserName,
      base64::encode(std::span<const std::uint8_t>(replacement), base64::Form::standard), true));
  // The use at 299 s is inside the window and restarts it. At 598 s the idle time is again 299 s,
  // so the first key still answers. At 898 s it is exactly 300 s, which is no longer less than the
  // limit, and the replacement is read from the store.
  EXPECT_EQ(cached_vault_key(t0 + 299s)->bytes(), first);
  EXPECT_EQ(cached_vault_key(t0 + 598s)->bytes(), first);  // each use restarted the window
  EXPECT_EQ(cached_vault_key(t0 + 898s)->bytes(), replacement);
  EXPECT_TRUE(vault_key_held());

  // Locking wipes the cached copy only, and says so once.
  EXPECT_TRUE(vault_lock_state());
  EXPECT_FALSE(vault_key_held());
  EXPECT_FALSE(vault_lock_state());
  EXPECT_EQ(vault.audit_lines("vault.locked").size(), 1u);
  EXPECT_EQ(vault.audit_lines("vault.locked")[0]["summary"], "vault.locked: vault");
  EXPECT_EQ(cached_vault_key(t0 + 899s)->bytes(), replacement);

  // A stored key that is not 32 bytes of base64 is refused, never used.
  ASSERT_TRUE(foundation::write_os_credential(kMasterKeyTarget, kMasterKeyUserName, "c2hvcnQ=", true));
  // The cached key was used a second before, so without this lock it would still answer and the
  // malformed stored text would not be reached.
  EXPECT_TRUE(vault_lock_state());
  EXPECT_EQ(cached_vault_key(t0 + 900s).error(),
            (Error{"keychain_failed", "the vault master key in the credential store is malformed"}));
}

TEST_F(VaultKeyTest, ConcurrentFirstSavesCreateOneKey) {
  constexpr int kSavers = 8;
  // Each thread writes its own slot, so the array needs no lock; the failure count is shared and
  // therefore atomic.
  std::vector<std::array<std::uint8_t, kKeyBytes>> keys(kSavers);
  std::atomic<int> failures{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      auto key = vault_key_for_save();
      if (key)
        keys[i] = key->bytes();
      else
        ++failures;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A set of one means all eight savers got the same key. The comparison below then shows that it
  // is also the stored one, not a key that was overwritten.
  EXPECT_EQ(std::set(keys.begin(), keys.end()).size(), 1u);
  const auto stored = base64::decode(VaultViews::stored_key_text(), base64::Form::standard);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::equal(stored->begin(), stored->end(), keys[0].begin(), keys[0].end()));
}

}  // namespace
}  // namespace zorvik::vault
