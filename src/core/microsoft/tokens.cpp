/*
 * Keeps the account's tokens as JSON in the operating system's credential store, with two small
 * JSON files beside it: account details without tokens, and the owner's client ID. Functions that
 * change these take microsoft_files_lock, while write_locked expects it to be held already.
 * save_refreshed_tokens compares the stored record before it writes, so a sign-in or sign-out that
 * happened during a refresh wins. Refused refresh tokens are remembered in a table in memory, with
 * a mutex of its own, until save_microsoft_tokens empties it. The client ID in force is picked
 * from an override, the saved file or the built-in value.
 */
#include "core/microsoft/tokens.h"

#include <map>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

#ifndef ZORVIK_BUILTIN_MICROSOFT_CLIENT_ID
#define ZORVIK_BUILTIN_MICROSOFT_CLIENT_ID ""
#endif

namespace zorvik::microsoft {

namespace fs = std::filesystem;

std::vector<std::string> default_microsoft_scopes() {
  return {kDefaultMicrosoftScopes.begin(), kDefaultMicrosoftScopes.end()};
}

Error not_connected_error() { return tool_error_new(kNotConnectedCode, kNotConnectedMessage); }

namespace {

// Keeps the inner message but not the inner code, which the given one replaces.
Error with_prefix(std::string_view code, std::string_view prefix, const Error& inner) {
  return tool_error_with_message(code, std::string(prefix) + inner.message);
}

Result<Json> object_of(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  ZORVIK_TRY(json_field::is_object(parsed, "the record"));
  return parsed;
}

// The part of the record without secrets, which load_account_metadata reads back without opening
// the credential store. Its keys must stay the same five in both places.
Result<std::string> metadata_text(const StoredTokens& tokens) {
  OrderedJson out;
  out["accountEmail"] = json_or_null(tokens.account_email);
  out["accountName"] = json_or_null(tokens.account_name);
  out["expiresAt"] = tokens.expires_at;
  out["createdAt"] = tokens.created_at;
  out["updatedAt"] = tokens.updated_at;
  return json_text_strict(out, JsonStyle::pretty);
}

// The replacement of a file of `microsoft/` through its fixed "<name>.tmp" sibling.
Result<void> write_through_tmp(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  // Swaps the extension, so account.json goes through account.tmp and client-id.json through
  // client-id.tmp. The fixed name would be shared by two writers of one file, which is why callers
  // hold microsoft_files_lock.
  temporary.replace_extension("tmp");
  auto written = foundation::replace_through(path, temporary, text);
  if (written) return {};
  // This code marks a failure of the final replacement; any other is taken as a failure to write
  // the temporary file.
  const bool renaming = written.error().code == foundation::kPublishFailed;
  return fail(tool_error_with_message("io", (renaming ? "rename: " : "write tmp: ") + written.error().message));
}

// Under microsoft_files_lock.
Result<void> write_locked(const StoredTokens& tokens) {
  auto text = stored_tokens_text(tokens);
  if (!text) return fail(with_prefix("parse", "encode tokens: ", text.error()));
  // The credential is written before the metadata file, so an error from the later steps does not
  // mean that the old tokens are still stored.
  auto stored = foundation::write_os_credential(kTokensTarget, kTokensUser, *text, false);
  // Wiped before the result is tested, so a failed write clears the text too.
  secure_wipe(*text);
  if (!stored) return fail(tool_error_with_message("io", "CredWriteW: " + stored.error().message));
  auto path = ZORVIK_TRY(account_metadata_path());
  auto metadata = metadata_text(tokens);
  if (!metadata) return fail(with_prefix("parse", "encode: ", metadata.error()));
  return write_through_tmp(path, *metadata);
}

// Keyed by the SHA-256 of the refresh token, so the table holds no token itself. Its mutex is
// apart from the files' lock, so a lookup does not wait for a disk write.
struct RefusedRefreshes {
  std::mutex mutex;
  std::map<std::string, Error> by_digest;
};

RefusedRefreshes& refused_refreshes() {
  // Made on first use and kept for the life of the process, so refusals are forgotten at a
  // restart.
  static RefusedRefreshes table;
  return table;
}

}  // namespace

// The keys must match those stored_tokens_from_text reads. Absent optional values are written as
// null, not left out.
Result<std::string> stored_tokens_text(const StoredTokens& tokens) {
  OrderedJson out;
  out["accessToken"] = tokens.access_token;
  out["refreshToken"] = tokens.refresh_token;
  out["expiresAt"] = tokens.expires_at;
  out["accountEmail"] = json_or_null(tokens.account_email);
  out["accountName"] = json_or_null(tokens.account_name);
  out["createdAt"] = tokens.created_at;
  out["updatedAt"] = tokens.updated_at;
  // Null and an empty list differ: token_grants_teams_scope judges null by the default scopes, and
  // an empty list as granting nothing.
  out["grantedScopes"] = tokens.granted_scopes ? OrderedJson(*tokens.granted_scopes) : OrderedJson(nullptr);
  auto text = json_text_strict(out);
  // The document's copies of the tokens go with it.
  secure_wipe(out["accessToken"].get_ref<std::string&>());
  secure_wipe(out["refreshToken"].get_ref<std::string&>());
  return text;
}

// The first field that cannot be read ends the call with its error, so a partly filled record does
// not reach the caller.
Result<StoredTokens> stored_tokens_from_text(std::string_view text) {
  auto object = ZORVIK_TRY(object_of(text));
  StoredTokens out;
  out.access_token = ZORVIK_TRY(json_field::string(object, "accessToken"));
  out.refresh_token = ZORVIK_TRY(json_field::string(object, "refreshToken"));
  out.expires_at = ZORVIK_TRY(json_field::u64(object, "expiresAt"));
  out.account_email = ZORVIK_TRY(json_field::optional_string(object, "accountEmail"));
  out.account_name = ZORVIK_TRY(json_field::optional_string(object, "accountName"));
  out.created_at = ZORVIK_TRY(json_field::u64(object, "createdAt"));
  out.updated_at = ZORVIK_TRY(json_field::u64(object, "updatedAt"));
  out.granted_scopes = ZORVIK_TRY(json_field::optional_string_list(object, "grantedScopes"));
  return out;
}

// One shape serves both token answers and error answers, so no single field is required here;
// exchange_code decides what must be present.
Result<TokenResponse> token_response_from_text(std::string_view text) {
  auto object = ZORVIK_TRY(object_of(text));
  TokenResponse out;
  // Pairs each key with the address of its member, so the five text fields share one read and one
  // way out on error.
  for (auto [key, into] : {std::pair{"access_token", &out.access_token}, std::pair{"refresh_token", &out.refresh_token},
                           std::pair{"scope", &out.scope}, std::pair{"error", &out.error},
                           std::pair{"error_description", &out.error_description}}) {
    auto value = ZORVIK_TRY(json_field::optional_string(object, key));
    *into = std::move(value);
  }
  out.expires_in = ZORVIK_TRY(json_field::optional_u64(object, "expires_in"));
  return out;
}

// One lock for the credential and both files. It is not recursive, so a function that holds it
// must call write_locked and not save_microsoft_tokens, which would lock it again.
std::mutex& microsoft_files_lock() {
  static std::mutex lock;
  return lock;
}

// Creates the folder as a side effect, so asking for a path just to read a file also makes it.
Result<fs::path> microsoft_dir_path() {
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_io_text("HOME/USERPROFILE not set"));
  const fs::path folder = *data / "microsoft";
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_with_message("io", "mkdir: " + platform::io_error_text(made.error())));
  return folder;
}

