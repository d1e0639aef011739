/*
 * Keeps the account credential and the active-tenant marker in step. Saving takes a snapshot of
 * the stored record, writes the credential, then the marker, and goes back to the snapshot if the
 * marker fails. Loading and status look only at the credential entry, whose user name serves as
 * the tenant id, so the marker does not affect their answer.
 */
#include "core/setup/wizard.h"

#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"

namespace zorvik::setup {

namespace {

// What the store held before a save, so that a save that fails half-way can put it back.
struct PreviousCredential {
  std::optional<foundation::AccountRecord> record;
};

// Nothing stored is a success with an empty record; a store that cannot be read is an error, which
// ends the save before it has written anything.
Result<PreviousCredential> read_previous() {
  auto record = ZORVIK_TRY(foundation::read_account_record());
  return PreviousCredential{std::move(record)};
}

// Best effort: the store answered a moment ago.
void restore(const PreviousCredential& previous) {
  // With no earlier record, undoing the save means deleting what it wrote.
  if (!previous.record) {
    (void)foundation::delete_account_credential();
    return;
  }
  (void)foundation::write_os_credential(foundation::bearer_target(), previous.record->user_name.value_or(""),
                                        previous.record->secret.view(), false);
}

}  // namespace

Result<SaveCredentialsArgs> read_save_credentials_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "SaveCredentialsArgs"));
  auto tenant = ZORVIK_TRY(json_field::string(value, "tenant_id"));
  auto token = ZORVIK_TRY(json_field::string(value, "bearer_token"));
  return SaveCredentialsArgs{std::move(tenant), SecretString(std::move(token))};
}

Result<void> wizard_save_credentials(const SaveCredentialsArgs& args) {
  // Has to come before the save, which would otherwise be what the snapshot holds.
  auto previous = ZORVIK_TRY(read_previous());
  ZORVIK_TRY(foundation::save_account_credential(args.tenant_id, args.bearer_token.view()));
  if (auto marked = foundation::write_active_tenant_marker(args.tenant_id); !marked) {
    restore(previous);
    return marked;
  }
  return {};
}

Result<OrderedJson> wizard_load_credentials() {
  auto entry = ZORVIK_TRY(foundation::read_bearer_credential_entry());
  if (!entry) return OrderedJson(nullptr);
  OrderedJson loaded = OrderedJson::object();
  loaded["tenant_id"] = entry->user_name;
  loaded["bearer_token"] = entry->secret.view();
  return loaded;
}

Result<void> wizard_clear_credentials() {
  ZORVIK_TRY(foundation::delete_account_credential());
  return foundation::remove_active_tenant_marker();
}

Result<OrderedJson> wizard_status() {
  auto entry = ZORVIK_TRY(foundation::read_bearer_credential_entry());
  const bool present = entry.has_value();
  OrderedJson status = OrderedJson::object();
  status["credentials_present"] = present;
  status["tenant_id"] = present ? OrderedJson(entry->user_name) : OrderedJson(nullptr);
  status["wizard_complete"] = present;
  return status;
}

}  // namespace zorvik::setup
