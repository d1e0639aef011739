// The revocation high-water: per (tenant, device) the highest standing-grant generation that was
// denied, signed by the device key and kept outside the data folder. Used by the standing grant's
// verification and by the revocation, its only writer.
//
// Where it lives: one owner-only file per (tenant, device) in the owner-only folder
// `$XDG_DATA_HOME/zorvik-studio/operator-authorization` (`~/.local/share/...` when XDG_DATA_HOME is
// unset or not absolute), named by `grant_high_water_target`, holding the record's pretty JSON as
// unpadded base64url. Not in `~/.zorvik-studio`: a restored copy of the data folder must not bring
// an older, unrevoked grant back to life, and the high-water is what remembers the revocation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/foundation/device_identity.h"

namespace zorvik::authority {

struct GrantHighWaterRecord {
  std::uint32_t schemaVersion = 1;
  std::string tenantId;
  std::string deviceId;
  std::uint64_t deniedThroughGeneration = 0;
  std::uint64_t updatedAtMs = 0;
  std::string signature;
  bool operator==(const GrantHighWaterRecord&) const = default;
};

// "ai.quillmere.operator-authorization.high-water." + hex SHA-256 of tenant, a zero byte, device id.
std::string grant_high_water_target(std::string_view tenant, std::string_view device_id);
std::string grant_high_water_signing_payload(const GrantHighWaterRecord& record);
// The folder of the high-water files, or "grant_high_water_unavailable" without a home folder.
Result<std::filesystem::path> grant_high_water_folder();

// None when nothing is stored for (tenant, device); a record that fails any check is tampered.
Result<std::optional<GrantHighWaterRecord>> read_grant_high_water(std::string_view tenant, std::string_view device_id,
                                                                  const foundation::DeviceIdentity& identity);
// Raises the stored high-water to at least `generation` (never lowers it) and reads it back.
Result<void> write_grant_high_water(std::string_view tenant, std::string_view device_id,
                                    const foundation::DeviceIdentity& identity, std::uint64_t generation,
                                    std::uint64_t now_ms);

}  // namespace zorvik::authority
