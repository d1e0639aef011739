/*
 * Wraps the platform's Secret Service calls and gives their failures this interface's error codes.
 * Reads build on one another: the record read reaches the service, the lookup makes its secret
 * valid UTF-8, and the text read reduces that to a secret or none. The named-secret functions go
 * through the same write and delete and then reword the errors. The state shared between threads
 * here is the table of read counts, guarded by its own mutex.
 */
#include "core/foundation/os_credential_store.h"

#include <map>
#include <mutex>
#include <string>

#include "base/unicode.h"
#include "platform/secret_service.h"

namespace zorvik::foundation {

namespace {

struct StoreReads {
  std::mutex mutex;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::uint64_t, std::less<>> counts;
};
StoreReads& store_reads() {
  static auto* reads = new StoreReads;  // reads may still run while the process ends
  return *reads;
}

std::unexpected<Error> store_error(std::string_view api, const Error& service) {
  return fail(tool_error_new(api, service.message));
}
}  // namespace

Result<std::optional<CredentialRecord>> read_os_credential_record(std::string_view target) {
  {
    // The lock covers the count alone and is released before the service is called, so a slow
    // store does not hold up other readers. Counting comes first, so failed reads are counted too.
    std::lock_guard lock(store_reads().mutex);
    auto counted = store_reads().counts.find(target);
    if (counted == store_reads().counts.end()) counted = store_reads().counts.emplace(std::string(target), 0).first;
    ++counted->second;
  }
  auto item = platform::secret_service_read(target);
  if (!item) return store_error(kCredentialReadFailed, item.error());
  if (!item->has_value()) return std::optional<CredentialRecord>();
  CredentialRecord record;
  record.user_name = (*item)->user_name;
  record.secret.mutable_value().reserve((*item)->secret.size());
  record.secret.mutable_value().assign((*item)->secret);
  return std::optional<CredentialRecord>(std::move(record));
}

Result<CredentialLookup> read_os_credential(std::string_view target) {
  auto record = ZORVIK_TRY(read_os_credential_record(target));
  CredentialLookup lookup;
  // Nothing stored is a successful lookup with found unset; an error means the store itself
  // failed.
  if (!record.has_value()) {
    lookup.detail = kMissingDetail;
    return lookup;
  }
  lookup.found = true;
  const std::string& bytes = record->secret.view();
  if (unicode::is_valid_utf8(bytes)) {
    lookup.secret = SecretString(std::string(bytes));
  } else {
    lookup.secret = SecretString(unicode::to_valid_utf8(bytes));
  }
  return lookup;
}

Result<std::optional<SecretString>> read_os_credential_text(std::string_view target) {
  auto lookup = ZORVIK_TRY(read_os_credential(target));
  // The detail text is dropped here, leaving none as the sign of a missing secret.
  if (!lookup.found) return std::optional<SecretString>();
  return std::optional<SecretString>(std::move(lookup.secret));
}

Result<void> write_os_credential(std::string_view target, std::string_view user_name, std::string_view secret,
                                 bool /*local_machine*/) {
  if (auto written = platform::secret_service_write(target, user_name, secret); !written) {
    return store_error(kCredentialWriteFailed, written.error());
  }
  return {};
}

Result<void> delete_os_credential(std::string_view target) {
  if (auto deleted = platform::secret_service_delete(target); !deleted) {
    return store_error(kCredentialDeleteFailed, deleted.error());
  }
  return {};
}

std::uint64_t credential_store_reads(std::string_view target) {
  std::lock_guard lock(store_reads().mutex);
  auto found = store_reads().counts.find(target);
  // Looks up without inserting, so asking about a target never read gives 0 and adds no entry.
  return found == store_reads().counts.end() ? 0 : found->second;
}

std::string display_credential_store_error(const Error& error) { return error.code + ": " + error.message; }

Result<void> store_secret(std::string_view name, std::string_view secret) {
  if (auto written = write_os_credential(name, kMcpUserName, secret, true); !written) {
    // The store's code moves into the message, which then starts with "CredWriteW: ", because the
    // error returned has a code of its own.
    return fail(tool_error_config_failed(display_credential_store_error(written.error())));
  }
  return {};
}

Result<void> delete_stored_secret(std::string_view name) {
  if (auto deleted = delete_os_credential(name); !deleted) {
    return fail(tool_error_config_failed(display_credential_store_error(deleted.error())));
  }
  return {};
}

}  // namespace zorvik::foundation
