/*
 * Issues, serializes and verifies signed request grants, which tie one owner message to a turn or
 * job, a set of effect scopes and a list of targets. Issuing loads the standing grant under its
 * lock, validates the request, replaces readable targets with keyed claims and signs the result
 * with the device key. Verifying loads the standing grant again, repeats the checks and compares
 * the grant with the use the caller describes. The binding check is a separate, later step that
 * asks whether the owner's pairing is still the one the grant was made for. Both sides share the
 * validators, the payload builder and the claim key derivation, so a change to one of these
 * affects grants already issued.
 */
#include "core/authority/request_grant.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/framing.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/authority/grant_fields.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/paths.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::authority {

namespace fs = std::filesystem;
using foundation::DeviceIdentity;

namespace {

// The label is the first item of the signed payload, so changing it makes the signatures of
// existing grants fail. The length assertion catches an accidental edit.
constexpr std::string_view kRequestGrantLabel = "zorvik-studio.operator-authorization.request.v2:";
static_assert(kRequestGrantLabel.size() == 48);
// Used twice: in front of the seed when the claim key is derived, and in front of each text the
// key authenticates.
constexpr std::string_view kTargetClaimLabel = "zorvik-studio.operator-authorization.target.v1:";
static_assert(kTargetClaimLabel.size() == 47);

// Indexed by the enumerator's value, so the words must stand in the order of `RequestIngress`.
// They appear in the JSON form and in the signed payload; renaming one breaks the grants that
// carry it.
constexpr std::array<std::string_view, 9> kIngressWords = {"desktop_composer", "paired_telegram", "paired_slack",
                                                           "paired_teams",     "paired_email",    "voice",
                                                           "scheduled",        "deep_link",       "local_ipc"};

// Sorted by bytes: what an owner ingress may carry without the standing grant.
const std::vector<std::string>& owner_scope_table() {
  // Must stay sorted, since `sorted_texts_contain` searches it by halves. "routine.local" is not
  // in it, so even an owner ingress needs the standing grant for that scope.
  static const std::vector<std::string> table = {"browser.managed", "desktop.scoped_control", "git.normal_push",
                                                 "integration.setup", "routine.external"};
  return table;
}

// Bounds what is read of a channel's configuration; a real one is a few kilobytes.
constexpr std::size_t kChannelConfigByteBound = 1 << 20;

Error scope_denied(std::string_view scope) {
  return tool_error_new("request_scope_denied",
                        "request ingress and standing grant do not authorize effect scope " + std::string(scope));
}

// A channel's `config.json` in the data folder: none when the file is absent.
Result<std::optional<Json>> load_channel_config(std::string_view channel) {
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_config_failed("load " + std::string(channel) + " config: no home folder is known"));
  const fs::path path = *data / channel / "config.json";
  auto file = platform::open_existing_nofollow(path, false);
  if (!file) {
    // Only a missing file means that the channel is not set up. Every other failure is an error,
    // so that a configuration that cannot be read is not mistaken for a missing one.
    if (file.error() == std::errc::no_such_file_or_directory) return std::optional<Json>();
    return fail(tool_error_config_failed("read " + path.string() + ": " + platform::io_error_text(file.error())));
  }
  // One byte more than the bound is asked for, so that a file over it can be told from one that
  // just fits: 1048576 bytes pass, 1048577 are refused.
  auto bytes = platform::read_at_most(*file, kChannelConfigByteBound + 1);
  if (!bytes)
    return fail(tool_error_config_failed("read " + path.string() + ": " + platform::io_error_text(bytes.error())));
  if (bytes->size() > kChannelConfigByteBound)
    return fail(tool_error_config_failed("read " + path.string() + ": the file is larger than its bound"));
  auto json = parse_json_strict(*bytes);
  if (!json) return fail(tool_error_config_failed("parse " + path.string() + ": " + json.error().message));
  if (!json->is_object()) return fail(tool_error_config_failed("parse " + path.string() + ": not a JSON object"));
  return std::optional<Json>(std::move(*json));
}

// A member that may be absent or null; present with another type is an error.
Result<std::optional<std::string>> optional_text(const Json& config, std::string_view key) {
  auto text = json_field::optional_string(config, key);
  if (!text) return fail(tool_error_config_failed(text.error().message));
  return text;
}

Result<bool> enabled_flag(const Json& config) {
  // A channel counts as switched off until its file says otherwise, so a missing or null flag is
  // false; a flag of another type is an error.
  if (!config.contains("enabled") || config.at("enabled").is_null()) return false;
  auto flag = json_field::boolean(config, "enabled");
  if (!flag) return fail(tool_error_config_failed(flag.error().message));
  return *flag;
}

}  // namespace

