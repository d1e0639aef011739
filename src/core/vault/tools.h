// The bodies of the four vault tools (`vault.save`, `vault.list`, `vault.lock`, `vault.get`), the
// argument record of `vault.save`, and the specs of those tools and of the device identity
// rotation, which check the host pin before any body runs; each answers its JSON output or a tool
// error. The program's table joins these rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "core/toolkit/tool_spec.h"
#include "core/vault/rotation.h"
#include "core/vault/vault_store.h"

namespace zorvik::vault {

// The arguments of `vault.save`: keys matched exactly; a key none of these is skipped; null
// reads as absent for every member but `name`.
struct VaultSaveArgs {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<SecretString> totp_secret_base32;
  std::optional<SecretString> notes;
  std::optional<std::vector<std::string>> tags;
};

// "invalid_args" naming the member and "struct VaultSaveArgs" when a member is missing or of
// the wrong type. (Every JSON text of this system is read strictly, so a key given twice is
// refused before it reaches here.)
Result<VaultSaveArgs> read_vault_save_args(const Json& arguments);

// Stores a new entry sealed under the master key (creating the key for the first entry) and
// answers its summary with `assetId` and `secretStoredEncrypted`. Refused while the emergency
// stop is engaged or an approval prompt is open.
Result<Json> execute_vault_save(const Json& arguments);
// Lists entries, decrypting nothing; an empty or absent tag lists everything.
Result<Json> execute_vault_list(const std::optional<std::string>& tag);
// Wipes the cached master key; always allowed.
Result<Json> execute_vault_lock();
// Decrypts the reviewed entry inside the program after the owner's consent and answers proof of
// retrieval, never the secret. "vault_entry_drifted" when the entry is no longer what the owner
// reviewed. Refused while the emergency stop is engaged or an approval prompt is open.
Result<Json> execute_vault_get(const VaultReadFacts& reviewed);

// vault.save keeps its arguments whole: its body reads them strictly itself, after the host pin.
struct VaultSaveCall {
  Json arguments;
};

// vault.list: none when the tag is absent or not a text.
struct VaultListArgs {
  std::optional<std::string> tag;
};

// The recorded forms of the facts the owner reviews: a credential read's entry, and a device
// rotation's approval (its version and use limit always 1).
Json vault_read_facts_json(const VaultReadFacts& facts);
Json device_rotation_facts_json(const DeviceRotationPreflight& facts);

// vault.save, vault.list, vault.lock, vault.get (run only from the entry the owner reviewed) and
// security.rotateDeviceIdentity (run only from the approval the owner reviewed, for the
// principal and device it was bound to; its failure ends the dispatch at once, since the
// rotation reconciles its own execution).
std::span<const toolkit::ToolSpec> tool_specs();

}  // namespace zorvik::vault
