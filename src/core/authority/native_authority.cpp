#include "core/authority/native_authority.h"

#include <limits>
#include <memory>
#include <stdexcept>

#include "base/base64.h"
#include "base/clock.h"
#include "base/framing.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/audit.h"
#include "core/foundation/authority_scope.h"
#include "core/foundation/cached_authority_credential.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/model/account_client.h"
#include "net/https_client.h"
#include "platform/runtime.h"

namespace zorvik::authority {

namespace {

using foundation::DeviceIdentity;

// Names the product, the local tool authority, the assertion and its version; 42 bytes.
constexpr std::string_view kAssertionLabel = "zorvik-studio.local-tool-auth.assertion.v1";
static_assert(kAssertionLabel.size() == 42);

#ifdef ZORVIK_TEST_SEAMS
bool& task_fault() {
  static bool fault = false;
  return fault;
}
std::function<std::uint64_t()>& clock_seam() {
  static std::function<std::uint64_t()> clock;
  return clock;
}
#endif

std::uint64_t authority_now_ms() {
#ifdef ZORVIK_TEST_SEAMS
  if (clock_seam()) return clock_seam()();
#endif
  return current_time_ms();
}

// U+0009 to U+000D, U+0020 and every other White_Space character.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (unicode::is_white_space(unicode::next_scalar(text, pos))) return true;
  }
  return false;
}

std::optional<foundation::NativeCredential> slot_copy() {
  auto held = foundation::copy_cached_authority_credential();
  if (!held) return std::nullopt;
  return foundation::NativeCredential{std::move(held->tenant), std::move(held->bearer)};
}

// What the blocking task reads: the saved account credential, only when the slot was empty, and
// the device identity.
struct TaskReads {
  std::shared_ptr<const foundation::AccountRead> stored;
  Result<DeviceIdentity> identity = fail(Error{});
};

// Step 3: the credential to use. The slot's copy when it held one: the store is then not read,
// so a credential changed or removed there behind the program's back is not seen until the slot
// is emptied (the device identity rotation, or a save or sign-out through this program) or the
// process restarts, and a token the web API no longer accepts is refused there. Otherwise the
// store's answer, read strictly and then leniently; what it yields fills the slot at once,
// before the web API has answered, and a refusal later on leaves it there.
Result<foundation::NativeCredential> choose_credential(
    std::optional<foundation::NativeCredential> held, const std::shared_ptr<const foundation::AccountRead>& read_once) {
  if (held) return std::move(*held);
  const foundation::AccountRead& stored = *read_once;  // the task read it, since the slot was empty
  if (!stored)
    return fail(
        tool_error_new("credential_unavailable", "wizard authority credential load failed: " + stored.error().code));
  if (!*stored)
    return fail(model::with_account_cause(
        tool_error_new("credential_unavailable", "native and wizard authority credentials are missing"),
        model::AccountCause::not_signed_in));
  auto read = foundation::decode_bearer_credential(**stored);
  if (!read) {
    // The lenient reading of the same entry (text that does not decode is replaced, not refused).
    const auto entry = foundation::decode_bearer_credential_entry(**stored);
    read = foundation::validate_native_credential(entry.user_name, entry.secret.view());
    if (!read)
      return fail(
          tool_error_new("credential_unavailable", "wizard authority credential invalid: " + read.error().code));
  }
  store_native_credential(*read);
  return read;
}

