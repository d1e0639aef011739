// The vault's database `vault.sqlite3` (owner-only, in the data folder): entry names, the sealed
// envelopes of the three secret fields, the list-safe summary, the decrypting lookup of one entry
// and the digests that bind an owner's consent to the exact stored secret. Used by the vault's
// tools and commands, and by the broker's review of a credential read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "core/vault/vault_key.h"

namespace zorvik::vault {

inline constexpr std::string_view kVaultFileName = "vault.sqlite3";
inline constexpr std::size_t kMaxEntryNameBytes = 128;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// nonce (12) | AES-256-GCM ciphertext (as long as the text) | tag (16), no associated data.
using Envelope = std::vector<std::uint8_t>;

// One entry as it may be listed: never any secret material.
struct VaultEntrySummary {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::vector<std::string> tags;
  bool has_password = false;
  bool has_totp = false;
  bool has_notes = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
  bool operator==(const VaultEntrySummary&) const = default;
};

// Members in the order the command and the command line write them.
OrderedJson summary_to_json(const VaultEntrySummary& summary);

// One entry decrypted, held in memory only; the secrets are wiped when it goes away.
struct VaultEntry {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<SecretString> totp;
  std::optional<SecretString> notes;
  std::vector<std::string> tags;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;  // as read, before this read stamped it
};

// What the owner was shown about an entry when a credential read was reviewed, and the digest
// of its sealed fields. The broker keeps these nine members with the held call.
struct VaultReadFacts {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> url;
  bool has_password = false;
  bool has_totp = false;
  bool has_notes = false;
  std::int64_t created_at = 0;
  std::string secret_material_sha256;
  bool operator==(const VaultReadFacts&) const = default;
};

// The read facts with the entry-identity digest over all of them.
struct VaultSecretFacts {
  VaultReadFacts facts;
  std::string identity_sha256;
};

// The database, opened read-write (created when missing) with its pragmas: the data folder is
// made 0700, the file and its log files owner-only. Errors: "io_failed" without a home folder or
// when the folder cannot be made; "db_failed" "open <path>: ..." or "pragmas: ...".
Result<sqlite::Database> open_vault_db();
// "db_failed" "init schema: ...".
Result<void> init_vault_schema(sqlite::Database& db);

// 1 to 128 bytes of A-Z, a-z, 0-9 and . _ - @ +; else "invalid_request".
Result<void> validate_vault_entry_name(std::string_view name);

// No text gives no envelope; a fresh nonce for every sealed text. "crypto_failed" "encrypt: ...".
Result<std::optional<Envelope>> vault_seal(const std::optional<std::string_view>& text, const VaultKey& key);
// No envelope gives no text. "crypto_failed" for a short envelope, a tag that does not verify
// and bytes that are not UTF-8.
Result<std::optional<SecretString>> decrypt_vault_envelope(std::optional<std::span<const std::uint8_t>> envelope,
                                                           const VaultKey& key);

// Stored tags: split at every ",", each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_vault_tags(std::string_view joined);

// The summary of one name; a missing row or a failure is "db_failed" "reload summary: ...".
Result<VaultEntrySummary> reload_vault_entry_summary(sqlite::Database& db, std::string_view name);
// Every entry in ascending name order, or those whose joined tags contain the tag (SQLite's LIKE,
// ASCII case folded); an empty tag lists everything. Rows that do not read as a summary (a
// column of an unexpected type) are left out.
Result<std::vector<VaultEntrySummary>> list_vault_entries(const std::optional<std::string>& tag);

// Decrypts one entry (a key is needed first), stamps its last use and records
// "vault.password.read". "not_found" "no vault entry named <name>" when there is none.
Result<VaultEntry> load_vault_entry(std::string_view name);

// The facts of one entry and its two digests, read without a key. "not_found" "no vault entry
// named <name>" when its summary or sealed fields cannot be read.
Result<VaultSecretFacts> vault_secret_material_digest(std::string_view name);
// SHA-256 over the fixed entry-identity label and the facts, 64 lowercase hexadecimal digits.
std::string vault_entry_identity_sha256(const VaultReadFacts& facts);
// SHA-256 over the fixed secret-material label and the three sealed columns as stored.
std::string vault_secret_material_sha256(const std::optional<Envelope>& password, const std::optional<Envelope>& totp,
                                         const std::optional<Envelope>& notes);

// Whether any stored entry holds a sealed field; false when the vault file does not exist yet.
Result<bool> vault_holds_sealed_fields();

// One audit line of the vault (severity "info", surface "vault", summary "<kind>: <subject>");
// a failed append is dropped.
void append_vault_audit_event(std::string_view kind, std::string_view subject, Json details);

}  // namespace zorvik::vault
