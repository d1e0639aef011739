/*
 * Builds, signs, checks, stores and loads the standing grant, a JSON record bound to one tenant
 * and one device identity. A new record is filled in and signed, turned into text by
 * `write_standing_grant` and published by `write_standing_grant_file`. Loading goes the other way
 * but stops at parsing, so a record from `read_standing_grant_at_home` proves nothing until
 * `verify_standing_grant` accepts it. Signing and verification share one payload builder, which
 * ties the signature to the field values and not to the JSON text. Verification also reads a
 * separate high-water record, which is how an older grant put back on disk is noticed.
 */
#include "core/authority/standing_grant.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/framing.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/authority/grant_fields.h"
#include "core/authority/grant_high_water.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/file_objects.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"

namespace zorvik::authority {

namespace fs = std::filesystem;
using foundation::DeviceIdentity;

namespace {

// Told apart by role and length from every other signed label; never changed once in use.
constexpr std::string_view kStandingGrantLabel = "zorvik-studio.operator-authorization.standing.v2:";
// Stops the build when an edit changes the label's length. An edit that keeps 49 characters still
// compiles, yet signatures made under the old text would no longer verify.
static_assert(kStandingGrantLabel.size() == 49);

// The parser refuses keys outside this list. A new field has to be added here, to the indexed list
// in `parse_grant_record`, to the writer and to the signing payload, or it is refused on reading
// or left unsigned.
constexpr std::array<std::string_view, 11> kRecordKeys = {
    "schemaVersion", "tenantId", "deviceId",   "grantId",     "generation", "tombstoneGeneration",
    "basis",         "scopes",   "issuedAtMs", "revokedAtMs", "signature"};

Error environment_unavailable() {
  return tool_error_new("grant_environment_unavailable", "canonical state directory is unavailable");
}

// Checks shapes only: a record that parses may still have the wrong schema version, a bad
// signature or impossible generations, which `verify_standing_grant` refuses.
Result<StandingGrantRecord> parse_grant_record(std::string_view bytes) {
  auto json = ZORVIK_TRY(parse_json_strict(bytes));
  ZORVIK_TRY(json_field::is_object(json, "standing grant"));
  ZORVIK_TRY(json_field::only_known(
      json, {kRecordKeys[0], kRecordKeys[1], kRecordKeys[2], kRecordKeys[3], kRecordKeys[4], kRecordKeys[5],
             kRecordKeys[6], kRecordKeys[7], kRecordKeys[8], kRecordKeys[9], kRecordKeys[10]}));
  StandingGrantRecord r;
  r.schemaVersion = ZORVIK_TRY(read_u32_field(json, "schemaVersion"));
  // Each key is paired with a pointer to the member it fills. A failing field returns at once, so
  // a half-filled record never reaches the caller.
  for (auto [key, into] : {std::pair{"tenantId", &r.tenantId}, std::pair{"deviceId", &r.deviceId},
                           std::pair{"grantId", &r.grantId}, std::pair{"signature", &r.signature}}) {
    auto text = ZORVIK_TRY(json_field::string(json, key));
    *into = std::move(text);
  }
  for (auto [key, into] :
       {std::pair{"generation", &r.generation}, std::pair{"tombstoneGeneration", &r.tombstoneGeneration},
        std::pair{"issuedAtMs", &r.issuedAtMs}}) {
    auto number = ZORVIK_TRY(json_field::u64(json, key));
    *into = number;
  }
  auto basis = ZORVIK_TRY(json_field::string(json, "basis"));
  if (basis == "explicit_full_control") {
    r.basis = StandingGrantBasis::explicit_full_control;
  } else if (basis == "legacy_install_grant") {
    r.basis = StandingGrantBasis::legacy_install_grant;
  } else {
    return fail(tool_error_parse("unknown variant `" + basis +
                                 "`, expected `explicit_full_control` or `legacy_install_grant`"));
  }
  r.scopes = ZORVIK_TRY(read_text_list_field(json, "scopes"));
  // An absent key and an explicit null both mean a grant that is not revoked.
  if (json.contains("revokedAtMs") && !json.at("revokedAtMs").is_null()) {
    r.revokedAtMs = ZORVIK_TRY(json_field::u64(json, "revokedAtMs"));
  }
  return r;
}

}  // namespace

// These words go into the signed payload as well as the JSON, so changing one would break the
// signatures of grants already stored with that basis.
std::string_view standing_grant_basis_word(StandingGrantBasis basis) {
  return basis == StandingGrantBasis::explicit_full_control ? "explicit_full_control" : "legacy_install_grant";
}

Error grant_io_error(std::string_view context, std::error_code error) {
  return tool_error_new("grant_io_failed", std::string(context) + ": " + platform::io_error_text(error));
}

Result<void> validate_tenant_id(std::string_view tenant) {
  if (!is_trimmed_plain_text(tenant, 200))
    return fail(tool_error_new("tenant_invalid", "tenant id has an invalid shape"));
  return {};
}

// A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits. Uppercase is refused, so one device
// has one spelling and plain string comparison is enough later.
Result<void> validate_grant_device_id(std::string_view device_id) {
  if (device_id.size() != 64 || !is_lower_hex(device_id))
    return fail(tool_error_new("grant_device_invalid", "device id must be a lowercase SHA-256 digest"));
  return {};
}

// The label only names the kind of id in the error message; it does not change the check.
Result<void> validate_grant_uuid(std::string_view id, std::string_view label) {
  if (!parse_uuid(id)) return fail(tool_error_new("grant_id_invalid", std::string(label) + " id is not a UUID"));
  return {};
}

// Accepts 1 to 80 bytes of lowercase ASCII letters, digits and `-.:_`. For example "a:b-1" passes,
// while "A:b", "a b" and an empty text fail. The failure keeps the code `request_scope_invalid`
// even when the scope came from a standing grant.
Result<void> validate_effect_scope(std::string_view scope) {
  const bool ok = !scope.empty() && scope.size() <= 80 && std::all_of(scope.begin(), scope.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
  });
  if (!ok) return fail(tool_error_new("request_scope_invalid", "effect scope has an invalid shape"));
  return {};
}

