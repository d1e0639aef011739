/*
 * Keeps two sealed JSON records of a device identity rotation: a journal with the phase reached,
 * and a list of denied devices. A read takes the stored bytes or their backup, parses them into a
 * struct, checks the version, then checks the seal against a tree rebuilt from that struct. A
 * write goes the other way: seal the tree, store the seal in the struct, then serialize it in
 * declared order. Phase changes go through the journal write before they are audited. The
 * remaining functions check input texts, report failures and answer whether a rotation is pending
 * or a device is denied.
 */
#include "core/foundation/device_rotation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/foundation/audit.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/rotation_state.h"
#include "platform/owner_only_files.h"

namespace zorvik::foundation {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of RotationPhase, so the order here must match the enumerators: 0
// gives "journal_created" and 9 gives "committed". Inserting or swapping a text changes both what
// gets written and how stored journals are read back.
constexpr std::array<std::string_view, 10> kRotationPhaseTexts = {
    "journal_created", "old_device_denied",  "profile_disabled", "authorities_invalidated", "archivon_purged",
    "identity_staged", "identity_activated", "stores_validated", "latch_cleared",           "committed",
};

constexpr std::size_t kRotationBindingMaxBytes = 200;

// A journal that does not parse and one with an unknown version share this error code; only the
// message tells them apart.
Error journal_malformed() { return tool_error_new("rotation_journal_tampered", "rotation journal is malformed"); }
Error deny_store_malformed() { return tool_error_new("rotation_deny_tampered", "device deny store is malformed"); }

// The record's bytes: the file in the rotation folder, else its backup, else none.
Result<std::optional<std::string>> read_rotation_record_bytes(std::string_view file_name) {
  auto folder = ZORVIK_TRY(rotation_state_dir());
  const fs::path path = folder / file_name;
  auto read = ZORVIK_TRY(read_rotation_state_entry(path));
  // The backup is consulted only when the record itself yields no bytes. A record that is present
  // but fails parsing or its seal later is an error for the caller, not a reason to fall back.
  if (read.bytes) return std::move(read.bytes);
  // Without the folder (no rotation ever began on this device) there is no backup either; the
  // path up to the folder was checked just now for the record itself.
  if (read.folder_absent) return std::optional<std::string>();
  return read_rotation_state_file(rotation_backup_path(path));
}

// Any failure of a field reader is the record's one malformed error.
template <typename T>
std::optional<T> field_or_none(const Result<T>& value) {
  return value ? std::optional<T>(*value) : std::nullopt;
}

// None for a version that is missing, unreadable or above 32 bits. The range test has to come
// before the cast: 4294967297 would otherwise narrow to 1 and pass the callers' version check.
std::optional<std::uint32_t> read_version_member(const Json& object) {
  const auto version = field_or_none(json_field::u64(object, "version"));
  if (!version || *version > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*version);
}

// Checks structure only; the version's value and the seal are left to
// device_rotation_journal_codec. A field added to the journal has to be added here and in
// rotation_journal_members, or the rebuilt tree will not carry it.
std::optional<RotationJournal> parse_rotation_journal(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  RotationJournal j;
  const auto version = read_version_member(o);
  const auto text = [&](std::string_view key, std::string& out) {
    auto value = field_or_none(json_field::string(o, key));
    if (value) out = std::move(*value);
    return value.has_value();
  };
  const auto number = [&](std::string_view key, std::uint64_t& out) {
    auto value = field_or_none(json_field::u64(o, key));
    if (value) out = *value;
    return value.has_value();
  };
  std::string phase;
  // The chain stops at the first field that cannot be read, leaving j partly filled; that is
  // harmless because j is dropped on the next line.
  const bool complete = version && text("transactionId", j.transactionId) && text("tenantId", j.tenantId) &&
                        text("principalId", j.principalId) && text("oldDeviceId", j.oldDeviceId) &&
                        text("oldDeviceSha256", j.oldDeviceSha256) && text("latchProofSha256", j.latchProofSha256) &&
                        text("argsSha256", j.argsSha256) && number("expiresAtMs", j.expiresAtMs) &&
                        text("phase", phase) && number("updatedAtMs", j.updatedAtMs) &&
                        text(kRotationSealMember, j.integrityHmacSha256);
  if (!complete) return std::nullopt;
  const auto known_phase = parse_rotation_phase(phase);
  // These two are results wrapped around optionals. A failed read rejects the whole journal, while
  // an empty optional is accepted, since a journal may not have a new device yet.
  auto new_id = json_field::optional_string(o, "newDeviceId");
  auto new_sha = json_field::optional_string(o, "newDeviceSha256");
  if (!known_phase || !new_id || !new_sha) return std::nullopt;
  j.version = *version;
  j.phase = *known_phase;
  j.newDeviceId = std::move(*new_id);
  j.newDeviceSha256 = std::move(*new_sha);
  return j;
}

std::optional<DenyStore> parse_deny_store(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  DenyStore store;
  const auto version = read_version_member(o);
  auto seal = field_or_none(json_field::string(o, kRotationSealMember));
  const auto entries = o.find("entries");
  // The capacity is tested before the loop, so an oversized array is refused without copying any
  // entry.
  if (!version || !seal || entries == o.end() || !entries->is_array() || entries->size() > kDenyStoreCapacity)
    return std::nullopt;
  for (const Json& item : *entries) {
    auto transaction = field_or_none(json_field::string(item, "transactionId"));
    auto tenant = field_or_none(json_field::string(item, "tenantId"));
    auto device = field_or_none(json_field::string(item, "deviceId"));
    auto digest = field_or_none(json_field::string(item, "deviceSha256"));
    // One bad entry rejects the entire store. Skipping it instead would silently drop a denied
    // device from the list.
    if (!item.is_object() || !transaction || !tenant || !device || !digest) return std::nullopt;
    store.entries.push_back(
        DenyEntry{std::move(*transaction), std::move(*tenant), std::move(*device), std::move(*digest)});
  }
  store.version = *version;
  store.integrityHmacSha256 = std::move(*seal);
  return store;
}

// The deny store's members in their declared order; `J` is the ordered form for the file and the
// plain one for the seal, which reads a canonical form anyway.
template <class J>
J deny_store_members(const DenyStore& store) {
  J entries = J::array();
  for (const auto& e : store.entries) {
    J entry = J::object();
    entry["transactionId"] = e.transactionId;
    entry["tenantId"] = e.tenantId;
    entry["deviceId"] = e.deviceId;
    entry["deviceSha256"] = e.deviceSha256;
    entries.push_back(std::move(entry));
  }
  J o = J::object();
  o["version"] = store.version;
  o["entries"] = std::move(entries);
  o[std::string(kRotationSealMember)] = store.integrityHmacSha256;
  return o;
}

}  // namespace

