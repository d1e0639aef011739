/*
 * Keeps the account's two halves: a tenant and token in the credential store, and a marker file
 * naming the active tenant. Store reads start at read_saved and then take either a strict decode,
 * which validates, or a lenient one, which repairs the text and leaves validation to the caller.
 * Saving checks its input before the store is touched, and both saving and deleting drop the
 * process's cached credential once the store has accepted the change. Neither of them touches the
 * marker file, so a caller changes that in a separate step.
 */
#include "core/foundation/local_tool_credentials.h"

#include <cerrno>

#include "base/json.h"
#include "base/unicode.h"
#include "core/foundation/cached_authority_credential.h"
#include "core/foundation/native_credential.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"

namespace zorvik::foundation {

namespace {

Error write_failed(std::string message) {
  return tool_error_with_message("credential_write_failed", std::move(message));
}

// Length in UTF-16 code units, counting stops once past `limit`; none when ill-formed.
std::optional<std::size_t> utf16_length(std::string_view text, std::size_t limit) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  std::size_t units = 0;
  // Stopping early bounds the work on a huge name, so the result is exact only up to the limit.
  // With limit 200, 200 units followed by a surrogate pair give 202; callers may only compare it
  // with the limit.
  for (std::size_t pos = 0; pos < text.size() && units <= limit;) {
    // Scalars from U+10000 up take a surrogate pair, so one ASCII letter and one emoji count as 3.
    units += unicode::next_scalar(text, pos) >= 0x10000 ? 2 : 1;
  }
  return units;
}

// The store's own answer; each reader below words its failure.
Result<std::optional<AccountRecord>> read_saved() { return read_os_credential_record(bearer_target()); }

}  // namespace

AccountRead read_account_record() {
  auto record = read_saved();
  if (!record)
    return fail(tool_error_with_message("credential_manager_failed", "secret store read: " + record.error().message));
  return record;
}

Result<NativeCredential> decode_bearer_credential(const AccountRecord& saved) {
  if (!saved.user_name) return fail(credential_invalid("Windows credential is missing its tenant username"));
  // This limit counts UTF-16 units of the untrimmed name, while the validation below counts UTF-8
  // bytes after trimming. A name of 150 two-byte letters passes here with 150 units and is refused
  // there at 300 bytes.
  const auto units = utf16_length(*saved.user_name, 200);
  if (!units) return fail(credential_invalid("Windows credential tenant is invalid UTF-16"));
  if (*units > 200) return fail(credential_invalid("Windows credential tenant exceeds the size limit"));
  return validate_native_credential(*saved.user_name, saved.secret.view());
}

Result<std::optional<NativeCredential>> read_bearer_credential() {
  auto record = read_saved();
  // The same store failure carries a different code here than from read_account_record, so callers
  // that match on codes must know which reader they used.
  if (!record)
    return fail(
        tool_error_with_message("credential_read_failed", "secret store read failed: " + record.error().message));
  if (!*record) return std::optional<NativeCredential>();
  auto credential = ZORVIK_TRY(decode_bearer_credential(**record));
  return std::optional<NativeCredential>(std::move(credential));
}

BearerCredentialEntry decode_bearer_credential_entry(const AccountRecord& saved) {
  BearerCredentialEntry entry;
  // A missing user name becomes an empty one, so a caller of this reading cannot tell the two
  // apart.
  entry.user_name = unicode::to_valid_utf8(saved.user_name.value_or(""));
  entry.secret = SecretString(unicode::to_valid_utf8(saved.secret.view()));
  return entry;
}

Result<std::optional<BearerCredentialEntry>> read_bearer_credential_entry() {
  auto record = ZORVIK_TRY(read_account_record());
  if (!record) return std::optional<BearerCredentialEntry>();
  return std::optional<BearerCredentialEntry>(decode_bearer_credential_entry(*record));
}

