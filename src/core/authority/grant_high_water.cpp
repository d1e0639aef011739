#include "core/authority/grant_high_water.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/framing.h"
#include "base/json.h"
#include "core/authority/grant_fields.h"
#include "core/authority/standing_grant.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"

namespace zorvik::authority {

namespace fs = std::filesystem;
using foundation::DeviceIdentity;

namespace {

constexpr std::string_view kHighWaterLabel = "zorvik-studio.operator-authorization.hiwat.v1";
static_assert(kHighWaterLabel.size() == 45);
constexpr std::string_view kTargetPrefix = "ai.quillmere.operator-authorization.high-water.";
constexpr std::string_view kAppFolder = "zorvik-studio";
constexpr std::string_view kHighWaterFolder = "operator-authorization";
// The stored text is a few hundred bytes; anything near this is not ours.
constexpr std::size_t kStoredByteBound = 16384;

Error unavailable() {
  return tool_error_new("grant_high_water_unavailable", "device-secure grant high-water could not be read");
}
Error write_failed() {
  return tool_error_new("grant_high_water_write_failed", "device-secure grant high-water could not be persisted");
}
Error tampered_identity() {
  return tool_error_new("grant_high_water_tampered", "grant high-water identity or signature is invalid");
}

// Whether `inner` is `outer` or lies under it, compared by their normal lexical forms.
bool lexically_within(const fs::path& inner, const fs::path& outer) {
  const auto rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The folder must be a real folder of this user that nobody else may enter.
Result<void> check_private_folder(const fs::path& folder) {
  auto facts = platform::describe_path(folder, false);
  if (!facts) return fail(Error{"io", platform::io_error_text(facts.error())});
  if (facts->kind != platform::DescriptorFacts::Kind::directory || facts->owner != platform::effective_user() ||
      (facts->permission_bits & 077) != 0 || facts->extended_acl)
    return fail(Error{"untrusted", "high-water folder " + folder.string() + " is not owner-only"});
  return {};
}

OrderedJson record_json(const GrantHighWaterRecord& r) {
  OrderedJson json;
  json["schemaVersion"] = r.schemaVersion;
  json["tenantId"] = r.tenantId;
  json["deviceId"] = r.deviceId;
  json["deniedThroughGeneration"] = r.deniedThroughGeneration;
  json["updatedAtMs"] = r.updatedAtMs;
  json["signature"] = r.signature;
  return json;
}

Result<GrantHighWaterRecord> parse_high_water_record(std::string_view bytes) {
  auto json = ZORVIK_TRY(parse_json_strict(bytes));
  ZORVIK_TRY(json_field::is_object(json, "grant high-water"));
  ZORVIK_TRY(json_field::only_known(
      json, {"schemaVersion", "tenantId", "deviceId", "deniedThroughGeneration", "updatedAtMs", "signature"}));
  GrantHighWaterRecord r;
  r.schemaVersion = ZORVIK_TRY(read_u32_field(json, "schemaVersion"));
  for (auto [key, into] :
       {std::pair{"tenantId", &r.tenantId}, std::pair{"deviceId", &r.deviceId}, std::pair{"signature", &r.signature}}) {
    auto text = ZORVIK_TRY(json_field::string(json, key));
    *into = std::move(text);
  }
  for (auto [key, into] :
       {std::pair{"deniedThroughGeneration", &r.deniedThroughGeneration}, std::pair{"updatedAtMs", &r.updatedAtMs}}) {
    auto number = ZORVIK_TRY(json_field::u64(json, key));
    *into = number;
  }
  return r;
}

// The stored text at the target's file: none when nothing is there.
Result<std::optional<std::string>> read_stored_text(const fs::path& file) {
  auto entry = platform::describe_path(file, false);
  if (!entry) {
    if (entry.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail(unavailable());
  }
  auto folder = check_private_folder(file.parent_path());
  if (!folder) return fail(unavailable());
  auto handle = platform::open_identity_handle(file);
  if (!handle) return fail(unavailable());
  auto bytes = platform::read_at_most(*handle, kStoredByteBound + 1);
  if (!bytes || bytes->size() > kStoredByteBound) return fail(unavailable());
  return std::optional<std::string>(std::move(*bytes));
}

// Replaces the target's file whole.
Result<void> store_text(const fs::path& file, std::string_view text) {
  const fs::path folder = file.parent_path();
  if (auto made = platform::create_private_directories(folder); !made) return fail(write_failed());
  if (auto ok = check_private_folder(folder); !ok) return fail(write_failed());
  if (!foundation::replace(file, text)) return fail(write_failed());
  return {};
}

}  // namespace

std::string grant_high_water_target(std::string_view tenant, std::string_view device_id) {
  std::string material(tenant);
  material.push_back('\0');
  material.append(device_id);
  return std::string(kTargetPrefix) + hex_lower(sha256(material));
}

std::string grant_high_water_signing_payload(const GrantHighWaterRecord& r) {
  std::string payload;
  append_framed(payload, kHighWaterLabel);
  append_framed_u32(payload, r.schemaVersion);
  append_framed(payload, r.tenantId);
  append_framed(payload, r.deviceId);
  append_framed_u64(payload, r.deniedThroughGeneration);
  append_framed_u64(payload, r.updatedAtMs);
  return payload;
}

Result<fs::path> grant_high_water_folder() {
  std::optional<fs::path> base;
  if (auto xdg = platform::os_variable(platform::OsVariable::data_home);
      xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    base = fs::path(*xdg);
  else if (auto home = foundation::home_dir())
    base = *home / ".local" / "share";
  if (!base) return fail(unavailable());
  fs::path folder = *base / kAppFolder / kHighWaterFolder;
  // Kept apart from the data folder on purpose: a copy of that folder put back must not carry it.
  if (auto data = foundation::data_dir(); data && lexically_within(folder, *data)) return fail(unavailable());
  return folder;
}

Result<std::optional<GrantHighWaterRecord>> read_grant_high_water(std::string_view tenant, std::string_view device_id,
                                                                  const DeviceIdentity& identity) {
  auto folder = ZORVIK_TRY(grant_high_water_folder());
  auto stored = ZORVIK_TRY(read_stored_text(folder / grant_high_water_target(tenant, device_id)));
  if (!stored) return std::optional<GrantHighWaterRecord>();
  auto bytes = base64::decode(*stored, base64::Form::url_unpadded);
  if (!bytes)
    return fail(tool_error_new("grant_high_water_tampered", "device-secure grant high-water is not valid base64url"));
  auto record = parse_high_water_record(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record)
    return fail(
        tool_error_with_message("grant_high_water_tampered", "parse grant high-water: " + record.error().message));
  if (record->schemaVersion != 1 || record->tenantId != tenant || record->deviceId != device_id ||
      record->deniedThroughGeneration < 1)
    return fail(tampered_identity());
  if (!verify_grant_signature(identity, grant_high_water_signing_payload(*record), record->signature,
                              "grant_high_water_tampered"))
    return fail(tampered_identity());
  return std::optional<GrantHighWaterRecord>(std::move(*record));
}

Result<void> write_grant_high_water(std::string_view tenant, std::string_view device_id, const DeviceIdentity& identity,
                                    std::uint64_t generation, std::uint64_t now_ms) {
  auto grant_path = ZORVIK_TRY(standing_grant_path());
  ZORVIK_TRY(inspect_grant_path(grant_path));
  auto stored = ZORVIK_TRY(read_grant_high_water(tenant, device_id, identity));
  const std::uint64_t value = stored ? std::max(generation, stored->deniedThroughGeneration) : generation;

  GrantHighWaterRecord record{1, std::string(tenant), std::string(device_id), value, now_ms, ""};
  record.signature = foundation::sign_base64url(identity.key_pair, grant_high_water_signing_payload(record));
  auto json = json_text_strict(record_json(record), JsonStyle::pretty);
  if (!json)
    return fail(
        tool_error_with_message("grant_serialize_failed", "serialize grant high-water: " + json.error().message));
  auto folder = grant_high_water_folder();
  if (!folder) return fail(write_failed());
  ZORVIK_TRY(store_text(*folder / grant_high_water_target(tenant, device_id),
                        base64::encode(*json, base64::Form::url_unpadded)));

  auto back = ZORVIK_TRY(read_grant_high_water(tenant, device_id, identity));
  if (!back)
    return fail(tool_error_new("grant_high_water_write_failed", "grant high-water disappeared after publication"));
  if (back->deniedThroughGeneration < value)
    return fail(tool_error_new("grant_high_water_write_failed", "grant high-water read-back regressed"));
  return {};
}

}  // namespace zorvik::authority