// Steps 7 to 10: one GET, the body bounded while it is read, then the status, then the record.
Result<model::BillingStatus> validate_with_control_plane(std::string_view bearer) {
  // No configured https: address of the web API: nothing is sent.
  auto url = model::web_api_url(kBillingStatusPath);
  if (!url) {
    Error unconfigured =
        tool_error_new("authority_unavailable", "build fixed-origin TLS client: " + url.error().message);
    unconfigured.details = url.error().details;
    return fail(std::move(unconfigured));
  }
  net::HttpsSettings settings;
  settings.user_agent = std::string(kAuthorityUserAgent);
  settings.connect_timeout = std::chrono::seconds(5);
  settings.read_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(10);
  auto client = net::HttpsClient::build(std::move(settings));
  if (!client)
    return fail(tool_error_new("authority_unavailable", "build fixed-origin TLS client: " + client.error().message));

  net::BoundedBody answer;
  auto& [status, body, too_large] = answer;
  net::HttpBodySink sink = net::bounded_body_sink(answer, kAuthorityReplyByteBound);
  std::vector<std::string> headers(1);
  headers.front().reserve(22 + bearer.size());
  headers.front().append("Authorization: Bearer ").append(bearer);
  auto outcome = (*client)->get(*url, headers, sink, {});
  secure_wipe(headers.front());
  if (too_large)
    return fail(tool_error_new("authority_rejected", "control-plane validation response exceeds the size limit"));
  if (outcome.end != net::TransferEnd::complete) {
    const std::string text = outcome.error.message.empty() ? std::string("transfer stopped") : outcome.error.message;
    if (!outcome.head_received)
      return fail(model::with_account_cause(
          tool_error_new("authority_unavailable", "control-plane validation request failed: " + text),
          model::AccountCause::unreachable));
    return fail(model::with_account_cause(
        tool_error_new("authority_unavailable", "read control-plane validation response: " + text),
        model::AccountCause::unreachable));
  }
  if (status != 200)
    return fail(model::with_account_cause(
        tool_error_new("authority_rejected", "control-plane bearer validation returned HTTP " + std::to_string(status)),
        model::http_status_cause(static_cast<int>(status))));
  auto parsed = model::read_billing_status(body);
  if (!parsed)
    return fail(
        tool_error_new("authority_rejected", "parse control-plane validation response: " + parsed.error().message));
  return parsed;
}

foundation::AuditEvent decision_event(const Result<NativeAuthority>& decision) {
  foundation::AuditEvent event;
  event.surface = "agent_session_authority";
  if (decision) {
    event.kind = "agent.agent_session_authority.issued";
    event.severity = "info";
    event.summary = "Issued short-lived AgentSession inference authority";
    event.tenantId = decision->assertion.tenant_id;
    event.details = Json{{"actorKind", "desktop_device"},
                         {"capabilities", Json::array({std::string(kAuthorityPurpose)})},
                         {"deviceIdSha256", sha256_hex_text(decision->assertion.device_id)},
                         {"expiresAtMs", decision->assertion.expires_at_ms},
                         {"purpose", std::string(kAuthorityPurpose)}};
  } else {
    event.kind = "agent.agent_session_authority.denied";
    event.severity = "warning";
    event.summary = "Denied AgentSession inference authority";
    event.details = Json{{"errorKind", decision.error().code}, {"purpose", std::string(kAuthorityPurpose)}};
  }
  return event;
}

// Steps 3 to 14, after the blocking task.
Result<NativeAuthority> decide(std::optional<foundation::NativeCredential> held, TaskReads reads) {
  auto credential = ZORVIK_TRY(choose_credential(std::move(held), reads.stored));
  if (!reads.identity)
    return fail(tool_error_new("device_identity_unavailable",
                               "strict device identity load failed: " + reads.identity.error().code));
  ZORVIK_TRY(check_device_authority(reads.identity->device_id));
  ZORVIK_TRY(check_bearer_shape(credential.bearer.view()));
  auto status = ZORVIK_TRY(validate_with_control_plane(credential.bearer.view()));
  auto built = ZORVIK_TRY(build_session_assertion(credential.tenant, credential.bearer.view(), status, *reads.identity,
                                                  authority_now_ms()));
  NativeAuthority authority;
  authority.assertion = std::move(built.assertion);
  authority.sessionDigestKey = built.sessionDigestKey;
  authority.bearer = std::move(credential.bearer);
  return authority;
}

}  // namespace

NativeAuthority::~NativeAuthority() { secure_wipe(std::span<std::uint8_t>(sessionDigestKey)); }
SessionAssertion::~SessionAssertion() { secure_wipe(std::span<std::uint8_t>(sessionDigestKey)); }

Result<void> check_bearer_shape(std::string_view bearer) {
  if (bearer.size() < 16 || bearer.size() > 1024 || has_white_space(bearer))
    return fail(tool_error_new("credential_invalid", "desktop tenant bearer has an invalid shape"));
  return {};
}

void store_native_credential(const foundation::NativeCredential& credential) {
  foundation::store_cached_authority_credential(credential.tenant, SecretString(credential.bearer.view()));
}