std::string_view rotation_phase_text(RotationPhase phase) {
  return kRotationPhaseTexts[static_cast<std::size_t>(phase)];
}

// The position of the text becomes the enumerator, the inverse of rotation_phase_text:
// "old_device_denied" is found at index 1 and gives the phase with value 1. Matching is exact,
// including case.
std::optional<RotationPhase> parse_rotation_phase(std::string_view text) {
  const auto* found = std::find(kRotationPhaseTexts.begin(), kRotationPhaseTexts.end(), text);
  if (found == kRotationPhaseTexts.end()) return std::nullopt;
  return static_cast<RotationPhase>(found - kRotationPhaseTexts.begin());
}

// The journal's members in their declared order, as `deny_store_members`.
template <class J>
J rotation_journal_members(const RotationJournal& j) {
  // An absent value is written as JSON null, so both new-device members appear in every journal,
  // in the sealed tree as well as in the file.
  const auto or_null = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J o = J::object();
  o["version"] = j.version;
  o["transactionId"] = j.transactionId;
  o["tenantId"] = j.tenantId;
  o["principalId"] = j.principalId;
  o["oldDeviceId"] = j.oldDeviceId;
  o["oldDeviceSha256"] = j.oldDeviceSha256;
  o["latchProofSha256"] = j.latchProofSha256;
  o["argsSha256"] = j.argsSha256;
  o["expiresAtMs"] = j.expiresAtMs;
  o["phase"] = rotation_phase_text(j.phase);
  o["newDeviceId"] = or_null(j.newDeviceId);
  o["newDeviceSha256"] = or_null(j.newDeviceSha256);
  o["updatedAtMs"] = j.updatedAtMs;
  o[std::string(kRotationSealMember)] = j.integrityHmacSha256;
  return o;
}

Json rotation_journal_tree(const RotationJournal& j) { return rotation_journal_members<Json>(j); }

Json deny_store_tree(const DenyStore& store) { return deny_store_members<Json>(store); }