// The count is tested first, so an oversized list is refused before its entries are looked at.
// Order matters because scopes are signed in list order: the same set in another order would give
// a different payload. An empty list passes here.
Result<void> validate_grant_scopes(const std::vector<std::string>& scopes) {
  if (scopes.size() > 6)
    return fail(tool_error_new("grant_scope_invalid", "grant scope set exceeds the bounded maximum"));
  for (const auto& scope : scopes) ZORVIK_TRY(validate_effect_scope(scope));
  if (!is_sorted_unique(scopes))
    return fail(tool_error_new("grant_scope_invalid", "grant scopes must be sorted and unique"));
  return {};
}

// Adds the one rule the shared check leaves open: a standing grant has to carry at least one
// scope.
Result<void> validate_standing_grant_scopes(const std::vector<std::string>& scopes) {
  if (scopes.empty()) return fail(tool_error_new("grant_scope_invalid", "standing grant scope set must be non-empty"));
  return validate_grant_scopes(scopes);
}

// The exact bytes that are signed. Both the order of the calls and the form of each field are part
// of the format, so any change here invalidates existing signatures. The signature itself is left
// out, which lets the verifier rebuild the payload from a complete record.
std::string standing_grant_signing_payload(const StandingGrantRecord& r) {
  std::string payload;
  append_framed(payload, kStandingGrantLabel);
  append_framed_u32(payload, r.schemaVersion);
  append_framed(payload, r.tenantId);
  append_framed(payload, r.deviceId);
  append_framed(payload, r.grantId);
  append_framed_u64(payload, r.generation);
  append_framed_u64(payload, r.tombstoneGeneration);
  append_framed(payload, standing_grant_basis_word(r.basis));
  append_framed_text_list(payload, r.scopes);
  append_framed_u64(payload, r.issuedAtMs);
  // The revocation time is framed as decimal text, so 1500 goes in as "1500". Absence is framed
  // too, so adding or removing a revocation changes the signed bytes.
  if (r.revokedAtMs) {
    const std::string revoked = std::to_string(*r.revokedAtMs);
    append_framed_optional(payload, std::string_view(revoked));
  } else {
    append_framed_optional(payload, std::nullopt);
  }
  return payload;
}

