// The request layer of the account calls to the maker's web API (billing, the web sign-in claim,
// bring-your-own key registration): the account's bearer, one curl request and the reading of
// the service's answer. Used by the billing, claim and provider-key commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace zorvik::model {

// An account command fails with {kind, message}: the error's code is the kind ("auth",
// "network", "upstream", "invalid", "not_configured", "os_credential_failed",
// "step_up_required").
Error account_error(std::string_view kind, std::string message);
// `account_error` of kind "invalid".
Error account_invalid(std::string message);
Error billing_error_network(std::string message);  // {"network", message}

// Why the account's service could not be used, as the owner can act on it: nothing saved to
// sign in with, no address to reach the service at, no answer from it, the token refused, or the
// service failing. The same causes come from the account check of every turn and from the
// account calls of the pages, so both speak of them in the same words.
enum class AccountCause { not_signed_in, not_configured, unreachable, token_refused, service_failed };
// The error with the cause in its details: {"accountCause": its name, "ownerText": a sentence
// for the owner that reads on after a colon ("Your account is not available: ..."). The code and
// message stay as they are.
Error with_account_cause(Error error, AccountCause cause);
// The cause of an answer with an HTTP status outside 2xx: a refused token for 401 and 403, else a
// failing service.
AccountCause http_status_cause(int status);

// The bearer of the saved account credential, as saved. {"auth", "credential lookup failed:
// WizardError {...}"} when the store fails, {"auth", "no Quillmere credentials saved (sign up
// first)"} when nothing is saved.
Result<SecretString> load_billing_bearer();
// The same token for the callers that build a model client (job runners, channel routers):
// the store failure reads {"auth", "credential lookup: WizardError {...}"}.
Result<SecretString> load_wizard_credentials();

// The web API's address of `path` ("/api/zorvik/..."), from the configuration. Only an https:
// base is used, since every call carries the account's token.
Result<std::string> web_api_url(std::string_view path);

inline constexpr std::string_view kBillingMaxTime = "20";
// How much of the service's own text (an answer's body, its "error" member, curl's complaint)
// an error message carries; a longer text is cut and its size said.
inline constexpr std::size_t kAccountAnswerTextChars = 512;

// The service's answer: its HTTP status and its body as text (ill-formed UTF-8 replaced).
struct AccountReply {
  int status = 0;
  std::string body;
};

// One request by /usr/bin/curl: `-X method`, a JSON content type, the time limit, the bearer's
// header through a pipe, the body on standard input when given. It runs under an outbound lease
// of the emergency stop: refused while the stop is engaged and ended when it engages, with the
// stop's kind ("input_halted", "approval_pending", "input_cancelled"). Other failures are
// "network": "curl spawn: ", "write body: ", "curl exit Some(N): " with curl's trimmed
// standard error.
Result<AccountReply> billing_curl_request(std::string_view method, std::string_view url, std::string_view bearer,
                                          std::optional<std::string_view> body,
                                          std::string_view max_time = kBillingMaxTime);

// An HTTP status outside 2xx as an "upstream" error: "HTTP N: " and the answer's "error" member
// (a string as it is, anything else as JSON), or "HTTP N; raw=" and the whole answer; a refused
// token's (401, 403) with that cause. None for 2xx.
std::optional<Error> http_status_error(const AccountReply& reply);

// The object's "error" member when it is the object's only member, as the message shows it
// (a string as it is, anything else as compact JSON).
std::optional<std::string> lone_error_member(const OrderedJson& answer);

// A 2xx answer read as JSON: "upstream" `context` + ": " + the reader's error + "; raw=" + the
// answer when it is not JSON; "upstream" with the service's text when it carries a string
// "error" member, or "HTTP N: " and the member when that is its only member.
Result<OrderedJson> read_account_answer(const AccountReply& reply, std::string_view context);

}  // namespace zorvik::model
