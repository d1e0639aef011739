// The standing grant: the owner's signed, durable consent to routine local work, its file in the
// data folder's "state" folder, the shape rules shared with request grants and its verification.
// Used by the grant loader, the revocation, request grants and, later, the mandate and consent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "core/foundation/device_identity.h"

namespace zorvik::authority {

inline constexpr std::string_view kStandingGrantFileName = "operator-autonomy-grant-v1.json";
inline constexpr std::string_view kStateFolderName = "state";
inline constexpr std::size_t kStandingGrantByteBound = 65536;
inline constexpr std::string_view kRoutineLocalScope = "routine.local";

enum class StandingGrantBasis : std::uint8_t { explicit_full_control = 0, legacy_install_grant = 1 };
std::string_view standing_grant_basis_word(StandingGrantBasis basis);

struct StandingGrantRecord {
  std::uint32_t schemaVersion = 2;
  std::string tenantId;
  std::string deviceId;
  std::string grantId;
  std::uint64_t generation = 1;
  std::uint64_t tombstoneGeneration = 0;
  StandingGrantBasis basis = StandingGrantBasis::explicit_full_control;
  std::vector<std::string> scopes;
  std::uint64_t issuedAtMs = 0;
  std::optional<std::uint64_t> revokedAtMs;
  std::string signature;
  bool operator==(const StandingGrantRecord&) const = default;
};

// "grant_io_failed": the context, ": " and the operating system's text.
Error grant_io_error(std::string_view context, std::error_code error);

// Shape rules, shared with request grants and the rotation.
Result<void> validate_tenant_id(std::string_view tenant);
Result<void> validate_grant_device_id(std::string_view device_id);
// `label` opens the message: "<label> id is not a UUID".
Result<void> validate_grant_uuid(std::string_view id, std::string_view label);
Result<void> validate_effect_scope(std::string_view scope);
// At most 6, each of the scope shape, strictly ascending by bytes; an empty list passes.
Result<void> validate_grant_scopes(const std::vector<std::string>& scopes);
Result<void> validate_standing_grant_scopes(const std::vector<std::string>& scopes);

// The bytes the device key signs (the record's signature is not among them).
std::string standing_grant_signing_payload(const StandingGrantRecord& record);
// Fills `signature` with the device key's signature of the record.
void sign_standing_grant(StandingGrantRecord& record, const foundation::DeviceIdentity& identity);
// Canonical unpadded base64url of 64 bytes that verify under the identity's public key; a
// failure carries the caller's code.
Result<void> verify_grant_signature(const foundation::DeviceIdentity& identity, std::string_view payload,
                                    std::string_view signature, std::string_view code);

// The strict reader of the file's bytes: "grant_parse_failed" "parse standing grant: ...".
Result<StandingGrantRecord> parse_standing_grant(std::string_view bytes);
// The written form (pretty JSON, keys in record order, revokedAtMs null when absent).
Result<std::string> write_standing_grant(const StandingGrantRecord& record);

// The codes of a grant that is not there or may not be used.
inline constexpr std::string_view kGrantMissing = "grant_missing";
inline constexpr std::string_view kGrantRevoked = "grant_revoked";
inline constexpr std::string_view kGrantRollbackDetected = "grant_rollback_detected";
inline constexpr std::string_view kGrantTenantMismatch = "grant_tenant_mismatch";
inline constexpr std::string_view kGrantDeviceMismatch = "grant_device_mismatch";

// The rules every reader of a standing grant goes through, in their fixed order; the revocation
// high-water of (tenant, device) is read at step 10.
Result<StandingGrantRecord> verify_standing_grant(const StandingGrantRecord& record, std::string_view active_tenant,
                                                  const foundation::DeviceIdentity& identity, std::uint64_t now_ms,
                                                  bool allow_revoked);

// Whether an active grant that fails with "grant_rollback_detected" is the one a revocation was
// revoking when it stopped between its high-water write and the file's replacement: validly
// signed, the high-water exactly at its generation, and every other rule holding for it revoked.
// Only a revocation writes the high-water, and only for the generation it revokes.
bool standing_grant_revocation_interrupted(const StandingGrantRecord& record, std::string_view active_tenant,
                                           const foundation::DeviceIdentity& identity, std::uint64_t now_ms);

// A new active grant of the owner's explicit consent to routine local work on this device,
// with a fresh id, signed.
StandingGrantRecord new_explicit_standing_grant(std::string_view tenant, const foundation::DeviceIdentity& identity,
                                                std::uint64_t generation, std::uint64_t tombstone_generation,
                                                std::uint64_t now_ms);

// The data folder's "state" folder and the file in it.
Result<std::filesystem::path> standing_grant_path();
// Absent is fine; a link or something other than a folder is "grant_path_untrusted".
Result<void> inspect_authorization_directory(const std::filesystem::path& folder);
// The data folder and its "state" folder are real folders, and the path's parent is "state".
Result<void> inspect_grant_path(const std::filesystem::path& path);
Result<void> ensure_authorization_directory(const std::filesystem::path& folder);
Result<void> ensure_authorization_directories(const std::filesystem::path& path);

// The record, none when nothing is at the path, or why it cannot be trusted.
Result<std::optional<StandingGrantRecord>> read_standing_grant_file(const std::filesystem::path& path);
// The grant file's path, checked, and the record there (none when there is none).
struct StandingGrantFile {
  std::filesystem::path path;
  std::optional<StandingGrantRecord> record;
};
Result<StandingGrantFile> read_standing_grant_at_home();
// Publishes the bytes through an owner-only temporary file. `replace` swaps an existing file in
// one rename; otherwise the file is published only where none exists (false when one did).
Result<bool> write_standing_grant_file(const std::filesystem::path& path, std::string_view bytes, bool replace);

}  // namespace zorvik::authority