// Must be the last step after filling in a record: a signed field changed afterwards no longer
// matches the signature.
void sign_standing_grant(StandingGrantRecord& record, const DeviceIdentity& identity) {
  record.signature.clear();
  record.signature = foundation::sign_base64url(identity.key_pair, standing_grant_signing_payload(record));
}

// The caller supplies the error code, so different kinds of signed record can share this check and
// still report their own failure.
Result<void> verify_grant_signature(const DeviceIdentity& identity, std::string_view payload,
                                    std::string_view signature, std::string_view code) {
  auto bytes = base64::decode(signature, base64::Form::url_unpadded);
  if (!bytes) return fail(tool_error_new(code, "grant signature is not valid base64url"));
  // An Ed25519 signature is 64 bytes, or 86 characters of unpadded base64url. The length has to be
  // settled before the fixed-size span below is made, since that span would otherwise reach past a
  // shorter buffer.
  if (bytes->size() != 64) return fail(tool_error_new(code, "grant signature has the wrong length"));
  if (!foundation::ed25519_verify_strict(identity.key_pair.public_key,
                                         std::span<const std::uint8_t, 64>(bytes->data(), 64), payload))
    return fail(tool_error_new(code, "grant signature verification failed"));
  return {};
}

// Folds the different parse failures into the single code `grant_parse_failed` and keeps the
// detail in the message.
Result<StandingGrantRecord> parse_standing_grant(std::string_view bytes) {
  auto record = parse_grant_record(bytes);
  if (!record) return fail(tool_error_new("grant_parse_failed", "parse standing grant: " + record.error().message));
  return record;
}

// Turns the record into text without signing or verifying it, so the signature must already be in
// place. The layout can change without harming the signature, which does not cover this text.
Result<std::string> write_standing_grant(const StandingGrantRecord& r) {
  OrderedJson json;
  json["schemaVersion"] = r.schemaVersion;
  json["tenantId"] = r.tenantId;
  json["deviceId"] = r.deviceId;
  json["grantId"] = r.grantId;
  json["generation"] = r.generation;
  json["tombstoneGeneration"] = r.tombstoneGeneration;
  json["basis"] = standing_grant_basis_word(r.basis);
  json["scopes"] = r.scopes;
  json["issuedAtMs"] = r.issuedAtMs;
  json["revokedAtMs"] = json_or_null(r.revokedAtMs);
  json["signature"] = r.signature;
  auto text = json_text_strict(json, JsonStyle::pretty);
  if (!text) return fail(tool_error_new("grant_serialize_failed", "serialize standing grant: " + text.error().message));
  // The reader applies the same bound, so a larger text would be published only to be refused on
  // the next load.
  if (text->size() > kStandingGrantByteBound)
    return fail(tool_error_new("grant_serialize_failed", "standing grant exceeds its storage bound"));
  return text;
}