std::string_view request_ingress_word(RequestIngress ingress) {
  return kIngressWords[static_cast<std::size_t>(ingress)];
}

std::optional<RequestIngress> request_ingress_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kIngressWords.size(); ++i)
    if (kIngressWords[i] == word) return static_cast<RequestIngress>(i);
  return std::nullopt;
}

std::optional<std::string_view> paired_channel_name(RequestIngress ingress) {
  switch (ingress) {
    case RequestIngress::paired_telegram:
      return "telegram";
    case RequestIngress::paired_slack:
      return "slack";
    case RequestIngress::paired_teams:
      return "teams";
    // The name is that of the channel's configuration folder, which for mail differs from the
    // ingress word.
    case RequestIngress::paired_email:
      return "email-in";
    default:
      return std::nullopt;
  }
}

// Named one by one, so that a new ingress is no owner ingress until someone says it is, and a
// value outside the enumeration is none either.
bool is_owner_ingress(RequestIngress ingress) {
  switch (ingress) {
    case RequestIngress::desktop_composer:
    case RequestIngress::paired_telegram:
    case RequestIngress::paired_slack:
    case RequestIngress::paired_teams:
    case RequestIngress::paired_email:
      return true;
    case RequestIngress::voice:
    case RequestIngress::scheduled:
    case RequestIngress::deep_link:
    case RequestIngress::local_ipc:
      return false;
  }
  return false;
}

// This form is for storage and transport. The signature covers `request_grant_signing_payload`,
// not this text, so key order and spacing here have no bearing on verification.
OrderedJson request_grant_to_json(const RequestGrant& g) {
  OrderedJson json;
  json["schemaVersion"] = g.schemaVersion;
  json["requestGrantId"] = g.requestGrantId;
  json["tenantId"] = g.tenantId;
  json["deviceId"] = g.deviceId;
  json["ownerPrincipalClaim"] = g.ownerPrincipalClaim;
  json["bindingGeneration"] = g.bindingGeneration;
  json["rootGrantId"] = g.rootGrantId;
  json["ingress"] = request_ingress_word(g.ingress);
  json["turnId"] = g.turnId;
  // Left out when absent, not written as null; the signed payload records the absence in its own
  // way.
  if (g.jobId) json["jobId"] = *g.jobId;
  json["standingGrantId"] = g.standingGrantId;
  json["sourceMessageSha256"] = g.sourceMessageSha256;
  json["allowedEffectScopes"] = g.allowedEffectScopes;
  json["authorizedTargets"] = g.authorizedTargets;
  json["issuedAtMs"] = g.issuedAtMs;
  json["expiresAtMs"] = g.expiresAtMs;
  json["useLimit"] = g.useLimit;
  json["signature"] = g.signature;
  return json;
}

namespace {

// The keys the two readers know. A new field has to be added here, in `request_grant_to_json`, in
// the member reader and in the signing payload; left out of the payload, it could be changed
// without breaking the signature.
constexpr auto kRequestGrantFields = std::to_array<std::string_view>(
    {"schemaVersion", "requestGrantId", "tenantId", "deviceId", "ownerPrincipalClaim", "bindingGeneration",
     "rootGrantId", "ingress", "turnId", "jobId", "standingGrantId", "sourceMessageSha256", "allowedEffectScopes",
     "authorizedTargets", "issuedAtMs", "expiresAtMs", "useLimit", "signature"});

// The two readings differ in the member reader at one point: a carried grant may lack
// "authorizedTargets".
enum class GrantReading { strict, carried };

// The members of a grant already checked against its keys, read in record order.
Result<RequestGrant> read_request_grant_members(const Json& json, GrantReading reading) {
  RequestGrant g;
  g.schemaVersion = ZORVIK_TRY(read_u32_field(json, "schemaVersion"));
  // Each pair joins a key to the member it fills. All of these are required, and the first one
  // missing or of the wrong type ends the reading.
  for (auto [key, into] :
       {std::pair{"requestGrantId", &g.requestGrantId}, std::pair{"tenantId", &g.tenantId},
        std::pair{"deviceId", &g.deviceId}, std::pair{"ownerPrincipalClaim", &g.ownerPrincipalClaim},
        std::pair{"bindingGeneration", &g.bindingGeneration}, std::pair{"rootGrantId", &g.rootGrantId},
        std::pair{"turnId", &g.turnId}, std::pair{"standingGrantId", &g.standingGrantId},
        std::pair{"sourceMessageSha256", &g.sourceMessageSha256}, std::pair{"signature", &g.signature}}) {
    auto value = ZORVIK_TRY(json_field::string(json, key));
    *into = std::move(value);
  }
  g.jobId = ZORVIK_TRY(json_field::optional_string(json, "jobId"));
  auto ingress_word = ZORVIK_TRY(json_field::string(json, "ingress"));
  auto ingress = request_ingress_from_word(ingress_word);
  if (!ingress) return fail(tool_error_parse("unknown variant `" + ingress_word + "` for field `ingress`"));
  g.ingress = *ingress;
  for (auto [key, into] : {std::pair{"allowedEffectScopes", &g.allowedEffectScopes},
                           std::pair{"authorizedTargets", &g.authorizedTargets}}) {
    // The list then stays empty, and verification checks the signature over an empty list.
    if (reading == GrantReading::carried && into == &g.authorizedTargets && !json.contains(key)) continue;
    auto list = ZORVIK_TRY(read_text_list_field(json, key));
    *into = std::move(list);
  }
  for (auto [key, into] : {std::pair{"issuedAtMs", &g.issuedAtMs}, std::pair{"expiresAtMs", &g.expiresAtMs}}) {
    auto number = ZORVIK_TRY(json_field::u64(json, key));
    *into = number;
  }
  g.useLimit = ZORVIK_TRY(read_u32_field(json, "useLimit"));
  return g;
}

}  // namespace

