// The operating system's credential store (the Secret Service here): read, write and delete
// one secret per target name, and the MCP client's named secrets. Every stored secret goes here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace zorvik::os_credential_store {

// A failed store call: the call's name ("CredReadW", "CredWriteW", "CredDeleteW") and the text.
struct CredentialStoreError {
  std::string api;
  std::string message;
  bool operator==(const CredentialStoreError&) const = default;
};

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

std::expected<CredentialLookup, CredentialStoreError> read_os_credential(std::string_view target);
std::expected<std::optional<SecretString>, CredentialStoreError> read_os_credential_text(std::string_view target);
std::expected<std::optional<CredentialRecord>, CredentialStoreError> read_os_credential_record(std::string_view target);
// Creates or replaces. `local_machine` picks the roaming scope where the store has one; the
// Secret Service keeps every item on this machine, so it changes nothing here.
std::expected<void, CredentialStoreError> write_os_credential(std::string_view target, std::string_view user_name,
                                                              std::string_view secret, bool local_machine);
// A target that holds nothing counts as deleted.
std::expected<void, CredentialStoreError> delete_os_credential(std::string_view target);
std::string display_credential_store_error(const CredentialStoreError& error);

// The MCP client's secrets: target the name, user name "zorvik-studio"; {"config_failed", ...}.
Result<void> store_secret(std::string_view name, std::string_view secret);
Result<void> delete_stored_secret(std::string_view name);

}  // namespace zorvik::os_credential_store
