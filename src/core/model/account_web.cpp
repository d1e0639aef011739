/*
 * Mints a sign-in claim with one authenticated POST, reads the answer into a record and hands the
 * claim's page to the desktop. The path runs bearer, address, request, reading, page, and a
 * failure at any step before the page ends the call with an error. A page that cannot be opened
 * leaves just a diagnostic line, so the caller still gets the claim. In test builds the program
 * that opens the page comes from state shared under a mutex.
 */
#include "core/model/account_web.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/diagnostic.h"
#include "core/foundation/outbound_lease.h"
#include "core/model/account_client.h"
#include "net/url.h"
#include "platform/desktop_handover.h"

namespace zorvik::model {

namespace {

constexpr std::chrono::milliseconds kOpenerHandOver{10'000};

struct Opener {
  std::filesystem::path program{platform::kDesktopHandlerProgram};
  std::chrono::milliseconds limit = kOpenerHandOver;
};

#ifdef ZORVIK_TEST_SEAMS
std::mutex seam_mutex;
std::optional<Opener> seam_opener;
// Returns a copy made under the lock, so the hand-over runs without holding it and a later change
// of the seam does not reach a hand-over already under way.
Opener opener() {
  std::lock_guard lock(seam_mutex);
  return seam_opener.value_or(Opener{});
}
#else
Opener opener() { return Opener{}; }
#endif

void report_open_failure(std::string_view detail) {
  diagnostic_line("account_web_open", "failed to open browser: " + std::string(detail));
}

// Only a web page of the maker's service is worth a browser: a file:, a local path or a
// scheme of some installed program would run or open something on this machine instead.
bool is_https_url(std::string_view text) {
  // Written out whole, as a page's address is: the parser alone would also take "https:///x".
  constexpr std::string_view kPrefix = "https://";
  if (!text.starts_with(kPrefix) || text.size() == kPrefix.size() || text[kPrefix.size()] == '/') return false;
  auto url = net::Url::parse(text);
  return url && url->part(net::UrlPart::scheme) == "https" && url->part(net::UrlPart::host).has_value();
}

Error upstream(std::string message) { return account_error("upstream", std::move(message)); }

}  // namespace

OrderedJson account_web_claim_json(const AccountWebClaim& claim) {
  OrderedJson o = OrderedJson::object();
  o["claimUrl"] = claim.claimUrl;
  o["claimToken"] = claim.claimToken;
  o["expiresAt"] = claim.expiresAt;
  o["tenantId"] = claim.tenantId;
  return o;
}

// The two required members are checked in order, so an answer lacking both is reported for
// claimUrl. The optional ones keep 0 and the empty string when they are missing or of another
// type.
Result<AccountWebClaim> read_claim_answer(const AccountReply& reply) {
  auto answer = ZORVIK_TRY(read_account_answer(reply, "parse mint response"));
  const OrderedJson& o = answer;
  // A non-object answer, a missing key and a value that is not a string all give null, so the
  // callers below need one test for the three.
  auto text_member = [&](std::string_view key) -> const OrderedJson* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &*it : nullptr;
  };
  const OrderedJson* url = text_member("claimUrl");
  if (url == nullptr) return fail(upstream("missing claimUrl in mint response"));
  const OrderedJson* token = text_member("claimToken");
  if (token == nullptr) return fail(upstream("missing claimToken in mint response"));
  AccountWebClaim claim{url->get<std::string>(), token->get<std::string>(), 0, ""};
  // Calling find is sound here because a claimUrl was found above, which proves the answer is an
  // object. A fraction or a quoted number is not an integer and leaves expiresAt at 0.
  if (auto it = o.find("expiresAt"); it != o.end() && it->is_number_integer()) {
    if (!it->is_number_unsigned()) {
      claim.expiresAt = it->get<std::int64_t>();
    } else if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      // Reached up to 9223372036854775807; one more would not fit the signed field, so such a
      // value leaves 0 instead of wrapping to a negative time.
      claim.expiresAt = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  }
  if (const OrderedJson* tenant = text_member("tenantId")) claim.tenantId = tenant->get<std::string>();
  return claim;
}

void open_claim_page(std::string_view url) {
  if (!is_https_url(url)) return report_open_failure("the claim address is not an https: URL; it was not opened");
  // The emergency stop ends the hand-over as it ends any other outbound work.
  auto lease = foundation::begin_outbound_lease();
  if (!lease) return report_open_failure(foundation::outbound_stop_error(lease.error()).message);
  const Opener chosen = opener();
  platform::DesktopHandOver request;
  request.kind = platform::DesktopHandOverKind::url;
  request.target = std::string(url);
  request.program = chosen.program;
  request.limit = chosen.limit;
  // The callback borrows the lease by reference, which holds because lease and request both live
  // until this function returns.
  request.stopped = [&] { return foundation::outbound_lease_stop(lease->epoch()).has_value(); };
  if (auto handed = platform::hand_over_to_desktop(request); !handed) report_open_failure(handed.error().message);
}

Result<AccountWebClaim> account_web_open() {
  auto bearer = ZORVIK_TRY(load_billing_bearer());
  auto url = ZORVIK_TRY(web_api_url(kClaimMintPath));
  auto reply = billing_curl_request("POST", url, bearer.view(), "{}");
  // Wiped as soon as the request has ended and before the reply is examined, so the error return
  // below leaves no live token either.
  bearer.wipe();
  if (!reply) return fail(std::move(reply.error()));
  auto claim = ZORVIK_TRY(read_claim_answer(*reply));
  open_claim_page(claim.claimUrl);
  return claim;
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_opener_program(std::optional<std::string> path, std::chrono::milliseconds limit) {
  std::lock_guard lock(seam_mutex);
  if (path) {
    seam_opener = Opener{std::filesystem::path(*path), limit};
  } else {
    seam_opener.reset();
  }
}
}  // namespace test_seams
#endif

}  // namespace zorvik::model