// Checks the record's own shape first, then its tenant, device and signature, and only then the
// high-water record and the times. On success it returns a copy of the record. With
// `allow_revoked` a revoked grant is returned too, but it still has to pass the other checks.
Result<StandingGrantRecord> verify_standing_grant(const StandingGrantRecord& r, std::string_view active_tenant,
                                                  const DeviceIdentity& identity, std::uint64_t now_ms,
                                                  bool allow_revoked) {
  if (r.schemaVersion != 2)
    return fail(tool_error_new("grant_schema_unknown", "standing grant requires schema version 2"));
  ZORVIK_TRY(validate_tenant_id(r.tenantId));
  ZORVIK_TRY(validate_grant_device_id(r.deviceId));
  ZORVIK_TRY(validate_grant_uuid(r.grantId, "standing grant"));
  // A live grant's tombstone lies below its generation; a revoked grant's tombstone equals it. At
  // generation 3, a live grant may carry tombstone 0, 1 or 2 and a revoked one must carry 3.
  const bool shape_ok = r.generation >= 1 && r.tombstoneGeneration <= r.generation &&
                        (r.revokedAtMs ? r.tombstoneGeneration == r.generation : r.tombstoneGeneration < r.generation);
  if (!shape_ok)
    return fail(tool_error_new("grant_generation_invalid", "standing grant generation/tombstone is not monotonic"));
  ZORVIK_TRY(validate_standing_grant_scopes(r.scopes));
  if (r.tenantId != active_tenant)
    return fail(tool_error_new("grant_tenant_mismatch", "standing grant tenant does not match the active tenant"));
  if (r.deviceId != identity.device_id)
    return fail(tool_error_new("grant_device_mismatch", "standing grant is bound to a different device identity"));
  ZORVIK_TRY(
      verify_grant_signature(identity, standing_grant_signing_payload(r), r.signature, "grant_signature_invalid"));
  // Tested before the high-water read, so a missing data folder is reported as an environment
  // problem.
  if (!foundation::data_dir()) return fail(environment_unavailable());
  auto high_water = ZORVIK_TRY(read_grant_high_water(r.tenantId, r.deviceId, identity));
  if (high_water) {
    const std::uint64_t denied = high_water->deniedThroughGeneration;
    // With generations denied through 4, a live grant needs at least 5, while a revoked grant at 4
    // still passes because it is the record of that very denial. A revoked grant at 3 is refused.
    // When no high-water record exists, this comparison is skipped.
    const bool above = r.revokedAtMs ? r.generation >= denied : r.generation > denied;
    if (!above)
      return fail(tool_error_new("grant_rollback_detected",
                                 "standing grant generation is below the device-secure revocation high-water"));
  }
  // Narrower than the shape check, which allows up to six scopes: the list must hold exactly this
  // one. It is compared whole, so an added scope is refused even when properly signed.
  if (r.scopes != std::vector<std::string>{std::string(kRoutineLocalScope)})
    return fail(
        tool_error_new("grant_scope_invalid", "standing grant contains a scope set not defined by schema version 1"));
  // An issue time equal to `now_ms` passes, so a grant can be verified in the millisecond it was
  // made.
  if (r.issuedAtMs > now_ms)
    return fail(tool_error_new("grant_not_yet_valid", "standing grant issue time is in the future"));
  // A live grant is finished here; the remaining checks concern revoked ones only.
  if (!r.revokedAtMs) return r;
  if (*r.revokedAtMs < r.issuedAtMs)
    return fail(tool_error_new("grant_revocation_invalid", "standing grant revocation predates its issue time"));
  if (!allow_revoked) return fail(tool_error_new("grant_revoked", "standing autonomy grant has been revoked"));
  return r;
}

// Recognizes a grant whose file still says live although the high-water record already denies its
// generation, for example generation 4 with generations denied through 4. `verify_standing_grant`
// refuses such a record as a rollback, so the test is whether it would verify once marked revoked.
// Any failed read or check gives false.
bool standing_grant_revocation_interrupted(const StandingGrantRecord& record, std::string_view active_tenant,
                                           const DeviceIdentity& identity, std::uint64_t now_ms) {
  if (record.revokedAtMs) return false;
  // The stored signature has to be checked first, because the copy below is signed afresh and
  // would verify whatever the original contained.
  if (!verify_grant_signature(identity, standing_grant_signing_payload(record), record.signature,
                              "grant_signature_invalid"))
    return false;
  auto high_water = read_grant_high_water(record.tenantId, record.deviceId, identity);
  // Only an exact match counts. A lower mark does not deny this generation, and a higher one means
  // a later generation has been denied as well.
  if (!high_water || !*high_water || (*high_water)->deniedThroughGeneration != record.generation) return false;
  StandingGrantRecord as_revoked = record;
  // The issue time is the earliest revocation time verification accepts, and the tombstone must
  // equal the generation of a revoked grant. The copy stays in memory and serves only this test.
  as_revoked.revokedAtMs = record.issuedAtMs;
  as_revoked.tombstoneGeneration = record.generation;
  sign_standing_grant(as_revoked, identity);
  return verify_standing_grant(as_revoked, active_tenant, identity, now_ms, true).has_value();
}

