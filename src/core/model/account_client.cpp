#include "core/model/account_client.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "base/unicode.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/service_config.h"
#include "core/model/curl_model_transport.h"
#include "net/url.h"

namespace zorvik::model {

namespace {

// curl writes the answer's status after the body, on a line of its own.
constexpr std::string_view kStatusMarker = "\n%{http_code}";

std::optional<int> split_status(std::string& out) {
  const auto newline = out.rfind('\n');
  if (newline == std::string::npos) return std::nullopt;
  const std::string_view digits = std::string_view(out).substr(newline + 1);
  int status = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.size() != 3) return std::nullopt;
  out.resize(newline);
  return status;
}

// The service's words, as far as an error message shows them: an answer of any size (a proxy's
// error page, a hostile service) must not become a message of that size.
std::string bounded(std::string_view text) {
  const std::string_view kept = unicode::take_scalars(text, kAccountAnswerTextChars);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + fmt::format("… ({} bytes in all)", text.size());
}

std::string member_text(const OrderedJson& value) {
  return bounded(value.is_string() ? value.get<std::string>() : json_text(value));
}

// The stop's own refusals keep their kind: the owner stopped the call, the network did not fail.
bool is_halt_code(std::string_view code) {
  return code == foundation::kInputHaltedCode || code == foundation::kApprovalPendingCode ||
         code == foundation::kInputCancelledCode;
}

}  // namespace

Error account_error(std::string_view kind, std::string message) { return {std::string(kind), std::move(message)}; }

Error account_invalid(std::string message) { return account_error("invalid", std::move(message)); }

Error billing_error_network(std::string message) { return account_error("network", std::move(message)); }

namespace {

struct CauseWords {
  std::string_view name;
  std::string_view owner_text;
};

CauseWords cause_words(AccountCause cause) {
  switch (cause) {
    case AccountCause::not_signed_in:
      return {"not_signed_in",
              "you are not signed in: no access token is saved on this computer. Sign in with your account and its "
              "access token."};
    case AccountCause::not_configured:
      return {"not_configured",
              "the address of your account's service is not set on this computer, so nothing was sent to it. Start "
              "Quillmere with the two service addresses your account came with (First run, in the README)."};
    case AccountCause::unreachable:
      return {"unreachable",
              "the account service could not be reached. Check this computer's connection and the service's "
              "address, then try again."};
    case AccountCause::token_refused:
      return {"token_refused",
              "the account service refused your access token. Check the token your account gave you and sign in "
              "again with it."};
    case AccountCause::service_failed:
      break;
  }
  return {"service_failed", "the account service answered with an error. Try again in a while."};
}

}  // namespace

Error with_account_cause(Error error, AccountCause cause) {
  const CauseWords words = cause_words(cause);
  Json details = error.details && error.details->is_object() ? *error.details : Json::object();
  details["accountCause"] = words.name;
  details["ownerText"] = words.owner_text;
  error.details = std::move(details);
  return error;
}

AccountCause http_status_cause(int status) {
  return status == 401 || status == 403 ? AccountCause::token_refused : AccountCause::service_failed;
}

namespace {

// The saved token, read afresh each time; the tenant half is dropped. `lookup` begins the
// message of a store failure.
Result<SecretString> saved_bearer(std::string_view lookup) {
  auto entry = foundation::read_bearer_credential_entry();
  if (!entry) return fail(account_error("auth", std::string(lookup) + foundation::wizard_error_debug(entry.error())));
  if (!*entry)
    return fail(with_account_cause(account_error("auth", "no Quillmere credentials saved (sign up first)"),
                                   AccountCause::not_signed_in));
  return std::move((*entry)->secret);
}

}  // namespace

Result<SecretString> load_billing_bearer() { return saved_bearer("credential lookup failed: "); }

Result<SecretString> load_wizard_credentials() { return saved_bearer("credential lookup: "); }

namespace {

// The last configured web API base that parsed as an https: address. Every native authority asks
// for an address under it, and the URL library's parse costs more than the rest of the check.
struct CheckedWebApiBase {
  std::mutex lock;
  std::string base;
};

CheckedWebApiBase& checked_web_api_base() {
  static auto* checked = new CheckedWebApiBase;
  return *checked;
}

bool web_api_base_is_https(const std::string& base) {
  CheckedWebApiBase& checked = checked_web_api_base();
  {
    std::lock_guard held(checked.lock);
    if (!checked.base.empty() && checked.base == base) return true;
  }
  auto url = net::Url::parse(base);
  if (!url || url->part(net::UrlPart::scheme) != "https") return false;
  std::lock_guard held(checked.lock);
  checked.base = base;
  return true;
}

}  // namespace