Result<void> save_account_credential(std::string_view tenant_id, std::string_view bearer_token) {
  // The marker written next must hold the same tenant; refusing it here keeps a credential
  // from being saved without its marker.
  if (!is_valid_tenant_marker(tenant_id)) return fail(credential_invalid("active tenant marker has an invalid shape"));
  // Every reader sends the token as one Authorization header line.
  for (unsigned char c : bearer_token)
    if (c < 0x20 || c == 0x7f)
      return fail(credential_invalid("the bearer token holds a line break or control character"));
  if (bearer_token.size() > kBearerStoreLimit)
    return fail(tool_error_with_message(
        "credential_manager_failed",
        "secret store write: the token is longer than the " + std::to_string(kBearerStoreLimit) + " bytes kept"));
  if (auto written = write_os_credential(bearer_target(), tenant_id, bearer_token, false); !written) {
    return fail(tool_error_with_message("credential_manager_failed", "secret store write: " + written.error().message));
  }
  // Reached only after the store took the write; a failed write returns above and leaves the
  // cached copy in place.
  clear_cached_authority_credential();
  return {};
}

Result<void> delete_account_credential() {
  if (auto deleted = delete_os_credential(bearer_target()); !deleted) {
    return fail(
        tool_error_with_message("credential_manager_failed", "secret store delete: " + deleted.error().message));
  }
  clear_cached_authority_credential();
  return {};
}

std::string wizard_error_debug(const Error& error) {
  return "WizardError { kind: " + json_quote(error.code) + ", message: " + json_quote(error.message) + " }";
}

Result<std::filesystem::path> active_tenant_marker_path() {
  auto folder = data_dir();
  if (!folder) return fail(tool_error_new("credential_env", "home directory unavailable"));
  return *folder / kMarkerFileName;
}

bool is_valid_tenant_marker(std::string_view tenant_id) {
  if (tenant_id.empty() || tenant_id.size() > 200) return false;
  // Trimming only removes from the ends, so equal sizes mean nothing was removed: " acme" is 5
  // bytes against 4 and is refused.
  if (unicode::trim_white_space(tenant_id).size() != tenant_id.size()) return false;
  // Scalars are tested rather than bytes because U+0080 to U+009F take two bytes in UTF-8, and
  // their second byte also occurs inside ordinary letters.
  for (std::size_t pos = 0; pos < tenant_id.size();) {
    if (is_control_scalar(unicode::next_scalar(tenant_id, pos))) return false;
  }
  return true;
}

std::optional<Error> credential_write_error(std::optional<std::error_code> error) {
  if (!error) return std::nullopt;
  return write_failed(platform::io_error_text(*error));
}

Result<void> write_active_tenant_marker(std::string_view tenant_id) {
  if (!is_valid_tenant_marker(tenant_id)) return fail(credential_invalid("active tenant marker has an invalid shape"));
  auto marker = ZORVIK_TRY(active_tenant_marker_path());
  const std::filesystem::path folder = marker.parent_path();
  // The folder itself is examined without following a link, so a symbolic link to a directory is
  // refused too. When no facts come back, as for a folder that does not exist yet, the creation
  // below decides.
  if (auto entry = platform::describe_path(folder, false);
      entry && entry->kind != platform::DescriptorFacts::Kind::directory) {
    return fail(write_failed("active tenant marker parent is untrusted"));
  }
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(*credential_write_error(made.error()));

  // The rename replaces an existing marker in one step, so there is never a moment without one.
  if (auto written = replace(marker, tenant_id); !written) return fail(write_failed(written.error().message));
  return {};
}

Result<void> remove_active_tenant_marker() {
  auto marker = ZORVIK_TRY(active_tenant_marker_path());
  // A marker that is already gone counts as removed, so sign-out can be repeated.
  if (auto removed = platform::remove_file(marker); !removed && removed.error().value() != ENOENT) {
    return fail(*credential_write_error(removed.error()));
  }
  return {};
}

}  // namespace zorvik::foundation