// Takes both generation numbers as given. The caller must pass a generation of at least 1, above
// the tombstone and above any denied generation, or the new grant will fail verification.
StandingGrantRecord new_explicit_standing_grant(std::string_view tenant, const DeviceIdentity& identity,
                                                std::uint64_t generation, std::uint64_t tombstone_generation,
                                                std::uint64_t now_ms) {
  StandingGrantRecord record;
  record.tenantId = std::string(tenant);
  record.deviceId = identity.device_id;
  record.grantId = random_uuid_text();
  record.generation = generation;
  record.tombstoneGeneration = tombstone_generation;
  record.basis = StandingGrantBasis::explicit_full_control;
  record.scopes = {std::string(kRoutineLocalScope)};
  record.issuedAtMs = now_ms;
  // Signed last, since the signature covers the fields set above.
  sign_standing_grant(record, identity);
  return record;
}

Result<fs::path> standing_grant_path() {
  const auto data = foundation::data_dir();
  if (!data) return fail(environment_unavailable());
  return *data / kStateFolderName / kStandingGrantFileName;
}

// A missing folder passes, so a first run can look for a grant before anything has been created.
// Anything present that is not a directory is refused.
Result<void> inspect_authorization_directory(const fs::path& folder) {
  auto facts = platform::describe_path(folder, false);
  if (!facts) {
    if (facts.error() == std::errc::no_such_file_or_directory) return {};
    return fail(grant_io_error("inspect authorization directory", facts.error()));
  }
  if (facts->kind != platform::DescriptorFacts::Kind::directory)
    return fail(tool_error_new("grant_path_untrusted", "authorization directory " + folder.string() + " is untrusted"));
  return {};
}

// Accepts only a path lying directly in the state folder. The parent comparison works on the
// path's text, so a file in a subfolder, or the same place spelled differently, is refused.
Result<void> inspect_grant_path(const fs::path& path) {
  const auto data = foundation::data_dir();
  if (!data) return fail(environment_unavailable());
  const fs::path state = *data / kStateFolderName;
  ZORVIK_TRY(inspect_authorization_directory(*data));
  ZORVIK_TRY(inspect_authorization_directory(state));
  if (!path.has_parent_path() || path.parent_path() != state)
    return fail(tool_error_new("grant_path_untrusted", "standing grant path escaped the canonical storage directory"));
  return {};
}

// Creates the folder when it is missing and then applies the same kind check as for an existing
// one. Access is hardened only for a folder that was missing at the first look.
Result<void> ensure_authorization_directory(const fs::path& folder) {
  auto facts = platform::describe_path(folder, false);
  if (!facts && facts.error() != std::errc::no_such_file_or_directory)
    return fail(grant_io_error("inspect authorization directory", facts.error()));
  if (!facts) {
    std::error_code made;
    // Makes one level only, so the parent folder must already exist.
    fs::create_directory(folder, made);
    // Another writer creating it at the same moment is as good as creating it here.
    if (made && made != std::errc::file_exists) return fail(grant_io_error("create authorization directory", made));
    if (auto handle = platform::open_for_hardening(folder); handle) (void)platform::harden_owner_only(*handle);
    // The first look found nothing, so the facts are read again. This also catches something other
    // than a directory that another process put there in the meantime.
    facts = platform::describe_path(folder, false);
    if (!facts) return fail(grant_io_error("inspect authorization directory", facts.error()));
  }
  if (facts->kind != platform::DescriptorFacts::Kind::directory)
    return fail(tool_error_new("grant_path_untrusted", "authorization directory " + folder.string() + " is untrusted"));
  return {};
}

// The data folder comes first because the state folder is created inside it.
// `write_standing_grant_file` inspects these folders but does not call this function.
Result<void> ensure_authorization_directories(const fs::path& path) {
  const auto data = foundation::data_dir();
  if (!data) return fail(environment_unavailable());
  ZORVIK_TRY(ensure_authorization_directory(*data));
  ZORVIK_TRY(ensure_authorization_directory(*data / kStateFolderName));
  return inspect_grant_path(path);
}