Result<fs::path> account_metadata_path() {
  auto folder = ZORVIK_TRY(microsoft_dir_path());
  return folder / "account.json";
}

Result<fs::path> client_id_config_path() {
  auto folder = ZORVIK_TRY(microsoft_dir_path());
  return folder / "client-id.json";
}

// Tells three cases apart: an error when the store or the record cannot be read, an empty optional
// when nothing or an empty secret is stored, and else the record. It takes no lock, which lets
// save_refreshed_tokens call it while holding one.
Result<std::optional<StoredTokens>> microsoft_token_store() {
  auto read = foundation::read_os_credential(kTokensTarget);
  if (!read)
    return fail(tool_error_with_message(
        "io", "read Microsoft tokens: " + foundation::display_credential_store_error(read.error())));
  if (!read->found || read->secret.view().empty()) return std::optional<StoredTokens>{};
  auto tokens = stored_tokens_from_text(read->secret.view());
  if (!tokens) return fail(with_prefix("parse", "decode: ", tokens.error()));
  return std::optional<StoredTokens>(std::move(*tokens));
}

Result<void> save_microsoft_tokens(const StoredTokens& tokens) {
  std::lock_guard lock(microsoft_files_lock());
  {
    // The refusals are dropped before the write, so they are gone even if it fails. The files'
    // lock is taken first and the table's second; code that needs both must keep this order to
    // avoid a deadlock.
    auto& refused = refused_refreshes();
    std::lock_guard forget(refused.mutex);
    refused.by_digest.clear();
  }
  return write_locked(tokens);
}

