// The account credential (tenant id and bearer token under one store target) and the
// owner-only `active-tenant` marker. Used by onboarding, the audit log and the owner authority.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/foundation/native_credential.h"
#include "base/error.h"

namespace zorvik::local_tool_credentials {

inline constexpr std::string_view kBearerTarget = "ai.zorvik.studio.bearer";
inline constexpr std::string_view kMarkerFileName = "active-tenant";

// None when no credential is saved; a saved one that fails validation is "credential_invalid".
Result<std::optional<authority::NativeCredential>> read_bearer_credential();
// Refuses a tenant that could not also be the marker's content before anything is written.
Result<void> save_account_credential(std::string_view tenant_id, std::string_view bearer_token);
Result<void> delete_account_credential();

Result<std::filesystem::path> active_tenant_marker_path();
// 1 to 200 bytes, equal to itself trimmed of white space, no control characters.
bool is_valid_tenant_marker(std::string_view tenant_id);
// Replaces the marker atomically through an owner-only temporary file; none is left behind.
Result<void> write_active_tenant_marker(std::string_view tenant_id);
Result<void> remove_active_tenant_marker();
// None for none, else {"credential_write_failed", the error's text}.
std::optional<Error> credential_write_error(std::optional<std::error_code> error);

}  // namespace zorvik::local_tool_credentials
