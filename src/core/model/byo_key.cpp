/*
 * Saves a user's own model key for one of two providers and reports which providers have one. A
 * save normalizes and checks the input, writes the key to the credential store if the slot is
 * free, registers it with the web API and takes it back out when registration fails. One
 * process-wide mutex guards the store steps but is released during the network call, so the
 * rollback reads the slot again before it deletes. The wording of the "not found" error ties the
 * slot reader to the save, which uses it to tell an empty slot from a failing store.
 */
#include "core/model/byo_key.h"

#include <fmt/format.h>

#include <mutex>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/audit.h"
#include "core/foundation/native_credential.h"
#include "core/foundation/os_credential_store.h"
#include "core/model/account_client.h"
#include "core/model/provider_catalog.h"

namespace zorvik::model {

namespace {

// Both limits are inclusive and count Unicode scalars, not bytes: 20 and 512 pass, 19 and 513 are
// refused.
constexpr std::size_t kMinKeyChars = 20;
constexpr std::size_t kMaxKeyChars = 512;

Error credential_failed(std::string message) {
  return model::account_error("os_credential_failed", std::move(message));
}

// Saves never interleave their check, write, registration and rollback.
std::mutex& byo_save_lock() {
  static std::mutex lock;
  return lock;
}

// Maps A to Z and leaves other bytes as they are, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Expects a trimmed key and a lower-case provider already narrowed to the two known names:
// whatever is not "anthropic" gets the OpenAI prefix rule. Gives the first problem found, or none
// for an acceptable shape.
std::optional<Error> key_shape_error(std::string_view provider, std::string_view key) {
  if (key.empty()) return account_invalid("key is empty");
  const std::size_t chars = unicode::count_scalars(key);
  if (chars < kMinKeyChars) return account_invalid("key is too short to be a real provider key");
  if (chars > kMaxKeyChars) return account_invalid("key is suspiciously long (> 512 chars)");
  // Trimming by the caller removes white space at the ends alone, so this walk catches a line
  // break or space pasted into the middle. next_scalar moves pos forward, which is why the loop
  // has no step of its own.
  for (std::size_t pos = 0; pos < key.size();) {
    const char32_t c = unicode::next_scalar(key, pos);
    if (unicode::is_white_space(c) || foundation::is_control_scalar(c))
      return account_invalid("key contains whitespace or control characters");
  }
  if (provider == "anthropic") {
    if (!key.starts_with(kAnthropicKeyPrefix))
      return account_invalid(fmt::format("Anthropic keys start with '{}'. Got something else.", kAnthropicKeyPrefix));
  } else if (!key.starts_with(kOpenAiKeyPrefix) && !key.starts_with(kOpenAiLegacyKeyPrefix)) {
    return account_invalid(fmt::format("OpenAI keys start with '{}' (legacy '{}' also accepted). Got something else.",
                                       kOpenAiKeyPrefix, kOpenAiLegacyKeyPrefix));
  }
  return std::nullopt;
}

// The registration body: members in byte order of their names.
std::string registration_body(std::string_view provider, std::string_view key) {
  Json body = Json::object();
  body["provider"] = std::string(provider);
  body["key"] = std::string(key);
  return json_text(body);
}

// Registered only when curl ran to its end and the service answered with a 2xx status.
Result<void> register_remotely(std::string_view provider, std::string_view key) {
  // Whatever kept the bearer from loading, the caller gets this one "network" error, and the
  // loader's own text is not passed on.
  auto bearer = model::load_billing_bearer();
  if (!bearer) return fail(model::billing_error_network("no Quillmere credentials yet — wizard hasn't completed"));
  auto url = ZORVIK_TRY(model::web_api_url(kByoRegisterPath));
  // The body contains the key in plain text, so it is held as a SecretString like the key's other
  // copies from the store.
  SecretString body(registration_body(provider, key));
  auto reply = ZORVIK_TRY(model::billing_curl_request("POST", url, bearer->view(), body.view(), kByoMaxTime));
  // A 4xx or 5xx answer is still a completed request and comes back as a reply, not as an error,
  // so without this test a refused key would count as registered.
  if (auto refused = model::http_status_error(reply)) return fail(std::move(*refused));
  return {};
}

}  // namespace

Result<SaveByoKeyArgs> read_save_byo_key_args(const Json& args) {
  ZORVIK_TRY(json_field::is_object(args, "SaveByoKeyArgs"));
  auto provider = ZORVIK_TRY(json_field::string(args, "provider"));
  auto key = ZORVIK_TRY(json_field::string(args, "key"));
  return SaveByoKeyArgs{std::move(provider), std::move(key)};
}

OrderedJson byo_key_status_json(const ByoKeyStatus& status) {
  OrderedJson o = OrderedJson::object();
  o["openai"] = status.openai;
  o["anthropic"] = status.anthropic;
  return o;
}

std::string byo_credential_target(std::string_view provider) {
  return std::string(kByoTargetPrefix) + std::string(provider);
}

// The exact text "not found" is relied on by byo_key_save to recognize an empty slot. If it were
// reworded, a first save would be refused as unprovable.
Result<SecretString> read_byo_credential(std::string_view target) {
  auto read = foundation::read_os_credential(target);
  if (!read) return fail(credential_failed("CredReadW: " + read.error().message));
  if (!read->found) return fail(credential_failed("not found"));
  return std::move(read->secret);
}

Result<void> byo_key_save(const SaveByoKeyArgs& args) {
  // " OpenAI " becomes "openai", so different spellings share one slot and one registration name.
  const std::string provider = ascii_lower(unicode::trim_white_space(args.provider));
  if (provider != "openai" && provider != "anthropic")
    return fail(
        account_invalid(fmt::format("unknown provider {}; expected one of: openai, anthropic", json_quote(provider))));
  // This is a view into args.key, and the same trimmed text is checked, stored, registered and
  // compared in the rollback.
  const std::string_view key = unicode::trim_white_space(args.key);
  if (auto refused = key_shape_error(provider, key)) return fail(std::move(*refused));

  const std::string target = byo_credential_target(provider);
  {
    // The check and the write are one step: a second save finds the slot taken. The lock is not
    // held over the registration, which waits on the network: saves and status reads of the
    // other provider, and the stop, never wait behind a slow service.
    std::lock_guard hold(byo_save_lock());
    // A slot holding a non-blank key stops the save, a blank one is overwritten and an empty one
    // is filled. Any other read error also stops it, since writing then could replace a key that
    // was merely unreadable.
    if (auto held = read_byo_credential(target)) {
      if (!is_blank(held->view()))
        return fail(model::account_error("step_up_required",
                                         "replacing an existing BYO key requires exact-action broker step-up"));
    } else if (ascii_lower(held.error().message) != "not found") {
      return fail(credential_failed("could not prove the BYO key slot is empty: " + held.error().message));
    }
    if (auto written = foundation::write_os_credential(target, kByoUserName, key, true); !written)
      return fail(credential_failed("CredWriteW: " + written.error().message));
  }

  if (auto registered = register_remotely(provider, key); !registered) {
    const std::string& kind = registered.error().code;
    // The lock is taken again because the first hold ended before the registration, and reading
    // the slot and deleting from it must be one step against other saves.
    std::lock_guard hold(byo_save_lock());
    // Only this save's own key is taken back: a slot emptied or filled anew meanwhile is left.
    auto held = read_byo_credential(target);
    const bool unreadable = !held && ascii_lower(held.error().message) != "not found";
    const bool ours = held && held->view() == key;
    // The delete runs only if the slot was readable and still holds this key. An unreadable slot
    // or a failed delete means the key may remain, so the owner is told which entry to remove; an
    // emptied or changed slot falls through to the "network" error below.
    if (unreadable || (ours && !foundation::delete_os_credential(target))) {
      // No command empties a taken slot: the owner removes the entry in the keyring, under the
      // name it is stored by, and saves again.
      return fail(credential_failed(fmt::format(
          "remote registration failed ({}) and the local key could not be rolled back (os_credential_failed). "
          "Delete the entry {} in your system keyring (Passwords and Keys) before retrying",
          kind, target)));
    }
    return fail(model::billing_error_network(fmt::format(
        "remote registration failed and the new local key was removed; retry Save when connected ({})", kind)));
  }

  foundation::AuditEvent event;
  event.kind = "byo_key.saved";
  event.severity = "info";
  event.summary = "user registered BYO " + provider + " key";
  event.surface = "settings";
  // The event names the provider and leaves the key out. The result of the append is discarded,
  // because by now the key is stored and registered and a failed audit write does not undo the
  // save.
  event.details = Json{{"provider", provider}};
  (void)foundation::append_audit_event(std::move(event));
  return {};
}

// Any read failure counts as absent, so false does not prove that a slot is empty; the save makes
// its own check. No lock is taken, so a key awaiting registration can show as present and be gone
// after a rollback.
ByoKeyStatus byo_key_status() {
  auto present = [](std::string_view provider) {
    auto held = read_byo_credential(byo_credential_target(provider));
    return held && !is_blank(held->view());
  };
  ByoKeyStatus status;
  status.openai = present("openai");
  status.anthropic = present("anthropic");
  return status;
}

}  // namespace zorvik::model