// Checks the form only: keys, types and the ingress word. Id shapes, signature, lifetime and
// scopes are left to `verify_request_grant`, so a grant read here has no authority yet.
Result<RequestGrant> request_grant_from_json(std::string_view text) {
  auto json = ZORVIK_TRY(parse_json_strict(text));
  auto members = ZORVIK_TRY(json_field::record(json, "request grant", kRequestGrantFields,
                                               json_field::UnknownKeys::refuse, json_field::ArrayForm::refused));
  return read_request_grant_members(members, GrantReading::strict);
}

// The lenient counterpart for a grant embedded in another JSON value: unknown keys are skipped and
// the array form is taken. What it returns needs the same verification.
Result<RequestGrant> request_grant_from_carried_json(const Json& value) {
  auto members = ZORVIK_TRY(json_field::record(value, "request grant", kRequestGrantFields,
                                               json_field::UnknownKeys::skip, json_field::ArrayForm::accepted));
  return read_request_grant_members(members, GrantReading::carried);
}

// `label` only words the error: "turn" gives "turn id has an invalid shape".
Result<void> validate_request_context(std::string_view id, std::string_view label) {
  if (!is_trimmed_plain_text(id, 160))
    return fail(tool_error_new("request_context_invalid", std::string(label) + " id has an invalid shape"));
  return {};
}

Result<void> validate_owner_principal(std::string_view principal) {
  if (!is_trimmed_plain_text(principal, 160))
    return fail(tool_error_new("request_owner_invalid", "owner principal has an invalid shape"));
  return {};
}

Result<void> validate_binding_generation(std::string_view generation) {
  // A UUID in text form, 36 hex digits and hyphens, fits this shape, which lets a standing grant's
  // id serve as the desktop's generation.
  const bool ok =
      generation.size() >= 16 && generation.size() <= 160 &&
      std::all_of(generation.begin(), generation.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      });
  if (!ok) return fail(tool_error_new("request_binding_invalid", "binding generation has an invalid shape"));
  return {};
}

Result<void> validate_source_message_digest(std::string_view digest) {
  // 32 bytes in hex make 64 digits. Upper case is refused because digests are later compared as
  // plain text.
  if (digest.size() != 64 || !is_lower_hex(digest))
    return fail(tool_error_new("request_digest_invalid", "source message digest must be lowercase SHA-256 hex"));
  return {};
}

// Decides which ingress may hold a grant at all, at issue and again at verification. The direct
// owner ingresses pass with or without a job id; a scheduled one passes only as a job. The switch
// has no default, so that the compiler can point out an enumerator nobody has decided on.
Result<void> validate_request_ingress(RequestIngress ingress, bool has_job_id) {
  switch (ingress) {
    case RequestIngress::deep_link:
    case RequestIngress::local_ipc:
      return fail(
          tool_error_new("request_ingress_untrusted", "deep-link and local-IPC ingress cannot mint owner authority"));
    case RequestIngress::scheduled:
      if (!has_job_id)
        return fail(tool_error_new("scheduled_derivation_invalid",
                                   "scheduled request grants require an explicit derived job id"));
      return {};
    case RequestIngress::voice:
      return fail(tool_error_new("request_ingress_untrusted",
                                 "request ingress does not establish direct or derived owner authority"));
    case RequestIngress::desktop_composer:
    case RequestIngress::paired_telegram:
    case RequestIngress::paired_slack:
    case RequestIngress::paired_teams:
    case RequestIngress::paired_email:
      return {};
  }
  // A value outside the enumeration establishes nothing.
  return fail(tool_error_new("request_ingress_untrusted",
                             "request ingress does not establish direct or derived owner authority"));
}

