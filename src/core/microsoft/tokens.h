// The connected Microsoft account: its tokens in the credential store (the only place they are
// kept), the owner-only copy of its identity and expiry in `microsoft/account.json`, the client
// id the owner saved in `microsoft/client-id.json`, and the small rules the sign-in, the refresh
// and the commands share. Used by the sign-in, the Graph client, the account commands and the
// channels and tools that reach Graph.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::microsoft {

inline constexpr std::string_view kTokensTarget = "ai.zorvik.studio.microsoft.tokens";
inline constexpr std::string_view kTokensUser = "microsoft-oauth";

inline constexpr std::array<std::string_view, 6> kDefaultMicrosoftScopes = {
    "offline_access", "User.Read", "Calendars.ReadWrite", "Mail.Read", "Mail.Send", "Mail.ReadWrite"};
std::vector<std::string> default_microsoft_scopes();

inline constexpr std::string_view kNotConnectedMessage =
    "No Microsoft account is connected. Open Settings → Connections → Connect Microsoft Account.";
inline constexpr std::string_view kNotConnectedCode = "not_connected";
Error not_connected_error();

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;  // empty when the identity platform gave none
  std::uint64_t expires_at = 0;
  std::optional<std::string> account_email;
  std::optional<std::string> account_name;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::vector<std::string>> granted_scopes;
  bool operator==(const StoredTokens&) const = default;
};
// Compact, keys in the stored order. The text is a secret: callers wipe it.
Result<std::string> stored_tokens_text(const StoredTokens& tokens);
// Any key order, other keys ignored, optional keys may be missing; a missing required key or a
// repeated key fails with the reader's text.
Result<StoredTokens> stored_tokens_from_text(std::string_view text);

struct StoredAccountMetadata {
  std::optional<std::string> account_email;
  std::optional<std::string> account_name;
  std::uint64_t expires_at = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
};

// The token endpoint's answer; other keys are ignored.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
// Fails with the reader's text.
Result<TokenResponse> token_response_from_text(std::string_view text);

// Orders every write and removal of the token credential and of the files in `microsoft/`.
std::mutex& microsoft_files_lock();

// `<data>/microsoft`, made owner-only when missing: "io" "HOME/USERPROFILE not set" or
// "io" "mkdir: <text>".
Result<std::filesystem::path> microsoft_dir_path();
Result<std::filesystem::path> account_metadata_path();
Result<std::filesystem::path> client_id_config_path();

// The stored record; none only when no item is stored or its secret is empty. A store that
// cannot be read (locked, unreachable) is "io" "read Microsoft tokens: <store text>", so that
// callers do not take a locked keyring for a disconnected account; a broken record is
// "parse" "decode: <reader text>".
Result<std::optional<StoredTokens>> microsoft_token_store();

// The credential, then `account.json`, both under microsoft_files_lock. A new record from a
// sign-in: the refresh tokens refused earlier are forgotten.
Result<void> save_microsoft_tokens(const StoredTokens& tokens);
// The refresh's save: under the lock the stored record is read again; when it is gone (the
// account was disconnected meanwhile) nothing is written and the answer is "not_connected"; when
// it is no longer `refreshed_from` (another sign-in or refresh wrote since) nothing is written
// and the stored record is the answer; else `fresh` is written and answered.
Result<StoredTokens> save_refreshed_tokens(const StoredTokens& refreshed_from, const StoredTokens& fresh);
// The credential and `account.json` removed under the lock; missing ones count as removed and a
// failed credential removal is ignored. Fails only when the folder's path cannot be formed (the
// credential is gone by then).
Result<void> forget_microsoft_account();

Result<std::optional<StoredAccountMetadata>> load_account_metadata();

// True when the access token is due: now + 60 >= expires_at.
bool microsoft_token_due(std::uint64_t expires_at, std::uint64_t now);
// Whether the grant (or, when none is recorded, the default scopes) holds "Chat.ReadWrite" in
// any ASCII case.
bool token_grants_teams_scope(const StoredTokens& tokens);

// The refresh tokens the identity platform refused as invalid_grant, by digest, kept in memory
// only: a refused token is not sent again until a sign-in saves new tokens.
std::optional<Error> refused_refresh_error(std::string_view refresh_token);
void remember_refused_refresh(std::string_view refresh_token, const Error& error);

// Percent-encoding of query and form values: letters, digits, "-", ".", "_" and "~" pass; every
// other byte becomes "%XX" in upper case (a blank is "%20", never "+").
std::string form_urlencode(std::string_view text);

// 36 bytes, "-" at 8, 13, 18 and 23, a hexadecimal digit of either case elsewhere.
bool is_guid(std::string_view text);

// Where the client id came from.
enum class ClientIdSource { env, file, bundled };
struct EffectiveClientId {
  std::string id;
  ClientIdSource source = ClientIdSource::bundled;
};
// The environment's (trimmed, not blank), else the saved one, else the build's own, which is
// empty unless the build was given one.
EffectiveClientId effective_microsoft_client_id();
// The saved id, trimmed; none when there is none or it cannot be read.
std::optional<std::string> client_id_config_file();
// The owner's id, trimmed and GUID-shaped, written to `client-id.json` under the lock:
// "invalid" "client_id is empty" or the GUID text, the file unchanged then.
Result<void> save_microsoft_client_id(std::string_view client_id);
// Removes `client-id.json`; a missing file or a failed removal is no failure.
Result<void> clear_microsoft_client_id();

// The id the build was given (ZORVIK_MICROSOFT_CLIENT_ID at configure time), empty by default.
std::string_view builtin_microsoft_client_id();

}  // namespace zorvik::microsoft