Result<StoredTokens> save_refreshed_tokens(const StoredTokens& refreshed_from, const StoredTokens& fresh) {
  std::lock_guard lock(microsoft_files_lock());
  auto stored = ZORVIK_TRY(microsoft_token_store());
  // The account was forgotten while the refresh ran; writing the fresh tokens now would bring it
  // back.
  if (!stored) return fail(not_connected_error());
  // If the refresh began from record A and a sign-in has stored B since, B is returned and `fresh`
  // is discarded. Callers must go on with the returned record, not with the one they passed.
  if (*stored != refreshed_from) return std::move(*stored);
  ZORVIK_TRY(write_locked(fresh));
  return fresh;
}

Result<void> forget_microsoft_account() {
  // The credential is deleted before the folder is asked for, so a folder that cannot be made does
  // not keep that deletion from being tried.
  std::lock_guard lock(microsoft_files_lock());
  (void)foundation::delete_os_credential(kTokensTarget);
  auto path = ZORVIK_TRY(account_metadata_path());
  (void)platform::remove_file(path);
  return {};
}

Result<std::optional<StoredAccountMetadata>> load_account_metadata() {
  auto path = ZORVIK_TRY(account_metadata_path());
  std::error_code error;
  // With the error argument the check does not throw, and a path whose state cannot be read counts
  // as no metadata.
  if (!fs::exists(path, error)) return std::optional<StoredAccountMetadata>{};
  auto text = platform::read_regular_file(path);
  if (!text) return fail(tool_error_with_message("io", "read metadata: " + text.error().message));
  auto object = object_of(*text);
  if (!object) return fail(with_prefix("parse", "parse metadata: ", object.error()));
  StoredAccountMetadata out;
  auto email = json_field::optional_string(*object, "accountEmail");
  auto name = json_field::optional_string(*object, "accountName");
  auto expires = json_field::u64(*object, "expiresAt");
  auto created = json_field::u64(*object, "createdAt");
  auto updated = json_field::u64(*object, "updatedAt");
  // All five fields are read first and their errors looked through in this order, so the message
  // is that of the first failed one. Past the loop every field has been read, which makes the
  // dereferences below valid.
  for (const Error* e :
       {email ? nullptr : &email.error(), name ? nullptr : &name.error(), expires ? nullptr : &expires.error(),
        created ? nullptr : &created.error(), updated ? nullptr : &updated.error()})
    if (e != nullptr) return fail(with_prefix("parse", "parse metadata: ", *e));
  out.account_email = std::move(*email);
  out.account_name = std::move(*name);
  out.expires_at = *expires;
  out.created_at = *created;
  out.updated_at = *updated;
  return std::optional<StoredAccountMetadata>(std::move(out));
}

// Due one minute early: an expiry of 1000 is due from 940 on, but not at 939. Adding to `now`
// rather than subtracting from `expires_at` keeps an expiry below 60 from wrapping round in
// unsigned arithmetic.
bool microsoft_token_due(std::uint64_t expires_at, std::uint64_t now) { return now + 60 >= expires_at; }