Result<void> validate_request_lifetime(std::uint64_t issued_ms, std::uint64_t expires_ms, std::uint32_t use_limit,
                                       bool job, std::uint64_t now_ms) {
  const std::uint64_t bound = job ? kJobRequestGrantLifetimeMs : kRequestGrantLifetimeMs;
  // The order test comes first, so the subtraction beside it cannot wrap below zero.
  if (expires_ms <= issued_ms || expires_ms - issued_ms > bound)
    return fail(job ? tool_error_new("request_lifetime_invalid",
                                     "job request grant lifetime must be positive and no longer than four hours")
                    : tool_error_new("request_lifetime_invalid",
                                     "request grant lifetime must be positive and no longer than five minutes"));
  if (use_limit < 1 || use_limit > 128)
    return fail(tool_error_new("request_use_limit_invalid", "request grant use limit must be between 1 and 128"));
  // The window includes its start and excludes its end: issued at 1000 and expiring at 2000, a
  // grant holds at 1000 and 1999 and is refused at 2000. When issuing, the issue time is the
  // current time, so this test matters for verification.
  if (now_ms < issued_ms)
    return fail(tool_error_new("request_not_yet_valid", "request grant issue time is in the future"));
  if (now_ms >= expires_ms) return fail(tool_error_new("request_expired", "request grant has expired"));
  return {};
}

// Applies to a finished grant, in which readable targets such as "word:..." have already become
// claims; one left in plain form is refused here.
Result<void> validate_request_targets(const std::vector<std::string>& targets) {
  const bool shapes_ok =
      targets.size() <= kMaxRequestTargets && std::all_of(targets.begin(), targets.end(), [](const std::string& t) {
        return t.starts_with("action:") || is_target_claim(t);
      });
  if (!shapes_ok)
    return fail(tool_error_new("request_target_invalid",
                               "serialized request targets must be action enums or device-keyed claims"));
  // Sorted without duplicates is the form that issuing produces and that the binary search of
  // `sorted_texts_contain` relies on.
  if (!is_sorted_unique(targets))
    return fail(tool_error_new("request_target_invalid", "request targets are not canonical"));
  return {};
}

TargetClaimKey::~TargetClaimKey() { secure_wipe(std::span<std::uint8_t>(bytes)); }

// Hashes the label followed by the device key's seed. The same device gives the same key every
// time, which is what lets verification recompute a claim made at issue; another device's seed
// gives other claims.
TargetClaimKey target_claim_digest(const DeviceIdentity& identity) {
  std::string material(kTargetClaimLabel);
  material.append(reinterpret_cast<const char*>(identity.key_pair.seed.data()), identity.key_pair.seed.size());
  TargetClaimKey key;
  key.bytes = sha256(material);
  // The string holds a copy of the private seed, so it is wiped before it is released.
  secure_wipe(material);
  return key;
}

// Turns a readable text into a claim that can be checked by whoever holds the key but does not
// show the text. Equal texts give equal claims, so a target is looked up by computing its claim
// again.
std::string target_claim_hmac(const TargetClaimKey& key, std::string_view text) {
  std::string message(kTargetClaimLabel);
  message.append(text);
  const auto mac =
      hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()), message);
  return "hmac:" + hex_lower(mac);
}