// Uses the ordered form because this text goes to the file; the seal is computed from
// rotation_journal_tree instead. Both come from the same member template, so they cannot drift
// apart in content.
Result<std::string> rotation_journal_text(const RotationJournal& j) {
  auto text = json_text_strict(rotation_journal_members<OrderedJson>(j));
  if (!text) return fail(tool_error_new("rotation_serialize_failed", "serialize journal"));
  return text;
}

Result<std::string> deny_store_text(const DenyStore& store) {
  auto text = json_text_strict(deny_store_members<OrderedJson>(store));
  if (!text) return fail(tool_error_new("rotation_serialize_failed", "serialize deny store"));
  return text;
}

// Reads and verifies the journal; it writes nothing. None means that neither a record nor a backup
// was found, while a journal that exists but cannot be accepted is an error, so callers must not
// treat the two alike.
Result<std::optional<RotationJournal>> device_rotation_journal_codec() {
  auto bytes = ZORVIK_TRY(read_rotation_record_bytes(kRotationJournalFile));
  if (!bytes) return std::optional<RotationJournal>();
  auto journal = parse_rotation_journal(*bytes);
  if (!journal) return fail(journal_malformed());
  if (journal->version != 1)
    return fail(tool_error_new("rotation_journal_tampered", "rotation journal version is unknown"));
  ZORVIK_TRY(verify_rotation_state_seal(rotation_journal_tree(*journal), journal->integrityHmacSha256));
  return journal;
}

// Updates the caller's seal as a side effect, even if serializing or writing then fails. The seal
// must be stored in the struct before the text is made, because the text includes it.
Result<void> write_rotation_journal(RotationJournal& journal) {
  auto folder = ZORVIK_TRY(rotation_state_dir());
  journal.integrityHmacSha256 = ZORVIK_TRY(seal_rotation_state(rotation_journal_tree(journal)));
  auto text = ZORVIK_TRY(rotation_journal_text(journal));
  return write_rotation_state_file(folder / kRotationJournalFile, text);
}

Result<DenyStore> read_device_deny_store() {
  auto bytes = ZORVIK_TRY(read_rotation_record_bytes(kRotationDenyFile));
  // A missing store counts as an empty one. deny_device adds to this default and writes it back
  // with the default's version, which has to be 1 for the next read to accept it.
  if (!bytes) return DenyStore{};
  auto store = parse_deny_store(*bytes);
  if (!store) return fail(deny_store_malformed());
  if (store->version != 1)
    return fail(tool_error_new("rotation_deny_tampered", "device deny store version is unknown"));
  ZORVIK_TRY(verify_rotation_state_seal(deny_store_tree(*store), store->integrityHmacSha256));
  return std::move(*store);
}

// Adds the journal's old device to the store. Repeating the call for the same journal adds no
// duplicate but still seals and rewrites the file, so an interrupted rotation can run this step
// again.
Result<void> deny_device(const RotationJournal& journal) {
  auto store = ZORVIK_TRY(read_device_deny_store());
  const DenyEntry candidate{journal.transactionId, journal.tenantId, journal.oldDeviceId, journal.oldDeviceSha256};
  if (std::find(store.entries.begin(), store.entries.end(), candidate) == store.entries.end())
    store.entries.push_back(candidate);
  // Tested after the insertion, so a full store still accepts a device it already lists. A new
  // entry beyond the limit returns here before any write, leaving the stored file as it was.
  if (store.entries.size() > kDenyStoreCapacity)
    return fail(tool_error_new("rotation_deny_store_full", "device deny store reached its bounded capacity"));
  auto folder = ZORVIK_TRY(rotation_state_dir());
  store.integrityHmacSha256 = ZORVIK_TRY(seal_rotation_state(deny_store_tree(store)));
  auto text = ZORVIK_TRY(deny_store_text(store));
  return write_rotation_state_file(folder / kRotationDenyFile, text);
}

Result<void> advance_rotation_phase(RotationJournal& journal, RotationPhase phase) {
  // Phases only move forward. Asking for the current or an earlier phase succeeds without a write,
  // a new timestamp or an audit event, which lets a resumed rotation repeat its steps.
  if (journal.phase >= phase) return {};
  // The change is made on a copy and taken over only after the write succeeds, so on failure the
  // caller's journal still shows the old phase and seal.
  RotationJournal next = journal;
  next.phase = phase;
  next.updatedAtMs = current_time_ms();
  ZORVIK_TRY(write_rotation_journal(next));
  journal = std::move(next);
  // By now the new phase is stored. An error from the audit append therefore does not mean that
  // the phase failed to advance.
  return append_rotation_audit(journal, kRotationPhaseEvent, "Advanced forward-only device identity rotation");
}

