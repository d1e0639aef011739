// Bring-your-own model keys: the argument record of the save, the two provider slots in the
// credential store, the save (shape checks, store, remote registration, rollback) and the status.
// Used by the `byo_key_save` and `byo_key_status` command bodies.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace zorvik::model {

struct SaveByoKeyArgs {
  std::string provider;
  std::string key;
};

// Reads the record under the command's "args" key: both members required, other keys
// ignored. The "parse" error names the key that was missing or wrong.
Result<SaveByoKeyArgs> read_save_byo_key_args(const Json& args);

struct ByoKeyStatus {
  bool openai = false;
  bool anthropic = false;
};
OrderedJson byo_key_status_json(const ByoKeyStatus& status);

inline constexpr std::string_view kByoTargetPrefix = "ai.zorvik.studio.byo.";
inline constexpr std::string_view kByoUserName = "byo-key";
inline constexpr std::string_view kByoRegisterPath = "/api/zorvik/byo-key";
inline constexpr std::string_view kByoMaxTime = "15";

// "ai.zorvik.studio.byo." followed by the provider.
std::string byo_credential_target(std::string_view provider);

// The stored key as text (ill-formed UTF-8 replaced), or {"os_credential_failed", "not found"},
// or {"os_credential_failed", "CredReadW: " and the store's text}.
Result<SecretString> read_byo_credential(std::string_view target);

// Checks, stores and registers the key, one save at a time. The key is kept only once the web
// API answered the registration with a 2xx status; otherwise the stored key is removed again.
// Errors are {kind, message}: "invalid", "step_up_required", "os_credential_failed", "network".
Result<void> byo_key_save(const SaveByoKeyArgs& args);

// A provider counts as present when its slot holds a key that is not blank; never fails.
ByoKeyStatus byo_key_status();

}  // namespace zorvik::model
