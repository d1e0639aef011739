/*
 * Stores vault entries in an SQLite database whose password, TOTP and notes columns hold
 * AES-256-GCM envelopes, and reads them back as listings, decrypted entries or digests. A lookup
 * by name or tag opens its own connection with open_vault_db, runs init_vault_schema and then
 * prepares its statement; no connection is kept between calls. Only load_vault_entry asks for the
 * master key, since listings and digests work from NULL flags and sealed bytes. The row mappers
 * check column types before taking values, so a value of another type refuses the row or fails the
 * call instead of being converted silently.
 */
#include "core/vault/vault_store.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/foundation/audit.h"
#include "core/foundation/paths.h"
#include "core/vault/aes_gcm.h"
#include "platform/owner_only_files.h"

namespace zorvik::vault {

namespace {

namespace fs = std::filesystem;
using sqlite::Statement;
using ColumnType = Statement::ColumnType;

// The two digest labels: fixed once, the same at review and before execution.
constexpr std::string_view kSecretMaterialLabel = "zorvik.vault.secret-material.1";
constexpr std::string_view kEntryIdentityLabel = "zorvik.vault.entry-identity.1";
// The labels open the digested bytes, so changing either text changes every digest made with it;
// the lengths are pinned to catch an accidental edit.
static_assert(kSecretMaterialLabel.size() == 30 && kEntryIdentityLabel.size() == 29);

// WAL mode is what brings the "-wal" and "-shm" files into being that prepare_private_vault_files
// looks after. Temporary tables and sorts stay in memory instead of going to further files on
// disk.
constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;";

// IF NOT EXISTS lets this run on every open, but it also means that a column added here does not
// reach a table that already exists. The UNIQUE name is what makes a lookup by name yield one row
// at most.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " label TEXT,"
    " url TEXT,"
    " username TEXT,"
    " password_cipher BLOB,"
    " totp_cipher BLOB,"
    " notes_cipher BLOB,"
    " tags TEXT DEFAULT '',"
    " created_at INTEGER NOT NULL,"
    " last_used_at INTEGER"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_entries_tags ON entries(tags);";

// The sealed columns are reduced to 0 or 1 inside SQLite, so no ciphertext enters a listing.
// map_vault_summary_row reads these ten columns by position: a change of order here must be made
// there and in the two list queries too.
constexpr std::string_view kSummaryByName =
    "SELECT name, label, url, username, password_cipher IS NOT NULL, totp_cipher IS NOT NULL, "
    "notes_cipher IS NOT NULL, tags, created_at, last_used_at FROM entries WHERE name = ?1";
// The pattern is matched against the whole joined text, not tag by tag: "%work%" finds "home,work"
// and also "homework".
constexpr std::string_view kListWithTag =
    "SELECT name, label, url, username, password_cipher IS NOT NULL, totp_cipher IS NOT NULL, "
    "notes_cipher IS NOT NULL, tags, created_at, last_used_at FROM entries WHERE tags LIKE ?1 ORDER BY name ASC";
constexpr std::string_view kListAll =
    "SELECT name, label, url, username, password_cipher IS NOT NULL, totp_cipher IS NOT NULL, "
    "notes_cipher IS NOT NULL, tags, created_at, last_used_at FROM entries ORDER BY name ASC";
// The same column positions as the summary queries, but with the envelopes themselves at 4 to 6
// instead of flags.
constexpr std::string_view kEntryByName =
    "SELECT name, label, url, username, password_cipher, totp_cipher, notes_cipher, tags, created_at, "
    "last_used_at FROM entries WHERE name = ?1";
constexpr std::string_view kUseStamp = "UPDATE entries SET last_used_at = ?1 WHERE name = ?2";
constexpr std::string_view kCipherColumns =
    "SELECT password_cipher, totp_cipher, notes_cipher FROM entries WHERE name = ?1";
// EXISTS yields one row holding 0 or 1 even for an empty table, and the search can stop at the
// first sealed entry.
constexpr std::string_view kAnySealed =
    "SELECT EXISTS (SELECT 1 FROM entries WHERE password_cipher IS NOT NULL OR totp_cipher IS NOT NULL "
    "OR notes_cipher IS NOT NULL)";

// SQLite's own text when a single-row query finds none.
constexpr std::string_view kNoRows = "query returned no rows";
constexpr std::string_view kWrongColumnType = "a column holds a value of an unexpected type";

// Waiting for a concurrent writer instead of failing at once: two saves of one name meet at the
// name's uniqueness, not at the database's lock.
constexpr int kBusyTimeoutMs = 5000;

// The context is joined to the text as it stands, so it has to bring its own separator, as in
// "query list: ".
Error db_failed(std::string_view context, std::string_view text) {
  return tool_error_with_message("db_failed", std::string(context) + std::string(text));
}

Error crypto_failed(std::string_view context, std::string_view text) {
  return tool_error_with_message("crypto_failed", std::string(context) + std::string(text));
}

Error no_entry(std::string_view name) {
  return tool_error_with_message("not_found", "no vault entry named " + std::string(name));
}

// Plain ASCII ranges keep the answer independent of the locale, and the bytes of a multi-byte
// UTF-8 character fall outside all of them.
bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@' || c == '+';
}

// A text column that may hold NULL; none when it holds a value of another type.
std::optional<std::optional<std::string>> optional_text_column(const Statement& row, int column) {
  // Two levels of absence: an empty outer optional means a wrong column type, while a filled outer
  // one around an empty inner one means a valid NULL. Callers test the outer level before they
  // dereference it.
  switch (row.column_type(column)) {
    case ColumnType::null:
      return std::optional<std::string>();
    case ColumnType::text:
      return std::optional<std::string>(std::string(row.column_text_view(column)));
    default:
      return std::nullopt;
  }
}

// A sealed column: NULL or a blob; none for any other type.
std::optional<std::optional<Envelope>> envelope_column(const Statement& row, int column) {
  switch (row.column_type(column)) {
    case ColumnType::null:
      return std::optional<Envelope>();
    case ColumnType::blob: {
      // The bytes are copied because SQLite's column memory lasts only until the statement steps
      // or resets. An empty blob becomes an empty envelope, which is not the same as NULL:
      // decryption refuses it as too short.
      const auto bytes = row.column_blob_view(column);
      Envelope out(bytes.size());
      std::memcpy(out.data(), bytes.data(), bytes.size());
      return std::optional<Envelope>(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

// The ten columns of a summary or list row, by position; none when one has an unexpected type.
std::optional<VaultEntrySummary> map_vault_summary_row(const Statement& row) {
  // Types are checked before any value is read, because SQLite would otherwise convert, for
  // instance a text to the integer 0. A NULL in the name, the tags or the creation time refuses
  // the row.
  if (row.column_type(0) != ColumnType::text || row.column_type(7) != ColumnType::text ||
      row.column_type(8) != ColumnType::integer) {
    return std::nullopt;
  }
  for (int flag = 4; flag <= 6; ++flag)
    if (row.column_type(flag) != ColumnType::integer) return std::nullopt;
  const ColumnType last_used = row.column_type(9);
  if (last_used != ColumnType::integer && last_used != ColumnType::null) return std::nullopt;
  auto label = optional_text_column(row, 1);
  auto url = optional_text_column(row, 2);
  auto username = optional_text_column(row, 3);
  if (!label || !url || !username) return std::nullopt;
  VaultEntrySummary s;
  s.name = std::string(row.column_text_view(0));
  s.label = std::move(*label);
  s.url = std::move(*url);
  s.username = std::move(*username);
  s.has_password = row.column_int64(4) != 0;
  s.has_totp = row.column_int64(5) != 0;
  s.has_notes = row.column_int64(6) != 0;
  s.tags = split_vault_tags(row.column_text_view(7));
  s.created_at = row.column_int64(8);
  // A NULL leaves last_used_at empty, which tells an entry never stamped from one stamped at 0.
  if (last_used == ColumnType::integer) s.last_used_at = row.column_int64(9);
  return s;
}

// Every row mapped in order; rows that do not map are left out. A failed step is reported:
// a list cut short by an error would read as a complete one.
Result<std::vector<VaultEntrySummary>> collect_vault_entries(Statement& rows) {
  std::vector<VaultEntrySummary> out;
  for (;;) {
    auto more = rows.step();
    if (!more) return fail(db_failed("query list: ", more.error().message));
    if (!*more) return out;
    if (auto summary = map_vault_summary_row(rows)) out.push_back(std::move(*summary));
  }
}

// The length goes in front of the bytes so that neighbouring envelopes cannot run into each other.
// A missing envelope is written as eight 0xFF bytes, a length of 2^64-1 that no real envelope
// reaches, so it differs from an empty one, whose length is eight zero bytes.
void digest_envelope(Sha256Stream& digest, const std::optional<Envelope>& envelope) {
  if (!envelope) {
    digest.update(std::string_view("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
    return;
  }
  std::array<char, 8> length{};
  std::uint64_t n = envelope->size();
  // Lowest byte first, whatever the machine's own byte order: an envelope of 33 bytes gives 21 00
  // 00 00 00 00 00 00 in hexadecimal.
  for (char& byte : length) {
    byte = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  digest.update(std::string_view(length.data(), length.size()));
  digest.update(std::string_view(reinterpret_cast<const char*>(envelope->data()), envelope->size()));
}

// The closing NUL marks where a text ends, so "ab" then "c" feeds other bytes than "a" then "bc".
// A missing text feeds the NUL alone, just as an empty one does.
void digest_text(Sha256Stream& digest, const std::optional<std::string>& text) {
  if (text) digest.update(*text);
  digest.update(std::string_view("\0", 1));
}

// Gives a failed bind the caller's context, in a form that ZORVIK_TRY can return directly.
Result<void> bind_or_fail(Result<void> bound, std::string_view context) {
  if (!bound) return fail(db_failed(context, bound.error().message));
  return {};
}

// The owner-only preparation of the database and of its log files when they exist; SQLite
// creates missing log files with the database's own mode.
Result<void> prepare_private_vault_files(const fs::path& file) {
  // This has to come before SQLite opens the database, since log files that SQLite creates take
  // over the mode the database file has by then.
  if (auto ready = platform::prepare_private_file(file); !ready) {
    return fail(db_failed("open " + file.string() + ": ", platform::io_error_text(ready.error())));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = file.string() + suffix;
    auto facts = platform::describe_path(companion, false);
    // Only a companion known to be absent is skipped. Any other failure to describe it falls
    // through to the preparation below, which then reports its own error.
    if (!facts && facts.error() == std::errc::no_such_file_or_directory) continue;
    if (auto ready = platform::prepare_private_file(companion); !ready) {
      return fail(db_failed("open " + companion.string() + ": ", platform::io_error_text(ready.error())));
    }
  }
  return {};
}

}  // namespace

// Missing optional values are written as null instead of being left out, so a reader finds every
// key in every entry.
OrderedJson summary_to_json(const VaultEntrySummary& s) {
  OrderedJson out = OrderedJson::object();
  out["name"] = s.name;
  out["label"] = json_or_null(s.label);
  out["url"] = json_or_null(s.url);
  out["username"] = json_or_null(s.username);
  out["tags"] = s.tags;
  out["hasPassword"] = s.has_password;
  out["hasTotp"] = s.has_totp;
  out["hasNotes"] = s.has_notes;
  out["createdAt"] = s.created_at;
  out["lastUsedAt"] = json_or_null(s.last_used_at);
  return out;
}

// The order matters: the folder must exist before the file can be prepared, and the file must be
// private before SQLite writes to it. The schema is left to init_vault_schema, which a caller runs
// before its first query.
Result<sqlite::Database> open_vault_db() {
  const auto home = foundation::home_dir();
  if (!home) return fail(tool_error_io_failed("neither HOME nor USERPROFILE set"));
  const fs::path folder = *home / foundation::kDataFolderName;
  if (auto made = platform::create_private_directories(folder); !made) {
    return fail(tool_error_io_failed("mkdir state dir: " + platform::io_error_text(made.error())));
  }
  const fs::path file = folder / kVaultFileName;
  ZORVIK_TRY(prepare_private_vault_files(file));
  // SQLITE_OPEN_NOFOLLOW makes the open fail when the path is a symbolic link, so the file opened
  // is not one that a link points to elsewhere.
  auto db = sqlite::Database::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
  if (!db) return fail(db_failed("open " + file.string() + ": ", db.error().message));
  if (auto r = db->set_busy_timeout(kBusyTimeoutMs); !r) return fail(db_failed("pragmas: ", r.error().message));
  if (auto r = db->execute_script(kPragmas); !r) return fail(db_failed("pragmas: ", r.error().message));
  return std::move(*db);
}

Result<void> init_vault_schema(sqlite::Database& db) {
  if (auto r = db.execute_script(kSchema); !r) return fail(db_failed("init schema: ", r.error().message));
  return {};
}

Result<void> validate_vault_entry_name(std::string_view name) {
  // The length is counted in bytes. For an accepted name that equals the number of characters,
  // because the loop below lets only ASCII through.
  if (name.empty() || name.size() > kMaxEntryNameBytes) {
    return fail(tool_error_invalid_request("name must be 1..=128 chars"));
  }
  for (char c : name) {
    if (!is_name_byte(c)) {
      return fail(
          tool_error_invalid_request("name " + std::string(name) + " contains characters outside [A-Za-z0-9._-@+]"));
    }
  }
  return {};
}

// Builds the envelope in one buffer: a text of 5 bytes gives 12 + 5 + 16 = 33 bytes, with the
// nonce at 0 to 11, the ciphertext at 12 to 16 and the tag at 17 to 32. An empty text still gives
// an envelope of 28 bytes; only a missing text gives none.
Result<std::optional<Envelope>> vault_seal(const std::optional<std::string_view>& text, const VaultKey& key) {
  if (!text) return std::optional<Envelope>();
  Envelope out(kNonceBytes + text->size() + kTagBytes);
  // GCM needs a nonce that does not repeat under one key: a repeat reveals relations between the
  // two texts and lets tags be forged. It is not secret, so it is stored in front of the
  // ciphertext.
  random_bytes(std::span<std::uint8_t>(out.data(), kNonceBytes));
  GcmTag tag{};
  std::string error;
  const auto plain = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (!aes256gcm_seal(key.bytes(), GcmNonce(out.data(), kNonceBytes), plain,
                      std::span(out.data() + kNonceBytes, text->size()), tag, error)) {
    return fail(crypto_failed("encrypt: ", error));
  }
  std::memcpy(out.data() + kNonceBytes + text->size(), tag.data(), kTagBytes);
  return std::optional<Envelope>(std::move(out));
}

// Takes apart what vault_seal put together, checking sizes before each subtraction because the
// unsigned results would otherwise wrap around. An envelope of 20 bytes passes the nonce check but
// leaves 8 bytes, fewer than a tag; 28 bytes is the smallest that can open, to an empty text.
Result<std::optional<SecretString>> decrypt_vault_envelope(std::optional<std::span<const std::uint8_t>> envelope,
                                                           const VaultKey& key) {
  if (!envelope) return std::optional<SecretString>();
  if (envelope->size() < kNonceBytes) {
    return fail(tool_error_with_message("crypto_failed", "envelope too short: " + std::to_string(envelope->size()) +
                                                             " bytes; need at least " + std::to_string(kNonceBytes)));
  }
  const std::string_view context = "decrypt (key mismatch? tampered?): ";
  const std::size_t rest = envelope->size() - kNonceBytes;
  if (rest < kTagBytes) return fail(crypto_failed(context, "the ciphertext is shorter than its 16-byte tag"));
  const std::size_t n = rest - kTagBytes;
  GcmTag tag{};
  std::memcpy(tag.data(), envelope->data() + kNonceBytes + n, kTagBytes);
  // The text is decrypted straight into a SecretString, so the early returns below wipe it as
  // well.
  SecretString plain(std::string(n, '\0'));
  std::string error;
  if (!aes256gcm_open(key.bytes(), GcmNonce(envelope->data(), kNonceBytes), envelope->subspan(kNonceBytes, n), tag,
                      std::span(reinterpret_cast<std::uint8_t*>(plain.mutable_value().data()), n), error)) {
    return fail(crypto_failed(context, error));
  }
  // Checked only after the tag has verified: a failure here means the sealed bytes themselves were
  // not UTF-8, not that the key was wrong.
  if (!unicode::is_valid_utf8(plain.view())) {
    return fail(crypto_failed("decrypted bytes are not UTF-8: ", "the text holds an ill-formed UTF-8 sequence"));
  }
  return std::optional<SecretString>(std::move(plain));
}

// For example " work, ,home," gives "work" and "home". The last piece is handled before the loop
// returns, and an empty input gives an empty list.
std::vector<std::string> split_vault_tags(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = joined.find(',', start);
    const std::string_view piece =
        unicode::trim_white_space(joined.substr(start, comma == std::string_view::npos ? joined.npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Works on the caller's connection and expects the schema to be in place. A missing row counts as
// a database failure here; a caller that wants "not_found" translates it, as
// vault_secret_material_digest does.
Result<VaultEntrySummary> reload_vault_entry_summary(sqlite::Database& db, std::string_view name) {
  const std::string_view context = "reload summary: ";
  auto row = db.prepare(kSummaryByName);
  if (!row) return fail(db_failed(context, row.error().message));
  ZORVIK_TRY(bind_or_fail(row->bind(1, name), context));
  auto found = row->step();
  if (!found) return fail(db_failed(context, found.error().message));
  if (!*found) return fail(db_failed(context, kNoRows));
  auto summary = map_vault_summary_row(*row);
  if (!summary) return fail(db_failed(context, kWrongColumnType));
  return std::move(*summary);
}

Result<std::vector<VaultEntrySummary>> list_vault_entries(const std::optional<std::string>& tag) {
  auto db = ZORVIK_TRY(open_vault_db());
  ZORVIK_TRY(init_vault_schema(db));
  // An empty tag counts as no filter, and the statement chosen must agree with the bind below,
  // since kListAll has no parameter.
  const bool filtered = tag && !tag->empty();
  auto rows = db.prepare(filtered ? kListWithTag : kListAll);
  if (!rows) return fail(db_failed("prepare list: ", rows.error().message));
  if (filtered) {
    ZORVIK_TRY(bind_or_fail(rows->bind(1, "%" + *tag + "%"), "query list: "));
  }
  return collect_vault_entries(*rows);
}

// The key is fetched before the database is opened, so without a key even an unknown name answers
// with the key's error and not with "not_found". All columns are checked before anything is
// decrypted.
Result<VaultEntry> load_vault_entry(std::string_view name) {
  ZORVIK_TRY(validate_vault_entry_name(name));
  auto key = ZORVIK_TRY(cached_vault_key());
  auto db = ZORVIK_TRY(open_vault_db());
  ZORVIK_TRY(init_vault_schema(db));

  const std::string_view context = "query entry: ";
  auto row = db.prepare(kEntryByName);
  if (!row) return fail(db_failed(context, row.error().message));
  ZORVIK_TRY(bind_or_fail(row->bind(1, name), context));
  auto found = row->step();
  if (!found) return fail(db_failed(context, found.error().message));
  if (!*found) return fail(no_entry(name));

  auto label = optional_text_column(*row, 1);
  auto url = optional_text_column(*row, 2);
  auto username = optional_text_column(*row, 3);
  auto password = envelope_column(*row, 4);
  auto totp = envelope_column(*row, 5);
  auto notes = envelope_column(*row, 6);
  auto tags = optional_text_column(*row, 7);
  const ColumnType last_used = row->column_type(9);
  // One wrong type fails the whole lookup, whereas a listing leaves such a row out. NULL tags are
  // accepted and read as no tags.
  if (row->column_type(0) != ColumnType::text || !label || !url || !username || !password || !totp || !notes || !tags ||
      row->column_type(8) != ColumnType::integer ||
      (last_used != ColumnType::integer && last_used != ColumnType::null)) {
    return fail(db_failed(context, kWrongColumnType));
  }

  VaultEntry entry;
  entry.name = std::string(row->column_text_view(0));
  entry.label = std::move(*label);
  entry.url = std::move(*url);
  entry.username = std::move(*username);
  entry.created_at = row->column_int64(8);
  if (last_used == ColumnType::integer) entry.last_used_at = row->column_int64(9);
  // The span only borrows the envelope's bytes; the envelopes are locals that outlive these calls.
  const auto open = [&](const std::optional<Envelope>& sealed) {
    return decrypt_vault_envelope(sealed ? std::optional<std::span<const std::uint8_t>>(*sealed) : std::nullopt, key);
  };
  // The first field that fails to decrypt ends the call, so a failed read returns no partial
  // entry, sets no stamp and records no event.
  entry.password = ZORVIK_TRY(open(*password));
  entry.totp = ZORVIK_TRY(open(*totp));
  entry.notes = ZORVIK_TRY(open(*notes));
  entry.tags = split_vault_tags(tags->value_or(""));
  row->reset();  // the read is over before the stamp writes

  // The stamp is best effort: when it cannot be prepared, bound or run, the decrypted entry is
  // still returned.
  if (auto stamp = db.prepare(kUseStamp); stamp) {
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    if (stamp->bind(1, now) && stamp->bind(2, name)) (void)stamp->run();
  }
  // Only the name and presence flags go into the audit line, never the secret text.
  append_vault_audit_event("vault.password.read", entry.name,
                           Json{{"has_password", entry.password.has_value()}, {"has_totp", entry.totp.has_value()}});
  return entry;
}

// Hashing the sealed bytes needs no key. Because each sealing draws a new nonce, saving the same
// password again changes this digest too.
std::string vault_secret_material_sha256(const std::optional<Envelope>& password, const std::optional<Envelope>& totp,
                                         const std::optional<Envelope>& notes) {
  Sha256Stream digest;
  digest.update(kSecretMaterialLabel);
  digest.update(std::string_view("\0", 1));
  digest_envelope(digest, password);
  digest_envelope(digest, totp);
  digest_envelope(digest, notes);
  return hex_lower(digest.finish());
}

// The order of the fields is part of the digest and must stay as it is. Tags and the last use are
// not among the facts, so the stamp of a read leaves the identity unchanged.
std::string vault_entry_identity_sha256(const VaultReadFacts& facts) {
  Sha256Stream digest;
  digest.update(kEntryIdentityLabel);
  digest.update(std::string_view("\0", 1));
  digest_text(digest, facts.name);
  digest_text(digest, facts.label);
  digest_text(digest, facts.username);
  digest_text(digest, facts.url);
  digest_text(digest, facts.secret_material_sha256);
  std::array<char, 8> created{};
  // The conversion to unsigned keeps the bit pattern of a negative time and makes the shifts below
  // well defined.
  auto value = static_cast<std::uint64_t>(facts.created_at);
  for (char& byte : created) {
    byte = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  digest.update(std::string_view(created.data(), created.size()));
  const std::array<char, 3> flags = {static_cast<char>(facts.has_password), static_cast<char>(facts.has_totp),
                                     static_cast<char>(facts.has_notes)};
  digest.update(std::string_view(flags.data(), flags.size()));
  return hex_lower(digest.finish());
}

// Errors from opening the database or its schema pass through as they are; from the summary on,
// every failure is turned into "not_found".
Result<VaultSecretFacts> vault_secret_material_digest(std::string_view name) {
  ZORVIK_TRY(validate_vault_entry_name(name));
  auto db = ZORVIK_TRY(open_vault_db());
  ZORVIK_TRY(init_vault_schema(db));
  auto summary = reload_vault_entry_summary(db, name);
  if (!summary) return fail(no_entry(name));

  auto row = db.prepare(kCipherColumns);
  if (!row || !row->bind(1, name)) return fail(no_entry(name));
  auto found = row->step();
  if (!found || !*found) return fail(no_entry(name));
  auto password = envelope_column(*row, 0);
  auto totp = envelope_column(*row, 1);
  auto notes = envelope_column(*row, 2);
  if (!password || !totp || !notes) return fail(no_entry(name));

  VaultSecretFacts out;
  VaultReadFacts& f = out.facts;
  f.name = summary->name;
  f.label = summary->label;
  f.username = summary->username;
  f.url = summary->url;
  f.has_password = summary->has_password;
  f.has_totp = summary->has_totp;
  f.has_notes = summary->has_notes;
  f.created_at = summary->created_at;
  // Must be set before the next line, because the identity digest covers this value as well.
  f.secret_material_sha256 = vault_secret_material_sha256(*password, *totp, *notes);
  out.identity_sha256 = vault_entry_identity_sha256(f);
  return out;
}

Result<bool> vault_holds_sealed_fields() {
  const auto folder = foundation::data_dir();
  if (!folder) return fail(tool_error_io_failed("neither HOME nor USERPROFILE set"));
  // Looked up first because open_vault_db would create the file, and a mere question should not
  // leave an empty vault behind. Other lookup failures go on to the open, which reports its own
  // error.
  auto facts = platform::describe_path(*folder / kVaultFileName, false);
  if (!facts && facts.error() == std::errc::no_such_file_or_directory) return false;
  auto db = ZORVIK_TRY(open_vault_db());
  ZORVIK_TRY(init_vault_schema(db));
  auto row = db.prepare(kAnySealed);
  if (!row) return fail(db_failed("query entry: ", row.error().message));
  auto found = row->step();
  if (!found) return fail(db_failed("query entry: ", found.error().message));
  return *found && row->column_int64(0) != 0;
}

// The details are handed on unchanged, so a caller must keep secret text out of them.
void append_vault_audit_event(std::string_view kind, std::string_view subject, Json details) {
  foundation::AuditEvent event;
  event.kind = std::string(kind);
  event.severity = "info";
  event.summary = std::string(kind) + ": " + std::string(subject);
  event.surface = "vault";
  event.details = std::move(details);
  (void)foundation::append_audit_event(std::move(event));
}

}  // namespace zorvik::vault