Result<std::string> web_api_url(std::string_view path) {
  auto base = foundation::web_api_base_url();
  if (!base) {
    return fail(with_account_cause(
        account_error("not_configured", foundation::not_configured_message("the web API (ZORVIK_WEB_API_URL)")),
        AccountCause::not_configured));
  }
  if (!web_api_base_is_https(*base))
    return fail(with_account_cause(
        account_error("not_configured", "the web API address (ZORVIK_WEB_API_URL) is not an https: URL"),
        AccountCause::not_configured));
  std::string joined = *base;
  while (joined.ends_with('/')) joined.pop_back();
  return joined + std::string(path);
}

Result<AccountReply> billing_curl_request(std::string_view method, std::string_view url, std::string_view bearer,
                                          std::optional<std::string_view> body, std::string_view max_time) {
  // Ignore ~/.curlrc: nothing outside this list may change how the request is made.
  std::vector<std::string> args{"-q",         "-sS",
                                "-X",         std::string(method),
                                "-H",         "Content-Type: application/json",
                                "--max-time", std::string(max_time)};
  if (!bearer.empty()) {
    args.emplace_back("-H");
    args.emplace_back(model::kCurlBearerHeaderSource);
  }
  if (body) {
    args.emplace_back("--data-binary");
    args.emplace_back("@-");
  }
  // The token goes nowhere but to an https: address.
  for (const char* tail : {"--proto", "=https", "--write-out"}) args.emplace_back(tail);
  args.emplace_back(kStatusMarker);
  args.emplace_back(url);

  // Like a model request, the call runs only while the emergency stop allows it and ends when it
  // engages.
  auto ran = model::run_leased_curl_child({args, bearer, body.value_or(std::string_view())});
  if (!ran) {
    if (is_halt_code(ran.error().code)) return fail(account_error(ran.error().code, std::move(ran.error().message)));
    return fail(billing_error_network(std::move(ran.error().message)));
  }
  const std::string detail = bounded(model::curl_error_detail(ran->err));
  if (ran->exit.signal != 0)
    return fail(billing_error_network(fmt::format("curl killed by signal {}: {}", ran->exit.signal, detail)));
  // curl's own failures: no connection, no name, no trusted answer, no answer in time.
  if (ran->exit.code != 0)
    return fail(with_account_cause(billing_error_network(fmt::format("curl exit Some({}): {}", ran->exit.code, detail)),
                                   AccountCause::unreachable));
  AccountReply reply;
  reply.body = unicode::to_valid_utf8(ran->out);
  auto status = split_status(reply.body);
  if (!status) return fail(account_error("upstream", "curl gave no HTTP status for the answer"));
  reply.status = *status;
  return reply;
}

std::optional<std::string> lone_error_member(const OrderedJson& answer) {
  if (!answer.is_object() || answer.size() != 1 || !answer.contains("error")) return std::nullopt;
  return member_text(answer["error"]);
}

std::optional<Error> http_status_error(const AccountReply& reply) {
  if (reply.status >= 200 && reply.status < 300) return std::nullopt;
  auto parsed = parse_ordered_json_strict(reply.body);
  Error refused =
      parsed && parsed->is_object() && parsed->contains("error")
          ? account_error("upstream", fmt::format("HTTP {}: {}", reply.status, member_text((*parsed)["error"])))
          : account_error("upstream", fmt::format("HTTP {}; raw={}", reply.status, bounded(reply.body)));
  // Any other refusal is the service's own answer to the request, and its text says more.
  if (http_status_cause(reply.status) == AccountCause::token_refused)
    refused = with_account_cause(std::move(refused), AccountCause::token_refused);
  return refused;
}

Result<OrderedJson> read_account_answer(const AccountReply& reply, std::string_view context) {
  if (auto refused = http_status_error(reply)) return fail(std::move(*refused));
  auto parsed = parse_ordered_json_strict(reply.body);
  if (!parsed)
    return fail(
        account_error("upstream", fmt::format("{}: {}; raw={}", context, parsed.error().message, bounded(reply.body))));
  if (parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string())
      return fail(account_error("upstream", bounded(it->get<std::string>())));
    if (auto lone = lone_error_member(*parsed))
      return fail(account_error("upstream", fmt::format("HTTP {}: {}", reply.status, *lone)));
  }
  return std::move(*parsed);
}

}  // namespace zorvik::model