// Returns an empty optional when there is no file, which callers must keep apart from an error.
// The path is looked at first, then the opened handle, so kind and size describe the object that
// is actually read.
Result<std::optional<StandingGrantRecord>> read_standing_grant_file(const fs::path& path) {
  auto entry = platform::describe_path(path, false);
  if (!entry) {
    if (entry.error() == std::errc::no_such_file_or_directory) return std::optional<StandingGrantRecord>();
    return fail(grant_io_error("inspect standing grant", entry.error()));
  }
  // Tested on the path itself, before opening, so a link gets its own clear error.
  if (entry->kind == platform::DescriptorFacts::Kind::symlink)
    return fail(tool_error_new("grant_path_untrusted", "standing grant must not be a symbolic link"));
  auto handle = platform::open_identity_handle(path);
  if (!handle)
    return fail(tool_error_new("grant_permissions_untrusted",
                               "standing grant ACL/reparse validation failed: " + handle.error().message));
  // Kind and size only: the handle's owner and access were checked as it was opened.
  auto facts = platform::stat_descriptor(*handle);
  if (!facts) return fail(grant_io_error("inspect standing grant", facts.error()));
  // The size is checked before reading, so an oversized file is refused without loading it.
  if (facts->kind != platform::DescriptorFacts::Kind::regular || facts->size > kStandingGrantByteBound)
    return fail(tool_error_new("grant_path_untrusted", "standing grant must be a bounded regular file"));
  // Asks for one byte more than allowed. If the file grew after the size check, the extra byte
  // shows it, whereas a read stopped at the bound would pass off a cut text as complete.
  auto bytes = platform::read_at_most(*handle, kStandingGrantByteBound + 1);
  if (!bytes) return fail(grant_io_error("read standing grant", bytes.error()));
  handle->close();
  if (bytes->size() > kStandingGrantByteBound)
    return fail(tool_error_new("grant_path_untrusted", "standing grant exceeded its read bound"));
  auto record = ZORVIK_TRY(parse_standing_grant(*bytes));
  return std::optional<StandingGrantRecord>(std::move(record));
}

// Returns the path together with the record, and the record is empty when no grant has been stored
// yet.
Result<StandingGrantFile> read_standing_grant_at_home() {
  auto path = ZORVIK_TRY(standing_grant_path());
  ZORVIK_TRY(inspect_grant_path(path));
  auto record = ZORVIK_TRY(read_standing_grant_file(path));
  return StandingGrantFile{std::move(path), std::move(record)};
}

// True means the bytes were published and could be opened again under the readers' checks. False
// means a file was already there, so nothing was written and the caller should read that one. An
// error after publishing can leave the new file in place.
Result<bool> write_standing_grant_file(const fs::path& path, std::string_view bytes, bool replace) {
  if (!path.has_parent_path()) return fail(tool_error_new("grant_path_untrusted", "standing grant path has no parent"));
  ZORVIK_TRY(inspect_grant_path(path));
  const std::string name = path.filename().string();
  if (!unicode::is_valid_utf8(name))
    return fail(tool_error_new("grant_path_untrusted", "standing grant file name is not valid UTF-8"));
  if (replace) {
    // The atomic replacement swaps an existing grant; it never creates a first one.
    if (auto existing = platform::describe_path(path, false); !existing)
      return fail(tool_error_new("grant_write_failed", "atomically replace protected standing grant: " +
                                                           platform::io_error_text(existing.error())));
  }
  // Creating refuses to overwrite, so of two writers making a first grant one gets false instead
  // of silently replacing the other's.
  auto written = replace ? foundation::replace(path, bytes) : foundation::create_once(path, bytes);
  if (!written) {
    // Storage codes are turned into grant codes here: failures to create or publish become
    // `grant_write_failed`, and the rest become `grant_io_failed`.
    const std::string_view code = written.error().code;
    if (code == foundation::kExists) return false;
    if (code == foundation::kCreateFailed)
      return fail(tool_error_new("grant_write_failed",
                                 "create protected standing grant temporary file: " + written.error().message));
    if (code == foundation::kPublishFailed)
      return fail(tool_error_new("grant_write_failed",
                                 "atomically replace protected standing grant: " + written.error().message));
    return fail(tool_error_new("grant_io_failed", "flush standing grant: " + written.error().message));
  }
  // What was published is checked as every reader of it will check it.
  if (auto published = platform::open_identity_handle(path); !published)
    return fail(
        tool_error_new("grant_write_failed", "validate published standing grant: " + published.error().message));
  return true;
}

}  // namespace zorvik::authority
