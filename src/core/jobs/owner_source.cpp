/*
 * Ties a job to the text of the owner's message and reads that text back later. Authorising runs
 * its checks first, then mints a grant and seals the text, and changes the job only once all of
 * that has worked. Opening goes the other way: it rebuilds the associated data from the job's id
 * and stored digest, decrypts, and compares the hash of the result. Both directions must derive
 * the same key and the same associated data, so a change to a label, the layout or the device seed
 * makes stored seals unreadable.
 */
#include "core/jobs/owner_source.h"

#include <algorithm>
#include <vector>

#include "base/aead.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/authority/owner_request.h"
#include "core/authority/request_authorization.h"
#include "core/authority/standing_grant_load.h"
#include "core/foundation/local_tool_credentials.h"

namespace zorvik::jobs {

namespace {

// Chosen once: every seal and every open of this installation uses these two texts.
constexpr char kHostStateKeyLabelText[] = "zorvik-studio.host-state.key.v1";
// The key label with its terminating zero byte.
constexpr std::string_view kHostStateKeyLabel{kHostStateKeyLabelText, sizeof kHostStateKeyLabelText};
// The associated data is not stored with the seal but rebuilt on every open, so changing one byte
// here makes every source sealed before fail authentication.
constexpr std::string_view kJobSourceLabel = "zorvik-studio.job-authorization-source.v1\n";

// Written into each seal and compared for equality on open; raising it alone makes all stored
// seals refuse to open.
constexpr std::uint32_t kSealedTextVersion = 1;

// Callers put only the inner error's code into the message, so from outside the failure reads as
// "invalid" and the cause is found in the text.
Error owner_source_invalid(std::string message) { return tool_error_with_message("invalid", std::move(message)); }

Error sealed_state_invalid(std::string_view message) { return tool_error_new("sealed_state_invalid", message); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Copies are allowed, and each copy wipes its own bytes when it ends.
HostStateKey::~HostStateKey() { secure_wipe(bytes); }

HostStateKey derive_host_state_key(const foundation::DeviceIdentity& identity) {
  std::vector<std::uint8_t> input(kHostStateKeyLabel.begin(), kHostStateKeyLabel.end());
  // The seed goes in last and in one insert, so a reallocation moves label bytes only and the wipe
  // below reaches the buffer that held the seed.
  input.insert(input.end(), identity.key_pair.seed.begin(), identity.key_pair.seed.end());
  HostStateKey key;
  Sha256Digest digest = sha256(std::span<const std::uint8_t>(input));
  std::copy(digest.begin(), digest.end(), key.bytes.begin());
  // The digest is the key itself, so it has to go along with the input that held the seed.
  secure_wipe(digest);
  secure_wipe(input);
  return key;
}

// For job "job_0123456789ab" the result is the label line, "job_0123456789ab", a line feed and the
// digest, with no line feed at the end. A seal copied to another job, or kept beside a different
// digest, therefore fails to open.
std::string job_authorization_source_aad(std::string_view job_id, std::string_view digest) {
  std::string aad(kJobSourceLabel);
  aad += job_id;
  aad += '\n';
  aad += digest;
  return aad;
}

Result<SealedText> seal_host_state(std::string_view plaintext, std::string_view associated_data,
                                   const foundation::DeviceIdentity& identity) {
  std::array<std::uint8_t, kAeadNonceBytes> nonce{};
  random_bytes(nonce);
  const HostStateKey key = derive_host_state_key(identity);
  auto sealed = aead_xchacha20poly1305_seal(bytes_of(plaintext), bytes_of(associated_data), nonce, key.bytes);
  if (!sealed) return fail(tool_error_new("seal_failed", "could not encrypt host state"));
  // The nonce is no secret and open needs the same one, so it travels beside the ciphertext. Both
  // use the unpadded URL form that open decodes.
  return SealedText{kSealedTextVersion, base64::encode(nonce, base64::Form::url_unpadded),
                    base64::encode(*sealed, base64::Form::url_unpadded)};
}

Result<std::string> open_host_state(const SealedText& sealed, std::string_view associated_data,
                                    const foundation::DeviceIdentity& identity) {
  if (sealed.version != kSealedTextVersion)
    return fail(tool_error_new("sealed_state_version_invalid", "unsupported encrypted state version"));
  auto nonce = base64::decode(sealed.nonceBase64url, base64::Form::url_unpadded);
  if (!nonce) return fail(sealed_state_invalid("invalid nonce encoding"));
  // This must stay ahead of the fixed-size span built below, which would read past the end of a
  // shorter nonce.
  if (nonce->size() != kAeadNonceBytes) return fail(sealed_state_invalid("encrypted state nonce has the wrong size"));
  auto ciphertext = base64::decode(sealed.ciphertextBase64url, base64::Form::url_unpadded);
  if (!ciphertext) return fail(sealed_state_invalid("invalid ciphertext encoding"));
  const HostStateKey key = derive_host_state_key(identity);
  auto opened = aead_xchacha20poly1305_open(
      *ciphertext, bytes_of(associated_data),
      std::span<const std::uint8_t, kAeadNonceBytes>(nonce->data(), kAeadNonceBytes), key.bytes);
  // A different device key, other associated data and an altered nonce or ciphertext all end here
  // and cannot be told apart.
  if (!opened)
    return fail(tool_error_new("sealed_state_authentication_failed",
                               "encrypted host state was changed or belongs to another context"));
  std::string text(opened->begin(), opened->end());
  secure_wipe(*opened);
  if (!unicode::is_valid_utf8(text)) {
    secure_wipe(text);
    return fail(sealed_state_invalid("plaintext is not UTF-8"));
  }
  return text;
}

Result<std::optional<std::string>> open_owner_job_source(const Job& job) {
  if (!job.authorizationSourceSha256 || !job.authorizationSourceSealed) return std::optional<std::string>();
  // The identity's key pair wipes its seed when it goes out of scope, on every path below.
  auto identity = authority::load_strict_device_identity();
  if (!identity) return fail(owner_source_invalid("load device key: " + identity.error().code));
  const std::string aad = job_authorization_source_aad(job.id, *job.authorizationSourceSha256);
  auto opened = open_host_state(*job.authorizationSourceSealed, aad, *identity);
  if (!opened) return fail(owner_source_invalid("open owner job source: " + opened.error().code));
  // Authentication shows only that the same digest was named when sealing; this compares it with
  // the hash of the text itself.
  if (sha256_hex_text(*opened) != *job.authorizationSourceSha256) {
    secure_wipe(*opened);
    return fail(owner_source_invalid("decrypted owner job source does not match its authorization digest"));
  }
  return std::optional<std::string>(std::move(*opened));
}

// The goal of a job with a sealed source is the fixed placeholder, so falling back to it after a
// failed open would pass the placeholder off as the owner's request.
Result<std::string> job_source_text(const Job& job) {
  auto opened = ZORVIK_TRY(open_owner_job_source(job));
  if (opened) return std::move(*opened);
  return job.goal;
}

// The job must already have its final id: the grant's turn and job ids and the seal's associated
// data are built from it, and a later change of id would leave the source unopenable.
Result<void> authorize_job_from_ingress(Job& job, authority::RequestIngress ingress, std::string_view owner_principal,
                                        std::string_view binding_generation, std::string_view origin_message_id,
                                        std::string_view source_text) {
  if (!authority::is_owner_ingress(ingress))
    return fail(owner_source_invalid("only an authenticated desktop or paired-owner ingress may authorize a job"));

  auto credential = foundation::read_bearer_credential_entry();
  if (!credential) return fail(tool_error_with_message("io", "load owner credential: " + credential.error().code));
  // Two layers: a failed result means the entry could not be read, an empty optional that none is
  // configured.
  if (!*credential) return fail(owner_source_invalid("owner credential is not configured"));
  // Only the tenant is needed; the token is wiped here rather than carried along.
  const std::string tenant = std::move((*credential)->user_name);
  credential->reset();

  // One reading of the clock serves the standing grant, the expiry and the minting, so they cannot
  // disagree about the time.
  const std::uint64_t now = now_unix_ms();
  auto standing = authority::resolve_standing_grant(tenant, now);
  if (!standing) return fail(owner_source_invalid("owner authorization unavailable: " + standing.error().code));

  const std::string digest = sha256_hex_text(source_text);
  std::vector<std::string> claims =
      authority::extract_request_targets(authority::analyze_owner_request_text(source_text));
  claims.emplace_back("action:channel_reply");
  const auto channel = authority::paired_channel_name(ingress);
  // Being an owner ingress is not enough here: one without a paired channel name passes the first
  // check and is refused at this point.
  if (!channel) return fail(owner_source_invalid("background owner authorization requires a paired channel"));
  claims.push_back("channel:" + std::string(*channel));
  // Sorting has to come first because unique drops only neighbouring repeats: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(claims.begin(), claims.end());
  claims.erase(std::unique(claims.begin(), claims.end()), claims.end());

  authority::RequestGrantIssue issue;
  issue.owner_principal = std::string(owner_principal);
  issue.binding_generation = std::string(binding_generation);
  issue.turn_id = "job-origin:" + job.id;
  issue.job_id = job.id;
  issue.source_message_digest = digest;
  // The scopes are worked out from the claims before the next line moves the claims away.
  issue.requested_scopes = authority::effect_scopes_for_actions(claims);
  issue.requested_targets = std::move(claims);
  // Caps the expiry instead of letting the sum wrap round to a time long past. When now is exactly
  // the maximum less the lifetime, the sum still fits and equals the maximum.
  issue.expiry_ms = now > UINT64_MAX - authority::kJobRequestGrantLifetimeMs
                        ? UINT64_MAX
                        : now + authority::kJobRequestGrantLifetimeMs;
  issue.use_limit = kOwnerJobGrantUseLimit;
  issue.ingress = ingress;
  auto grant = authority::issue_request_grant(*standing, std::move(issue), now);
  if (!grant) return fail(owner_source_invalid("mint owner job grant: " + grant.error().code));

  auto identity = authority::load_strict_device_identity();
  if (!identity) return fail(owner_source_invalid("load device key: " + identity.error().code));
  auto sealed = seal_host_state(source_text, job_authorization_source_aad(job.id, digest), *identity);
  if (!sealed) return fail(owner_source_invalid("seal owner job source: " + sealed.error().code));

  // No step from here on returns an error, which is what keeps a failed call from leaving the job
  // half authorised.
  job.requestGrant = std::move(*grant);
  job.authorizationOwnerPrincipal = std::string(owner_principal);
  job.authorizationBindingGeneration = std::string(binding_generation);
  job.authorizationOriginMessageId = std::string(origin_message_id);
  job.authorizationUseOffset = 0;
  job.authorizationSourceSha256 = digest;
  job.authorizationSourceSealed = std::move(*sealed);
  // The placeholders keep the owner's words out of the plain fields, since the goal is also
  // written to goal.md when the job is created.
  job.goal = std::string(kOwnerJobGoal);
  job.label = std::string(kOwnerJobLabel);
  job.summary = std::string(kOwnerJobSummary);
  return {};
}

}  // namespace zorvik::jobs
