// The Microsoft sign-in: the authorization-code grant with PKCE (S256) as a public client, the
// code received on a one-connection listener of 127.0.0.1 (the first free port of 8200..8299),
// exchanged for tokens, and the account asked who it is. Stores nothing: its callers save the
// record. Used by the account commands and the Teams setup.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/microsoft/tokens.h"

namespace zorvik::microsoft {

inline constexpr std::uint16_t kFirstCallbackPort = 8200;
inline constexpr std::uint16_t kLastCallbackPort = 8299;
inline constexpr std::chrono::seconds kSignInWait{300};
inline constexpr std::size_t kCallbackReadLimit = 8192;

inline constexpr std::string_view kConfigMissingMessage =
    "Microsoft sign-in isn't enabled yet in this beta. The desktop app needs an Azure App Registration client ID "
    "to start the OAuth flow. If you have one (Microsoft Entra → App registrations → Overview → Application "
    "(client) ID), paste it below; we'll save it locally and use it for sign-in. Otherwise this will be enabled "
    "for everyone in a later release.";

// Opens the browser on the authorize page, waits for the one callback and gives the new record
// (with `extra_scopes` asked beyond the default ones, each once in any ASCII case).
Result<StoredTokens> run_microsoft_oauth(const std::vector<std::string>& extra_scopes);

// The pieces of the flow, each a pure function.

// The default scopes, then each extra one not already there (ASCII case ignored), blank-joined.
std::string sign_in_scope_text(const std::vector<std::string>& extra_scopes);

struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
// A query value: "+" is a blank, "%XX" the one character U+00XX, a "%" before two characters that
// are not hexadecimal is dropped with them, a "%" with fewer than two after it ends the value.
std::string decode_callback_value(std::string_view value);
// The request's bytes as read: "parse" "no request line" when they hold no CR LF; else the
// parameters of the query of the request target (the second word of the first line).
Result<CallbackParams> parse_callback_request(std::string_view bytes);
// The code, when the callback carries one and the state generated; the callback's error is
// believed only with that state.
Result<std::string> check_callback(const CallbackParams& params, std::string_view expected_state);

// The two pages the browser may be shown: the account connected, or the one fixed text of any
// failure, which echoes nothing of the request.
std::string connected_page();
std::string failed_page();

#ifdef ZORVIK_TEST_SEAMS
// A shorter wait for the callback, until reset.
void set_sign_in_wait_for_testing(std::chrono::milliseconds wait);
void reset_sign_in_wait_for_testing();
#endif

}  // namespace zorvik::microsoft
