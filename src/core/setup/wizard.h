// The setup wizard's account commands: saving the account credential with its active-tenant
// marker, reading it back, signing out and the wizard's state. Used by the setup area's rows.
#pragma once

#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace zorvik::setup {

// A wizard command fails with an `Error` whose code is the kind ("credential_manager_failed",
// "credential_invalid", "credential_env", "credential_write_failed", ...); on the wire it is
// {"kind", "message"}.

// The one argument of `wizard_save_credentials`, under the key "args" (snake_case keys).
struct SaveCredentialsArgs {
  std::string tenant_id;
  SecretString bearer_token;
};
// "missing field `tenant_id`", a wrong type, or a value that is not an object; other members
// are ignored.
Result<SaveCredentialsArgs> read_save_credentials_args(const Json& value);

// Stores the credential, then the marker. A save that fails stores nothing of its own: the
// credential that was there before (or none) is put back when the marker cannot be written.
Result<void> wizard_save_credentials(const SaveCredentialsArgs& args);
// Null when nothing is saved, else {tenant_id, bearer_token}.
Result<OrderedJson> wizard_load_credentials();
// The credential first, then the marker; a credential that cannot be removed leaves the marker.
Result<void> wizard_clear_credentials();
// {credentials_present, tenant_id (or null), wizard_complete}: complete exactly when a credential
// is saved.
Result<OrderedJson> wizard_status();

}  // namespace zorvik::setup
