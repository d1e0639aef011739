// The operating system's credential store (the Secret Service here): read, write and delete
// one secret per target name, and the MCP client's named secrets. Every stored secret goes here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace zorvik::foundation {

// A failed store call is an error whose code is the call's name ("CredReadW", "CredWriteW",
// "CredDeleteW") and whose message is the store's text.
inline constexpr std::string_view kCredentialReadFailed = "CredReadW";
inline constexpr std::string_view kCredentialWriteFailed = "CredWriteW";
inline constexpr std::string_view kCredentialDeleteFailed = "CredDeleteW";

// A read that reached the store: the secret (ill-formed UTF-8 replaced by U+FFFD), or why not.
struct CredentialLookup {
  bool found = false;
  SecretString secret;  // when found
  std::string detail;   // when missing
};

// The raw item, for readers that need the user name and the exact secret bytes.
struct CredentialRecord {
  std::optional<std::string> user_name;
  SecretString secret;
};

inline constexpr std::string_view kMissingDetail = "no credential is stored under this target";
inline constexpr std::string_view kMcpUserName = "zorvik-studio";

Result<CredentialLookup> read_os_credential(std::string_view target);
Result<std::optional<SecretString>> read_os_credential_text(std::string_view target);
Result<std::optional<CredentialRecord>> read_os_credential_record(std::string_view target);
// Creates or replaces. `local_machine` picks the roaming scope where the store has one; the
// Secret Service keeps every item on this machine, so it changes nothing here.
Result<void> write_os_credential(std::string_view target, std::string_view user_name, std::string_view secret,
                                 bool local_machine);
// A target that holds nothing counts as deleted.
Result<void> delete_os_credential(std::string_view target);
// The call's name, ": " and the text.
std::string display_credential_store_error(const Error& error);

// The MCP client's secrets: target the name, user name "zorvik-studio"; {"config_failed", ...}.
Result<void> store_secret(std::string_view name, std::string_view secret);
Result<void> delete_stored_secret(std::string_view name);

// How many reads of `target` this process has asked the store for, each a round of D-Bus calls
// to another process; the turn's benches and tests watch it.
std::uint64_t credential_store_reads(std::string_view target);

}  // namespace zorvik::foundation
