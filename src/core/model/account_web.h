// The account's web sign-in claim: a claim minted by the maker's auth service for the account's
// token, its page opened in the user's browser. Used by the `account_web_open` command.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/model/account_client.h"

namespace zorvik::model {

inline constexpr std::string_view kClaimMintPath = "/api/zorvik/auth/claim/mint";

struct AccountWebClaim {
  std::string claimUrl;
  std::string claimToken;
  std::int64_t expiresAt = 0;  // 0 when the service gave no usable integer
  std::string tenantId;        // empty when the service gave none
};
OrderedJson account_web_claim_json(const AccountWebClaim& claim);

// Reads the mint answer (after the HTTP status check): "parse mint response: ...; raw=...",
// the service's "error" text, "missing claimUrl in mint response", "missing claimToken in mint
// response", all "upstream".
Result<AccountWebClaim> read_claim_answer(const AccountReply& reply);

// Opens an https: address in the user's browser through the desktop's launch handler
// (platform::hand_over_to_desktop: "gio open <url>", an argument vector, no shell). Anything else
// is never handed to the handler. The handler gets 10 seconds to hand the address over; past
// them, or on the emergency stop, its process group is killed, so the caller never waits longer.
// A failure is only a line on standard error, tagged "[account_web_open]".
void open_claim_page(std::string_view url);

// Mints the claim, opens its page and gives the claim; the page is opened only once the whole
// claim has been read.
Result<AccountWebClaim> account_web_open();

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
// Test builds only: the program started in place of the desktop's launch handler, with its
// time limit (none: the handler again).
void set_opener_program(std::optional<std::string> path,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));
}  // namespace test_seams
#endif

}  // namespace zorvik::model