bool is_target_claim(std::string_view text) {
  // 69 is the five characters of "hmac:" and the 64 hex digits of a 32-byte MAC. Only the shape is
  // checked; that a claim was made with this device's key shows when it is recomputed.
  if (text.size() != 69 || !text.starts_with("hmac:")) return false;
  return std::all_of(text.begin() + 5, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// The list must be sorted by bytes, or entries can be missed. The comparison works on views, so no
// temporary string is built for the search.
bool sorted_texts_contain(const std::vector<std::string>& sorted, std::string_view text) {
  return std::binary_search(sorted.begin(), sorted.end(), text,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// The standing grant can allow a scope to any ingress; the owner table adds its scopes for owner
// ingresses only. "routine.external" thus passes from paired_slack without a standing entry, but
// from scheduled only with one.
bool scope_allowed(const std::vector<std::string>& standing_scopes, RequestIngress ingress, std::string_view scope) {
  if (sorted_texts_contain(standing_scopes, scope)) return true;
  if (!is_owner_ingress(ingress)) return false;
  return sorted_texts_contain(owner_scope_table(), scope);
}

// Lays out every field except the signature in a fixed order. Issuing signs these bytes and
// verification rebuilds them from the grant it is given, so moving, adding or dropping a line
// invalidates the grants already signed.
std::string request_grant_signing_payload(const RequestGrant& g) {
  std::string payload;
  append_framed(payload, kRequestGrantLabel);
  append_framed_u32(payload, g.schemaVersion);
  append_framed(payload, g.requestGrantId);
  append_framed(payload, g.tenantId);
  append_framed(payload, g.deviceId);
  append_framed(payload, g.ownerPrincipalClaim);
  append_framed(payload, g.bindingGeneration);
  append_framed(payload, g.rootGrantId);
  append_framed(payload, request_ingress_word(g.ingress));
  append_framed(payload, g.turnId);
  append_framed_optional(payload, g.jobId ? std::optional<std::string_view>(*g.jobId) : std::nullopt);
  append_framed(payload, g.standingGrantId);
  append_framed(payload, g.sourceMessageSha256);
  append_framed_text_list(payload, g.allowedEffectScopes);
  append_framed_text_list(payload, g.authorizedTargets);
  append_framed_u64(payload, g.issuedAtMs);
  append_framed_u64(payload, g.expiresAtMs);
  append_framed_u32(payload, g.useLimit);
  return payload;
}

Result<std::vector<std::string>> validate_effect_scopes(const std::vector<std::string>& requested,
                                                        const std::vector<std::string>& standing_scopes,
                                                        RequestIngress ingress) {
  // Counted before duplicates are removed, so seven entries are refused even if they name fewer
  // scopes.
  if (requested.size() > 6)
    return fail(tool_error_new("request_scope_invalid", "request grant effect-scope set exceeds the bounded maximum"));
  // All names are checked for validity before any is checked for permission, so a malformed scope
  // is reported as such and not as denied.
  for (const auto& scope : requested) ZORVIK_TRY(validate_effect_scope(scope));
  std::vector<std::string> scopes = requested;
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  for (const auto& scope : scopes)
    if (!scope_allowed(standing_scopes, ingress, scope)) return fail(scope_denied(scope));
  return scopes;
}

Result<RequestGrant> issue_request_grant(const StandingGrantRecord& handle, RequestGrantIssue request,
                                         std::uint64_t now_ms) {
  // The lock covers loading, checking and signing, so the standing grant that was checked is also
  // the one the new grant names.
  return with_standing_grant_lock<RequestGrant>("issue-request-grant", [&]() -> Result<RequestGrant> {
    auto loaded = ZORVIK_TRY(load_standing_grant(handle.tenantId, now_ms));
    const StandingGrantRecord& standing = loaded.record;
    // The caller's handle supplies the tenant to load and is then compared with the stored record.
    // From here on the ids and scopes come from the loaded record, not from the handle.
    ZORVIK_TRY(check_standing_grant_unchanged(handle, standing));
    ZORVIK_TRY(validate_owner_principal(request.owner_principal));
    ZORVIK_TRY(validate_binding_generation(request.binding_generation));
    if (request.root_grant_id) ZORVIK_TRY(validate_grant_uuid(*request.root_grant_id, "root request grant"));
    ZORVIK_TRY(validate_request_context(request.turn_id, "turn"));
    if (request.job_id) ZORVIK_TRY(validate_request_context(*request.job_id, "job"));
    ZORVIK_TRY(validate_source_message_digest(request.source_message_digest));
    const bool job = request.job_id.has_value();
    ZORVIK_TRY(validate_request_ingress(request.ingress, job));
    // The issue time and the current time are the same here, so what this refuses is an expiry
    // that is past or too far ahead and a use limit outside 1 to 128.
    ZORVIK_TRY(validate_request_lifetime(now_ms, request.expiry_ms, request.use_limit, job, now_ms));
    auto scopes = ZORVIK_TRY(validate_effect_scopes(request.requested_scopes, standing.scopes, request.ingress));

    const TargetClaimKey key = target_claim_digest(loaded.identity);
    if (request.requested_targets.size() > kMaxRequestTargets)
      return fail(tool_error_new("request_target_invalid", "request grant has too many authorized targets"));
    std::vector<std::string> targets;
    targets.reserve(request.requested_targets.size());
    for (const auto& target : request.requested_targets) {
      // Action classes must be lower case, because they stay readable and are compared by bytes.
      // Other targets may contain capitals, for instance in a URL.
      const bool shape_ok = is_trimmed_plain_text(target, 256) &&
                            !(target.starts_with("action:") &&
                              std::any_of(target.begin(), target.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      if (!shape_ok)
        return fail(tool_error_new("request_target_invalid", "request target has an invalid or non-canonical shape"));
      // Actions stay readable, and a target that already is a claim is kept so that it is not
      // authenticated twice. Anything else, such as "word:report", is stored only as its claim.
      if (target.starts_with("action:") || is_target_claim(target))
        targets.push_back(target);
      else
        targets.push_back(target_claim_hmac(key, target));
    }
    // The claims do not follow the order of the texts they came from, so the list is sorted here
    // even if the request was sorted.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

    RequestGrant grant;
    grant.requestGrantId = random_uuid_text();
    // A grant without a given root is its own root: its root id equals its own id.
    grant.rootGrantId = request.root_grant_id.value_or(grant.requestGrantId);
    ZORVIK_TRY(validate_grant_uuid(grant.rootGrantId, "root request grant"));
    grant.tenantId = standing.tenantId;
    grant.deviceId = standing.deviceId;
    grant.standingGrantId = standing.grantId;
    // The "principal:" prefix must match the one in `verify_request_grant`, or no owner would be
    // recognized.
    grant.ownerPrincipalClaim = target_claim_hmac(key, "principal:" + request.owner_principal);
    grant.bindingGeneration = std::move(request.binding_generation);
    grant.turnId = std::move(request.turn_id);
    grant.jobId = std::move(request.job_id);
    grant.sourceMessageSha256 = std::move(request.source_message_digest);
    grant.ingress = request.ingress;
    grant.expiresAtMs = request.expiry_ms;
    grant.useLimit = request.use_limit;
    grant.allowedEffectScopes = std::move(scopes);
    grant.authorizedTargets = std::move(targets);
    grant.issuedAtMs = now_ms;
    // Signed last, because the payload is built from the fields as they stand now; a later change
    // to any of them would break the signature.
    grant.signature = foundation::sign_base64url(loaded.identity.key_pair, request_grant_signing_payload(grant));
    return grant;
  });
}

// Goes from cheap to specific: the caller's context, the standing grant, the shapes of the fields,
// the ids, the signature, and then owner, binding, scopes, lifetime, uses and context. The first
// check that fails gives the error.
Result<VerifiedRequestGrant> verify_request_grant(const RequestGrant& g, const StandingGrantRecord& handle,
                                                  const RequestGrantUse& use, std::uint64_t now_ms) {
  ZORVIK_TRY(validate_request_context(use.turn_id, "turn"));
  if (use.job_id) ZORVIK_TRY(validate_request_context(*use.job_id, "job"));
  ZORVIK_TRY(validate_source_message_digest(use.source_message_digest));

  return with_standing_grant_lock<VerifiedRequestGrant>("verify-request-grant", [&]() -> Result<VerifiedRequestGrant> {
    auto loaded = ZORVIK_TRY(load_standing_grant(handle.tenantId, now_ms));
    const StandingGrantRecord& standing = loaded.record;
    ZORVIK_TRY(check_standing_grant_unchanged(handle, standing));
    if (g.schemaVersion != 2)
      return fail(tool_error_new("request_schema_unknown", "request grant requires schema version 2"));

    // All shapes are evaluated while the array is built, but the loop below reports the first
    // failure in list order, so the order of the entries decides which error a caller sees.
    const Result<void> shapes[] = {
        validate_grant_uuid(g.requestGrantId, "request grant"),
        validate_tenant_id(g.tenantId),
        validate_grant_device_id(g.deviceId),
        validate_owner_principal(use.owner_principal),
        validate_binding_generation(use.binding_generation),
        validate_binding_generation(g.bindingGeneration),
        validate_grant_uuid(g.rootGrantId, "root request grant"),
        is_target_claim(g.ownerPrincipalClaim)
            ? Result<void>()
            : fail(tool_error_new("request_owner_invalid", "request grant owner principal claim is malformed")),
        validate_request_context(g.turnId, "turn"),
        g.jobId ? validate_request_context(*g.jobId, "job") : Result<void>(),
        validate_grant_uuid(g.standingGrantId, "standing grant"),
        validate_source_message_digest(g.sourceMessageSha256),
        validate_grant_scopes(g.allowedEffectScopes),
        validate_request_targets(g.authorizedTargets),
    };
    for (const auto& shape : shapes)
      if (!shape) return fail(shape.error());

    if (g.tenantId != standing.tenantId)
      return fail(tool_error_new("request_tenant_mismatch", "request grant tenant differs from its standing grant"));
    if (g.deviceId != standing.deviceId)
      return fail(tool_error_new("request_device_mismatch", "request grant device differs from its standing grant"));
    if (g.standingGrantId != standing.grantId)
      return fail(tool_error_new("request_standing_mismatch", "request grant names a different standing grant"));
    // The ids were compared with the standing grant before this point; the signature now shows
    // that this device's key signed the fields that the checks below rely on.
    ZORVIK_TRY(verify_grant_signature(loaded.identity, request_grant_signing_payload(g), g.signature,
                                      "request_signature_invalid"));
    {
      // The block ends the key's life early: its destructor wipes the bytes as soon as the owner
      // has been compared.
      const TargetClaimKey key = target_claim_digest(loaded.identity);
      const std::string claim = target_claim_hmac(key, "principal:" + std::string(use.owner_principal));
      // The grant holds only the claim of the principal, so the caller's principal is turned into
      // a claim and the two are compared in constant time.
      if (!constant_time_equal(claim, g.ownerPrincipalClaim))
        return fail(tool_error_new("request_owner_mismatch", "request grant is bound to a different owner principal"));
    }
    if (use.binding_generation != g.bindingGeneration)
      return fail(
          tool_error_new("request_binding_stale", "request grant pairing or native binding generation is stale"));
    ZORVIK_TRY(validate_request_ingress(g.ingress, g.jobId.has_value()));
    // Tested against the standing scopes as loaded now, with the same rule as at issue.
    for (const auto& scope : g.allowedEffectScopes)
      if (!scope_allowed(standing.scopes, g.ingress, scope)) return fail(scope_denied(scope));
    ZORVIK_TRY(validate_request_lifetime(g.issuedAtMs, g.expiresAtMs, g.useLimit, g.jobId.has_value(), now_ms));
    // The count comes from the caller; nothing is counted or stored here. With a limit of 128, a
    // use that follows 127 others passes and one that follows 128 is refused.
    if (use.uses_consumed >= g.useLimit)
      return fail(tool_error_new("request_use_limit_exhausted", "request grant has no uses remaining"));
    // A job's grant is matched by job id alone, so a later turn of the same job may use it. A
    // grant without a job needs the same turn and a use that names no job.
    const bool context_ok =
        g.jobId ? (use.job_id && *use.job_id == *g.jobId) : (!use.job_id && use.turn_id == g.turnId);
    if (!context_ok)
      return fail(
          tool_error_new("request_context_mismatch", "request grant does not match the broker turn/job context"));
    if (g.sourceMessageSha256 != use.source_message_digest)
      return fail(tool_error_new("request_digest_mismatch", "request grant does not match the source-message digest"));
    // The claim key is derived afresh because the earlier one is gone; the result carries it so
    // that its holder can compute the claims of targets.
    return VerifiedRequestGrant{g, std::string(use.owner_principal), target_claim_digest(loaded.identity),
                                use.uses_consumed};
  });
}

// An empty binding means that no owner is paired; an error means that this could not be found out.
// The other three channel readers keep the same distinction.
Result<OwnerBinding> telegram_owner_binding() {
  auto config = ZORVIK_TRY(load_channel_config("telegram"));
  if (!config) return OwnerBinding{};
  const Json& c = *config;
  auto enabled = ZORVIK_TRY(enabled_flag(c));
  auto generation = ZORVIK_TRY(optional_text(c, "bindingGeneration"));
  std::optional<std::uint64_t> owner;
  // The id is a JSON number here, unlike the text ids of the other channels; 42 gives the
  // principal "telegram:42".
  if (c.contains("ownerUserId") && !c.at("ownerUserId").is_null()) {
    auto id = json_field::u64(c, "ownerUserId");
    if (!id) return fail(tool_error_config_failed(id.error().message));
    owner = *id;
  }
  // Tested only after all members were read, so a malformed member is an error even when the
  // channel is switched off.
  if (!enabled || !owner || !generation) return OwnerBinding{};
  return OwnerBinding{"telegram:" + std::to_string(*owner), std::move(generation)};
}

Result<OwnerBinding> slack_owner_binding() {
  auto config = ZORVIK_TRY(load_channel_config("slack"));
  if (!config) return OwnerBinding{};
  const Json& c = *config;
  auto enabled = ZORVIK_TRY(enabled_flag(c));
  std::optional<std::string> fields[4];
  const char* keys[4] = {"teamId", "ownerUserId", "ownerChannelId", "bindingGeneration"};
  for (int i = 0; i < 4; ++i) {
    fields[i] = ZORVIK_TRY(optional_text(c, keys[i]));
  }
  // The owner's channel id has to be present for the pairing to count, but the principal is built
  // from team and user alone: "T1" and "U1" give "slack:T1:U1".
  if (!enabled || !fields[0] || !fields[1] || !fields[2] || !fields[3]) return OwnerBinding{};
  return OwnerBinding{"slack:" + *fields[0] + ":" + *fields[1], std::move(fields[3])};
}

Result<OwnerBinding> teams_owner_binding() {
  auto config = ZORVIK_TRY(load_channel_config("teams"));
  if (!config) return OwnerBinding{};
  const Json& c = *config;
  auto enabled = ZORVIK_TRY(enabled_flag(c));
  std::optional<std::string> fields[3];
  const char* keys[3] = {"selfChatId", "ownerUserId", "bindingGeneration"};
  for (int i = 0; i < 3; ++i) {
    fields[i] = ZORVIK_TRY(optional_text(c, keys[i]));
  }
  // The chat id is required in the same way without entering the principal, which names the user
  // only.
  if (!enabled || !fields[0] || !fields[1] || !fields[2]) return OwnerBinding{};
  return OwnerBinding{"teams:" + *fields[1], std::move(fields[2])};
}

Result<OwnerBinding> email_in_owner_binding() {
  auto config = ZORVIK_TRY(load_channel_config("email-in"));
  if (!config) return OwnerBinding{};
  const Json& c = *config;
  auto enabled = ZORVIK_TRY(enabled_flag(c));
  auto token = ZORVIK_TRY(optional_text(c, "secretToken"));
  auto owner = ZORVIK_TRY(optional_text(c, "ownerAddress"));
  auto generation = ZORVIK_TRY(optional_text(c, "bindingGeneration"));
  // The token counts only by its presence; its text is not used and is wiped before either return
  // below.
  const bool active = enabled && token && owner && generation;
  if (token) secure_wipe(*token);
  if (!active) return OwnerBinding{};
  // The principal is the address as the channel compares it: trimmed, ASCII letters lowered.
  return OwnerBinding{"email:" + unicode::ascii_lower(unicode::trim_white_space(*owner)), std::move(generation)};
}

// Compares the grant with the pairing as it is at this moment. `verify_request_grant` only
// compares the grant with what the caller says about the turn, so a pairing changed in the
// meantime shows up here.
Result<void> verify_request_binding(const VerifiedRequestGrant& verified, std::string_view native_binding_generation) {
  const auto inactive = [] {
    return fail(tool_error_new("request_binding_stale", "the owner pairing or native binding is no longer active"));
  };
  OwnerBinding live;
  switch (verified.grant.ingress) {
    case RequestIngress::desktop_composer:
      // The desktop has no channel configuration to read. Its principal is taken from the verified
      // grant and so matches itself; what decides is the generation.
      live = OwnerBinding{verified.owner_principal, std::string(native_binding_generation)};
      break;
    case RequestIngress::paired_telegram:
    case RequestIngress::paired_slack:
    case RequestIngress::paired_teams:
    case RequestIngress::paired_email: {
      const auto ingress = verified.grant.ingress;
      auto binding = ingress == RequestIngress::paired_telegram ? telegram_owner_binding()
                     : ingress == RequestIngress::paired_slack  ? slack_owner_binding()
                     : ingress == RequestIngress::paired_teams  ? teams_owner_binding()
                                                                : email_in_owner_binding();
      // A configuration that cannot be read gets a code of its own, so that it is not reported as
      // a changed pairing.
      if (!binding) return fail(tool_error_new("request_binding_unavailable", binding.error().message));
      if (!binding->principal) return inactive();
      live = std::move(*binding);
      break;
    }
    // Covers scheduled as well: `validate_request_ingress` admits it with a job id, but it has no
    // live pairing to compare with here.
    default:
      return inactive();
  }
  // Both parts must match. Pairing the same owner again under a new generation therefore ends the
  // grants made under the old one.
  if (live.principal != verified.owner_principal || live.bindingGeneration != verified.grant.bindingGeneration)
    return fail(tool_error_new("request_binding_stale", "the owner pairing principal or generation changed"));
  return {};
}

}  // namespace zorvik::authority
