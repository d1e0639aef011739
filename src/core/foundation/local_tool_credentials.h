// The account credential (tenant id and bearer token under one store target) and the
// owner-only `active-tenant` marker. Used by onboarding, the audit log and the owner authority.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/crypto.h"
#include "base/error.h"
#include "core/foundation/native_credential.h"
#include "core/foundation/os_credential_store.h"

namespace zorvik::foundation {

inline constexpr std::string_view kMarkerFileName = "active-tenant";

// The store target of the account credential, the one name every reader and writer of it uses:
// "ai.zorvik.studio.bearer". The tests' build appends a suffix its tests choose, so that each
// test has a credential of its own in the one keyring they share.
std::string bearer_target();

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// The suffix ("ai.zorvik.studio.bearer.<suffix>"), read at each use; unset or empty keeps the
// fixed target. Children inherit it with the rest of the environment.
inline constexpr const char* kTestAccountTargetVariable = "ZORVIK_TEST_ACCOUNT_TARGET";
}  // namespace test_seams
#endif

// The one read of the account credential from the store, as the store keeps it: none when
// nothing is saved, {"credential_manager_failed", "secret store read: ..."} when the store cannot
// be read. Every reader of the account's token below decodes what this returns, so the wizard,
// the account calls, the model calls and the owner authority all see the same saved credential.
using AccountRecord = CredentialRecord;
using AccountRead = Result<std::optional<AccountRecord>>;
AccountRead read_account_record();

// None when no credential is saved; a saved one that fails validation is "credential_invalid".
Result<std::optional<NativeCredential>> read_bearer_credential();
// The strict reading of a saved record.
Result<NativeCredential> decode_bearer_credential(const AccountRecord& saved);
// The saved entry as it is, both texts read leniently (ill-formed UTF-8 replaced, nothing
// refused), for the paths that validate it themselves; none when nothing is saved, and
// {"credential_manager_failed", ...} when the store cannot be read.
struct BearerCredentialEntry {
  std::string user_name;
  SecretString secret;
};
Result<std::optional<BearerCredentialEntry>> read_bearer_credential_entry();
BearerCredentialEntry decode_bearer_credential_entry(const AccountRecord& saved);
// The most the store keeps for one secret, as the system store of the original design did; a
// longer token is refused as that store refused it.
inline constexpr std::size_t kBearerStoreLimit = 2560;

// Refuses before anything is written: a tenant that could not also be the marker's content
// ("credential_invalid"), a token that could never go out as one header line
// ("credential_invalid") or that the store does not keep ("credential_manager_failed").
// Once saved, the process's copy is emptied, so that the owner authority takes the new credential
// from the store at its next acquisition instead of the one it held.
Result<void> save_account_credential(std::string_view tenant_id, std::string_view bearer_token);
// Removes the credential and, once it is gone, the process's validated copy of it, so that a
// signed-out account is neither used nor named by this process any more.
Result<void> delete_account_credential();

// A store failure as other messages quote it: `WizardError { kind: "...", message: "..." }`.
std::string wizard_error_debug(const Error& error);

Result<std::filesystem::path> active_tenant_marker_path();
// 1 to 200 bytes, equal to itself trimmed of white space, no control characters.
bool is_valid_tenant_marker(std::string_view tenant_id);
// Replaces the marker atomically through an owner-only temporary file; none is left behind.
Result<void> write_active_tenant_marker(std::string_view tenant_id);
Result<void> remove_active_tenant_marker();
// None for none, else {"credential_write_failed", the error's text}.
std::optional<Error> credential_write_error(std::optional<std::error_code> error);

}  // namespace zorvik::foundation