bool token_grants_teams_scope(const StoredTokens& tokens) {
  // Generic, since it is given both the record's own list and the constant defaults. The whole
  // scope must match in any ASCII case: "Chat.ReadWrite" does, a longer scope that starts with it
  // does not.
  const auto holds = [](const auto& scopes) {
    for (const auto& scope : scopes)
      if (unicode::ascii_lower(scope) == "chat.readwrite") return true;
    return false;
  };
  return tokens.granted_scopes ? holds(*tokens.granted_scopes) : holds(kDefaultMicrosoftScopes);
}

std::optional<Error> refused_refresh_error(std::string_view refresh_token) {
  auto& refused = refused_refreshes();
  std::lock_guard lock(refused.mutex);
  const auto found = refused.by_digest.find(sha256_hex_text(refresh_token));
  if (found == refused.by_digest.end()) return std::nullopt;
  // Returned as a copy, because the entry may be replaced or cleared once the lock is released.
  return found->second;
}

void remember_refused_refresh(std::string_view refresh_token, const Error& error) {
  auto& refused = refused_refreshes();
  std::lock_guard lock(refused.mutex);
  // A later refusal of the same token replaces the earlier error.
  refused.by_digest.insert_or_assign(sha256_hex_text(refresh_token), error);
}

// Keeps letters, digits and four marks, and escapes the rest byte by byte: a blank becomes "%20",
// not "+", and "é" becomes "%C3%A9".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and index
    // outside kHex. As unsigned it splits into 12 and 3, which give "C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// 32 digits and 4 hyphens make 36 characters in groups of 8, 4, 4, 4 and 12. Digits of either case
// pass; a GUID in braces has 38 characters and is refused.
bool is_guid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result<void> save_microsoft_client_id(std::string_view client_id) {
  std::lock_guard lock(microsoft_files_lock());
  // Blanks around a pasted ID are dropped before the checks, and a refused ID leaves the saved
  // file as it was.
  const auto trimmed = unicode::trim_white_space(client_id);
  if (trimmed.empty()) return fail(tool_error_new("invalid", "client_id is empty"));
  if (!is_guid(trimmed))
    return fail(tool_error_new("invalid",
                               "expected a GUID in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (your Azure App "
                               "Registration's Application (client) ID)."));
  auto path = ZORVIK_TRY(client_id_config_path());
  OrderedJson record;
  record["clientId"] = std::string(trimmed);
  // client_id_config_file ignores a file without this time, so it must be written even though its
  // value is not used there.
  record["savedAt"] = unix_now_secs();
  auto text = json_text_strict(record, JsonStyle::pretty);
  if (!text) return fail(with_prefix("parse", "encode client-id: ", text.error()));
  return write_through_tmp(path, *text);
}

// Touches the saved file alone; an override or the built-in ID stays in force.
Result<void> clear_microsoft_client_id() {
  std::lock_guard lock(microsoft_files_lock());
  auto path = ZORVIK_TRY(client_id_config_path());
  (void)platform::remove_file(path);
  return {};
}

std::string_view builtin_microsoft_client_id() { return ZORVIK_BUILTIN_MICROSOFT_CLIENT_ID; }

// Trouble of any kind reads as no saved ID, so the caller falls back to the built-in one. The GUID
// form is not checked here; run_microsoft_oauth does that on the ID finally chosen.
std::optional<std::string> client_id_config_file() {
  auto path = client_id_config_path();
  if (!path) return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(*path, error)) return std::nullopt;
  auto text = platform::read_regular_file(*path);
  if (!text) return std::nullopt;
  auto object = object_of(*text);
  if (!object) return std::nullopt;
  auto id = json_field::string(*object, "clientId");
  if (!id || !json_field::u64(*object, "savedAt")) return std::nullopt;
  const auto trimmed = unicode::trim_white_space(*id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first source that has a value wins, whatever its form: a malformed override is not skipped
// in favour of the saved file, and run_microsoft_oauth then refuses it.
EffectiveClientId effective_microsoft_client_id() {
  if (auto env = foundation::microsoft_client_id_override()) return {std::move(*env), ClientIdSource::env};
  if (auto saved = client_id_config_file()) return {std::move(*saved), ClientIdSource::file};
  return {std::string(builtin_microsoft_client_id()), ClientIdSource::bundled};
}

}  // namespace zorvik::microsoft
