/*
 * Runs the vault tools and prepares and starts a device identity rotation. A call enters through a
 * row of the spec table: an optional reader turns its JSON into a typed record, an optional
 * capture step gathers the facts the owner reviews, and the run step checks the host pin before
 * the body. Credential reads and rotations take their target from the captured facts, so capture
 * has to come before run. Saving seals the secrets under the shared vault key before inserting a
 * row, reading answers only which secrets are present, and locking empties that key's cache.
 */
#include "core/vault/tools.h"

#include <sqlite3.h>

#include <algorithm>
#include <any>
#include <array>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/uuid.h"
#include "core/archivon/index_db.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/device_rotation.h"
#include "core/foundation/input_halt.h"
#include "core/toolkit/arguments.h"
#include "core/toolkit/nothing_started.h"

namespace zorvik::vault {

namespace {

// A plain INSERT without a conflict clause, so a name already taken fails instead of replacing the
// stored credential. The numbers ?1 to ?9 must stay in step with the binds in insert_entry;
// last_used_at starts as NULL.
constexpr std::string_view kInsert =
    "INSERT INTO entries (name, label, url, username, password_cipher, totp_cipher, notes_cipher, tags, created_at, "
    "last_used_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)";

constexpr std::string_view kGetNextStep =
    "The secret was decrypted and verified inside Quillmere and is not available to the agent; call vault.lock when "
    "the task is finished.";

Error args_error(std::string message) { return tool_error_invalid_args(message); }

// Called with "tags" and "a list of strings" it gives: invalid type for field `tags` of struct
// VaultSaveArgs: expected a list of strings.
Error wrong_type(std::string_view key, std::string_view expected) {
  return args_error("invalid type for field `" + std::string(key) + "` of struct VaultSaveArgs: expected " +
                    std::string(expected));
}

// A text member: absent or null reads as none.
Result<std::optional<std::string>> text_member(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(wrong_type(key, "a string"));
  // An empty text is kept as a present value, so "label": "" and a missing label stay distinct all
  // the way to the stored row and to fields_set.
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<SecretString>> secret_member(const Json& args, std::string_view key) {
  auto text = ZORVIK_TRY(text_member(args, key));
  if (!text) return std::optional<SecretString>();
  return std::optional<SecretString>(SecretString(std::move(*text)));
}

// The view borrows the secret's own memory, so the secret must outlive each use of it. An absent
// secret stays absent instead of turning into an empty text.
std::optional<std::string_view> view_of(const std::optional<SecretString>& secret) {
  if (!secret) return std::nullopt;
  return std::string_view(secret->view());
}

bool non_empty(const std::optional<SecretString>& secret) { return secret && !secret->view().empty(); }

std::span<const std::byte> bytes_of(const Envelope& envelope) { return std::as_bytes(std::span(envelope)); }

// A secret that was not given becomes SQL NULL, which keeps "no such secret" apart from a sealed
// value in the same column.
Result<void> bind_envelope(sqlite::Statement& insert, int index, const std::optional<Envelope>& envelope) {
  if (!envelope) return insert.bind_null(index);
  return insert.bind_blob(index, bytes_of(*envelope));
}

Json summary_output(const VaultEntrySummary& summary) { return Json(summary_to_json(summary)); }

// The tags "work" and "mail" become "work,mail". No list and an empty list both give an empty
// text, so the tags column is bound to a text and not to NULL.
std::string join_tags(const std::optional<std::vector<std::string>>& tags) {
  std::string joined;
  if (!tags) return joined;
  for (std::size_t i = 0; i < tags->size(); ++i) {
    if (i != 0) joined += ',';
    joined += (*tags)[i];
  }
  return joined;
}

Result<void> insert_entry(sqlite::Database& db, const VaultSaveArgs& args, const std::optional<Envelope>& password,
                          const std::optional<Envelope>& totp, const std::optional<Envelope>& notes,
                          std::int64_t created_at) {
  const auto failed = [](const Error& e) {
    return fail(tool_error_with_message("db_failed", "insert entry: " + e.message));
  };
  auto insert = db.prepare(kInsert);
  if (!insert) return failed(insert.error());
  // The braced list makes all nine binds, left to right, before the loop looks at the first
  // result. A failed bind therefore does not stop the later ones, but it does return before the
  // statement runs.
  for (auto bound :
       {insert->bind(1, args.name), insert->bind(2, args.label), insert->bind(3, args.url),
        insert->bind(4, args.username), bind_envelope(*insert, 5, password), bind_envelope(*insert, 6, totp),
        bind_envelope(*insert, 7, notes), insert->bind(8, join_tags(args.tags)), insert->bind(9, created_at)}) {
    if (!bound) return failed(bound.error());
  }
  if (auto ran = insert->run(); !ran) {
    // The extended code is needed because the primary one is the same for every kind of constraint
    // failure, and only a duplicate name deserves the "choose a distinct name" answer. It belongs
    // to the connection, so it must be read before another call on that connection replaces it.
    if (sqlite3_extended_errcode(db.handle()) == SQLITE_CONSTRAINT_UNIQUE) {
      return fail(tool_error_with_message(
          "vault_entry_exists",
          "a vault entry named " + args.name +
              " already exists; choose a distinct name \xE2\x80\x94 replacing a stored credential "
              "is not an agent action"));
    }
    return failed(ran.error());
  }
  return {};
}

// The members the call gave, in a fixed order; an empty text counts, an empty tag list does not.
Json fields_set(const VaultSaveArgs& args) {
  // Only member names are collected, not values, because the list goes into the audit event. A
  // call with an empty label, a password and an empty tag list gives ["label", "password"].
  Json out = Json::array();
  if (args.label) out.push_back("label");
  if (args.url) out.push_back("url");
  if (args.username) out.push_back("username");
  if (args.password) out.push_back("password");
  if (args.totp_secret_base32) out.push_back("totp");
  if (args.notes) out.push_back("notes");
  if (args.tags && !args.tags->empty()) out.push_back("tags");
  return out;
}

}  // namespace

Result<VaultSaveArgs> read_vault_save_args(const Json& arguments) {
  if (!arguments.is_object()) return fail(args_error("invalid type: expected struct VaultSaveArgs"));
  VaultSaveArgs out;
  const auto name = arguments.find("name");
  if (name == arguments.end()) return fail(args_error("missing field `name` of struct VaultSaveArgs"));
  // A null name ends here as a wrong type, not as a missing field, since the key was found; the
  // other members accept null.
  if (!name->is_string()) return fail(wrong_type("name", "a string"));
  out.name = name->get<std::string>();
  // Each pair joins a JSON key to the address of the member it fills, so the loop writes straight
  // into the result. The first member of the wrong type ends the read, and the partly filled
  // record is dropped.
  for (auto [key, member] :
       {std::pair{"label", &out.label}, std::pair{"url", &out.url}, std::pair{"username", &out.username}}) {
    auto text = ZORVIK_TRY(text_member(arguments, key));
    *member = std::move(text);
  }
  for (auto [key, member] : {std::pair{"password", &out.password},
                             std::pair{"totpSecretBase32", &out.totp_secret_base32}, std::pair{"notes", &out.notes}}) {
    auto secret = ZORVIK_TRY(secret_member(arguments, key));
    *member = std::move(secret);
  }
  const auto tags = arguments.find("tags");
  // A null list leaves the member absent, while an empty array sets it to an empty list. Both are
  // stored as an empty text and both are left out of fields_set.
  if (tags != arguments.end() && !tags->is_null()) {
    if (!tags->is_array()) return fail(wrong_type("tags", "a list of strings"));
    std::vector<std::string> list;
    for (const Json& tag : *tags) {
      if (!tag.is_string()) return fail(wrong_type("tags", "a list of strings"));
      list.push_back(tag.get<std::string>());
    }
    out.tags = std::move(list);
  }
  return out;
}

Result<Json> execute_vault_save(const Json& arguments) {
  auto args = ZORVIK_TRY(read_vault_save_args(arguments));
  // This and the next two checks come before the key is fetched, because vault_key_for_save may
  // create a key in the credential store; a refused call must not leave one behind.
  ZORVIK_TRY(foundation::ensure_input_permitted());
  ZORVIK_TRY(validate_vault_entry_name(args.name));
  // Absent and empty count alike here: a call with only a label and an empty password is refused,
  // while an empty password beside real notes passes.
  if (!non_empty(args.password) && !non_empty(args.totp_secret_base32) && !non_empty(args.notes)) {
    return fail(tool_error_invalid_request("a vault entry needs a password, TOTP secret, or notes to store"));
  }
  // Gives the cached key, else the stored one. A new key is created only when the store has none
  // and the vault holds no sealed fields; otherwise the save fails, as a new key would hide that
  // the old entries cannot be read.
  auto key = ZORVIK_TRY(vault_key_for_save());
  auto db = ZORVIK_TRY(open_vault_db());
  ZORVIK_TRY(init_vault_schema(db));
  const auto created_at = static_cast<std::int64_t>(unix_now_secs());

  // All three secrets are sealed before the insert, so a failure in sealing any of them leaves no
  // row. The key copy held here wipes itself when the function returns.
  auto password = ZORVIK_TRY(vault_seal(view_of(args.password), key));
  auto totp = ZORVIK_TRY(vault_seal(view_of(args.totp_secret_base32), key));
  auto notes = ZORVIK_TRY(vault_seal(view_of(args.notes), key));

  ZORVIK_TRY(insert_entry(db, args, password, totp, notes, created_at));
  // From here on the entry stays stored whatever fails.
  auto summary = ZORVIK_TRY(reload_vault_entry_summary(db, args.name));
  // Reached only once the row is inserted and read back, so a refused or duplicate save records no
  // write event.
  append_vault_audit_event("vault.write", args.name, Json{{"fields_set", fields_set(args)}, {"insertOnly", true}});

  Json out = summary_output(summary);
  out["assetId"] = "vault-entry:" + args.name;
  out["secretStoredEncrypted"] = true;
  return out;
}

Result<Json> execute_vault_list(const std::optional<std::string>& tag) {
  auto entries = ZORVIK_TRY(list_vault_entries(tag));
  Json list = Json::array();
  for (const auto& summary : entries) list.push_back(summary_output(summary));
  return Json{
      {"assetId", "vault:entries"}, {"count", entries.size()}, {"entries", std::move(list)}, {"decrypted", false}};
}

// Unlike save and get, this does not ask whether input is permitted, so locking still works while
// they are refused. wasUnlocked is true only when a key was held and has just been wiped, so a
// second lock in a row answers false. A key past its idle window that no call has touched since
// still counts as held.
Result<Json> execute_vault_lock() {
  const bool was_unlocked = vault_lock_state();
  return Json{{"assetId", "vault:master-key"}, {"locked", true}, {"wasUnlocked", was_unlocked}};
}

Result<Json> execute_vault_get(const VaultReadFacts& reviewed) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  // The entry is digested again now, without the key, so that the state the owner agreed to can be
  // compared with the present one before anything is decrypted. If a TOTP secret was added after
  // the review, the facts differ and the read is refused.
  auto current = ZORVIK_TRY(vault_secret_material_digest(reviewed.name));
  // The reviewed identity is computed from the reviewed members, which are all of its inputs.
  if (!(current.facts == reviewed) || current.identity_sha256 != vault_entry_identity_sha256(reviewed)) {
    return fail(tool_error_with_message(
        "vault_entry_drifted", "vault entry " + reviewed.name + " changed after review; ask again for consent"));
  }
  // These three flags are all that leaves the block below; the decrypted entry is confined to it
  // so that its lifetime ends before the answer is built.
  bool password = false;
  bool totp = false;
  bool notes = false;
  {
    auto entry = ZORVIK_TRY(load_vault_entry(reviewed.name));
    password = entry.password && !entry.password->view().empty();
    totp = entry.totp && !entry.totp->view().empty();
    notes = entry.notes && !entry.notes->view().empty();
  }  // the decrypted texts are wiped here
  const auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  // The descriptive members come from the reviewed facts, which were just found equal to the
  // current entry, and the secrets appear only as presence flags.
  return Json{{"assetId", "vault-entry:" + reviewed.name},
              {"name", reviewed.name},
              {"label", text_or_null(reviewed.label)},
              {"username", text_or_null(reviewed.username)},
              {"url", text_or_null(reviewed.url)},
              {"consented", true},
              {"retrieved", {{"password", password}, {"totp", totp}, {"notes", notes}}},
              {"secretDisplayed", false},
              {"secretHeldHostSideOnly", true},
              {"retrievedAtUnix", unix_now_secs()},
              {"nextStep", kGetNextStep}};
}

namespace {

using toolkit::ToolCall;

// A rotation's approval is bound to at most ten minutes ahead.
constexpr std::uint64_t kRotationPreflightWindowMs = 600000;

Result<void> pinned(const toolkit::HostPin* pin) { return toolkit::verify_read_only_host_pin(*pin); }

// An absent value is written as null instead of being left out, so a recorded form has the same
// keys for every entry; an empty text stays an empty text.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Error unreviewed(std::string_view what) {
  return tool_error_new("material_preflight_unavailable",
                        std::string(what) + " executes only from its reviewed preflight");
}

// The entry's facts, read without a key.
Result<toolkit::CapturedFacts> capture_vault_entry(const toolkit::PreflightCall& call) {
  ZORVIK_TRY(pinned(call.pin));
  // Missing arguments and a name that cannot be read as a text both end as none, and so get the
  // same refusal.
  const auto name = call.args ? toolkit::read_optional_text_argument(*call.args, "name") : std::nullopt;
  if (!name) return fail(tool_error_invalid_args("vault.get needs a name"));
  auto facts = ZORVIK_TRY(vault_secret_material_digest(*name));
  // Must be built before the facts are moved on the next line. The JSON is the recorded form; the
  // typed copy is what the run step later takes back through facts_as.
  Json json = vault_read_facts_json(facts.facts);
  return toolkit::CapturedFacts{std::move(json), std::any(std::move(facts.facts))};
}

// Bound to the armed exposure latch of the document index, the active device and the call's
// arguments digest, under a fresh transaction id.
Result<toolkit::CapturedFacts> capture_device_rotation(const toolkit::PreflightCall& call) {
  if (!call.authority) return fail(toolkit::missing_before_run(call.tool_name, "its caller"));
  const toolkit::CallAuthority& session = *call.authority;
  auto identity = ZORVIK_TRY(authority::load_strict_device_identity());
  // The identity on disk has to be the one the caller was authenticated as, since the facts below
  // name it as the device to retire.
  if (identity.device_id != session.device_id) {
    return fail(
        tool_error_new("device_identity_mismatch", "rotation preflight does not match the authenticated device"));
  }
  const std::uint64_t now_ms = session.now_ms;
  const std::uint64_t expiry = call.expires_at_ms;
  // The order matters: the values are unsigned, so the subtraction would wrap for an expiry in the
  // past if now_ms < expiry were not tested first. With now_ms at 1000000, an expiry of 1600000
  // passes, while 1600001 and 1000000 itself are refused.
  if (!(now_ms < expiry && expiry - now_ms <= kRotationPreflightWindowMs)) {
    return fail(
        tool_error_new("rotation_expiry_invalid", "device rotation preflight requires a bounded future expiry"));
  }
  // An unfinished rotation has its own journal and transaction to resume, so no approval for a
  // second one is prepared beside it.
  if (foundation::rotation_pending()) {
    return fail(
        tool_error_new("rotation_recovery_pending", "an existing device rotation transaction must be recovered"));
  }
  ZORVIK_TRY(foundation::validate_rotation_binding(session.tenant_id, "tenant"));
  ZORVIK_TRY(foundation::validate_rotation_binding(session.actor_id, "principal"));
  ZORVIK_TRY(foundation::validate_rotation_digest(call.args_sha256, "arguments"));
  // An empty result means that no exposure latch is armed, and without one there is no ground for
  // a rotation. The time it carries goes into the facts and into the proof digest.
  auto latch = ZORVIK_TRY(archivon::inspect_archivon_security_store());
  if (!latch)
    return fail(
        tool_error_new("rotation_latch_not_active", "device rotation requires a current archivon exposure latch"));
  DeviceRotationPreflight facts;
  // A new id for each capture, so two captures of the same call are two separate approvals. The
  // rotation steps also build their staged and archived file names from the transaction id, which
  // keeps one rotation's files apart from another's.
  facts.transactionId = random_uuid_text();
  facts.tenantId = session.tenant_id;
  facts.principalId = session.actor_id;
  facts.oldDeviceId = identity.device_id;
  facts.oldDeviceSha256 = foundation::hex_digest_text(identity.device_id);
  facts.latchRecordedAt = *latch;
  // The digest covers the latch time and the old device id together, so it matches neither a latch
  // armed at another time nor another device.
  facts.latchProofSha256 = archivon::rotation_latch_proof_sha256(*latch, identity.device_id);
  facts.argsSha256 = std::string(call.args_sha256);
  facts.expiresAtMs = expiry;
  Json json = device_rotation_facts_json(facts);
  return toolkit::CapturedFacts{std::move(json), std::any(std::move(facts))};
}

// The binding check comes first: a call from another tenant, principal or device than the one
// the approval was bound to starts nothing.
Result<Json> rotate_device_identity(const ToolCall& call) {
  // Null when capture_device_rotation left no facts of this type; the call is then refused as
  // missing its preflight.
  const auto* reviewed = call.facts_as<DeviceRotationPreflight>();
  if (!reviewed || !call.authority)
    return fail(toolkit::missing_before_run(call.tool_name, "its device rotation preflight"));
  if (reviewed->tenantId != call.authority->tenant_id || reviewed->principalId != call.authority->actor_id ||
      reviewed->oldDeviceId != call.authority->device_id) {
    return fail(tool_error_new("rotation_preflight_changed",
                               "device rotation identity binding changed after exact-action approval"));
  }
  ZORVIK_TRY(pinned(call.pin));
  auto rotated = ZORVIK_TRY(execute_rotate_device_identity(*reviewed));
  return write_rotation_result(rotated);
}

// clang-format off
constexpr auto kToolSpecs = std::to_array<toolkit::ToolSpec>({
    {.name = "vault.save",
     .read = [](const Json& args) -> Result<std::any> { return std::any(VaultSaveCall{args}); },
     .run = [](const ToolCall& call) -> Result<Json> {
       // The pin is checked before the arguments are interpreted, so a pin failure is reported
       // even for a call whose arguments are malformed as well.
       ZORVIK_TRY(pinned(call.pin));
       auto args = ZORVIK_TRY(toolkit::arguments_of<VaultSaveCall>(call));
       return execute_vault_save(args->arguments);
     }},
    {.name = "vault.list",
     .read = [](const Json& args) -> Result<std::any> {
       // A tag that is not a text is read as none rather than refused, and the call then lists
       // everything.
       return std::any(VaultListArgs{toolkit::read_optional_text_argument(args, "tag")});
     },
     .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       auto args = ZORVIK_TRY(toolkit::arguments_of<VaultListArgs>(call));
       return execute_vault_list(args->tag);
     }},
    {.name = "vault.lock", .run = [](const ToolCall& call) -> Result<Json> {
       ZORVIK_TRY(pinned(call.pin));
       return execute_vault_lock();
     }},
    // A credential read admitted without the entry the owner reviewed is refused like one read
    // directly.
    {.name = "vault.get",
     // Its effect is the secret it hands over: a read that failed handed over nothing.
     .run = [](const ToolCall& call) -> Result<Json> {
       // The entry to read comes from the facts that capture_vault_entry stored, and the call's
       // own arguments are not looked at again, so the name cannot differ from the one reviewed.
       // The type asked for must match the type stored there.
       const auto* reviewed = call.facts_as<VaultReadFacts>();
       if (!reviewed) return fail(toolkit::nothing_started(unreviewed("a credential read")));
       ZORVIK_TRY(toolkit::before_anything_started(pinned(call.pin)));
       return toolkit::before_anything_started(execute_vault_get(*reviewed));
     },
     .capture_material = capture_vault_entry},
    {.name = "security.rotateDeviceIdentity",
     .run = rotate_device_identity,
     .failure_ends_dispatch = true,
     .capture_material = capture_device_rotation},
});
// clang-format on

}  // namespace