Result<void> append_rotation_audit(const RotationJournal& journal, std::string_view kind, std::string_view summary) {
  Json details = Json::object();
  // The transaction and principal identifiers enter the details only as SHA-256 digests; the
  // tenant identifier is set on the event in plain form.
  details["transactionSha256"] = sha256_hex_text(journal.transactionId);
  details["principalSha256"] = sha256_hex_text(journal.principalId);
  details["oldDeviceSha256"] = journal.oldDeviceSha256;
  details["newDeviceSha256"] = journal.newDeviceSha256 ? Json(*journal.newDeviceSha256) : Json(nullptr);
  details["phase"] = rotation_phase_text(journal.phase);
  details["reonboardingRequired"] = true;
  details["globalHaltReleased"] = false;
  AuditEvent event;
  event.kind = std::string(kind);
  // Severity follows from the ending of the event kind, so a new failure kind must end in "failed"
  // to be recorded as critical.
  event.severity = kind.ends_with("failed") ? "critical" : "info";
  event.summary = std::string(summary);
  event.surface = "security_rotation";
  event.tenantId = journal.tenantId;
  event.details = std::move(details);
  return append_audit_event(std::move(event));
}

Error fail_rotation_closed(const RotationJournal& journal, std::string_view code, std::string_view message) {
  // The halt comes first and the audit result is discarded, so a failing audit log can neither
  // prevent the halt nor replace the error the caller asked for.
  engage_input_halt("halt engaged", /*release_blocked=*/false);
  (void)append_rotation_audit(journal, kRotationFailedEvent, "Device identity rotation paused fail closed");
  return tool_error_new(code, message);
}

Result<void> validate_rotation_binding(std::string_view text, std::string_view label) {
  // The limit counts bytes, not characters: 101 two-byte characters make 202 bytes and are
  // refused. UTF-8 validity is settled here, before the loop decodes scalars.
  bool ok = !text.empty() && text.size() <= kRotationBindingMaxBytes && unicode::is_valid_utf8(text);
  for (std::size_t pos = 0; ok && pos < text.size();) {
    const char32_t c = unicode::next_scalar(text, pos);
    // Refuses control characters, U+007F to U+009F and all white space. An ordinary space passes
    // the 0x20 bound but is stopped by the last test.
    ok = c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !unicode::is_white_space(c);
  }
  if (ok) return {};
  return fail(
      tool_error_with_message("rotation_binding_invalid", "rotation " + std::string(label) + " binding is malformed"));
}

// Accepts exactly 64 hexadecimal digits in either case and does not normalize them, whereas
// hex_digest_text produces lowercase.
Result<void> validate_rotation_digest(std::string_view text, std::string_view label) {
  const bool ok = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                  });
  if (ok) return {};
  return fail(
      tool_error_with_message("rotation_digest_invalid", "rotation " + std::string(label) + " digest is malformed"));
}

std::string hex_digest_text(std::string_view bytes) { return hex_lower(sha256(bytes)); }

bool rotation_pending(const RotationJournalReader& read_journal) {
  const auto journal = read_journal();
  // A journal that cannot be read or verified counts as pending, so callers take the cautious
  // answer. Only a journal that is absent or has reached "committed" gives false.
  if (!journal) return true;
  if (!*journal) return false;
  return (*journal)->phase != "committed";
}

Result<std::optional<RotationJournalView>> read_rotation_journal_view() {
  auto journal = ZORVIK_TRY(device_rotation_journal_codec());
  if (!journal) return std::optional<RotationJournalView>();
  // A journal without a new device yields an empty newDeviceId here, so the view does not
  // distinguish a missing value from an empty one.
  return std::optional<RotationJournalView>(RotationJournalView{std::string(rotation_phase_text(journal->phase)),
                                                                journal->newDeviceId.value_or(std::string())});
}

bool rotation_pending() { return rotation_pending(read_rotation_journal_view); }

// Matches on the device identifier alone, whatever tenant or transaction the entry belongs to. An
// unreadable store is returned as an error rather than as "not denied", and callers have to keep
// that distinction.
Result<bool> is_device_denied(std::string_view device_id) {
  auto store = ZORVIK_TRY(read_device_deny_store());
  return std::any_of(store.entries.begin(), store.entries.end(),
                     [&](const DenyEntry& e) { return e.deviceId == device_id; });
}

}  // namespace zorvik::foundation