void clear_native_credential() { foundation::clear_cached_authority_credential(); }

std::string session_assertion_preimage(const foundation::AuthorityScope& assertion, std::string_view bearer) {
  std::string preimage;
  append_framed(preimage, kAssertionLabel);
  append_framed(preimage, assertion.tenant_id);
  append_framed(preimage, assertion.actor_id);
  append_framed(preimage, assertion.device_id);
  append_framed(preimage, std::to_string(assertion.authenticated_at_ms));
  append_framed(preimage, bearer);
  return preimage;
}

Result<SessionAssertion> build_session_assertion(std::string_view tenant, std::string_view bearer,
                                                 const model::BillingStatus& status, const DeviceIdentity& identity,
                                                 std::uint64_t now_ms) {
  if (!status.tenantId || status.tenantId->empty())
    return fail(tool_error_new("authority_rejected", "control plane omitted tenant identity"));
  const auto untrimmed = [](std::string_view text) { return unicode::trim_white_space(text) == text; };
  if (tenant.empty() || tenant.size() > 200 || !untrimmed(tenant) || !untrimmed(*status.tenantId) ||
      tenant != *status.tenantId)
    return fail(tool_error_new("tenant_mismatch", "secure credential and control-plane tenant differ"));
  if (identity.device_id != foundation::device_id_from_public_key(identity.key_pair.public_key) ||
      identity.public_key != base64::encode(identity.key_pair.public_key, base64::Form::url_unpadded))
    return fail(tool_error_new("device_identity_mismatch", "device identity does not match its signing key"));

  SessionAssertion out;
  out.sessionDigestKey = foundation::ledger_privacy_hmac(identity.key_pair.seed, tenant);
  auto& a = out.assertion;
  a.tenant_id = std::string(tenant);
  a.actor_id = "desktop-device:" + identity.device_id;
  a.device_id = identity.device_id;
  a.authenticated_at_ms = now_ms;
  a.expires_at_ms = now_ms > std::numeric_limits<std::uint64_t>::max() - kNativeAuthorityLifetimeMs
                        ? std::numeric_limits<std::uint64_t>::max()
                        : now_ms + kNativeAuthorityLifetimeMs;
  std::string preimage = session_assertion_preimage(a, bearer);
  a.session_assertion_sha256 = foundation::keyed_digest_hex(out.sessionDigestKey, preimage);
  secure_wipe(preimage);
  return out;
}

Result<NativeAuthority> acquire_native_authority(std::shared_ptr<const foundation::AccountRead> stored) {
  std::optional<foundation::NativeCredential> held = slot_copy();
  std::optional<TaskReads> reads;
  // The reads block on the credential store and the disk: on the blocking pool when called from a
  // shared worker, and on the calling thread otherwise, which is already one that may block (a
  // turn's check runs on the blocking pool), so that a second hand-off buys nothing.
  // The reads are there only when the task ran to its end: a task that threw, inline or on the
  // pool, leaves none.
  try {
    (void)platform::run_blocking_section<bool>("native-authority", [&] {
#ifdef ZORVIK_TEST_SEAMS
      if (task_fault()) throw std::runtime_error("native authority task fault");
#endif
      TaskReads r;
      // With a credential in the slot the store is not read: see choose_credential.
      if (!held)
        r.stored = stored ? stored : std::make_shared<const foundation::AccountRead>(foundation::read_account_record());
      r.identity = foundation::ensure_device_identity();
      reads.emplace(std::move(r));
      return true;
    });
  } catch (...) {
    // Refused below, as a task that failed.
  }
  if (!reads) return fail(tool_error_new("authority_unavailable", "native authority task failed"));

  Result<NativeAuthority> decision = decide(std::move(held), std::move(*reads));
  if (auto appended = foundation::append_audit_event(decision_event(decision)); !appended)
    return fail(
        tool_error_new("authority_audit_unavailable", "persist authority decision audit: " + appended.error().code));
  return decision;
}

#ifdef ZORVIK_TEST_SEAMS
namespace test_seams {
void set_native_authority_task_fault(bool fault) { task_fault() = fault; }
void set_native_authority_clock(std::function<std::uint64_t()> clock) { clock_seam() = std::move(clock); }
}  // namespace test_seams
#endif

}  // namespace zorvik::authority