// The secrets are represented by three presence flags and one digest, so the owner can review an
// entry, and a later change to it can be noticed, without a secret entering the record.
Json vault_read_facts_json(const VaultReadFacts& f) {
  return Json{{"name", f.name},
              {"label", text_or_null(f.label)},
              {"username", text_or_null(f.username)},
              {"url", text_or_null(f.url)},
              {"hasPassword", f.has_password},
              {"hasTotp", f.has_totp},
              {"hasNotes", f.has_notes},
              {"createdAt", f.created_at},
              {"secretMaterialSha256", f.secret_material_sha256}};
}

Json device_rotation_facts_json(const DeviceRotationPreflight& f) {
  return Json{{"version", 1},
              {"transactionId", f.transactionId},
              {"tenantId", f.tenantId},
              {"principalId", f.principalId},
              {"oldDeviceId", f.oldDeviceId},
              {"oldDeviceSha256", f.oldDeviceSha256},
              {"latchRecordedAt", f.latchRecordedAt},
              {"latchProofSha256", f.latchProofSha256},
              {"argsSha256", f.argsSha256},
              {"expiresAtMs", f.expiresAtMs},
              {"useLimit", 1}};
}

// The span points into a constant array that lives as long as the program, so callers may keep it.
std::span<const toolkit::ToolSpec> tool_specs() { return kToolSpecs; }

}  // namespace zorvik::vault
